/*
 * Checks the previews, the plan, the confirmation and the report that the set-up functions derive
 * from a state document. The states start from a settled machine or a nearly empty document, and a
 * test then changes the few keys it is about. Some expected texts are spelled out; others are put
 * together from Reach, preset_preview or pin_preview on the same state, so that a refusal or
 * confirmation has to agree with the functions it draws on.
 */
#include "ui/settings_ui_setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logging_fake.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {
namespace {

const Preset& smartcard() { return *find_preset("smartcard"); }
// The preset is looked up by its method key; the expected texts below call it "Entra FIDO".
const Preset& fido() { return *find_preset("aad_fido"); }

// The smartcard preset saved on this machine and in force; updates pinned;
// no old provider.
Json settled_state() {
  Json state;
  state["effective"] = SMARTCARD_PRESET();
  state["effective"]["durer_update_policy"] = {{"mode", "pinned"}, {"target_version", "1.0.5"}};
  state["effective"]["fw_policy"] = {{"mode", "hold"}};
  // The preset stands in the local overlay as well as in "effective" above: saved here and in
  // force are separate facts in the state.
  state["registry"] = {{"local", {{"overlay", SMARTCARD_PRESET()}}}};
  state["system"] = {{"legacy_cp", {{"present", false}, {"files", Json::array()}}}};
  state["durer"] = {{"version", "1.0.5"}};
  return state;
}

// Takes the state by value, so the caller's document is unchanged. It sets the policy overlay
// alone: a test that needs "effective" to show the policy's values has to set them itself.
Json with_policy(Json state, Json overlay) {
  state["registry"]["policy"]["overlay"] = std::move(overlay);
  return state;
}

// Matches a whole line, not a part of one.
bool has(const Lines& lines, std::string_view text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); }

