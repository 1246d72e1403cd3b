// The install cards' status: what the device runs against the release
// lists fetched for it, the recommended release and the card's sentence, and
// the note on what the update policy makes of a version about to be
// installed. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/settings_ui_releases.h"

namespace talvenor::ui::settings_ui {

// {state, rec, ...} with each state's keys in order; `source` names where
// the organisation's channel was set. std::invalid_argument for lists that
// are no map.
Json update_status(std::string_view kind, const Version& current, const Json& lists,
                   const std::optional<std::string>& error = std::nullopt, const Json& hw = nullptr,
                   std::string_view source = "");
Json _status_of(std::string_view kind, const Version& current, const Json& lists, const Json& hw,
                std::string_view what, const std::optional<std::string>& policy, std::string_view source);
std::optional<std::string> update_policy_note(const Json& state, std::string_view kind, std::string_view version);
// What the note reads of the state document for a kind, read once for many versions.
struct PolicyNoteFacts {
  std::string mode;
  std::optional<std::string> why;
  Json policy;
  std::string where;
};
PolicyNoteFacts policy_note_facts(const Json& state, std::string_view kind);
std::optional<std::string> update_policy_note(const PolicyNoteFacts& facts, std::string_view kind,
                                              std::string_view version);
// " by a session override", " by Group Policy", " on the Updates page",
// " in QDM" or "".
std::string _policy_source(const Json& state, std::string_view section);

}  // namespace talvenor::ui::settings_ui
