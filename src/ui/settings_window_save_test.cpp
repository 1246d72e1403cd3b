// The window's write actions, the Support switches page and the export dialog on Xvfb, with
// a scripted agent and scripted message boxes.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "platform/desktop_metrics_fake.h"
#include "settings/registry_settings.h"
#include "settings/settings_export.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_window.h"

namespace talvenor::ui {
namespace {

namespace su = settings_ui;
namespace fs = std::filesystem;

// Each test drives a real SettingsWindow on a virtual display, with a fake agent link and fake
// message boxes behind it. A test queues replies, failures or answers first, calls one of the
// window's actions, then reads what the fakes recorded and what the window holds.
class SaveOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp with every member still null. The test body does not run, but
    // TearDown does, and a derived SetUp carries on unless it looks for the skip itself.
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    // The plain pointer is taken before the move below hands ownership to the window, so it is
    // valid only while window_ lives.
    dialogs_ = dialogs.get();
    // The starting state is a marker. A test that still finds it in held.state knows that no reply
    // was taken over.
    window_ = std::make_unique<SettingsWindow>(link_, LinkJson{{"first", true}}, std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    // A bare content area: the rendered pages, their idle building and their editors go.
    window_->_clear(window_->body);
    // Clearing the body removes the widgets but not the window's records of them. _collect walks
    // row_checks and widgets, so entries left from the first render would be judged and sent along
    // with the rows a test builds.
    window_->held.tab_pending.reset();
    window_->held.fold_pending.clear();
    window_->held.widgets.clear();
    window_->held.row_checks.clear();
    card_ = tk().create("ttk::frame", ".card");
    tk().pack(card_, {"-fill", "both", "-expand", "1"});
    window_->_row_columns(card_);
  }
  tk::Interp& tk() { return window_->interp(); }
  // Two rows: a tile count (ticked at `tiles` when given) and the tiles switch, not ticked.
  void build_rows(std::optional<int> tiles) {
    const su::Field* count = su::_schema_field("credential_provider", "credprov_max_tiles");
    const su::Field* on = su::_schema_field("credential_provider", "credprov_enabled");
    // An ASSERT in a helper leaves only the helper, not the test that called it. The caller would
    // go on without any rows.
    ASSERT_TRUE(count && on);
    // With 7 the row starts ticked, at value 7, as coming from the session. With no number it
    // starts unticked, with a null value, as a default.
    window_->_build_field_row(card_, su::Row(count, nullptr, tiles ? LinkJson(*tiles) : LinkJson(nullptr),
                                             tiles ? "session" : "default", tiles.has_value(), false),
                              0);
    // The last argument is a grid row and not a running index: the rows are built two apart, at 0
    // and 2.
    window_->_build_field_row(card_, su::Row(on, nullptr, nullptr, "default", false, false), 2);
  }
  // Writes the Tcl variable behind the editor, as typing would, and the row ticks itself in
  // response. Index 0 is the tile count because build_rows builds it first.
  void type_tiles(const std::string& text) {
    const EditorEntry& e = window_->held.widgets.at(0);
    tk().set_var(e.var, text);
  }