// Keeps empty lines, since the confirmation test counts on them: "a\n\nb" gives "a", "" and "b".
// Empty text gives one empty line, and a final line break would show up as an empty last line.
Lines split(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(SettingsUiSetup, PresetPreviewLinesAndWarningOrder) {
  core::logging::ScopedCapture quiet("");
  // With nothing to change, the preview gives one sentence instead of an empty list.
  EXPECT_EQ(preset_preview(settled_state(), smartcard()).lines,
            Lines{"Every value is already in effect; saving it here keeps it without QDM."});

  // Group Policy holds every key where the two presets differ at the Entra FIDO values.
  Json held = with_policy(settled_state(), FIDO_PRESET());
  // Makes the state consistent with its policy overlay, so the smartcard preset is compared with
  // FIDO values that are in effect and held there.
  held["effective"] = FIDO_PRESET();
  const PresetPreview kept = preset_preview(held, smartcard());
  ASSERT_FALSE(kept.lines.empty());
  EXPECT_EQ(kept.lines[0], "Kept otherwise (saving does not change these):");
  // Each difference is held by the policy, so saving would change nothing and the heading must be
  // absent.
  EXPECT_FALSE(has(kept.lines, "Changes:"));
  EXPECT_EQ(kept.lines[1].rfind("- Group Policy keeps ", 0), 0u) << kept.lines[1];
  // Built from the same state and preset, so its summary is the very text the first warning has to
  // open with.
  const Reach reach(held, smartcard());
  ASSERT_TRUE(reach.kept());
  ASSERT_FALSE(kept.warnings.empty());
  EXPECT_EQ(kept.warnings[0], reach.summary() + ": this machine would run the Entra FIDO sign-in method with the bridge "
                                                "in FIDO mode. Change the Group Policy document (or clear 'Apply until "
                                                "restart') instead.");

  // A fresh machine: the changes are listed; Entra note last, only for exactly false.
  Json fresh;
  // Just the join state is known here; with no "effective" section the preset's values count as
  // changes.
  fresh["system"] = {{"entra", {{"joined", false}}}};
  const PresetPreview entra = preset_preview(fresh, fido());
  EXPECT_EQ(entra.lines[0], "Changes:");
  EXPECT_EQ(entra.lines[1].rfind("- ", 0), 0u);
  // A change line shows the old and the new value around an arrow.
  EXPECT_NE(entra.lines[1].find(" -> "), std::string::npos);
  const std::string note =
      "This machine is not joined to Microsoft Entra ID, so a badge cannot sign in with Entra FIDO here yet.";
  ASSERT_FALSE(entra.warnings.empty());
  EXPECT_EQ(entra.warnings.back(), note);
  // The same machine with the smartcard preset gets no note, as the note is about Entra FIDO.
  EXPECT_FALSE(has(preset_preview(fresh, smartcard()).warnings, note));
  // Null is an unknown join state, not a negative one, and must not bring the note.
  fresh["system"]["entra"]["joined"] = nullptr;
  EXPECT_FALSE(has(preset_preview(fresh, fido()).warnings, note));

  // Refusal first and the Entra note last together.
  Json both = with_policy(fresh, {{"credential_provider", {{"credprov_enabled", false}}}});
  // `fresh` was left with a null join state above, so false has to be set again to get the note.
  both["system"]["entra"]["joined"] = false;
  const PresetPreview refused = preset_preview(both, fido());
  // Two entries at least, so that the first and the last warning checked below are different ones.
  ASSERT_GE(refused.warnings.size(), 2u);
  EXPECT_NE(refused.warnings.front().find("this machine would run no badge sign-in"), std::string::npos);
  EXPECT_EQ(refused.warnings.back(), note);
}

TEST(SettingsUiSetup, PresetSettleSentences) {
  core::logging::ScopedCapture quiet("");
  // Adds bridges to the settled state, where no policy holds the mode, so the sentence depends on
  // the bridges alone.
  auto with_bridges = [](Json bridges) {
    Json state = settled_state();
    state["topology"] = {{"bridges", std::move(bridges)}};
    return state;
  };
  // This state has no topology at all, which reads the same as no bridge.
  EXPECT_EQ(preset_settle(settled_state(), smartcard()),
            "No bridge is plugged in. A bridge plugged in later is switched to smart card mode.");
  // The second bridge is in FIDO mode but marked as not present, so it does not count.
  EXPECT_EQ(preset_settle(with_bridges({{{"mode", "smartcard"}}, {{"mode", "fido"}, {"present", false}}}), smartcard()),
            "The bridge is already in smart card mode.");
  // Without the "present" key the FIDO bridge counts as plugged in. One bridge in another mode is
  // enough to give the preset's own sentence about the switch.
  EXPECT_EQ(preset_settle(with_bridges({{{"mode", "smartcard"}}, {{"mode", "fido"}}}), smartcard()),
            smartcard().settle);
  // Group Policy holding the mode wins even with no bridge plugged in.
  const Json gp = with_policy(settled_state(), {{"bridge_settings", {{"fido_bridge_enabled", true}, {"smartcard_bridge_enabled", false}}}});
  const Reach reach(gp, smartcard());
  // Shows that the overlay really holds the mode, so the next check tests the policy's sentence
  // and not the one for a missing bridge.
  ASSERT_TRUE(reach.mode_kept);
  EXPECT_EQ(preset_settle(gp, smartcard()), reach.summary() + ".");
}

TEST(SettingsUiSetup, PinPreviewNotes) {
  core::logging::ScopedCapture quiet("");
  // With no installed version known there is nothing to pin; the pins are then an empty object,
  // not null.
  const PinPreview nothing = pin_preview(Json::object());
  EXPECT_EQ(nothing.pins, Json::object());
  EXPECT_TRUE(nothing.lines.empty());
  EXPECT_TRUE(nothing.warnings.empty());

  // The agent's version alone is enough for its section.
  Json agent_only = {{"durer", {{"version", "1.0.5"}}}};
  const PinPreview no_topology = pin_preview(agent_only);
  ASSERT_TRUE(no_topology.pins.contains("durer_update_policy"));
  EXPECT_TRUE(has(no_topology.lines, PIN_HOLD_NOTE));  // no release lookup: a hold
  // A missing topology says nothing about bridges, so the note is left out; the empty object set
  // next is a known topology without one, and brings it.
  EXPECT_FALSE(has(no_topology.lines, PIN_ONLY_DURER));
  agent_only["topology"] = Json::object();
  EXPECT_TRUE(has(pin_preview(agent_only).lines, PIN_ONLY_DURER));
  // A firmware version on a bridge adds the second section and removes the note that just the
  // agent is pinned.
  agent_only["topology"] = {{"bridges", {{{"fw_version", "1.4.90"}}}}};
  const PinPreview with_bridge = pin_preview(agent_only);
  EXPECT_TRUE(with_bridge.pins.contains("fw_policy"));
  EXPECT_FALSE(has(with_bridge.lines, PIN_ONLY_DURER));

  // The console sets the agent's mode: the note names only that section.
  Json console = agent_only;
  console["qdm"] = {{"durer_update_policy", {{"mode", "latest"}}}};
  console["system"] = {{"cloud_sync", {{"enabled", true}}}};
  const PinPreview qdm = pin_preview(console);
  ASSERT_FALSE(qdm.warnings.empty());
  EXPECT_EQ(qdm.warnings[0],
            "QDM sets this machine's durer update policy. A pin saved here overrides it: QDM's rollouts and update "
            "policies then no longer move this machine, while QDM still shows its own policy. Pin the versions in QDM "
            "instead.");
  // cloud_sync is enabled too, but a policy that QDM does set gives the specific warning in place
  // of the general one.
  EXPECT_FALSE(has(qdm.warnings, _QDM_EXPECTED_NOTE));
  // With both sections set by QDM, a single warning names the two of them; just its opening is
  // compared.
  console["qdm"] = {{"durer_update_policy", {{"mode", "latest"}}}, {"fw_policy", {{"mode", "latest"}}}};
  EXPECT_EQ(pin_preview(console).warnings[0].rfind(
                "QDM sets this machine's durer update policy and bridge firmware policy.", 0),
            0u);
  // Without any QDM policy in the state, cloud_sync being enabled is enough for the general note.
  console.erase("qdm");
  EXPECT_EQ(pin_preview(console).warnings[0], _QDM_EXPECTED_NOTE);
}

TEST(SettingsUiSetup, PinDoneLinesAgentFirst) {
  const Json state = {{"durer", {{"version", "1.0.5"}}}};
  // The firmware is written first here, yet the agent's line has to come first in the result. The
  // address ends in "durer/" and names no channel the text knows, so it is called the default one.
  const Json pins = {{"fw_policy", {{"mode", "hold"}}},
                     {"durer_update_policy",
                      {{"mode", "pinned"}, {"target_version", "1.0.5"}, {"channel_url", "https://mirror.invalid/durer/"}}}};
  EXPECT_EQ(pin_done_lines(state, pins),
            (Lines{"Pinned the durer to 1.0.5 on the default channel.",
                   "Held the bridge firmware at the installed version: it does not update by itself."}));
  // The held agent's version comes from the state, as a hold carries none itself. The firmware's
  // address ends in "beta", which the line shows as BETA.
  const Json stable = {{"durer_update_policy", {{"mode", "hold"}}},
                       {"fw_policy", {{"mode", "pinned"}, {"target_version", "1.4.90"}, {"channel_url", "https://x.invalid/fw/beta"}}}};
  EXPECT_EQ(pin_done_lines(state, stable),
            (Lines{"Held the durer at 1.0.5: it does not update by itself.",
                   "Pinned the bridge firmware to 1.4.90 on the BETA channel."}));
  // A section without a mode adds no line.
  EXPECT_TRUE(pin_done_lines(state, {{"fw_policy", Json::object()}}).empty());
}

TEST(SettingsUiSetup, PlanStepsLeftToDo) {
  core::logging::ScopedCapture quiet("");
  EXPECT_TRUE(setup_plan(settled_state(), smartcard()).empty());

  // Removal done, waiting for a restart: not planned again.
  Json pending = settled_state();
  pending["system"]["legacy_cp"] = {{"present", false}, {"registered", false}, {"files", {"C:\\Windows\\System32\\old.dll"}}};
  pending["jobs"] = {{"recent", {{{"kind", "remove_legacy_cp"}, {"state", "succeeded"}, {"result", {{"reboot_needed", true}}}}}}};
  EXPECT_TRUE(setup_plan(pending, smartcard()).empty());
  // The same left-over files with no restart pending are work to do again, so the removal returns
  // to the plan.
  pending["jobs"]["recent"][0]["result"]["reboot_needed"] = false;
  EXPECT_EQ(setup_plan(pending, smartcard()), Lines{"remove_legacy"});

  // A higher layer keeps the preset: planned although nothing changes, then refused.
  const Json blocked = with_policy(settled_state(), {{"credential_provider", {{"credprov_enabled", false}}}});
  // The preset must be planned even though it is already saved and in effect: setup_press answers
  // an empty plan with "nothing left" and would not get as far as the refusal.
  EXPECT_EQ(setup_plan(blocked, smartcard()), Lines{"preset"});
  const auto refusal = setup_blocked(blocked, smartcard());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, Reach(blocked, smartcard()).summary() +
                          ", so the smartcard preset cannot set this PC up. Change it in the Group Policy document (or "
                          "clear 'Apply until restart'), then press 'Set up this PC' again.");
  EXPECT_EQ(setup_blocked(settled_state(), smartcard()), std::nullopt);

  // An old provider, no preset and an agent without a pin, so all three steps are due, in the
  // order in which they run.
  Json everything;
  everything["system"] = {{"legacy_cp", {{"present", true}}}};
  everything["durer"] = {{"version", "1.0.5"}};
  const Lines all = setup_plan(everything, fido());
  EXPECT_EQ(all, (Lines{"remove_legacy", "preset", "pin"}));
  EXPECT_EQ(setup_plan_text(all, fido()),
            "Left to do: remove the old credential provider, then apply the Entra FIDO sign-in preset, then pin "
            "updates to the installed versions.");
  // A single step is written without any "then".
  EXPECT_EQ(setup_plan_text({"pin"}, fido()), "Left to do: pin updates to the installed versions.");
}

