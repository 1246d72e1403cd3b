// The one-button set-up of the Setup page as a state machine over plain values: the press
// with its guards, the run record carried across the pin look-up and the removal job, the
// machine document the save writes and the box that ends each road. Also the wrap width
// the Setup page fits its readiness details to. Pure.
#pragma once

#include <optional>
#include <string>

#include "ui/settings_ui_setup.h"

namespace talvenor::ui::settings_ui {

inline constexpr std::string_view SETUP_JOB_RUNNING =
    "A job is still running; its line above the window's buttons shows how far it is. Wait for it to finish, then "
    "press 'Set up this PC' again if anything is left.";
inline constexpr std::string_view SETUP_NOTHING_LEFT = "Nothing is left to do here.";
inline constexpr std::string_view REMOVED_OLD_PROVIDER = "Removed the old credential provider.";

enum class SetupPhase { idle, looking_up, asking, removing, saving };

// A message box that ends a road: information or error.
struct SetupBox {
  bool error = false;
  std::string text;
  bool operator==(const SetupBox&) const = default;
};

// What a press of "Set up this PC" leads to: a box (back to idle), or the next phase
// (looking up, or asking at once) with the plan.
struct SetupPress {
  SetupPhase next = SetupPhase::idle;
  std::optional<SetupBox> box;
  Lines plan;
};
// `busy`: a run is under way or a job is watched.
SetupPress setup_press(const Json& state, const Preset& preset, bool busy);

// The run record {method, done, restart, located, steps} made by a yes.
Json setup_run_record(const Preset& preset, const Lines& plan, const Json& located);
// Asking, then the answer: idle (no), removing (the plan removes first) or saving.
SetupPhase setup_answered(bool yes, const Lines& plan);

// The removal job ended. A box ends the run; without one the run goes on (state read
// again, then saving) with its done line and restart flag set.
std::optional<SetupBox> setup_removal_ended(Json& run, const Json& job);

// What the save writes: the machine document (null: nothing to write), the done lines a
// successful write adds and the settle sentence; or the box when a higher layer blocks.
struct SetupSave {
  std::optional<SetupBox> blocked;
  Json document;
  Json pins;
  Lines lines;
  std::optional<std::string> settle;
};
SetupSave setup_save(const Json& run, const Json& state);
// The error box of a stop after the run began (state unreadable, document not written).
SetupBox setup_stopped(const Json& run, const std::string& why);
// The information box of a finished run; `save` gives the lines its write added.
SetupBox setup_finished(Json& run, const SetupSave& save);

// The wrap length for the readiness details: the row's width less the label's x, the
// room for a Fix button and a gap; none while the row is not laid out (width <= 1) or the
// room is under `floor`.
std::optional<int> detail_wrap(int width, int x, int reserve, int gap, int floor);

}  // namespace talvenor::ui::settings_ui
