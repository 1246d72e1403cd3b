// The Updates page on Xvfb with a scripted agent and scripted message boxes: the cards'
// hidden rows reach the save, edits repaint, version lists are asked once per pair and
// the save gate asks about doubts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_window.h"
#include "update/release_catalog.h"

namespace talvenor::ui {
namespace {

// Builds the two update policy cards from a scripted state document, works them through their Tk
// variables and buttons, and reads back label texts, pack state, hidden rows and the requests the
// fake link recorded. Edits to the version and address variables show at once, while version lists
// come in later through the window's queue, so a test calls settle before it looks at lists or
// counts requests. A card pointer belongs to the build it was fetched from, so after another build
// the card has to be fetched again.
const std::string D = "durer_update_policy";
const std::string F = "fw_policy";

class UpdatesOnXvfb : public ::testing::Test {
 protected:
  // GTEST_SKIP leaves SetUp at once and keeps the test body from running, so no test touches
  // window_ while it is still null.
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    // The raw pointer is taken before the move below, which leaves dialogs null. It owns nothing
    // and may be used only while window_ is alive.
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, LinkJson::object(), std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    window_->_finish_tabs();
    notebook_ = tk().create("ttk::notebook", ".updates_nb");
    tk().pack(notebook_, {"-fill", "both", "-expand", "1"});
  }
  tk::Interp& tk() { return window_->interp(); }
  // The rows of an earlier build are cleared by hand, or a second build would leave both sets in
  // the list. The cards and the cached version lists are left alone, which is what lets a test see
  // a rebuild replace cards and reuse answers. The former tab is not removed, so the page built
  // last is the last tab.
  void build(const LinkJson& state) {
    window_->held.state = state;
    window_->held.widgets.clear();
    window_->_unlisted.clear();
    const std::string book = tk().create("ttk::frame", window_->child(notebook_, "updates"));
    tk().call({notebook_, "add", book, "-text", "Updates"});
    window_->_build_updates_tab(book);
  }
  std::shared_ptr<PolicyCard> card(const std::string& section) { return window_->_policy_card(section); }
  // Runs the radio button's own command as a click would, so a disabled button does nothing. Index
  // 1 is pinned and 2 is hold.
  void pick_mode(const PolicyCard& c, int index) { tk().call({c.radios.at(index), "invoke"}); }
  // Waits for the version requests in flight and runs their completions.
  void settle() {
    // Completions run on this thread inside _drain. The 400 rounds of 5 ms give up after about two
    // seconds of sleeping, so an answer that never comes fails the test instead of hanging it.
    // With nothing pending the loop is not entered.
    for (int i = 0; i < 400 && !window_->held.update_versions_pending.empty(); ++i) {
      window_->_drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal failure here returns from settle only; the test that called it goes on to its own
    // checks.
    ASSERT_TRUE(window_->held.update_versions_pending.empty());
  }
  // Asks for the geometry manager, not whether the widget is on screen: a packed row counts as
  // shown even when its tab is not selected, and a forgotten one reports an empty manager.
  bool shown(const std::string& path) { return tk().winfo("manager", path) == "pack"; }
  // Looks at the frame's children and one level below them, because a note may be a label or a
  // line frame with a label in it. Deeper labels are not found, and an empty frame gives an empty
  // list.
  std::vector<std::string> texts(const std::string& frame) {
    std::vector<std::string> out;
    for (const auto& w : tk().call_list({"winfo", "children", frame})) {
      if (tk().winfo("class", w) == "TLabel") out.push_back(tk().call({w, "cget", "-text"}));
      for (const auto& inner : tk().call_list({"winfo", "children", w}))
        if (tk().winfo("class", inner) == "TLabel") out.push_back(tk().call({inner, "cget", "-text"}));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the window goes first, while the link, the two
  // environment scopes and this registry still stand.
  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv durer_hosts_{"TALVENOR_DURER_UPDATE_HOSTS", std::nullopt};
  talvenor::testing::ScopedEnv fw_hosts_{"TALVENOR_FIRMWARE_HOSTS", std::nullopt};
  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
  std::string notebook_;
};

// The state names a version for one product and no policy at all, so one card knows what is
// installed, the other has nullopt, and both show what applies when no layer decides.
TEST_F(UpdatesOnXvfb, BuildsBothCardsWithHiddenRows) {
  build(LinkJson{{"durer", {{"version", "1.0.690"}}}});
  const auto& table = window_->held.update_policy_cards;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].first, F);
  EXPECT_EQ(table[1].first, D);
  EXPECT_EQ(card(D)->st.installed, "1.0.690");
  EXPECT_EQ(card(F)->st.installed, std::nullopt);
  // The editor list can hold rows of other sections, so just the two policy sections are counted;
  // together they give six.
  std::size_t rows = 0;
  for (const EditorEntry& e : window_->held.widgets)
    if (e.field->section == D || e.field->section == F) ++rows;
  EXPECT_EQ(rows, 6u);
  // Painted at build: the pill names the deciding layer, the hold line hides the channel row.
  EXPECT_EQ(tk().call({card(D)->pill, "cget", "-text"}), "Default");
  EXPECT_TRUE(shown(card(D)->channel_row));
  EXPECT_FALSE(shown(card(F)->channel_row));  // firmware defaults to hold
  EXPECT_FALSE(shown(card(D)->reset_button));

  build(LinkJson::object());  // a rebuild replaces each card in place
  ASSERT_EQ(window_->held.update_policy_cards.size(), 2u);
  EXPECT_EQ(window_->held.update_policy_cards[0].first, F);
}

TEST_F(UpdatesOnXvfb, EditsWriteTheRowsAndRepaint) {
  build(LinkJson::object());
  auto d = card(D);
  pick_mode(*d, 1);  // pinned
  EXPECT_TRUE(d->st.edited);
  EXPECT_EQ(tk().call({d->pill, "cget", "-text"}), "Not saved yet");
  EXPECT_TRUE(shown(d->version_entry));
  EXPECT_TRUE(shown(d->preview));
  EXPECT_TRUE(shown(d->reset_button));
  // Growing the variable by one character writes it seven times, from "1" to "1.0.690", so the
  // card's reaction runs on each half-typed version as well.
  for (char ch : std::string("1.0.690")) {
    tk().set_var(d->version_var, tk().get_text(d->version_var) + ch);
  }
  // Each entry of rowvars pairs a flag with a text: the edit has to turn the flag on as well as
  // fill in the text.
  EXPECT_EQ(tk().get_text(d->rowvars.at("target_version").second), "1.0.690");
  EXPECT_TRUE(tk().get_bool(d->rowvars.at("target_version").first));
  settle();
  EXPECT_EQ(link_->count("list_releases"), 1u);  // seven keystrokes and a pick, one request

  // Setting the variable does not raise the combobox's selection event; Tk sends that for a user's
  // pick alone, so it is generated here.
  tk().set_var(d->channel_var, "Custom address...");
  tk().call({"event", "generate", d->combo, "<<ComboboxSelected>>"});
  EXPECT_TRUE(shown(d->custom_entry));
  tk().set_var(d->custom_var, "http://x.example/");
  const auto notes = texts(d->notes);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), "Refused: updates are only fetched over https://.");