  // Shared with the window, so a test can queue replies and read the requests while the window
  // uses the same link.
  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
  std::string card_;
};

// Differs from the starting state, so comparing held.state with it shows that the window took over
// the agent's reply.
const LinkJson kReply = {{"ok", true}, {"changed", true}, {"effective", LinkJson::object()}, {"after", true}};

// Follows the whole successful path of _save: collect, ask about warnings, send, keep the reply,
// redraw, report.
TEST_F(SaveOnXvfb, ApplyUntilRestartSendsTheTickedRowsAndDrawsFromTheReply) {
  build_rows(std::nullopt);
  type_tiles("7");
  link_->reply("set_overrides", kReply);
  dialogs_->answers = {true};  // the sign-in screen take-over warning
  // _save compares the target only with "machine". Any other text, such as this one, goes to
  // set_overrides.
  window_->_save("session");
  // Asserted rather than expected, because the next check reads the last request and needs one to
  // be there.
  ASSERT_EQ(link_->count("set_overrides"), 1u);
  // The switch row was built too, but its tick is clear, so the document names the tile count
  // alone.
  EXPECT_EQ(link_->requests().back().args["overrides"], LinkJson::parse(R"({"credential_provider": {"credprov_max_tiles": 7}})"));
  EXPECT_EQ(window_->held.state, kReply);
  EXPECT_TRUE(window_->held.widgets.empty());  // redrawn: every row registers afresh
  const auto asked = dialogs_->of("ask_yes_no");
  ASSERT_EQ(asked.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(asked[0].message.rfind("Before applying:\n\n- ", 0), 0u);
  EXPECT_EQ(asked[0].icon, Dialogs::Icon::warning);
  // The question must default to no, so that dismissing it without a choice does not apply the
  // settings.
  EXPECT_FALSE(asked[0].default_yes);
  const auto info = dialogs_->of("info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].title, "Talvenor - Durer settings");
  EXPECT_NE(info[0].message.find("This lasts until the agent restarts."), std::string::npos);
}

// Three saves stop at three different points: at the warning, at the row check before any
// question, and at the agent's refusal after the request was sent.
TEST_F(SaveOnXvfb, NoToTheWarningABadRowOrARefusalSendsNothingOrKeepsTheState) {
  build_rows(std::nullopt);
  type_tiles("7");
  window_->_save("machine");  // no answer queued: the question's default, no
  EXPECT_EQ(link_->count("set_machine_settings"), 0u);

  type_tiles("99");  // beyond the field's maximum
  window_->_save("machine");
  EXPECT_EQ(link_->count("set_machine_settings"), 0u);
  // The box comes from the row's own check inside _collect, so the save ends before the warning
  // question is reached.
  ASSERT_EQ(dialogs_->of("error").size(), 1u);
  EXPECT_EQ(dialogs_->of("error")[0].message.rfind("Most tiles to show", 0), 0u) << dialogs_->of("error")[0].message;

  // A valid value again, or the row check would stop this save as well and the queued failure
  // would never be used.
  type_tiles("7");
  dialogs_->answers = {true};
  link_->fail("set_machine_settings", ControlError("the registry write failed"));
  window_->_save("machine");
  // The fake counts the call although it fails: the request did go out this time.
  EXPECT_EQ(link_->count("set_machine_settings"), 1u);
  // _save assigns held.state from the call's result, so a call that throws leaves the former state
  // in place.
  EXPECT_EQ(window_->held.state, (LinkJson{{"first", true}}));
  EXPECT_EQ(window_->held.widgets.size(), 2u);  // not redrawn
  EXPECT_EQ(dialogs_->of("error").back().message, "the registry write failed");
}

// Both rows hold bad text. _collect stops at the first check that reports a problem, so there is
// one box, one repainted row and one row to focus.
TEST_F(SaveOnXvfb, OnlyTheFirstBadRowIsCheckedShownAndFocused) {
  const su::Field* a = su::_schema_field("credential_provider", "credprov_max_tiles");
  const su::Field* b = su::_schema_field("credential_provider", "credprov_ceremony_retry_attempts");
  ASSERT_TRUE(a && b);
  window_->_build_field_row(card_, su::Row(a, nullptr, nullptr, "default", false, false), 0);
  window_->_build_field_row(card_, su::Row(b, nullptr, nullptr, "default", false, false), 2);
  tk().set_var(window_->held.widgets.at(0).var, "abc");
  tk().set_var(window_->held.widgets.at(1).var, "xyz");
  auto pill = [&](int row) {
    // Finds whatever widget is gridded in column 2 of that row and reads its pill child, so no
    // generated widget path is written into the test.
    const auto where = tk().call_list({"grid", "slaves", card_, "-row", tk::num(row), "-column", "2"}).at(0);
    return tk().call({where + ".pill", "cget", "-text"});
  };
  window_->_save("session");
  EXPECT_EQ(link_->count("set_overrides"), 0u);
  ASSERT_EQ(dialogs_->of("error").size(), 1u);
  EXPECT_EQ(dialogs_->of("error")[0].message.rfind(a->label, 0), 0u);
  // Running the check with true repaints the row it judges, which replaces the "Changed" that the
  // edit had left there.
  EXPECT_EQ(pill(0), "Check this value");
  EXPECT_EQ(pill(2), "Changed");  // its check never ran
  // Lets Tk work off its waiting events, so that the focus asked for by _reveal has arrived before
  // it is read.
  tk().update();
  EXPECT_EQ(tk().call({"focus"}), window_->held.row_checks.at(0).control);
}

TEST_F(SaveOnXvfb, NothingTickedEmptiesTheSessionLayer) {
  build_rows(std::nullopt);
  // No answer is queued, and a question would take its default no. The single call below therefore
  // also shows that an empty document raises no warning.
  window_->_save("session");
  ASSERT_EQ(link_->count("set_overrides"), 1u);
  // An empty object is still sent: unticking everything is a request of its own and not a reason
  // to skip the call.
  EXPECT_EQ(link_->requests().back().args["overrides"], LinkJson::object());
}

// _revert makes two calls, first for the session and then for the machine, and keeps each reply as
// it arrives. The test fails the second call once and then lets the whole action through.
TEST_F(SaveOnXvfb, ClearBothKeepsTheFirstReplyWhenTheSecondCallFails) {
  build_rows(7);
  const LinkJson cleared = {{"ok", true}, {"overrides", {{"active", false}}}};
  link_->reply("clear_overrides", cleared);
  const LinkJson both = {{"ok", true}, {"both", true}};
  // Replies and failures for one command are used in the order queued: the first
  // clear_machine_settings call fails and the second gets the reply below.
  link_->fail("clear_machine_settings", ControlError("access denied"));
  link_->reply("clear_machine_settings", both);  // the next call's
  window_->_revert();  // no answer: the default no
  EXPECT_EQ(link_->count("clear_overrides"), 0u);

  dialogs_->answers = {true};
  window_->_revert();
  EXPECT_EQ(link_->count("clear_overrides"), 1u);
  EXPECT_EQ(link_->count("clear_machine_settings"), 1u);
  // The session layer is gone: the window shows that, so Apply cannot put it back.
  EXPECT_EQ(window_->held.state, cleared);
  // The redraw comes before the error box even on this path, so the rows built by the test are
  // gone.
  EXPECT_TRUE(window_->held.widgets.empty());
  EXPECT_EQ(dialogs_->of("error").back().message, "access denied");

  dialogs_->answers = {true};
  window_->_revert();
  // When both calls succeed, the second reply is the one that stays.
  EXPECT_EQ(window_->held.state, both);
  // Success is shown by the redrawn page alone. Unlike a save, this action opens no information
  // box.
  EXPECT_TRUE(dialogs_->of("info").empty());
}

// ---------------------------------------------------------------- support switches

LinkJson knob_state() {
  // Covers the three cases the page tells apart: an on/off switch with no stored value, a number
  // stored as 128 against a default of 250, and an on/off switch stored as 1 against a default of
  // 0.
  return LinkJson::parse(R"({"local_knobs": {"knobs": [
      {"name": "DevFidoTrigger", "label": "FIDO trigger", "choices": [0, 1], "default": 0},
      {"name": "FidoHandoverHideMs", "label": "Hide for", "note": "Milliseconds.", "default": 250},
      {"name": "TileProbe", "label": "Tile probe", "choices": [0, 1], "default": 0}],
    "values": {"FidoHandoverHideMs": 128, "TileProbe": 1}}})");
}

