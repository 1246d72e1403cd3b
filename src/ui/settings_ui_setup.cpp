/*
 * Works out what setting up a PC would do and puts it into words, before and after. setup_plan
 * lists the steps still open; setup_confirmation goes through them, asks preset_preview and
 * pin_preview for the details and gathers their warnings as notes; setup_report words the outcome
 * from the lines of finished steps. setup_blocked gives the reason when the preset cannot take
 * hold. The functions return text and documents and leave the state they are given unchanged, so
 * saving is up to the caller.
 */
#include "ui/settings_ui_setup.h"

#include <algorithm>

#include "core/json.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_ui_document.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_update_policy.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {
using core::json::truthy;
using lookup_detail::entry;
using lookup_detail::word_of;
using lookup_detail::join;
using lookup_detail::map_entry;
using lookup_detail::object_or_empty;

namespace {

// A string_view does not convert to std::string by itself, which push_back and the joining with +
// need.
std::string S(std::string_view text) { return std::string(text); }

// Compares whole entries, which suits both its uses: step words in a plan and warnings already
// noted.
bool contains(const Lines& lines, std::string_view word) {
  return std::find(lines.begin(), lines.end(), word) != lines.end();
}

// The state's topology when it is a map (present), else null.
const Json* topology_of(const Json& state) {
  const Json& topology = entry(object_or_empty(state), "topology");
  return topology.is_object() ? &topology : nullptr;
}

// The pins name the agent only and the topology, reported, names no bridge.
bool only_durer_pinned(const Json& state, const Json& pins) {
  const Json* topology = topology_of(state);
  // Without a reported topology it is unknown whether there is a bridge, so the answer is false
  // and the note is left out.
  return truthy(pins) && !pins.contains("fw_policy") && topology != nullptr && _served_bridge(*topology) == nullptr;
}

}  // namespace

// ---------------------------------------------------------------- previews

PresetPreview preset_preview(const Json& state, const Preset& preset) {
  const Json document = preset_document(state, preset.values);
  const auto changes = preset_changes(state, preset.values);
  PresetPreview out;
  out.warnings = warnings_for(document, state, "machine");

  const Reach reach(state, preset);
  if (reach.kept()) {
    const std::string running =
        reach.enabled ? "the " + word_of(_METHOD_LABELS, reach.method) + " sign-in method" : "no badge sign-in";
    // A missing or empty mode is worded so that the sentence below still reads well: "with the
    // bridge in its current mode".
    const std::string mode = reach.mode && !reach.mode->empty() ? word_of(_MODE_LABELS, *reach.mode) : "its current";
    // Put at the front, ahead of what warnings_for found, because it says that the preset would
    // not take hold as chosen.
    out.warnings.insert(out.warnings.begin(),
                        reach.summary() + ": this machine would run " + running + " with the bridge in " + mode +
                            " mode" + (reach.broken ? ", and no badge could sign in" : "") +
                            ". Change the Group Policy document (or clear 'Apply until restart') instead.");
  }
  const Json& joined = entry(map_entry(map_entry(object_or_empty(state), "system"), "entra"), "joined");
  // Only an explicit false gives the warning; a missing or non-boolean value means the join state
  // is unknown.
  if (preset.method == "aad_fido" && joined.is_boolean() && !joined.get<bool>()) {
    out.warnings.push_back(
        "This machine is not joined to Microsoft Entra ID, so a badge cannot sign in with Entra FIDO here yet.");
  }

  const auto held = preset_not_reached(state, preset.values);
  if (!changes.empty()) {
    out.lines.push_back("Changes:");
    for (const auto& [label, now, after] : changes) out.lines.push_back("- " + label + ": " + now + " -> " + after);
  }
  if (!held.empty()) {
    out.lines.push_back("Kept otherwise (saving does not change these):");
    for (const auto& [label, in_force, wanted, layer] : held) {
      out.lines.push_back("- " + layer + " keeps " + label + " at " + in_force + " (the preset: " + wanted + ")");
    }
  }
  // With both lists empty nothing has been written yet, so this line keeps the preview from being
  // blank.
  if (changes.empty() && held.empty()) {
    out.lines.push_back("Every value is already in effect; saving it here keeps it without QDM.");
  }
  return out;
}