TEST(SettingsUiSetup, ConfirmationNumbersIndentsAndNotes) {
  core::logging::ScopedCapture quiet("");
  Json leftover = settled_state();
  // The provider is no longer present but a file remains, which selects the "left-over files only"
  // wording.
  leftover["system"]["legacy_cp"] = {{"present", false}, {"files", {"old.dll"}}};
  const Confirmation removal = setup_confirmation(leftover, smartcard(), {"remove_legacy"});
  // The whole text is compared, so this also fixes the three-space indent under a numbered step
  // and the missing final line break.
  EXPECT_EQ(removal.text,
            "Set up this PC for badge sign-in with smartcard?\n\nThis will, in order:\n"
            "1. Remove the old Talvenor credential provider (left-over files only):\n"
            "   - delete its files from System32 (at the next restart if they are in use)\n   " +
                std::string(REMOVAL_LEAVES));
  EXPECT_TRUE(removal.notes.empty());

  Json fresh;
  fresh["durer"] = {{"version", "1.0.5"}};
  // Not joined to Entra and cloud_sync enabled: the first gives the preset a warning, the second
  // gives the pin one, so the notes have two sources.
  fresh["system"] = {{"entra", {{"joined", false}}}, {"cloud_sync", {{"enabled", true}}}};
  // The pin order in the plan does not matter: steps follow the fixed order.
  const Confirmation two = setup_confirmation(fresh, fido(), {"pin", "preset"});
  const Lines lines = split(two.text);
  EXPECT_EQ(lines[0], "Set up this PC for badge sign-in with Entra FIDO?");
  // Index 3, because the title, an empty line and "This will, in order:" come first.
  EXPECT_EQ(lines[3], "1. Apply 'Badge sign-in with Entra FIDO (CP3)' and save it on this machine:");
  const auto pin_header = std::find(lines.begin(), lines.end(), "2. Pin updates on this machine to what it runs now:");
  ASSERT_NE(pin_header, lines.end());
  // Everything between the two headers belongs to step 1 and has to be indented by three spaces,
  // which is how a reader tells details from steps.
  for (auto it = lines.begin() + 4; it != pin_header; ++it) EXPECT_EQ(it->rfind("   ", 0), 0u) << *it;
  const auto before = std::find(lines.begin(), lines.end(), "Before applying:");
  ASSERT_NE(before, lines.end());
  // The pin step closes with its consequence, then comes an empty line, then the heading of the
  // notes.
  EXPECT_EQ(*(before - 1), "");
  EXPECT_EQ(*(before - 2), "   " + std::string(PIN_CONSEQUENCE));
  // The notes run to the end of the text, one line for each. Equal counts mean that nothing
  // follows them, and the assertion keeps the loop below in range.
  ASSERT_EQ(static_cast<std::size_t>(lines.end() - before - 1), two.notes.size());
  for (std::size_t i = 0; i < two.notes.size(); ++i) EXPECT_EQ(*(before + 1 + i), "- " + two.notes[i]);

  // The notes are the preset's warnings, then the pin's not already listed.
  const PresetPreview preset = preset_preview(fresh, fido());
  const PinPreview pin = pin_preview(fresh);
  // Rebuilds the expected notes by hand: a warning that both previews give stays at its first
  // place and appears once.
  Lines want = preset.warnings;
  for (const auto& w : pin.warnings)
    if (!has(want, w)) want.push_back(w);
  EXPECT_EQ(two.notes, want);
  EXPECT_EQ(two.text.back() != '\n', true);
}