// Adds a support switches page built straight from a given state. The helpers find its widgets by
// grid position, so the tests depend on the layout and not on generated names.
class KnobsOnXvfb : public SaveOnXvfb {
 protected:
  void build(const LinkJson& state) {
    window_->held.state = state;
    // Entries from an earlier build would shift the indexes the tests use, where held.knobs[0]
    // must be the first switch of this state.
    window_->held.knobs.clear();
    book_ = tk().create("ttk::frame", window_->child(".", "book"));
    tk().pack(book_, {"-fill", "both", "-expand", "1"});
    window_->_build_local_tab(book_);
  }
  // The card's widget at a grid cell.
  std::string cell(int row, int column) {
    // Looks through the page's children for the first card and asks the grid what sits in the
    // cell. An empty cell or a page without a card gives an empty string.
    const auto cards = tk().call_list({"winfo", "children", inner()});
    for (const auto& c : cards) {
      if (c.find(".card") == std::string::npos) continue;
      auto l = tk().call_list({"grid", "slaves", c, "-row", tk::num(row), "-column", tk::num(column)});
      return l.empty() ? "" : l[0];
    }
    return "";
  }
  std::string inner() {
    // book -> page -> canvas -> inner
    const std::string page = tk().call_list({"winfo", "children", book_}).at(0);
    return page + ".canvas.inner";
  }
  // Each switch takes two grid rows, its controls and then its note. Switch 1 therefore has its
  // pill at row 1 + 2 * 1 = 3 and its note at row 4.
  std::string pill(int index) { return tk().call({cell(1 + 2 * index, 2) + ".pill", "cget", "-text"}); }
  // Tk names no geometry manager for a widget that is not placed, so an empty answer means that
  // the button exists but is hidden.
  bool reset_shown(int index) { return !tk().winfo("manager", cell(1 + 2 * index, 2) + ".reset").empty(); }
  std::string book_;
};

