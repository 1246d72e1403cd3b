// Release lists on the Install updates page: the version choices of the
// agent and bridge cards, the newest recommended bridge build and where else
// a newer one is published. Pure: lists are those the agent fetched.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_pins.h"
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

// ---------------------------------------------------------------- release lists and recommendation

// The control client's request: (kind, channel or none, hardware version,
// channel address or none) to its reply.
using ListReleases = std::function<Json(std::string_view kind, const std::optional<std::string>& channel,
                                        const Json& hw, const std::optional<std::string>& channel_url)>;
// A lister taking channel names and addresses alike. Failures pass through.
Lister channel_lister(ListReleases list_releases);
// {"channel_url": channel} for an address, else {"channel": channel}.
Json channel_params(const Json& channel);
// Release lists: channel key -> rows, and perhaps POLICY_FAILED -> record.
// Functions taking them throw std::invalid_argument for a non-map.
std::optional<std::string> _policy_in(const std::optional<std::string>& kind, const Json& lists);
bool _lists_version(const Json& releases, const Version& version);
std::vector<std::string> _device_builds(std::string_view kind, const Version& current, const Json& releases,
                                        const Json& hw);
Version _newest(const std::vector<std::string>& versions);
// {"version", "channel"} or null.
Json recommend_update(std::string_view kind, const Version& current, const Json& lists, const Json& hw = nullptr);
bool _released(const Json& lists, const Version& current, const std::optional<std::string>& kind = std::nullopt);

// ---------------------------------------------------------------- fetching

struct FetchResult {
  Json lists;                  // in fetch order
  std::optional<std::string> error;
};
// At most five lister calls, one after another, on the caller's thread.
FetchResult fetch_update_lists(std::string_view kind, const Json& hw, const Lister& lister,
                               const Version& current = std::nullopt, const Version& policy = std::nullopt);
// A short reason for a failure's text: "no answer", the unreachable
// sentence, or its first sentence cut to 140 characters.
std::string update_error_reason(std::string_view error);
// Python's " ".join(text.split()).
std::string _collapse_space(std::string_view text);
// Whether the text names a failure to reach the release server.
bool _unreachable(std::string_view text);
// The text of a failure; its unqualified class name when the text is empty.
std::string _error_text(const std::exception& error);

}  // namespace talvenor::ui::settings_ui