  // Reset without own policy: rows and controls back to their build.
  tk().call({d->reset_button, "invoke"});
  EXPECT_FALSE(d->st.edited);
  // No layer in this state holds a policy, so the reset has nothing to fall back on but the
  // default mode.
  EXPECT_EQ(tk().get_text(d->mode_var), "latest");
  EXPECT_FALSE(tk().get_bool(d->rowvars.at("target_version").first));
  EXPECT_FALSE(shown(d->reset_button));
}

// Sends real key events, which go to the widget with the focus. The page therefore has to be
// selected and mapped before the version box is given the focus.
TEST_F(UpdatesOnXvfb, TypingIntoTheVersionBoxKeyByKey) {
  tk().call({"wm", "geometry", ".", "1100x800+0+0"});
  build(LinkJson::object());
  // A new tab goes to the end of the notebook, so the last one is the page just built.
  tk().call({notebook_, "select", tk().call_list({notebook_, "tabs"}).back()});
  auto d = card(D);
  pick_mode(*d, 1);
  tk().update();
  tk().call({"focus", "-force", d->version_entry});
  tk().update();
  // This call blocks the thread until all keys are sent. They wait on the X connection and reach
  // the box in the loop below, where Tk reads its events.
  ASSERT_EQ(std::system("xdotool type --delay 5 '1.0.690'"), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tk().get_text(d->version_var) != "1.0.690" && std::chrono::steady_clock::now() < end) {
    tk().update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(tk().get_text(d->version_var), "1.0.690");
  EXPECT_EQ(tk().get_text(d->rowvars.at("target_version").second), "1.0.690");
  settle();
  EXPECT_EQ(link_->count("list_releases"), 1u);
}

// A keystroke repaints what it changes: the preview follows, the notes it leaves as they were
// keep their labels; a change of what shows keeps the card's closing order.
TEST_F(UpdatesOnXvfb, AKeystrokeRepaintsWhatItChangesAndLeavesTheRest) {
  // Both versions used below are in this listing, so moving from one to the other must not change
  // the notes. The shorter one also shows that 1.0.69 is taken as a release of its own, not as a
  // half-typed version.
  link_->reply("list_releases", {{"ok", true}, {"releases", {{{"version", "1.0.700"}}, {{"version", "1.0.69"}}}}});
  build(LinkJson::object());
  auto d = card(D);
  pick_mode(*d, 1);  // pinned
  tk().set_var(d->channel_var, "DEV - newest build only");
  tk().call({"event", "generate", d->combo, "<<ComboboxSelected>>"});
  settle();
  tk().set_var(d->version_var, "1.0.69");
  // The widget paths serve as identity: notes that were drawn again would be labels with new
  // paths, even with the same text.
  const auto labels = tk().call_list({"winfo", "children", d->notes});
  ASSERT_EQ(texts(d->notes), std::vector<std::string>{std::string(settings_ui::DEV_NOTE)});
  const std::string preview = tk().call({d->preview, "cget", "-text"});
  EXPECT_NE(preview.find("1.0.69"), std::string::npos) << preview;

  tk().set_var(d->version_var, "1.0.700");
  EXPECT_NE(tk().call({d->preview, "cget", "-text"}), preview);
  EXPECT_NE(tk().call({d->preview, "cget", "-text"}).find("1.0.700"), std::string::npos);
  EXPECT_EQ(tk().call_list({"winfo", "children", d->notes}), labels);  // the same note, the same label
  // The box offers the versions in the order the listing gave them.
  EXPECT_EQ(tk().call_list({d->version_entry, "cget", "-values"}), (std::vector<std::string>{"1.0.700", "1.0.69"}));

  // The version that is no release changes the notes: they are drawn again.
  tk().set_var(d->version_var, "x");
  // The channel's note stays and one about the version joins it.
  EXPECT_EQ(texts(d->notes).size(), 2u);
  EXPECT_NE(tk().call_list({"winfo", "children", d->notes}), labels);

  // The address box goes between the channel row and the notes, and leaves with the channel.
  auto order = [&] {
    std::vector<std::string> out;
    for (const auto& w : tk().call_list({"pack", "slaves", d->box}))
      if (w == d->channel_row || w == d->custom_entry || w == d->notes) out.push_back(w);
    return out;
  };
  tk().set_var(d->channel_var, "Custom address...");
  tk().call({"event", "generate", d->combo, "<<ComboboxSelected>>"});
  tk().set_var(d->custom_var, "http://x.example/");
  EXPECT_EQ(order(), (std::vector<std::string>{d->channel_row, d->custom_entry, d->notes}));
  tk().set_var(d->channel_var, "BETA - beta testing");
  tk().call({"event", "generate", d->combo, "<<ComboboxSelected>>"});
  EXPECT_EQ(order(), (std::vector<std::string>{d->channel_row, d->notes}));
  pick_mode(*d, 2);  // hold: no channel row, no version box
  EXPECT_FALSE(shown(d->channel_row));
  EXPECT_FALSE(shown(d->version_entry));
  pick_mode(*d, 1);
  EXPECT_TRUE(shown(d->version_entry));
  // A row that comes back must be packed in its old place. Packed without a position it would land
  // behind the notes, and the first entry would not be the channel row.
  EXPECT_EQ(order().front(), d->channel_row);
}

TEST_F(UpdatesOnXvfb, ConsoleHeldCardIsTakenOverAndResetToItsOwnPolicy) {
  LinkJson st = LinkJson::object();
  st["qdm"][D] = {{"mode", "pinned"}, {"target_version", "1.0.600"}};
  // The effective policy repeats the console's, so the card opens on pinned 1.0.600 and is locked.
  st["effective"][D] = st["qdm"][D];
  build(st);
  auto d = card(D);
  EXPECT_TRUE(d->st.qdm_locked);
  EXPECT_EQ(texts(d->lock), (std::vector<std::string>{"Read-only here - change it in QDM."}));
  EXPECT_EQ(tk().call({d->radios[0], "instate", "disabled"}), "1");
  pick_mode(*d, 0);  // a locked card ignores its controls
  EXPECT_FALSE(d->st.edited);

  // The lock frame holds a line whose first child is the label and whose second is the button; at
  // throws should the layout change.
  const auto line = tk().call_list({"winfo", "children", d->lock}).at(0);
  tk().call({tk().call_list({"winfo", "children", line}).at(1), "invoke"});  // "Set it on this PC instead"
  EXPECT_FALSE(d->st.qdm_locked);
  EXPECT_TRUE(d->st.edited);
  EXPECT_FALSE(shown(d->lock));
  EXPECT_EQ(tk().call({d->radios[0], "instate", "disabled"}), "0");
  // Taking over starts from the console's values: 1.0.600 is now in this PC's own row, ready to be
  // saved.
  EXPECT_EQ(tk().get_text(d->rowvars.at("target_version").second), "1.0.600");

  // With this PC's own policy, Reset drops it and shows what the console gives.
  st["registry"]["local"]["overlay"][D] = {{"mode", "hold"}};
  build(st);
  // The build replaced the card, so the old pointer would show the state before it.
  d = card(D);
  ASSERT_TRUE(d->st.own);
  tk().call({d->reset_button, "invoke"});
  EXPECT_TRUE(d->st.reset);
  EXPECT_EQ(tk().get_text(d->mode_var), "pinned");
  EXPECT_EQ(tk().get_text(d->version_var), "1.0.600");
  // With each flag off, no row claims a value for this PC, although the controls show the
  // console's pinned version.
  for (const auto& [key, vars] : d->rowvars) EXPECT_FALSE(tk().get_bool(vars.first)) << key;
  EXPECT_FALSE(shown(d->reset_button));
  EXPECT_TRUE(d->st.qdm_locked);
}

TEST_F(UpdatesOnXvfb, VersionListsAreAskedOncePerPairAndRepaintTheNewCard) {
  LinkJson st = LinkJson::object();
  st["registry"]["local"]["overlay"][D] = {{"mode", "pinned"}, {"target_version", "1.0.690"}};
  st["registry"]["local"]["overlay"][F] = {{"mode", "pinned"}, {"target_version", "1.4.92"}};
  st["effective"] = st["registry"]["local"]["overlay"];
  // The delay keeps both requests open through the repaints and the second build; with instant
  // answers neither would be tested against a pending request.
  link_->set_latency(std::chrono::milliseconds(50));
  const LinkJson listing = {{"ok", true}, {"releases", {{{"version", "1.0.700"}}}}};
  // Answers are used up in order: one for each card's first list, then the failure for the channel
  // picked further down.
  link_->reply("list_releases", listing);
  link_->reply("list_releases", listing);
  link_->fail("list_releases", ControlError("no answer"));  // the third request
  build(st);
  for (int i = 0; i < 5; ++i) window_->_paint_update_card(card(D));
  build(st);  // rebuilt while the lists load: the answers repaint the new cards
  settle();
  // Two builds and five extra paints still make one request per pair of section and channel, hence
  // two for the two cards.
  ASSERT_EQ(link_->count("list_releases"), 2u);
  for (const auto& r : link_->requests()) {
    if (r.command != "list_releases") continue;
    if (r.args["kind"] == "durer") {
      EXPECT_TRUE(r.args["hw_version"].is_null());
    } else {
      EXPECT_EQ(r.args["kind"], "bridge");
      EXPECT_EQ(r.args["hw_version"], 200);  // no bridge in the topology
    }
    EXPECT_TRUE(r.args["channel_url"].is_null());
  }
  EXPECT_EQ(tk().call_list({card(D)->version_entry, "cget", "-values"}), std::vector<std::string>{"1.0.700"});
  EXPECT_FALSE(texts(card(D)->notes).empty());  // 1.0.690 is not on STABLE

  // A failed request caches none: no list, no note, never asked again.
  auto d = card(D);
  tk().set_var(d->channel_var, "BETA - beta testing");
  tk().call({"event", "generate", d->combo, "<<ComboboxSelected>>"});
  settle();
  // An entry without a value means asked and failed, which differs from no entry, meaning not
  // asked yet. That difference is what stops a second request.
  ASSERT_TRUE(window_->held.update_versions.count({D, "BETA"}));
  EXPECT_FALSE(window_->held.update_versions.at({D, "BETA"}).has_value());
  // Goes to a channel whose list is cached and back to the one that failed. The count stays at
  // three: two first lists and the one failure.
  tk().set_var(d->channel_var, "STABLE - production releases");
  tk().call({"event", "generate", d->combo, "<<ComboboxSelected>>"});
  tk().set_var(d->channel_var, "BETA - beta testing");
  tk().call({"event", "generate", d->combo, "<<ComboboxSelected>>"});
  settle();
  EXPECT_EQ(link_->count("list_releases"), 3u);
  // Without a list nobody can tell whether 1.0.690 is a release there, so no note may say that it
  // is missing.
  EXPECT_TRUE(texts(d->notes).empty());
}

TEST_F(UpdatesOnXvfb, SaveGateAndTheMachineDocument) {
  LinkJson st = LinkJson::object();
  st["registry"]["local"]["overlay"][F] = {{"mode", "pinnned"}};  // not a mode: kept as stored
  st["effective"][F] = {{"mode", "pinnned"}};
  // This channel comes from Group Policy, not from this PC, so a save of the card must not write
  // it as the PC's own.
  st["registry"]["policy"]["overlay"][D] = {{"channel_url", update::channel_url("durer", "BETA")}};
  link_->reply("list_releases", {{"ok", true}, {"releases", LinkJson::array()}});
  build(st);
  EXPECT_TRUE(window_->_update_cards_ok(false));  // nothing edited: no question
  EXPECT_TRUE(dialogs_->of("ask_yes_no").empty());

  auto d = card(D);
  pick_mode(*d, 1);                                // pinned, no version yet
  EXPECT_FALSE(window_->_update_cards_ok(false));  // default answer: no
  auto asked = dialogs_->of("ask_yes_no");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message,
            "On the Updates page:\n\n- Talvenor Durer: Type the version to stay on, for example 1.0.690. Without one, "
            "nothing updates.\n\nSave anyway?");
  EXPECT_EQ(asked[0].icon, Dialogs::Icon::warning);
  EXPECT_FALSE(asked[0].default_yes);
  window_->_save("machine");
  EXPECT_EQ(link_->count("set_machine_settings"), 0u);
  window_->_export();  // the export asks the same, and a no exports nothing
  asked = dialogs_->of("ask_yes_no");
  // The first question came from the direct call, the second from the save and the third from the
  // export.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].message,
            "On the Updates page:\n\n- Talvenor Durer: Type the version to stay on, for example 1.0.690. Without one, "
            "nothing updates.\n\nExport anyway?");
  // The question comes before the file dialog, so a no means that no path is asked for.
  EXPECT_TRUE(dialogs_->of("save_path").empty());

  tk().set_var(d->version_var, "1.0.691");
  link_->reply("set_machine_settings", {{"ok", true}});
  // Without scripted answers a question takes its default, the no that stopped the earlier save.
  dialogs_->answers = {true, true};
  window_->_save("machine");
  ASSERT_EQ(link_->count("set_machine_settings"), 1u);
  LinkJson sent;
  for (const auto& r : link_->requests())
    if (r.command == "set_machine_settings") sent = r.args["settings"];
  // A round through text checks the document as it would be read back, not just the object in
  // memory.
  const LinkJson reparsed = LinkJson::parse(sent.dump());
  EXPECT_EQ(reparsed[D]["mode"], "pinned");
  EXPECT_EQ(reparsed[D]["target_version"], "1.0.691");
  EXPECT_FALSE(reparsed[D].contains("channel_url"));  // Group Policy's key stays untouched
  // The card nobody edited sends its stored value unchanged, even though it names no known mode.
  EXPECT_EQ(reparsed[F]["mode"], "pinnned");
}

}  // namespace
}  // namespace talvenor::ui
