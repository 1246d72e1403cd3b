// The rules by which the agent reads its two update policies (the agent
// update policy and the bridge firmware policy): which mode is in force and
// whether a settings document stored on this machine forces updates to be
// held. Pure functions over values handed in; no I/O, no state.
#pragma once

#include "core/json_values.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::settings {
using Json = nlohmann::ordered_json;
}  // namespace talvenor::settings

namespace talvenor::settings::update_rules {

inline constexpr std::string_view DURER = "durer_update_policy";
inline constexpr std::string_view FIRMWARE = "fw_policy";
inline constexpr std::array<std::string_view, 2> SECTIONS{DURER, FIRMWARE};
inline constexpr std::array<std::string_view, 3> POLICY_KEYS{"mode", "target_version", "channel_url"};

// The modes of a section, in message order ("pilot" only for DURER).
// Throws std::out_of_range for a section that is neither.
std::span<const std::string_view> MODES(std::string_view section);

// A reason text (a clause in lower case, no closing full stop), or none.
using Reason = std::optional<std::string>;

// The pair `decide` returns: the mode in force and, when a stored settings
// document forces "hold", the reason.
struct Decision {
  std::string mode;
  Reason reason;
  bool operator==(const Decision&) const = default;
};

// Keys of `value` (an object) that are not policy keys and whose value is not
// null, sorted by code point; empty for anything that is not an object.
std::vector<std::string> stray_keys(const Json& value);

// "names %s in %s, which %s not %s (%s)" for at least one stray key.
std::string stray_text(std::string_view section, const std::vector<std::string>& keys);

// `stated` is the section as the stored documents state it (an object, or
// null for none); `damaged` and `strays` are reason texts or none. A text
// counts as given only when it is not empty.
Reason unreadable(const Json& stated, const Reason& damaged, const Reason& strays);

// Throws std::out_of_range when `section` is neither DURER nor FIRMWARE and
// `stated` is given (an error of the caller).
Reason half_stated(std::string_view section, const Json& stated, const Json& policy);

Reason document_hold(std::string_view section, const Json& stated, const Json& policy,
                     const Reason& damaged = std::nullopt, const Reason& strays = std::nullopt);

// "latest", "pinned" or "hold".
std::string monitor_mode(std::string_view section, const Json& policy);

Decision decide(std::string_view section, const Json& policy, const Json& stated = nullptr,
                const Reason& damaged = std::nullopt, const Reason& strays = std::nullopt);

// The bridge firmware policy in force: `fw_policy` when it is a non-empty
// object, otherwise the legacy `firmware_policy` / `update_channel_url` of
// `bridge_settings`. Always a new object.
Json firmware_policy_in_force(const Json& envelope);

}  // namespace talvenor::settings::update_rules
