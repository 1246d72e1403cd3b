// Drives the dispatcher's fuzz target with generated command objects where
// no libFuzzer build is at hand (the agent needs a compiler with
// std::source_location): every JSON kind for the members the commands read,
// outsized numbers and texts, nested values, and now and then raw bytes.
//
//   remote_commands_fuzz_driver [runs] [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

// The entry point libFuzzer would call; here main calls it, so this driver has to be linked with
// the file that defines the target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Json = nlohmann::ordered_json;

// Builds one input per next() call. All choices draw on a single engine, so the seed and the order
// of the pick calls fix the whole sequence: adding or moving a call changes every input after it
// for the same seed.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    // One input in 20 is 0 to 63 arbitrary bytes, which need not be JSON at all.
    if (pick(20) == 0) {  // raw bytes
      std::string bytes(pick(64), '\0');
      for (char& c : bytes) c = static_cast<char>(pick(256));
      return bytes;
    }
    Json payload = Json::object();
    // One object in ten has no command. Of the rest a quarter get a value of arbitrary kind, so
    // about 67% carry a name from the list.
    if (pick(10) != 0) payload["command"] = pick(4) == 0 ? value(1) : Json(command_name());
    if (pick(4) != 0) payload["request_id"] = pick(3) == 0 ? value(1) : Json("rid-" + std::to_string(pick(100000)));
    if (pick(2) == 0) payload["level"] = pick(2) == 0 ? Json(level_name()) : value(1);
    if (pick(2) == 0) payload["duration_minutes"] = value(1);
    if (pick(6) == 0) payload["settings"] = value(2);
    for (const char* member : {"force", "include_descriptor_failed", "instance_ids", "instance_id", "mac", "slot",
                               "bridge_device_id", "addr_type", "timeout_ms", "silent", "path", "include",
                               "requested_by", "event_log_hours"})
      if (pick(8) == 0) payload[member] = value(1);
    // Runs after the loop above and replaces the mac it may have set, so that well-formed
    // addresses turn up often enough.
    if (pick(4) == 0) payload["mac"] = pick(2) == 0 ? "AA:BB:CC:DD:EE:FF" : "aa bb cc dd ee ff";
    // Adds up to two members with random names; a name already present has its value overwritten.
    for (std::uint64_t i = pick(3); i > 0; --i) payload[text()] = value(2);
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

 private:
  // Uniform in 0 to n - 1, so `pick(k) == 0` is true once in k. n must be at least 1, as n - 1
  // would wrap around at 0.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  std::string command_name() {
    // Beside real names the list holds near misses: another letter case, an empty name and a
    // trailing control character.
    static const char* names[] = {"diagnostics", "refresh_settings", "set_log_level", "check_firmware", "restart",
                                  "registry_state", "force_connect", "cp_state", "collect_logs", "Restart", "",
                                  "set_log_level\x01", "disable_usb_selective_suspend",
                                  "reenumerate_bridges", "usb_reset_bridges", "disconnect_slot",
                                  "invalidate_bridge_path", "drop_bridge_entry", "rescan_bridges",
                                  "badge_enroll_relay", "badgelink_commands", "badgelink_drop_credential"};
    const std::size_t n = sizeof(names) / sizeof(names[0]);
    // The restart starts a worker and a new client: keep it rarer.
    std::string name = names[pick(n)];
    // Turns 19 of 20 restarts into check_firmware, leaving about one in 440 of the names drawn
    // from this list.
    if (name == "restart" && pick(20) != 0) name = "check_firmware";
    return name;
  }
  std::string level_name() {
    // The last entry starts with a dotless i, whose Unicode uppercase is a plain I, so it probes
    // how level names are case-folded.
    static const char* levels[] = {"debug", "INFO", "Warning", "error", "CRITICAL", "TRACE", "", "\u0131nfo"};
    return levels[pick(sizeof(levels) / sizeof(levels[0]))];
  }
  std::string text() {
    std::string s;
    // One text in five may reach 4999 characters, the others stay below 12. The characters are
    // printable ASCII, 0x20 to 0x7e, sometimes followed by non-ASCII ones.
    const std::uint64_t len = pick(5) == 0 ? pick(5000) : pick(12);
    for (std::uint64_t i = 0; i < len; ++i) s += static_cast<char>(0x20 + pick(0x5f));
    if (pick(8) == 0) s += "\u00e9\u2014";
    return s;
  }
  // Favours the edges of the 64-bit integer types and doubles far outside them, where a conversion
  // or multiplication can overflow; 5e-324 is the smallest positive double.
  Json number() {
    switch (pick(12)) {
      case 0: return 0;
      case 1: return -1;
      case 2: return std::numeric_limits<std::int64_t>::max();
      case 3: return std::numeric_limits<std::int64_t>::min();
      case 4: return std::numeric_limits<std::uint64_t>::max();
      case 5: return 1e300;
      case 6: return -1e300;
      case 7: return 5e-324;
      case 8: return 0.5;
      case 9: return 153722868;
      case 10: return static_cast<std::int64_t>(pick(100000)) - 50000;
      default: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }
  Json value(int depth) {
    // At depth 0 only the first five cases can come up, so no array or object is started and the
    // recursion ends. value(1) gives at most one level of nesting, value(2) two.
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return number();
      case 3: return number();
      case 4: return text();
      case 5: {
        Json a = Json::array();
        for (std::uint64_t i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::uint64_t i = pick(4); i > 0; --i) o[text()] = value(depth - 1);
        return o;
      }
    }
  }
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 runs, and the program then ends at once with its summary.
  const long long runs = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  Generator gen(seed);
  for (long long i = 0; i < runs; ++i) {
    const std::string input = gen.next();
    // The result is ignored, so a failure shows only if the target ends the process.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if ((i + 1) % 100000 == 0) std::fprintf(stderr, "%lld runs\n", i + 1);
  }
  // Names the seed so that the run can be repeated with the same arguments.
  std::fprintf(stderr, "done: %lld runs, seed %llu\n", runs, static_cast<unsigned long long>(seed));
  return 0;
}