TEST_F(KnobsOnXvfb, SwitchesStartFromTheStoredValuesAndFollowEditsAndReset) {
  build(knob_state());
  // The local name hides the tk namespace for the rest of the test, so that the calls below read
  // shortly.
  auto& tk = this->tk();
  ASSERT_EQ(window_->held.knobs.size(), 3u);
  // The choices 0 and 1 make a check button labelled On or Off. A switch without choices, like the
  // one at row 3, gets a text entry.
  EXPECT_EQ(tk.winfo("class", cell(1, 1)), "TCheckbutton");
  EXPECT_EQ(tk.call({cell(1, 1), "cget", "-text"}), "Off");
  EXPECT_EQ(tk.winfo("class", cell(3, 1)), "TEntry");
  EXPECT_EQ(tk.call({cell(3, 1), "cget", "-width"}), "10");
  EXPECT_EQ(tk.call({cell(4, 0), "cget", "-text"}), "Milliseconds. Default: 250.");
  EXPECT_EQ(tk.call({cell(2, 0), "cget", "-text"}), "Default: off.");
  // The first switch has no entry under "values" and shows as default. The other two have one and
  // show as set on this PC.
  EXPECT_EQ((std::vector<std::string>{pill(0), pill(1), pill(2)}),
            (std::vector<std::string>{"Default", "This PC", "This PC"}));
  EXPECT_FALSE(reset_shown(0));
  EXPECT_TRUE(reset_shown(1));

  // An edit that writes the same text still ticks an unset switch.
  tk.set_var(window_->held.knobs[0].var, "0");
  EXPECT_EQ(pill(0), "Changed");
  EXPECT_TRUE(reset_shown(0));
  // Nothing was stored for this switch, so a reset takes it straight back to "Default" with
  // nothing left to save.
  tk.call({cell(1, 2) + ".reset", "invoke"});
  EXPECT_EQ(pill(0), "Default");
  EXPECT_FALSE(reset_shown(0));

  // A set switch: typed away and back, then reset (a save now removes it).
  tk.call({cell(3, 1), "delete", "0", "end"});
  // "0128" is the same number as the stored 128 but a different text, and the pill goes by the
  // text.
  tk.call({cell(3, 1), "insert", "end", "0128"});
  EXPECT_EQ(pill(1), "Changed");
  tk.call({cell(3, 1), "delete", "0", "end"});
  tk.call({cell(3, 1), "insert", "end", "128"});
  EXPECT_EQ(pill(1), "This PC");
  tk.call({cell(3, 2) + ".reset", "invoke"});
  // Reset shows the default of 250 and not the stored 128.
  EXPECT_EQ(tk.call({cell(3, 1), "get"}), "250");
  // The stored value is still in the registry until a save removes it, so the pill reads "Changed"
  // here, while the reset button, having done its work, is hidden.
  EXPECT_EQ(pill(1), "Changed");
  EXPECT_FALSE(reset_shown(1));
  EXPECT_EQ(pill(2), "This PC");  // untouched by its neighbours
  EXPECT_EQ(tk.call({cell(5, 1), "cget", "-text"}), "On");
}

