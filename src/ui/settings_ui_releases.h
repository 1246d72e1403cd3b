// Release lists on the Install updates page: the version choices of the
// agent and bridge cards, the newest recommended bridge build and where else
// a newer one is published. Pure: lists are those the agent fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

using Version = std::optional<std::string>;
// (version, label).
using Choice = std::pair<std::string, std::string>;

// Rows without a version are left out. std::invalid_argument for a list
// that is neither a list nor null, a row that is not a map, or a version
// that is neither text nor null.
std::vector<Choice> version_choices(const Json& releases, const Version& current);
// 1.4.81 (its build suffix and white space aside): never recommended.
bool _not_recommended(const Json& version);

struct BridgeChoices {
  std::vector<Choice> choices;  // the running firmware's line only
  std::string select;           // the label to select first, or ""
  int hidden = 0;               // builds of other lines left out
  bool operator==(const BridgeChoices&) const = default;
};
BridgeChoices bridge_version_choices(const Json& releases, const Version& current);
Version newest_newer_bridge_build(const Json& releases, const Version& current);
// `elsewhere`: channel -> release list or null (a missing channel counts as
// null); std::invalid_argument when it is neither a map nor null.
std::string newer_elsewhere_hint(std::string_view channel, const Version& current, const Json& elsewhere);

}  // namespace talvenor::ui::settings_ui
