// Release channels as the update policy names them: channel addresses and
// their keys, the policy's own channel and who states it, the refusal texts
// of the Install updates page, and a channel worded for labels and help.
// The rules on addresses are the release catalog's; this asks it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

using Refusal = std::pair<std::string, std::string>;  // (address, reason)

// ---------------------------------------------------------------- policy channel and refusals

bool is_channel_url(const Json& channel);
// The catalog's refusal of `url` as a channel address of `kind`, or none.
// Only the catalog's own error becomes a text; others reach the caller.
std::optional<std::string> channel_refusal(std::string_view kind, const Json& url);
// The key the channel box stores the address under, or none when refused.
std::optional<std::string> channel_key(std::string_view kind, const Json& url);
// The address the policy in force names, trimmed; "" when none or when no
// decision can be made.
std::string _policy_channel_url(const Json& state, std::string_view kind);
// The policy's address as a custom channel's key, or none.
std::optional<std::string> policy_channel(const Json& state, std::string_view kind);
std::optional<Refusal> policy_channel_refusal(const Json& state, std::string_view kind);
// "set by a session override", "set by Group Policy", "set on this PC's
// Updates page", "set in QDM" or "".
std::string policy_channel_source(const Json& state, std::string_view kind);
std::string refused_policy_text(std::string_view kind, const Refusal& refused, std::string_view source = "");
std::string install_intro(const Json& state);

// ---------------------------------------------------------------- labels and help

// The address's host in lower case, or "?".
std::string _channel_host(const Json& channel);
std::string channel_label(const Json& channel, const std::optional<std::string>& policy = std::nullopt,
                          bool tail = false);
// Each key's label in one list: the short label, or the one with the address's last path piece
// where two keys share the short one (channel_label with `tail`); and whether the key is an
// address. Each address is read once.
struct ListedLabel {
  std::string label;
  bool address = false;
};
std::vector<ListedLabel> channel_labels(const std::vector<std::string>& keys, const std::optional<std::string>& policy);
std::string channel_words(const Json& channel, const std::optional<std::string>& policy = std::nullopt);
// (help text, example address or none) for the custom-address dialog.
std::pair<std::string, std::optional<std::string>> custom_channel_help(std::string_view kind);
std::string nothing_at_text(std::string_view channel, const std::optional<std::string>& policy,
                            std::string_view database);
std::string channel_origin(std::string_view channel, const std::optional<std::string>& policy = std::nullopt);

}  // namespace talvenor::ui::settings_ui
