// Bytes as the channel database on either transport, or as the update policy
// or the machine settings, through the new-version check: it answers a pair
// or throws a std::exception that the loop reports; never anything else.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/logging.h"
#include "platform/std_streams.h"
#include "update/monitor_msi.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvenor::update::GetRequest;
using talvenor::update::MsiVersionMonitor;
namespace http = talvenor::core::http;

namespace {

// Feeds each fuzzer input to the new-version check of one long-lived monitor. The first byte picks
// what the rest becomes: the channel database on the HTTP client, the same database on the url
// opener once the client has failed, the update policy, or the machine settings. The monitor's
// callbacks read this object's fields at call time, so the entry point changes the fields between
// runs and does not build the monitor again.
struct World {
  std::string database = "[]";
  bool first_fails = false;
  std::optional<Json> policy;
  std::optional<Json> machine;
  MsiVersionMonitor* monitor = nullptr;

  World() {
    char tmpl[] = "/dev/shm/monitor-msi-fuzz-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns null when /dev/shm cannot hold the folder;
    // the second template then tries /tmp.
    const char* made = ::mkdtemp(tmpl);
    char fallback[] = "/tmp/monitor-msi-fuzz-XXXXXX";
    const fs::path dir = made ? made : ::mkdtemp(fallback);
    ::setenv("PROGRAMDATA", (dir / "pd").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stdout, nullptr);
    talvenor::core::logging::root_logger().set_level(100);
    talvenor::update::MsiVersionMonitorOptions o;
    o.machine = "x86_64";
    // The callbacks capture this, so the World must stay at one address for as long as its monitor
    // is used; the entry point keeps it on the heap for the whole process.
    o.sources.effective_policy = [this] { return policy; };
    o.sources.document_states = [](std::string_view) { return Json(nullptr); };
    o.sources.damage = [](std::string_view) { return std::optional<std::string>(); };
    o.sources.strays = [](std::string_view) { return std::optional<std::string>(); };
    o.sources.machine_settings = [this] { return machine; };
    o.http_client = [this](const std::string& url, const GetRequest&) { return answer(url, first_fails); };
    o.url_opener = [this](const std::string& url, const GetRequest&) { return answer(url, false); };
    monitor = new MsiVersionMonitor(std::move(o));
  }

  http::Response answer(const std::string& url, bool fail) const {
    // Installers never arrive: no download is kept between runs.
    if (fail || !url.ends_with("installer_database.json")) throw http::ConnectionError("refused");
    http::Response r;
    r.status_code = 200;
    r.content = database;
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Puts back a well-formed database and clears the other sources, so that none carries over from
  // the input before and a policy or settings run does not end at an empty list.
  world->database = R"([{"version":"1.0.900","arch":"x64","filepath":"a.msi","sha256_digest":"00"}])";
  world->first_fails = false;
  world->policy.reset();
  world->machine.reset();
  // For example, a first byte of 5 gives 5 % 4 = 1: the text is the database and the first
  // transport refuses.
  switch (data[0] % 4) {
    case 0:
      world->database = text;
      break;
    case 1:
      world->database = text;
      world->first_fails = true;
      break;
    case 2:
      world->policy = talvenor::core::json::try_parse(text);
      break;
    default:
      world->machine = talvenor::core::json::try_parse(text);
      break;
  }
  try {
    const auto [found, path] = world->monitor->check_new_version();
    // Found must come with a path and not found without one; callers rely on the two agreeing, so
    // a mismatch counts as a crash.
    if (found != path.has_value()) __builtin_trap();
    (void)world->monitor->last_check_state();
  } catch (const std::exception&) {
    // The loop reports it and tries again later.
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
