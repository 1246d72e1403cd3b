// Fuzz target: records into the sign-in monitor's four channel handlers (on a
// fake clock, with a counting handler), and every input also into the CTAP
// assertion decoder. Every handler answers 0, never throws, and the stores stay within
// their bounds; the decoder gives a user with a text name or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/bridge_info.h"
#include "core/clock_fake.h"
#include "logon/line_log.h"
#include "logon/sessions/monitor_webauthn.h"
#include "platform/event_log_fake.h"

namespace mw = talvenor::logon::monitor_webauthn;
using talvenor::platform::event_log::Action;

// The fuzz target links the module without the log facility.
void talvenor::logon::write_log_line(std::string_view, int, bool, std::string_view,
                                     std::span<const talvenor::core::pytext::PyValue>) {}
// ... and without the bridge folder's log line of its CBOR helpers.
void talvenor::bridge::detail::log_bridge_info_decode_failure() {}

namespace {

struct Rig {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  std::size_t emitted = 0;
  mw::WebAuthNMonitor monitor;
  Rig()
      : monitor([this](const mw::Json&, const mw::Json& e) { emitted += e.is_object() ? 1 : 0; },
                mw::Collaborators{&clock, &sleeper, std::make_shared<talvenor::platform::event_log::FakeEventLog>(),
                                  [](const std::string&) { return mw::Json{{"initiator", "windows"}}; }}) {}
};

const char* kNs = "http://schemas.microsoft.com/win/2004/08/events/event";

// An event record around fuzz bytes: the identifier from two bytes, then
// Data items of names from a small set with the rest as values.
std::string templated(std::string_view in) {
  static const char* names[] = {"TransactionId", "Response", "DevicePath", "PairedName", "Error", "AAGuid",
                                "UserName",      "UserSid",  "ErrorCode",  "EventID",    "Level", "RequestCommand"};
  static const std::int64_t ids[] = {1000, 1001, 1002, 1003, 1004, 1005, 2103, 2104, 2224,
                                     2225, 2263, 2272, 2327, 5001, 7001, 42};
  const std::int64_t eid = ids[static_cast<unsigned char>(in[0]) % 16];
  std::string x = std::string("<Event xmlns='") + kNs + "'><System><EventID>" + std::to_string(eid) +
                  "</EventID><Level>" + std::to_string(static_cast<unsigned char>(in[1]) % 5) +
                  "</Level><Security UserID='S-1-5-21'/></System><EventData>";
  std::size_t at = 2;
  while (at < in.size()) {
    const auto n = static_cast<unsigned char>(in[at++]);
    const std::size_t len = std::min<std::size_t>(in.size() - at, n >> 4);
    std::string value(in.substr(at, len));
    at += len;
    std::string escaped;
    for (char c : value) {
      if (c == '<') escaped += "&lt;";
      else if (c == '&') escaped += "&amp;";
      else escaped += c;
    }
    x += std::string("<Data Name='") + names[(n & 0x0f) % 12] + "'>" + escaped + "</Data>";
  }
  return x + "</EventData></Event>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig();  // one monitor across inputs: state must survive anything
  if (size < 3) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto mode = static_cast<unsigned char>(in[0]);
  const std::string_view rest = in.substr(1);
  const std::string xml = (mode & 0x10) ? templated(rest) : std::string(rest);
  auto& m = rig->monitor;
  int rc = 0;
  switch (mode % 4) {
    case 0:
      rc = m._on_webauthn_event(Action::Deliver, xml);
      break;
    case 1:
      rc = m._on_hello_event(Action::Deliver, xml);
      break;
    case 2:
      rc = m._on_aad_event(Action::Deliver, xml);
      break;
    default:
      rc = m._on_udr_event(Action::Deliver, xml);
      break;
  }
  // Every input is also a CTAP response for the decoder.
  if (auto user = mw::_assertion_user_from_response(rest)) {
    if (!(*user)["name"].is_string() || !(*user)["display_name"].is_string()) std::abort();
  }
  if (rc != 0) std::abort();
  if (mode & 0x20) {
    rig->clock.advance(std::chrono::milliseconds(700));
    m._prune_buffer();
    m._flush_pending_verdicts();
  }
  if (m.buffer_size() > mw::BUFFER_MAX_SIZE) std::abort();
  (void)m.is_fido_in_progress();
  if (mode & 0x40) (void)m.get_recent_auth_method(15.0, mw::Json{{"UserName", "alice"}});
  return 0;
}
