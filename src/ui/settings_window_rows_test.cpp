/*
 * Scripts user and button actions against the setting-row states and checks value, ticks, pill and
 * button after them. Apart from one test the states run without Tk: with no write hooks set, a
 * state calls its own trace entry points, so an edit takes the same path as in the window. The Tk
 * test puts a state behind two real Tcl variables and needs an X display. The mode-row tests build
 * a pair of rows and check how the two keys combine into one label, one pill and one button.
 */
#include "ui/settings_window_rows.h"

#include <gtest/gtest.h>

#include "tests/fixtures/xvfb_display.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui {
namespace {

namespace su = settings_ui;
using V = FieldRowState::Value;

// Handed to pill() as the layer's own pill. Getting it back unchanged means the row reports
// neither a change nor a complaint.
const su::Pill LAYER{"Group Policy", "policy"};

// One row driven through a script of user and button actions; each line checks the table.
struct Step {
  // Matched as text in run(). A word it does not know performs nothing, and the expectations then
  // meet the row as the step before left it.
  const char* action;  // "edit", "reset", "undo"
  bool use;
  bool touched;
  std::string shown;
  su::Pill pill;
  RowButton button;
};

// The start, edit and reset values differ ("7", "9" and "3"), so the shown text alone tells which
// action it came from: an undo must bring back "7", not the "9" typed before.
void run(bool start_use, const std::vector<Step>& steps) {
  FieldRowState row(V{std::string("7")}, start_use);
  EXPECT_EQ(row.pill(LAYER), LAYER);
  // Before any action a ticked row already offers Reset, since this PC's own value is there to
  // drop; an unticked row has nothing to act on.
  EXPECT_EQ(row.button(false), start_use ? RowButton::reset : RowButton::hidden);
  for (const auto& s : steps) {
    const std::string a = s.action;
    if (a == "edit") row.user_writes(V{std::string("9")});
    if (a == "reset") row._reset(V{std::string("3")});
    if (a == "undo") row._undo();
    // Names the start state and the action in the failures of this pass; it ends with the loop
    // body.
    SCOPED_TRACE(std::string(start_use ? "ticked: " : "unticked: ") + a);
    EXPECT_EQ(row.use, s.use);
    EXPECT_EQ(row.touched, s.touched);
    EXPECT_EQ(std::get<std::string>(row.var), s.shown);
    EXPECT_EQ(row.pill(LAYER), s.pill);
    EXPECT_EQ(row.button(false), s.button);
    // The quiet spell must be over between actions, because a write made during one does not count
    // as an edit.
    EXPECT_FALSE(row.quiet);
  }
}

// Reset leaves `touched` false, yet the row still counts as changed: `use` is false while
// `start_use` is true. That difference is what yields the changed pill and the Undo button, and
// undoing the tick brings back the layer pill.
TEST(FieldRowState, StartedTickedFollowsEditResetUndo) {
  run(true, {
                {"edit", true, true, "9", su::PILL_CHANGED, RowButton::reset},
                {"reset", false, false, "3", su::PILL_CHANGED, RowButton::undo},
                {"undo", true, false, "7", LAYER, RowButton::reset},
                {"reset", false, false, "3", su::PILL_CHANGED, RowButton::undo},
                {"edit", true, true, "9", su::PILL_CHANGED, RowButton::reset},
            });
}

// Here Reset returns `use` to its start value with `touched` clear, so changed() is false. The
// layer pill returns and no Undo is offered, although the text is now "3" and not the initial "7".
TEST(FieldRowState, StartedUntickedFollowsEditReset) {
  run(false, {
                 {"edit", true, true, "9", su::PILL_CHANGED, RowButton::reset},
                 {"reset", false, false, "3", LAYER, RowButton::hidden},
                 {"edit", true, true, "9", su::PILL_CHANGED, RowButton::reset},
             });
}

TEST(FieldRowState, WritingTheSameTextIsAnEditAndOwnWritesAreNot) {
  FieldRowState row(V{std::string("7")}, false);
  row._quietly(V{std::string("8")});
  EXPECT_FALSE(row.touched);
  EXPECT_FALSE(row.use);
  // The variable already holds "8", so an edit test that compared old and new values would miss
  // this write.
  row.user_writes(V{std::string("8")});
  EXPECT_TRUE(row.touched);
  EXPECT_TRUE(row.use);
  // A failing write still ends the quiet spell.
  row.set_writes({[](const V&) { throw std::runtime_error("gone"); }, {}});
  // The exception reaches the caller, and the flag is cleared on the way out; left set, it would
  // make later typing pass for the row's own write.
  EXPECT_THROW(row._quietly(V{std::string("x")}), std::runtime_error);
  EXPECT_FALSE(row.quiet);
  FieldRowState flag(V{false}, false);
  flag.user_writes(V{true});
  // A ticked row that is shadowed offers Remove where an unshadowed one offers Reset.
  EXPECT_EQ(flag.button(true), RowButton::remove);
}

TEST(FieldRowState, AComplaintFollowsEditsOnceShownAndResetRemovesIt) {
  // Accepts digits only. An empty text passes too, since find_first_not_of finds nothing in it.
  auto validate = [](const V& v) -> std::optional<std::string> {
    const auto& t = std::get<std::string>(v);
    if (t.find_first_not_of("0123456789") != std::string::npos) return "Port: \"" + t + "\" is not a number";
    return std::nullopt;
  };
  FieldRowState row(V{std::string("7")}, true, validate);
  row.user_writes(V{std::string("x")});
  EXPECT_FALSE(row.problem);  // typing never raises one
  EXPECT_EQ(row.pill(LAYER), su::PILL_CHANGED);
  EXPECT_EQ(row._check(), "Port: \"x\" is not a number");  // leaving the editor
  EXPECT_EQ(row.pill(LAYER), su::PILL_INVALID);
  row.user_writes(V{std::string("xy")});
  EXPECT_EQ(row.problem, "Port: \"xy\" is not a number");  // follows while showing
  row.user_writes(V{std::string("12")});
  EXPECT_FALSE(row.problem);
  EXPECT_EQ(row.pill(LAYER), su::PILL_CHANGED);
  // The complaint was cleared by "12", so typing "q" raises none by itself; the explicit check is
  // needed to have one standing before the undo.
  row.user_writes(V{std::string("q")});
  row._check();
  row._undo();  // Undo keeps a complaint
  EXPECT_TRUE(row.problem);
  row.user_writes(V{std::string("q")});
  row._reset(V{std::string("3")});
  EXPECT_FALSE(row.problem);
  EXPECT_EQ(row.pill(LAYER), su::PILL_CHANGED);
  // With the tick clear nothing is checked.
  EXPECT_EQ(row._check(), std::nullopt);
}

// A save checks every row: the same complaint found again, or none again, leaves the row as
// painted; a new one paints.
TEST(FieldRowState, TheSameVerdictAgainLeavesTheRowAsPainted) {
  auto validate = [](const V& v) -> std::optional<std::string> {
    if (std::get<std::string>(v) == "x") return "Port: \"x\" is not a number";
    return std::nullopt;
  };
  FieldRowState row(V{std::string("7")}, true, validate);
  // Paints are compared as differences from a fresh reading, so paints made by construction or by
  // an edit do not count against the check.
  int paints = row.paints;
  EXPECT_EQ(row._check(), std::nullopt);
  EXPECT_EQ(row.paints, paints);
  row.user_writes(V{std::string("x")});
  paints = row.paints;
  EXPECT_EQ(row._check(), "Port: \"x\" is not a number");
  // Going from no complaint to one costs a single paint; the second check finds the same text and
  // adds none.
  EXPECT_EQ(row.paints, paints + 1);
  EXPECT_EQ(row._check(), "Port: \"x\" is not a number");
  EXPECT_EQ(row.paints, paints + 1);
  // This edit re-checks by itself because a complaint is showing, so the check below goes from
  // none to none and must not paint.
  row.user_writes(V{std::string("8")});
  EXPECT_FALSE(row.problem);
  paints = row.paints;
  EXPECT_EQ(row._check(), std::nullopt);
  EXPECT_EQ(row.paints, paints);
  EXPECT_EQ(row.pill(LAYER), su::PILL_CHANGED);
}

TEST(FieldRowState, TheResetFallbackOfAnAutomaticFieldFromTheDefaultIsNoValue) {
  const auto& fields = settings::settings_schema::FIELDS();
  const su::Field* automatic = nullptr;
  const su::Field* plain = nullptr;
  // Takes the first fitting fields from the schema, so the test does not hang on particular keys.
  for (const auto& f : fields) {
    if (!automatic && !f.automatic.empty()) automatic = &f;
    if (!plain && f.automatic.empty() && !f.default_value.is_null()) plain = &f;
  }
  ASSERT_TRUE(automatic && plain);
  EXPECT_TRUE(FieldRowState::reset_fallback(su::Row(automatic, nullptr, 5, "machine", false, true, 4, "default"))
                  .is_null());
  // Same field and same inherited 4 as above, but from a layer other than the default: now the
  // value itself is the fallback.
  EXPECT_EQ(FieldRowState::reset_fallback(su::Row(automatic, nullptr, 5, "machine", false, true, 4, "policy")), 4);
  EXPECT_EQ(FieldRowState::reset_fallback(
                su::Row(plain, nullptr, 5, "machine", false, true, plain->default_value, "default")),
            plain->default_value);
}

TEST(FieldRowState, TheEditorFormOfAValueFollowsTheFieldsKind) {
  const su::Field* automatic = su::_schema_field("credential_provider", "credprov_logon_method");
  const su::Field* auto_bool = su::_schema_field("credential_provider", "credprov_auto_start");
  const su::Field* preset = su::_schema_field("credential_provider", "credprov_rssi_min");
  const su::Field* flag = su::_schema_field("credential_provider", "credprov_auto_fido_on_roster_connect");
  ASSERT_TRUE(automatic && auto_bool && preset && flag);
  su::Field text;
  text.kind = std::string(settings::settings_schema::TEXT);
  text.default_value = "fallback";
  // Copied from `text`, so both the kind and the default have to be replaced.
  su::Field number = text;
  number.kind = std::string(settings::settings_schema::INT);
  number.default_value = 7;
  struct Case {
    const su::Field* field;
    su::Json value;
    V shown;
  };
  // A null value takes three routes here: an automatic field shows its label, the flag, preset and
  // number fields fall back on their default, and a text field shows nothing. `auto_bool` is a
  // switch with an automatic label, so its editor form is the text "Off", not a boolean.
  const std::vector<Case> cases = {
      {automatic, nullptr, V{automatic->automatic}},
      {automatic, "smartcard", V{std::string("Smartcard (PIV certificate)")}},
      {automatic, "nowhere", V{su::format_value(*automatic, "nowhere")}},
      {auto_bool, false, V{std::string("Off")}},
      {flag, nullptr, V{true}},  // its default
      {flag, 0, V{false}},
      {preset, nullptr, V{su::preset_shown(*preset, preset->default_value)}},
      {&text, nullptr, V{std::string()}},  // TEXT never takes its default
      {&text, "typed", V{std::string("typed")}},
      {&number, nullptr, V{std::string("7")}},
      {&number, 12, V{std::string("12")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_value(*c.field, c.value), c.shown) << c.field->key << " " << c.value.dump();
  }
}

TEST(FieldRowState, TkVariablesDriveTheStateThroughTheirTraces) {
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp tk;
  // Taken before the row's variables exist, so the count after the destroy shows whether they went
  // with the row.
  const auto globals = tk.call_list({"info", "globals"}).size();
  tk.create("ttk::frame", ".row");
  const std::string var = tk.variable("7", ".row");
  const std::string use = tk.variable("0", ".row");
  tk.create("ttk::entry", ".row.e", {"-textvariable", var});
  auto row = std::make_shared<FieldRowState>(V{std::string("7")}, false);
  drive_with_tk(tk, row, var, use, false, ".row");
  // Brackets, a dollar sign, an unbalanced brace and a trailing backslash all mean something to
  // Tcl. The text must arrive as typed, neither run nor substituted.
  tk.call({".row.e", "insert", "end", "[exit 3] $x {\\"});  // typing
  EXPECT_TRUE(row->touched);
  EXPECT_TRUE(tk.get_bool(use));
  EXPECT_EQ(std::get<std::string>(row->var), "7[exit 3] $x {\\");
  // The reset sets both Tcl variables and their traces fire, yet `touched` must end false: the
  // row's own writes are not edits.
  row->_reset(V{std::string("3")});
  EXPECT_EQ(tk.get_text(var), "3");
  EXPECT_FALSE(tk.get_bool(use));
  EXPECT_FALSE(row->touched);
  EXPECT_EQ(row->button(false), RowButton::hidden);
  const auto traces = tk.owned_counts().traces;
  tk.destroy({".row"});
  // One trace for the value and one for the tick, both owned by the destroyed frame.
  EXPECT_EQ(tk.owned_counts().traces, traces - 2);
  EXPECT_EQ(tk.call_list({"info", "globals"}).size(), globals);  // the entry did not bring its variable back
}

// The bridge-mode row.
const su::Field* fido() { return su::_schema_field("bridge_settings", "fido_bridge_enabled"); }
const su::Field* card() { return su::_schema_field("bridge_settings", "smartcard_bridge_enabled"); }

// Fills in what the mode tests do not vary. `persisted` marks the key as this PC's own and so
// decides its starting tick; a null `inherited` stands for the field's default.
su::Row mode_row(const su::Field* f, su::Json effective, std::string source, bool persisted,
                 su::Json inherited = nullptr, std::string inherited_source = "default") {
  return su::Row(f, nullptr, std::move(effective), std::move(source), false, persisted, std::move(inherited),
                 std::move(inherited_source));
}

TEST(ModeRowState, LabelsRanksAndTargets) {
  EXPECT_EQ(ModeRowState::_label_of({true, false}), "Security key - for Entra FIDO sign-in");
  EXPECT_EQ(ModeRowState::_label_of({false, true}), "Smartcard reader - for certificate sign-in");
  EXPECT_EQ(ModeRowState::_label_of({true, true}), "Both - not supported, pick one");
  EXPECT_EQ(ModeRowState::_label_of({false, false}), "Neither - not supported, pick one");
  EXPECT_EQ(ModeRowState::rank("session"), 4);
  EXPECT_EQ(ModeRowState::rank("nowhere"), 0);
  // Equal ranks: the FIDO row leads.
  EXPECT_EQ(ModeRowState::lead_of(mode_row(fido(), true, "machine", true), mode_row(card(), false, "machine", true)),
            0);
  // The policy layer outranks "qdm", so the smart-card row leads although it comes second.
  EXPECT_EQ(ModeRowState::lead_of(mode_row(fido(), true, "qdm", false), mode_row(card(), false, "policy", false)), 1);
  // Defaults (true, false) with nothing inherited.
  EXPECT_EQ(ModeRowState::_target(mode_row(fido(), true, "machine", true), mode_row(card(), false, "default", false)),
            "the default, Security key");
  EXPECT_EQ(ModeRowState::_target(mode_row(fido(), false, "policy", true, false, "policy"),
                                  mode_row(card(), true, "policy", true, true, "policy")),
            "Smartcard reader, from Group Policy");
  EXPECT_EQ(ModeRowState::_target(mode_row(fido(), false, "policy", true, true, "policy"),
                                  mode_row(card(), true, "default", false, true, "qdm")),
            "Both, from Group Policy");  // the source word always from the lead
}

TEST(ModeRowState, BothOnShowsTheOddLabelFirstAndAPickTicksBothKeys) {
  ModeRowState row(mode_row(fido(), true, "machine", false), mode_row(card(), true, "machine", false));
  EXPECT_EQ(row.shown, "Both - not supported, pick one");
  ASSERT_EQ(row.choices().size(), 3u);
  EXPECT_EQ(row.choices()[0], row.shown);
  EXPECT_TRUE(row.odd());
  // Neither key is persisted, so there is nothing to reset even though both values come from the
  // machine layer.
  EXPECT_EQ(row.button(), RowButton::hidden);
  row.user_picks("Security key - for Entra FIDO sign-in");
  EXPECT_EQ(row._state(), (ModeRowState::ModePair{true, false}));
  // A pick ticks both keys, including the FIDO one whose value stays true.
  EXPECT_EQ(row.uses, (std::array<bool, 2>{true, true}));
  EXPECT_EQ(row.pill(), su::PILL_CHANGED);
  EXPECT_FALSE(row.odd());
  EXPECT_FALSE(row.quiet);
  // The odd label picked again changes nothing but the repaint.
  const int paints = row.paints;
  row.user_picks("Both - not supported, pick one");
  EXPECT_EQ(row._state(), (ModeRowState::ModePair{true, false}));
  EXPECT_TRUE(row.touched);
  EXPECT_EQ(row.paints, paints + 1);
  // Reset from a row no key of which was this PC's own: back to the layer pill, no button.
  row._reset();
  EXPECT_EQ(row.pill(), row.lead_pill);
  EXPECT_EQ(row.button(), RowButton::hidden);
  EXPECT_EQ(row._state(), (ModeRowState::ModePair{true, false}));  // the defaults
}

TEST(ModeRowState, PickingTheShownModeStillCountsAndResetUndoFollowTheTable) {
  // Only the smart-card key is this PC's own.
  ModeRowState row(mode_row(fido(), false, "qdm", false, false, "qdm"), mode_row(card(), true, "machine", true));
  EXPECT_EQ(row.lead, 1);
  EXPECT_EQ(row.pill(), row.lead_pill);
  // One ticked key of the two is enough for the button.
  EXPECT_EQ(row.button(), RowButton::reset);
  row._reset();
  EXPECT_EQ(row.uses, (std::array<bool, 2>{false, false}));
  EXPECT_EQ(row.pill(), su::PILL_CHANGED);
  EXPECT_EQ(row.button(), RowButton::undo);
  // A reset can thus lead to an unsupported pair; the row shows it with its odd label instead of
  // correcting it.
  EXPECT_EQ(row._state(), (ModeRowState::ModePair{false, false}));  // inherited: console off, default off
  EXPECT_TRUE(row.odd());
  EXPECT_EQ(row.shown, "Neither - not supported, pick one");
  row._undo();
  // Undo restores each tick to its own start, not both alike.
  EXPECT_EQ(row.uses, (std::array<bool, 2>{false, true}));
  EXPECT_EQ(row.pill(), row.lead_pill);
  EXPECT_EQ(row._state(), (ModeRowState::ModePair{false, true}));
  EXPECT_FALSE(row.touched);
  row.user_picks(row.shown);  // the mode already shown
  // The values stay (false, true), but the FIDO tick now differs from its start.
  EXPECT_EQ(row.uses, (std::array<bool, 2>{true, true}));
  EXPECT_EQ(row.pill(), su::PILL_CHANGED);
  ModeRowState shadowed(mode_row(fido(), true, "policy", true, true, "policy"),
                        mode_row(card(), false, "policy", true, false, "policy"));
  // Both keys are this PC's own while policy supplies the values in effect, so the button removes
  // the stored ones instead of resetting.
  EXPECT_EQ(shadowed.button(), RowButton::remove);
}

}  // namespace
}  // namespace talvenor::ui
