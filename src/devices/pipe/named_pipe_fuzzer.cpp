// libFuzzer target: any JSON as the device list, the event info or the
// pipeline's listener state of the reader-event pipe server (serving no
// client). A call either fails with the stored message unchanged, or stores
// one reader record per device; every stored message frames with the length
// its body has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "devices/named_pipe.h"

namespace {

namespace np = talvenor::devices::named_pipe;
using np::Json;

np::Server& server() {
  static np::Server* s = [] {
    np::Server::Options o;
    o.path = "/nonexistent/talvenor-fuzz-pipe";  // never bound: run() is not called
    o.send_keepalives = false;
    o.print = [](std::string_view) {};
    o.find_reader_name = [](const std::string& id, const Json&) -> std::optional<std::string> {
      if (id.size() % 3 == 0) return std::nullopt;
      return id.size() % 3 == 1 ? std::string() : "Talvenor Cofferon " + id;
    };
    return new np::Server(std::move(o));
  }();
  return *s;
}

void check_frame(const Json& message) {
  const std::string body = np::render_body(message);
  const std::string frame = np::render_frame(message);
  if (frame.size() != 40 + std::to_string(body.size()).size() + body.size()) std::abort();
  for (unsigned char c : body)
    if (c > 0x7E || c == '\r') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<Json> parsed = talvenor::core::json::try_parse(text);
  if (!parsed) return 0;
  np::Server& s = server();
  const std::optional<Json> before = s.last_state_message();
  try {
    switch (data[0] % 3) {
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
    if (s.last_state_message() != before) std::abort();
    return 0;
  }
  if (const auto m = s.last_state_message()) check_frame(*m);
  return 0;
}