TEST_F(KnobsOnXvfb, SaveSendsTheSwitchesOrRefusesABadText) {
  build(knob_state());
  auto& tk = this->tk();
  tk.call({cell(3, 1), "delete", "0", "end"});
  tk.call({cell(3, 1), "insert", "end", "4.5"});
  window_->_save_knobs();
  // knob_values refuses the text before the link is used, so one bad switch holds back the whole
  // save.
  EXPECT_EQ(link_->count("set_local_knobs"), 0u);
  ASSERT_EQ(dialogs_->of("error").size(), 1u);
  EXPECT_EQ(dialogs_->of("error")[0].message,
            "Hide for: '4.5' is not a whole number. Type one, or Reset the switch to clear it.");

  tk.call({cell(3, 1), "delete", "0", "end"});
  // Surrounding blanks are dropped and a minus sign is accepted: this is sent as the number -3.
  tk.call({cell(3, 1), "insert", "end", " -3 "});
  const LinkJson reply = {{"ok", true}, {"written", 3}, {"local_knobs", {{"knobs", LinkJson::array()}}}};
  link_->reply("set_local_knobs", reply);
  window_->_save_knobs();
  ASSERT_EQ(link_->count("set_local_knobs"), 1u);
  // Every switch is named in the request. The one that is not set goes as null, which is how a
  // reset switch gets cleared.
  EXPECT_EQ(link_->requests().back().args["values"],
            LinkJson::parse(R"({"DevFidoTrigger": null, "FidoHandoverHideMs": -3, "TileProbe": 1})"));
  EXPECT_EQ(window_->held.state, reply);
  EXPECT_EQ(dialogs_->of("info").back().message,
            "Saved in this PC's registry. They stay, across agent restarts, until they are reset here.");
}

TEST_F(KnobsOnXvfb, AnAgentWithoutSwitchesShowsTheNoteAndTheButton) {
  // With no "local_knobs" in the state the page must still build, with a note in place of the
  // switches.
  build(LinkJson::object());
  EXPECT_EQ(tk().call({cell(1, 0), "cget", "-text"}), "This agent reports none.");
  EXPECT_TRUE(window_->held.knobs.empty());
  bool button = false;
  for (const auto& w : tk().call_list({"pack", "slaves", inner()})) {
    if (tk().winfo("class", w) == "TButton") button = tk().call({w, "cget", "-text"}) == "Save support switches";
  }
  EXPECT_TRUE(button);
}

// ---------------------------------------------------------------- export