TEST(SettingsUiSetup, ReportForms) {
  // The rows cover both forms of the report. A stop leaves out the settle sentence even if one is
  // passed, and mentions a restart when one is needed. A finished run with done lines states
  // either way whether Windows needs a restart; with no done lines the heading stands alone.
  struct Case {
    Lines done;
    bool restart;
    std::optional<std::string> settle, stopped;
    std::string text;
  } cases[] = {
      {{}, false, std::nullopt, "the save failed", "Set up stopped: the save failed"},
      {{"Removed the old credential provider."}, true, "Settles.", "the save failed",
       "Set up stopped: the save failed\n\nDone before it stopped:\n- Removed the old credential provider.\n\n" +
           std::string(RESTART_TO_FINISH)},
      {{"Saved."}, false, "Settles.", std::nullopt,
       "This PC is set up:\n- Saved.\n\nSettles.\n\nWindows does not need a restart."},
      {{}, false, std::nullopt, std::nullopt, "This PC is set up:"},
      {{"A.", "B."}, true, std::nullopt, std::nullopt, "This PC is set up:\n- A.\n- B.\n\n" + std::string(RESTART_TO_FINISH)},
      {{"A."}, false, std::nullopt, "x", "Set up stopped: x\n\nDone before it stopped:\n- A."},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_report(c.done, c.restart, c.settle, c.stopped), c.text);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
