// The update-policy model's ground: what this machine's documents state for
// an update-policy section, the decision the agent would make from the
// policy in force, a policy in one phrase, and which layer sets each key, in
// words. Pure functions over the control pipe's state document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

using Text = std::optional<std::string>;

// "latest", "pinned" or "hold" for kind "durer" or "fw" (others:
// std::out_of_range). Strict also judges a non-empty policy as stated.
std::string effective_update_mode(const Json& policy, std::string_view kind, bool strict = false);
// The section as the machine, Group Policy and session documents state it,
// merged key by key (later wins); null when none states a key.
Json _documents_state(const Json& state, std::string_view section);
// "<document name> <phrase>" of the first layer (Group Policy, then this
// machine) whose `kind` ("damage" or "strays") entry names the section.
Text _layer_reason(const Json& state, std::string_view section, std::string_view kind);
Text _update_damage(const Json& state, std::string_view section);
Text _update_strays(const Json& state, std::string_view section);
// The last path piece naming STABLE, BETA, ALPHA or DEV, upper-cased; "".
std::string _channel_of(const Json& url);

struct UpdateDecision {
  std::string mode;  // "latest", "pinned" or "hold"
  Text why;          // set when a settings document forces the hold
  Json policy;       // the policy in force
};
// std::invalid_argument for a present, non-empty `effective`, `registry`,
// `registry.policy`, `registry.local` or `overrides` that is not a map.
UpdateDecision update_decision(const Json& state, std::string_view section);

struct DescribeOptions {
  Text kind;  // "durer" or "fw": the mode the monitor would run
  bool strict = false;
  Text running;  // the version a hold stays at
};
std::string describe_update_policy(const Json& policy, std::string_view default_mode, std::string_view default_channel,
                                   const DescribeOptions& options = {});
// The warning for flashing `version` by hand that the firmware policy would
// undo, or none.
Text firmware_policy_undoes(const Json& state, std::string_view version, std::optional<std::string_view> current);

// "a, b and c".
std::string _and_list(const std::vector<std::string>& words);
// The policy keys (in key order) the document's section sets to a value
// other than null; {} when the document or section is not a map.
Json _policy_part(const Json& overlay, std::string_view section);
Json update_group_policy_part(const Json& state, std::string_view section);

// Policy key -> deciding layer ("session", "policy", "machine", "qdm" or
// "default"), in policy-key order.
using KeySources = std::vector<std::pair<std::string, std::string>>;
KeySources update_key_sources(const Json& state, std::string_view section);
std::vector<std::string_view> _relevant_update_keys(std::string_view mode, const Text& why);
std::string update_source_words(const KeySources& sources, const std::vector<std::string_view>& keys);
std::string update_policy_source(const Json& state, std::string_view section);
// The section as the console's document states it (firmware: with the
// older bridge_settings entries folded in); {} when there is none.
Json _qdm_update_policy(const Json& state, std::string_view section);
std::string plain_hold_reason(const Text& why, bool typed = false);

}  // namespace talvenor::ui::settings_ui
