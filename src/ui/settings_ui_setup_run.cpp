/*
 * Decides what a press, an answer, a finished removal job and a save lead to, and hands each
 * decision back as plain values for the caller to act on. The plan made by the press becomes a
 * JSON run record after a yes; the removal result and the save add their done lines to it, and the
 * closing box is built from it. The save works from the state passed to it, not from what the
 * press saw, so it repeats the check for a blocking higher layer.
 */
#include "ui/settings_ui_setup_run.h"

#include <algorithm>

#include "core/json.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {

using lookup_detail::entry;

namespace {

bool has(const Lines& lines, std::string_view word) {
  return std::find(lines.begin(), lines.end(), word) != lines.end();
}

// Any value that is not an array, null included, reads as no lines instead of raising an error.
Lines lines_of(const Json& value) {
  Lines out;
  if (value.is_array())
    for (const Json& line : value) out.push_back(plain_text(line));
  return out;
}

bool restart_of(const Json& run) {
  const Json& restart = entry(run, "restart");
  return restart.is_boolean() && restart.get<bool>();
}

// The record carries just the method's name, so the preset is looked up again here. An unknown
// name falls back to the first entry of the preset table, which must therefore not be empty.
const Preset& run_preset(const Json& run) {
  const Preset* preset = find_preset(plain_text(entry(run, "method")));
  return preset != nullptr ? *preset : PRESETS().front().second;
}

}  // namespace

SetupPress setup_press(const Json& state, const Preset& preset, bool busy) {
  SetupPress press;
  // Tested before the plan is made, so a running job gives this box whatever the state holds, and
  // the plan stays empty.
  if (busy) {
    press.box = SetupBox{false, std::string(SETUP_JOB_RUNNING)};
    return press;
  }
  press.plan = setup_plan(state, preset);
  if (press.plan.empty()) {
    press.box = SetupBox{false, std::string(SETUP_NOTHING_LEFT)};
    return press;
  }
  // A higher layer that holds the preset matters just for a plan that saves it; a removal or a pin
  // alone goes ahead.
  if (has(press.plan, "preset")) {
    const auto blocked = setup_blocked(state, preset);
    if (blocked && !blocked->empty()) {
      press.box = SetupBox{true, setup_report({}, false, std::nullopt, *blocked + " Nothing was changed.")};
      return press;
    }
  }
  // The look-up serves the pin, so a plan such as {"remove_legacy"} goes straight to asking.
  press.next = has(press.plan, "pin") ? SetupPhase::looking_up : SetupPhase::asking;
  return press;
}

Json setup_run_record(const Preset& preset, const Lines& plan, const Json& located) {
  Json steps = Json::array();
  // The removal runs as its own job ahead of the save, so it is dropped from the steps the save
  // reads: {"remove_legacy", "preset", "pin"} is recorded as {"preset", "pin"}.
  for (const std::string& step : plan)
    if (step != "remove_legacy") steps.push_back(step);
  return Json{
      {"method", preset.method}, {"done", Json::array()}, {"restart", false}, {"located", located}, {"steps", steps}};
}

SetupPhase setup_answered(bool yes, const Lines& plan) {
  if (!yes) return SetupPhase::idle;
  return has(plan, "remove_legacy") ? SetupPhase::removing : SetupPhase::saving;
}

std::optional<SetupBox> setup_removal_ended(Json& run, const Json& job) {
  const Json& state = entry(job, "state");
  // Anything but the string "succeeded" ends the run, a missing state included, and leaves the
  // record unchanged.
  if (!(state.is_string() && state.get<std::string>() == "succeeded")) {
    const Json& error = entry(job, "error");
    const std::string why = core::json::truthy(error) ? plain_text(error) : "unknown error";
    return SetupBox{true, setup_report({}, false, std::nullopt,
                                       "removing the old credential provider failed: " + why +
                                           ". Nothing after it was run; the removal's log is on the Install updates "
                                           "tab.")};
  }
  run["done"].push_back(std::string(REMOVED_OLD_PROVIDER));
  const Json& result = lookup_detail::map_entry(job, "result");
  run["restart"] = core::json::truthy(entry(result, "reboot_needed"));
  return std::nullopt;
}

SetupSave setup_save(const Json& run, const Json& state) {
  SetupSave save;
  const Preset& preset = run_preset(run);
  const Lines steps = lines_of(entry(run, "steps"));
  Json values = Json::object();
  if (has(steps, "preset")) {
    const auto blocked = setup_blocked(state, preset);
    if (blocked && !blocked->empty()) {
      // Goes through setup_stopped so that a removal already done is listed in the box.
      save.blocked = setup_stopped(run, *blocked);
      return save;
    }
    for (const auto& [section, keys] : preset.values.items()) values[section] = keys;
    save.settle = preset_settle(state, preset);
  }
  // Stays an empty object without a pin step, so the loops and the contains() test below still
  // work.
  save.pins = has(steps, "pin") ? pin_updates(state, entry(run, "located")) : Json::object();
  for (const auto& [section, policy] : save.pins.items()) values[section] = policy;
  save.document = nullptr;
  if (values.empty()) return save;
  save.document = preset_document(state, values);
  // preset_document merges into what is saved, which would keep old keys of a pinned section.
  // Assigning the section again replaces it whole: an old channel_url does not survive a new
  // {"mode": "hold"}.
  for (const auto& [section, policy] : save.pins.items()) save.document[section] = policy;
  if (has(steps, "preset")) {
    save.lines.push_back("Saved the " + preset.name +
                         " sign-in preset on this machine (HKLM\\SOFTWARE\\Talvenor\\Durer). It survives a restart "
                         "and needs no QDM.");
  }
  for (std::string& line : pin_done_lines(state, save.pins)) save.lines.push_back(std::move(line));
  // The note needs a topology that is known and shows no served bridge; with no topology at all,
  // nothing is said about a bridge.
  const Json& topology = entry(state, "topology");
  if (!save.pins.empty() && !save.pins.contains("fw_policy") && topology.is_object() &&
      _served_bridge(topology) == nullptr) {
    save.lines.emplace_back(PIN_ONLY_DURER);
  }
  return save;
}

SetupBox setup_stopped(const Json& run, const std::string& why) {
  return SetupBox{true, setup_report(lines_of(entry(run, "done")), restart_of(run), std::nullopt, why)};
}

SetupBox setup_finished(Json& run, const SetupSave& save) {
  // The lines are appended to the record itself, so a second call for the same run would list them
  // twice.
  if (!run["done"].is_array()) run["done"] = Json::array();
  for (const std::string& line : save.lines) run["done"].push_back(line);
  return SetupBox{false, setup_report(lines_of(run["done"]), restart_of(run), save.settle)};
}

std::optional<int> detail_wrap(int width, int x, int reserve, int gap, int floor) {
  if (width <= 1) return std::nullopt;
  // Width 800, x 250, reserve 70 and gap 4 leave 800 - 250 - 70 - 4 = 476.
  const int wrap = width - x - reserve - gap;
  if (wrap < floor) return std::nullopt;
  return wrap;
}

}  // namespace talvenor::ui::settings_ui
