// One finding of a readiness check, and the bridges of the state document's
// topology: those plugged in, and the one that stands for "the bridge".
// Pure; the entries returned are those of the caller's topology.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

struct Check {
  Check(std::string status_, std::string title_, std::string detail_ = "",
        std::optional<std::string> action_ = std::nullopt)
      : status(std::move(status_)), title(std::move(title_)), detail(std::move(detail_)), action(std::move(action_)) {}

  std::string status;
  std::string title;
  std::string detail;
  std::optional<std::string> action;

  // "Check(status, title: detail)"; the action is not shown.
  std::string text() const;
  bool operator==(const Check&) const = default;
};

// Entries of topology.bridges whose `present` is not exactly false, in
// order. Entries that are not maps are left out.
std::vector<const Json*> _present_bridges(const Json& topology);
// The first present entry marked served, else the first present one, else
// nullptr. Points into `topology`.
const Json* _served_bridge(const Json& topology);

}  // namespace talvenor::ui::settings_ui