std::string preset_settle(const Json& state, const Preset& preset) {
  const Reach reach(state, preset);
  const Json* topology = topology_of(state);
  const auto present = _present_bridges(topology != nullptr ? *topology : lookup_detail::empty_map());
  // Tested first: when the bridge mode is kept by another layer, none of the sentences below about
  // switching to the preset's mode would hold.
  if (reach.mode_kept) return reach.summary() + ".";
  const std::string mode = word_of(_MODE_LABELS, preset.bridge_mode);
  if (present.empty()) return "No bridge is plugged in. A bridge plugged in later is switched to " + mode + " mode.";
  // all_of is true for an empty list, so the test for no bridges has to come before it, or a PC
  // without a bridge would be told that its bridge is already in the mode.
  const bool all_there = std::all_of(present.begin(), present.end(), [&](const Json* bridge) {
    const Json& m = entry(*bridge, "mode");
    // The type test guards get_ref, which throws on anything but a string. A bridge without a
    // readable mode counts as not yet switched.
    return m.is_string() && m.get_ref<const std::string&>() == preset.bridge_mode;
  });
  if (all_there) return "The bridge is already in " + mode + " mode.";
  return preset.settle;
}

PinPreview pin_preview(const Json& state, const Json& located) {
  PinPreview out;
  out.pins = pin_updates(state, located);
  out.lines = pin_lines(out.pins, located);
  bool any_hold = false;
  for (const auto& [section, policy] : out.pins.items()) {
    if (entry(policy, "mode") == "hold") any_hold = true;
  }
  if (any_hold) out.lines.push_back(S(PIN_HOLD_NOTE));
  if (only_durer_pinned(state, out.pins)) out.lines.push_back(S(PIN_ONLY_DURER));
  // With nothing to pin there is nothing to warn about; the lines gathered so far are still
  // returned.
  if (out.pins.empty()) return out;

  out.warnings = warnings_for(out.pins, state, "machine", pin_document(state, out.pins));
  std::vector<std::string> what;
  for (const std::string_view section : _qdm_update_sections(state)) {
    // Names only the sections that QDM sets and this pin would also write, since only those are
    // overridden.
    if (out.pins.contains(section)) what.push_back(word_of(_UPDATE_WHAT, section));
  }
  // The warning about named sections takes precedence. The general note is used only when no
  // section overlaps but QDM is expected to manage this machine.
  if (!what.empty()) {
    out.warnings.insert(out.warnings.begin(),
                        "QDM sets this machine's " + join(what, " and ") +
                            ". A pin saved here overrides it: QDM's rollouts and update policies then no longer move "
                            "this machine, while QDM still shows its own policy. Pin the versions in QDM instead.");
  } else if (_qdm_expected(state)) {
    out.warnings.insert(out.warnings.begin(), S(_QDM_EXPECTED_NOTE));
  }
  return out;
}

Lines pin_done_lines(const Json& state, const Json& pins) {
  const Json targets = pin_targets(state);
  Lines out;
  for (const auto& [key, section] : _PIN_SECTIONS) {
    const Json& policy = entry(pins, section);
    if (!truthy(policy)) continue;
    const std::string word = key == "durer" ? "durer" : "bridge firmware";
    // Any mode other than "pinned" is worded as a hold below.
    if (entry(policy, "mode") == "pinned") {
      std::string channel = _channel_of(entry(policy, "channel_url"));
      // An address that yields no channel name is reported as the "default" channel, so the
      // sentence has no gap.
      if (channel.empty()) channel = "default";
      out.push_back("Pinned the " + word + " to " + plain_text(entry(policy, "target_version")) + " on the " + channel +
                    " channel.");
    } else {
      // For a hold the version is read from the state passed in, not from the pin, and without one
      // the text says "the installed version".
      const Json& version = entry(map_entry(targets, key), "version");
      out.push_back("Held the " + word + " at " + (truthy(version) ? plain_text(version) : "the installed version") +
                    ": it does not update by itself.");
    }
  }
  return out;
}

// ---------------------------------------------------------------- the plan

Lines setup_plan(const Json& state, const Preset& preset) {
  // Steps are added in the order they are to be carried out: legacy removal, preset, pin.
  Lines plan;
  const Json& legacy = entry(map_entry(object_or_empty(state), "system"), "legacy_cp");
  // Either sign of the old provider is enough, but while a restart for it is pending the removal
  // is not listed again.
  if (legacy.is_object() && (truthy(entry(legacy, "present")) || truthy(entry(legacy, "files"))) &&
      !legacy_restart_pending(state)) {
    plan.emplace_back("remove_legacy");
  }
  // A preset kept from applying stays in the plan even with no changes to save, so the plan does
  // not look finished; setup_blocked gives the reason.
  if (!preset_changes(state, preset.values).empty() || Reach(state, preset).kept()) plan.emplace_back("preset");
  // Both are needed: the update check must ask for a pin, and there must be something to pin.
  if (_updates_check(state).action == "pin" && truthy(pin_updates(state))) plan.emplace_back("pin");
  return plan;
}