class ExportOnXvfb : public SaveOnXvfb {
 protected:
  void SetUp() override {
    SaveOnXvfb::SetUp();
    // The base class's skip only left its own SetUp. Without this check the folder would be made
    // for a test that never runs.
    if (IsSkipped()) return;
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("w99_export_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The path is empty when the test was skipped. The error code form keeps a failed removal from
    // throwing out of TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string dlg() { return window_->export_dialog.value_or(""); }
  std::string text(const std::string& w) { return tk().call({w, "cget", "-text"}); }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

TEST_F(ExportOnXvfb, NothingTickedOpensNoDialog) {
  build_rows(std::nullopt);
  // The tile count is not ticked, so the export stops with a message owned by the main window and
  // never creates the dialog.
  window_->_export();
  EXPECT_FALSE(window_->export_dialog);
  ASSERT_EQ(dialogs_->of("info").size(), 1u);
  EXPECT_EQ(dialogs_->of("info")[0].message.rfind("Nothing is ticked, so there is nothing to export.", 0), 0u);
  EXPECT_EQ(dialogs_->of("info")[0].parent, ".");
}

TEST_F(ExportOnXvfb, TheDialogCopiesTheLineFollowsTheTargetAndSavesInTheChosenFormat) {
  build_rows(7);
  window_->_export();
  ASSERT_TRUE(window_->export_dialog);
  auto& tk = this->tk();
  const LinkJson doc = LinkJson::parse(R"({"credential_provider": {"credprov_max_tiles": 7}})");
  const std::string line = settings::registry_settings::one_line(doc);
  EXPECT_EQ(text(dlg() + ".f.intro"), "These settings go to the other machines: credential_provider. Every form below "
                                      "carries the same text, " + std::to_string(line.size()) +
                                          " characters on one line.");
  // A Tk text widget always ends in a newline of its own. "end-1c" leaves it out, so the text
  // compares exactly.
  EXPECT_EQ(tk.call({dlg() + ".f.doc", "get", "1.0", "end-1c"}), settings::settings_export::readable_json(doc));
  EXPECT_EQ(tk.call({dlg() + ".f.doc", "cget", "-state"}), "disabled");

  tk.call({dlg() + ".f.buttons.copy", "invoke"});
  EXPECT_EQ(dialogs_->clipboard, line);
  // The policy key is the target the dialog opens with. The hint after copying names the key of
  // the target chosen at that moment.
  EXPECT_NE(dialogs_->of("info").back().message.find("under HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer."),
            std::string::npos);
  EXPECT_EQ(dialogs_->of("info").back().parent, dlg());

  const std::string by_hand = text(dlg() + ".f.byhand");
  EXPECT_TRUE(by_hand.ends_with("and the line as its Value data.")) << by_hand;
  // Picking the other target rewrites the instructions at once, and the next copy names the other
  // key. The copied line itself does not depend on the target.
  tk.call({dlg() + ".f.where.t2", "invoke"});
  EXPECT_TRUE(text(dlg() + ".f.byhand").ends_with("for Group Policy, choose the Group Policy key."));
  tk.call({dlg() + ".f.buttons.copy", "invoke"});
  EXPECT_NE(dialogs_->of("info").back().message.find("under HKLM\\SOFTWARE\\Talvenor\\Durer."), std::string::npos);
  tk.call({dlg() + ".f.where.t1", "invoke"});
  EXPECT_EQ(text(dlg() + ".f.byhand"), by_hand);

  // The default format is the registry file; a typed extension does not change it.
  const fs::path path = dir_ / "typed.json";
  dialogs_->paths = {path.string()};
  tk.call({dlg() + ".f.buttons.save", "invoke"});
  const auto asked = dialogs_->of("save_path");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].initial_file, "talvenor-agent-settings.reg");
  EXPECT_EQ(asked[0].default_extension, ".reg");
  const std::string bytes = core::read_file(path);
  // The first target was picked again above, so the file is rendered for "policy", and in registry
  // form although its name ends in .json.
  EXPECT_EQ(bytes, settings::settings_export::render("reg", doc, "policy", {}));
  EXPECT_EQ(dialogs_->of("info").back().message, "Saved " + path.string());

  // gpo suggests its own name; a cancelled dialog says nothing.
  for (const auto& f : settings::settings_export::FORMATS()) {
    // The format box works by title, so the title is written into the variable it shows, as a
    // choice from the list would do.
    if (f.name == "gpo") tk.set_var(tk.call({dlg() + ".f.buttons.format", "cget", "-textvariable"}), f.title);
  }
  const std::size_t infos = dialogs_->of("info").size();
  // The only queued path was used by the save before, so this dialog comes back as cancelled.
  tk.call({dlg() + ".f.buttons.save", "invoke"});
  EXPECT_EQ(dialogs_->of("save_path").back().initial_file, "talvenor-gpo.ps1");
  EXPECT_EQ(dialogs_->of("info").size(), infos);
  EXPECT_TRUE(dialogs_->of("error").empty());

  tk.call({dlg() + ".f.buttons.close", "invoke"});
  EXPECT_EQ(tk.winfo("exists", dlg()), "0");
}

TEST_F(ExportOnXvfb, AFailedSaveLeavesNoPartFileAndTheOldFileUntouched) {
  build_rows(7);
  window_->_export();
  ASSERT_TRUE(window_->export_dialog);
  auto& tk = this->tk();

  // The folder does not exist, so the write fails before any file can be made.
  const fs::path missing = dir_ / "no_such_folder" / "x.reg";
  dialogs_->paths = {missing.string()};
  tk.call({dlg() + ".f.buttons.save", "invoke"});
  ASSERT_EQ(dialogs_->of("error").size(), 1u);
  EXPECT_EQ(dialogs_->of("error")[0].message.rfind("Could not save " + missing.string() + ":\n\n", 0), 0u);
  EXPECT_EQ(dialogs_->of("error")[0].parent, dlg());

  // A write that fails half-way (the file size limit): the old file stays whole, nothing else appears.
  const fs::path old_file = dir_ / "talvenor-agent-settings.reg";
  core::atomic_write(old_file, "old");
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the window can report.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again. Sixteen bytes are fewer than the rendered file needs.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  dialogs_->paths = {old_file.string()};
  tk.call({dlg() + ".f.buttons.save", "invoke"});
  // Put back before the assertions: one that fails leaves the test at once, and the limit would
  // then hold for everything the process writes later.
  setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_EQ(dialogs_->of("error").size(), 2u);
  EXPECT_EQ(dialogs_->of("error")[1].message.rfind("Could not save " + old_file.string(), 0), 0u);
  EXPECT_EQ(core::read_file(old_file), "old");
  // The one name in the folder shows that no partly written file was left beside the old one.
  EXPECT_EQ(files(), std::vector<std::string>{"talvenor-agent-settings.reg"});

  // The injected writer's failure reaches the same box; the dialog stays usable.
  window_->export_writer = [](const std::string& p, const std::string&) {
    throw core::FileError("write", p, EIO);
  };
  dialogs_->paths = {old_file.string()};
  tk.call({dlg() + ".f.buttons.save", "invoke"});
  EXPECT_EQ(dialogs_->of("error").size(), 3u);
  // A failed save must not close the dialog, so that another path can be tried.
  EXPECT_EQ(tk.winfo("exists", dlg()), "1");
}

// The window may run as root while another client of the display types the path: the save
// follows no link, in the folders of the path or at its end, and replaces only a plain file
// (keeping its mode); each refusal is told in the error box and changes nothing.
TEST_F(ExportOnXvfb, TheSaveFollowsNoLinkAndReplacesOnlyAPlainFile) {
  build_rows(7);
  window_->_export();
  ASSERT_TRUE(window_->export_dialog);
  auto& tk = this->tk();
  // Its own folders hold no link: the test's temporary folder may sit below one.
  const fs::path base = fs::canonical(dir_);
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path kept = elsewhere / "kept.reg";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // links are made.
  std::ofstream(kept) << "kept";
  fs::create_directory_symlink(elsewhere, base / "via");
  fs::create_symlink(kept, base / "link.reg");
  // A fifo has a name like a file, but opening one for writing can block until a reader comes. The
  // save has to refuse it instead of waiting.
  ASSERT_EQ(::mkfifo((base / "fifo.reg").c_str(), 0600), 0);
  fs::create_directories(base / "folder.reg");
  // Pairs each path with words its error box must contain. "via" is a link in the middle of a
  // path, "link.reg" one at its end.
  const struct {
    fs::path path;
    std::string why;
  } refused[] = {
      {base / "via" / "kept.reg", "refusing to write through the link"},
      {base / "via" / "new.reg", "refusing to write through the link"},
      {base / "link.reg", "refusing to write through the link"},
      {base / "fifo.reg", "refusing to replace what is not a plain file"},
      {base / "folder.reg", "is a folder"},
  };
  std::size_t errors = 0;
  for (const auto& r : refused) {
    dialogs_->paths = {r.path.string()};
    tk.call({dlg() + ".f.buttons.save", "invoke"});
    // Counts exactly one new error box for each path, so a case that fails silently or reports
    // twice is caught.
    ASSERT_EQ(dialogs_->of("error").size(), ++errors) << r.path;
    const std::string message = dialogs_->of("error").back().message;
    EXPECT_EQ(message.rfind("Could not save " + r.path.string() + ":\n\n", 0), 0u) << message;
    EXPECT_NE(message.find(r.why), std::string::npos) << message;
  }
  EXPECT_EQ(core::read_file(kept), "kept");
  // Replacing the link with a plain file would leave the target intact too, so the link itself is
  // checked as well.
  EXPECT_TRUE(fs::is_symlink(base / "link.reg"));
  EXPECT_FALSE(fs::exists(elsewhere / "new.reg"));
  std::vector<std::string> in_elsewhere;
  for (const auto& e : fs::directory_iterator(elsewhere)) in_elsewhere.push_back(e.path().filename().string());
  EXPECT_EQ(in_elsewhere, std::vector<std::string>{"kept.reg"});

  // A plain file is replaced, its mode kept; a new one is made.
  const LinkJson doc = LinkJson::parse(R"({"credential_provider": {"credprov_max_tiles": 7}})");
  const fs::path plain = base / "plain.reg";
  std::ofstream(plain) << "old";
  // Read and write for the owner, read for the group: the mode that must still be there after the
  // file is replaced.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const fs::path& p : {plain, base / "fresh.reg"}) {
    dialogs_->paths = {p.string()};
    tk.call({dlg() + ".f.buttons.save", "invoke"});
    EXPECT_EQ(dialogs_->of("info").back().message, "Saved " + p.string());
    EXPECT_EQ(core::read_file(p), settings::settings_export::render("reg", doc, "policy", {}));
  }
  EXPECT_EQ(fs::status(plain).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Still the number from the refused paths: neither of the two good saves opened an error box.
  EXPECT_EQ(dialogs_->of("error").size(), errors);
}

}  // namespace
}  // namespace talvenor::ui
