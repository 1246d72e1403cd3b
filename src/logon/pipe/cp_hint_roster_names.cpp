// Tile names from the badge-name module, with its failures turned into the
// roster's fallbacks.
#include <exception>

#include "logon/names/cp_badge_names.h"
#include "logon/pipe/cp_hint_roster.h"
#include "core/json.h"
#include "logon/pipe/cp_hint_roster_internal.h"

namespace talvenor::logon::cp_hint_roster {

// Calls the badge-name module and turns its exceptions into fallbacks with a debug log line: an
// empty text for a generated name, the unshaped name record for a display policy.
std::string _friendly_name(const std::string& mac) {
  try {
    return cp_badge_names::friendly_name_for(mac);
  } catch (...) {
    detail::log().log_exception(detail::kDebug, "cp_hints: friendly name unavailable");
    return "";
  }
}

Json _shape_name(const std::string& policy, const Json& resolved, const std::string& mac) {
  try {
    Json shaped = cp_badge_names::apply_name_display(policy, resolved, mac);
    // A null or empty result becomes an empty object, so the caller gets no null here.
    if (!core::json::truthy(shaped)) return Json::object();
    return shaped;
  } catch (...) {
    detail::log().log_exception(detail::kDebug, "cp_hints: name display policy failed");
    return resolved;
  }
}

}  // namespace talvenor::logon::cp_hint_roster
