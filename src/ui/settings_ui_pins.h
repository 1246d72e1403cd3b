// Pinning updates to what this machine runs now: the agent's installed
// version and the serving bridge's firmware, each on the first release
// channel that lists it, or held where none does or the bridges disagree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

// The hardware version a firmware look-up asks with when the serving bridge
// reports none (or 0).
inline constexpr int DEFAULT_HW_VERSION = 200;

// Three dot-separated runs of ASCII digits, the third at most 4 long.
bool _looks_like_release(const Json& version);

// {"durer": {version, hw: null}, "fw": {version, hw, others}}; either may
// be missing. std::invalid_argument for a present `durer` that is not a map.
Json pin_targets(const Json& state);

// One release list: (release kind, channel, hardware version or null) to
// the reply object; throws on failure, its text saying what failed.
using Lister = std::function<Json(std::string_view kind, std::string_view channel, const Json& hw)>;

// Per target {version, channel, url, error[, others]}. Blocks on the
// lister: at most three calls a target, none after the first failure.
Json locate_pins(const Json& state, const Lister& lister);
// Section -> {"mode": "pinned", target_version, channel_url} or {"mode": "hold"}.
Json pin_updates(const Json& state, const Json& located = nullptr);
// This machine's document with each pin section replacing its section whole.
Json pin_document(const Json& state, const Json& pins);
// One line per pinned or held section, the agent's first.
std::vector<std::string> pin_lines(const Json& pins, const Json& located = nullptr);

}  // namespace talvenor::ui::settings_ui