std::string setup_plan_text(const Lines& plan, const Preset& preset) {
  Lines words;
  for (const std::string& step : plan) {
    std::string word = word_of(_PLAN_WORDS, step);
    if (step == "preset") {
      // Replaces the two characters of the first "%s" with the preset's name; a text without the
      // placeholder is left as it is.
      if (const auto at = word.find("%s"); at != std::string::npos) word.replace(at, 2, preset.name);
    }
    words.push_back(std::move(word));
  }
  return "Left to do: " + join(words, ", then ") + ".";
}

std::optional<std::string> setup_blocked(const Json& state, const Preset& preset) {
  const Reach reach(state, preset);
  // Uses the same test that holds the preset step in setup_plan. No value means that nothing
  // blocks the preset.
  if (!reach.kept()) return std::nullopt;
  return reach.summary() + ", so the " + preset.name +
         " preset cannot set this PC up. Change it in the Group Policy document (or clear 'Apply until restart'), "
         "then press 'Set up this PC' again.";
}

Confirmation setup_confirmation(const Json& state, const Preset& preset, const Lines& plan, const Json& located) {
  static const std::string kIndent = "   ";
  Lines lines{"Set up this PC for badge sign-in with " + word_of(_METHOD_LABELS, preset.method) + "?", "",
              "This will, in order:"};
  Confirmation out;
  // Counts only the steps shown, so a plan of preset and pin is numbered 1 and 2. The sections
  // follow the order of the tests below, whatever the order within `plan`.
  int step = 0;
  if (contains(plan, "remove_legacy")) {
    const Json& legacy = map_entry(map_entry(object_or_empty(state), "system"), "legacy_cp");
    const Json& summary = entry(legacy, "summary");
    lines.push_back(std::to_string(++step) + ". Remove the old Talvenor credential provider (" +
                    (truthy(summary) ? plain_text(summary) : "left-over files only") + "):");
    for (const std::string& line : removal_lines(legacy)) lines.push_back(kIndent + line);
    lines.push_back(kIndent + S(REMOVAL_LEAVES));
  }
  if (contains(plan, "preset")) {
    PresetPreview preview = preset_preview(state, preset);
    lines.push_back(std::to_string(++step) + ". Apply '" + preset.title + "' and save it on this machine:");
    for (const std::string& line : preview.lines) lines.push_back(kIndent + line);
    // Moves the texts out of the preview, which is why it is not const, unlike the pin preview
    // below.
    for (std::string& warning : preview.warnings) out.notes.push_back(std::move(warning));
  }
  if (contains(plan, "pin")) {
    const PinPreview preview = pin_preview(state, located);
    lines.push_back(std::to_string(++step) + ". Pin updates on this machine to what it runs now:");
    for (const std::string& line : preview.lines) lines.push_back(kIndent + line);
    lines.push_back(kIndent + S(PIN_CONSEQUENCE));
    for (const std::string& warning : preview.warnings) {
      // Both previews can give the same warning, so one already noted for the preset is not
      // repeated for the pin.
      if (!contains(out.notes, warning)) out.notes.push_back(warning);
    }
  }
  if (!out.notes.empty()) {
    lines.emplace_back("");
    lines.emplace_back("Before applying:");
    for (const std::string& note : out.notes) lines.push_back("- " + note);
  }
  out.text = join(lines, "\n");
  return out;
}

std::string setup_report(const Lines& done, bool restart, const std::optional<std::string>& settle,
                         const std::optional<std::string>& stopped) {
  // An empty text counts as no stop, so the report then reads as a completed run.
  const bool has_stop = stopped && !stopped->empty();
  Lines lines;
  if (has_stop) {
    lines.push_back("Set up stopped: " + *stopped);
    // The heading appears only if the loop below has lines to put under it.
    if (!done.empty()) {
      lines.emplace_back("");
      lines.emplace_back("Done before it stopped:");
    }
  } else {
    lines.emplace_back("This PC is set up:");
  }
  for (const std::string& entry_text : done) lines.push_back("- " + entry_text);
  // After a stop this text is dropped, as it describes how a completed setup settles.
  if (settle && !settle->empty() && !has_stop) {
    lines.emplace_back("");
    lines.push_back(*settle);
  }
  // The restart notice is given even after a stop, since steps already done may need it. That no
  // restart is needed is said only after a full run that did something.
  if (restart) {
    lines.emplace_back("");
    lines.emplace_back(RESTART_TO_FINISH);
  } else if (!done.empty() && !has_stop) {
    lines.emplace_back("");
    lines.emplace_back("Windows does not need a restart.");
  }
  return join(lines, "\n");
}

}  // namespace talvenor::ui::settings_ui
