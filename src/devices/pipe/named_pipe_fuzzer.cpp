// libFuzzer target: any JSON as the device list, the event info or the
// pipeline's listener state of the reader-event pipe server (serving no
// client). A call either fails with the stored message unchanged, or stores
// one reader record per device; every stored message frames with the length
// its body has.
//
// An input is up to kMaxSteps steps separated by a 0x00 byte, each a
// selector byte and a JSON text, run in order on a fresh server: the state a
// refusal must keep comes from the same input, so a finding replays alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "devices/pipe/named_pipe.h"

namespace {

namespace np = talvenor::devices::named_pipe;
using np::Json;

constexpr std::size_t kMaxSteps = 4;

np::Server::Options options() {
  np::Server::Options o;
  o.path = "/nonexistent/talvenor-fuzz-pipe";  // never bound: run() is not called
  o.send_keepalives = false;
  o.print = [](std::string_view) {};
  o.find_reader_name = [](const std::string& id, const Json&) -> std::optional<std::string> {
    if (id.size() % 3 == 0) return std::nullopt;
    return id.size() % 3 == 1 ? std::string() : "Talvenor Cofferon " + id;
  };
  return o;
}

void check_frame(const Json& message) {
  const std::string body = np::render_body(message);
  const std::string frame = np::render_frame(message);
  if (frame.size() != 40 + std::to_string(body.size()).size() + body.size()) std::abort();
  for (unsigned char c : body)
    if (c > 0x7E || c == '\r') std::abort();
}

// The stored message as clients get it: a NaN member never equals itself as
// a value, its text does.
std::optional<std::string> stored_text(const np::Server& s) {
  const std::optional<Json> m = s.last_state_message();
  if (!m) return std::nullopt;
  return np::render_body(*m);
}

void run_step(np::Server& s, std::uint8_t selector, std::string_view text) {
  const std::optional<Json> parsed = talvenor::core::json::try_parse(text);
  if (!parsed) return;
  const std::optional<std::string> before = stored_text(s);
  try {
    switch (selector % 3) {
      case 0: {
        s.update_devices_direct(*parsed, parsed->is_array() && !parsed->empty() ? parsed->back() : Json(nullptr));
        const Json stored = s.last_state_message().value();
        if (stored["readers"].size() != parsed->size() || stored["device_count"] != parsed->size()) std::abort();
        for (const Json& r : stored["readers"])
          if (r.size() < 20 || !r.contains("reader_name")) std::abort();
        break;
      }
      case 1:
        s.update_devices_direct(Json::array({Json{{"device_id", "D"}}}), *parsed);
        break;
      default:
        s.update_state_listener(nullptr, "reader", nullptr, *parsed);
        break;
    }
  } catch (const std::invalid_argument&) {
    if (stored_text(s) != before) std::abort();
    return;
  }
  if (const auto m = s.last_state_message()) check_frame(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  np::Server s(options());
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  for (std::size_t step = 0; step < kMaxSteps && at < input.size(); ++step) {
    std::size_t end = input.find('\0', at + 1);
    if (end == std::string_view::npos) end = input.size();
    run_step(s, static_cast<std::uint8_t>(input[at]), input.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return 0;
}
