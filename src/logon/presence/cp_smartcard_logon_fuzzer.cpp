// Fuzz target: any text as a JSON credential-provider event (any shape:
// a boolean or huge ntstatus, odd kinds, corr and mac of any type), recorded
// by the smart-card tagging and the sign-in attribution, then asked for a tag
// and a classification. Both stores stay within their bounds and nothing
// escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock_fake.h"
#include "logon/line_log.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "logon/presence/cp_smartcard_logon.h"

namespace scl = talvenor::logon::cp_smartcard_logon;
namespace attr = talvenor::logon::cp_login_attribution;
using Json = nlohmann::ordered_json;

// The fuzz target links the module without the log facility.
void talvenor::logon::write_log_line(std::string_view, int, bool, std::string_view,
                                     std::span<const talvenor::core::pytext::PyValue>) {}

namespace {

const Json& member(const Json& o, const char* key) {
  static const Json none;
  if (!o.is_object()) return none;
  const auto it = o.find(key);
  return it == o.end() ? none : *it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static talvenor::core::FakeClock clock;
  static scl::SmartcardLogons logons(clock);
  static attr::Attribution attribution(clock);

  const Json events = Json::parse(data, data + size, nullptr, false);
  if (events.is_discarded()) return 0;
  const Json list = events.is_array() ? events : Json::array({events});
  for (const Json& e : list) {
    const Json& kind = member(e, "kind");
    const std::string k = kind.is_string() ? kind.get<std::string>() : std::string();
    logons.note_cp_event(k, member(e, "corr"), member(e, "data"), member(e, "mac"));
    attribution.note_ceremony(member(e, "corr"), k, member(e, "subject_sid"), member(e, "ok"), member(e, "hint_id"),
                              member(e, "mac"));
    if (k == "connect") attribution.note_connect(member(e, "hint_id"), member(e, "mac"));
    if (k == "nudge") attribution.note_nudge();
    const Json& advance = member(e, "advance_ms");
    if (advance.is_number_unsigned() && advance.get<std::uint64_t>() < 1000000) {
      clock.advance(std::chrono::milliseconds(advance.get<std::uint64_t>()));
    }
  }
  const Json first = list.empty() ? Json() : list.front();
  const Json tag = logons.recent_logon(member(first, "session"), scl::VERDICT_MAX_AGE_SEC,
                                       [](const Json&) { return std::string(scl::OUR_PROVIDERS[1]); });
  if (!tag.is_null() && (tag["auth_method"] != "smartcard" || tag["transaction_id"].get<std::string>().size() != 38)) {
    std::abort();
  }
  const Json c = attribution.classify(member(first, "corr"));
  if (!c.contains("initiator")) std::abort();
  if (logons.state()["records"].get<std::size_t>() > scl::RECORD_MAX) std::abort();
  const Json st = attribution.state();
  if (st["ceremonies"].get<std::size_t>() > attr::CEREMONY_MAX || st["connects"].get<std::size_t>() > attr::MARK_MAX) {
    std::abort();
  }
  return 0;
}
