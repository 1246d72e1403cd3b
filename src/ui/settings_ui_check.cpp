/*
 * Words a check as one line and picks bridges from a topology without copying them. _served_bridge
 * looks only among the entries _present_bridges lets through, so an unplugged bridge is not chosen
 * even when marked served. The pointers are valid only while the caller's topology lives
 * unchanged.
 */
#include "ui/settings_ui_check.h"

#include "core/json.h"

namespace talvenor::ui::settings_ui {

std::string Check::text() const { return "Check(" + status + ", " + title + ": " + detail + ")"; }

std::vector<const Json*> _present_bridges(const Json& topology) {
  std::vector<const Json*> present;
  const Json* bridges = core::json::member(topology, "bridges");
  if (bridges == nullptr || !bridges->is_array()) return present;
  for (const auto& entry : *bridges) {
    if (!entry.is_object()) continue;
    const Json* flag = core::json::member(entry, "present");
    // Only a boolean false hides a bridge; a missing flag, null or 0 counts as present.
    if (flag != nullptr && flag->is_boolean() && !flag->get<bool>()) continue;
    present.push_back(&entry);
  }
  return present;
}

const Json* _served_bridge(const Json& topology) {
  const auto present = _present_bridges(topology);
  for (const Json* entry : present) {
    const Json* served = core::json::member(*entry, "served");
    if (served != nullptr && core::json::truthy(*served)) return entry;
  }
  return present.empty() ? nullptr : present.front();
}

}  // namespace talvenor::ui::settings_ui
