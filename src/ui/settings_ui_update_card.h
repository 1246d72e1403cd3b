// An update-policy card of the Updates page: the channel a section's
// address stands for and its name in words, the card's summary and
// refused-channel note, its form and the notes under it, the versions a
// channel lists, and a one-line preview of what saving the card would do.
// Pure; the allow-lists behind the refusals are read afresh at each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_update_policy.h"

namespace talvenor::ui::settings_ui {

// (tone, text); tones OK, BAD, WARN.
using Note = std::pair<std::string, std::string>;
using Notes = std::vector<Note>;
using ChannelChoice = std::pair<std::string, std::string>;  // (channel, custom address)

inline constexpr std::string_view REFUSED_CHANNEL = "this PC refuses the channel address";

// The same address: trimmed, trailing "/" removed, lower-cased whole.
bool _same_url(const Json& a, const Json& b);
// Sections other than the two: std::out_of_range once an address is given.
ChannelChoice update_channel_choice(std::string_view section, const Json& url);
std::string update_channel_name(std::string_view section, const Json& url);
std::string update_policy_headline(std::string_view section, std::string_view mode, const Json& policy,
                                   const Text& why = std::nullopt);
// (summary, hold reason); a refused address comes back as REFUSED_CHANNEL.
std::pair<std::string, Text> update_card_summary(const Json& state, std::string_view section);
Text update_refused_channel_note(const Json& state, std::string_view section);

// The form {mode, version, channel, custom_url} from the section in force.
// A null policy or no mode takes both from the update decision.
Json update_form(const Json& state, std::string_view section, const Text& installed = std::nullopt,
                 const Json& policy = nullptr, const Text& mode = std::nullopt);
// The section a form stands for; an unknown channel name throws the
// release catalog's CatalogError.
Json update_policy_from_form(std::string_view section, const Json& form);
std::string custom_channel_address(std::string_view section, const Json& url);
// None when this PC accepts the address.
Text update_channel_problem(std::string_view section, const Json& url);
Text _refused_channel(std::string_view section, const Json& url);
Notes update_form_notes(std::string_view section, const Json& form, const std::vector<std::string>& locked = {});
Text update_card_problem(std::string_view section, const Json& form, const std::vector<std::string>& locked = {});

// Release numbers a listing offers (firmware: of the installed line only),
// one per version, newest first.
std::vector<std::string> update_listed_versions(std::string_view section, const Json& releases,
                                                const Text& installed = std::nullopt);
std::optional<Note> update_version_note(std::string_view section, const Json& form,
                                        const std::optional<std::vector<std::string>>& listed);
// What saving `document` as this machine's section would do, in one line.
std::string update_preview(const Json& state, std::string_view section, const Json& document);

}  // namespace talvenor::ui::settings_ui
