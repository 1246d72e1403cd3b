// The one-button set-up of the Setup page: what a preset save and an update
// pin would change and what to beware of, the steps left to do, the
// confirmation that lists them and the closing report. Pure functions over
// the control pipe's state document; errors of their callees reach the caller.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/settings_ui_presets.h"

namespace talvenor::ui::settings_ui {

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- previews

struct PresetPreview {
  Lines lines;
  Lines warnings;
};
PresetPreview preset_preview(const Json& state, const Preset& preset);
// What happens to the bridge's interface once the preset is saved.
std::string preset_settle(const Json& state, const Preset& preset);

struct PinPreview {
  Json pins;  // section -> policy, as a save would write them
  Lines lines;
  Lines warnings;
};
PinPreview pin_preview(const Json& state, const Json& located = nullptr);
// One line per saved section, the agent's first.
Lines pin_done_lines(const Json& state, const Json& pins);

// ---------------------------------------------------------------- the plan

// A subsequence of "remove_legacy", "preset", "pin".
Lines setup_plan(const Json& state, const Preset& preset);
std::string setup_plan_text(const Lines& plan, const Preset& preset);
// The refusal when a higher layer keeps the preset from taking effect.
std::optional<std::string> setup_blocked(const Json& state, const Preset& preset);

struct Confirmation {
  std::string text;  // lines joined by "\n", no final line break
  Lines notes;
};
Confirmation setup_confirmation(const Json& state, const Preset& preset, const Lines& plan,
                                const Json& located = nullptr);
std::string setup_report(const Lines& done, bool restart, const std::optional<std::string>& settle = std::nullopt,
                         const std::optional<std::string>& stopped = std::nullopt);

}  // namespace talvenor::ui::settings_ui
