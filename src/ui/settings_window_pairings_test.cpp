// The remembered-badges table, its actions and the badge message dialog on Xvfb.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {
namespace {

// Tests the pairings table and the message dialog in a real Tk window, with a fake control link
// and fake dialogs recording what the window asks of them. The base fixture empties the window's
// body; a test then builds a table from JSON, selects tree items, presses buttons by their text
// and checks the recorded jobs and dialog calls. The derived fixture handles the message dialog,
// which blocks its caller, so the steps that work it are queued beforehand and run inside its
// wait.
class PairingsOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test goes on with window_ still null.
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    // The window takes ownership of the fake, so the plain pointer is taken before the move and is
    // good for as long as window_ lives.
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, LinkJson::object(), std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    // A bare content area: the rendered pages and their idle building go.
    window_->_clear(window_->body);
    window_->held.tab_pending.reset();
  }
  // Builds the table over these pairings in a bare frame; answers the table's path.
  std::string table(LinkJson pairings) {
    // Replaces the whole state, so the table sees these pairings and nothing left from the start.
    window_->held.state = {{"pairings", std::move(pairings)}};
    const std::string inner = tk().create("ttk::frame", window_->child(window_->body, "t"));
    window_->_build_pairings_table(inner);
    return inner + ".pairings1.table";
  }
  // Finds the table by its widget class, so tests need not know its path. Without a table it
  // answers an empty path.
  std::string tree_of() {
    for (const auto& w : all(window_->body))
      if (tk().winfo("class", w) == "Treeview") return w;
    return "";
  }
  // Lists a widget before its descendants, depth first, and leaves out the starting path itself.
  std::vector<std::string> all(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& c : tk().call_list({"winfo", "children", path})) {
      out.push_back(c);
      for (const auto& d : all(c)) out.push_back(d);
    }
    return out;
  }
  // The invoke runs the button's command before it returns, so for "Send a message..." this comes
  // back after the dialog has closed. FAIL leaves this helper but does not stop the test that
  // called it.
  void press(const std::string& text) {
    for (const auto& w : all(window_->body)) {
      if (tk().winfo("class", w) == "TButton" && tk().call({w, "cget", "-text"}) == text) {
        tk().call({w, "invoke"});
        return;
      }
    }
    FAIL() << "no button " << text;
  }
  // The link records other commands as well, so the tests count just the job starts.
  std::vector<FakeControlLink::Request> jobs() {
    std::vector<FakeControlLink::Request> out;
    for (const auto& r : link_->requests())
      if (r.command == "start_job") out.push_back(r);
    return out;
  }
  tk::Interp& tk() { return window_->interp(); }

  // Members are destroyed in reverse order, so the window goes first while the test still holds
  // the link.
  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(PairingsOnXvfb, TheBadgeColumnHoldsAWholeMacAddress) {
  table({{{"key", "AA:BB"}, {"badge", "DD:BB:CC:DD:EE:0D"}, {"status", "active"}}});
  const std::string tree = tree_of();
  // Looks up the font in the same way as the table does, so both measure the same glyphs.
  std::string font = tk().call({"ttk::style", "lookup", "Treeview", "-font"});
  if (font.empty()) font = "TkDefaultFont";
  const int text = tk().call_int({"font", "measure", font, "DD:BB:CC:DD:EE:0D"});
  const std::string indent_given = tk().call({"ttk::style", "lookup", "Treeview", "-indent"});
  const int indent = indent_given.empty() ? 20 : static_cast<int>(tk().call_double({"winfo", "fpixels", ".", indent_given}));
  // The indicator's room at the left and the cell's padding.
  EXPECT_GE(tk().call_int({tree, "column", "#0", "-width"}), text + indent + 12) << font;
}

TEST_F(PairingsOnXvfb, RepeatedEmptyAndNoneKeysEachGetARowAndCanBeSelected) {
  table({{{"key", "AA:BB"}, {"badge", "AA:BB:CC:DD:EE:01"}, {"status", "active"}},
         {{"key", "AA:BB"}, {"badge", "AA:BB:CC:DD:EE:02"}, {"status", "ended"}},
         {{"key", ""}, {"badge", "AA:BB:CC:DD:EE:03"}},
         {{"key", "none"}}});
  const std::string tree = tree_of();
  const auto items = tk().call_list({tree, "children", ""});
  ASSERT_EQ(items.size(), 4u);
  // Four rows lie within the limits of 3 and 10, so the height is the row count.
  EXPECT_EQ(tk().call({tree, "cget", "-height"}), "4");
  // Items 0 and 1 share a key; this status shows that the second row kept its own values.
  EXPECT_EQ(tk().call({tree, "set", items[1], "status"}), "ended - the badge needs the code again");
  // The reply reports a running job, which is why the window is expected below to hold its id and
  // a "job" timer.
  link_->reply("start_job", {{"job", {{"id", "j1"}, {"kind", "find_badge"}, {"state", "running"}}}});
  // Row 1 repeats the key of row 0, and row 3 has the key "none" with no badge, so its key is what
  // the column shows and the job receives.
  for (std::size_t i : {std::size_t{1}, std::size_t{3}}) {
    tk().call({tree, "selection", "set", items[i]});
    press("Find the selected badge");
  }
  const auto started = jobs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].args["params"], (LinkJson{{"mac", "AA:BB:CC:DD:EE:02"}, {"seconds", 30}}));
  EXPECT_EQ(started[1].args["params"], (LinkJson{{"mac", "none"}, {"seconds", 30}}));
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_EQ(window_->held.job_id, std::optional<std::string>("j1"));
  EXPECT_TRUE(window_->timers().count("job"));

  // Forget: declined, then accepted; forget all counts every row.
  dialogs_->answers = {false, true, true};
  press("Forget the selected badge");
  // The first answer was no, so the count stays at the two find jobs.
  EXPECT_EQ(jobs().size(), 2u);
  press("Forget the selected badge");
  press("Forget all badges");
  ASSERT_EQ(jobs().size(), 4u);
  EXPECT_EQ(jobs()[2].args["kind"], "forget_pairing");
  // The selection still stands on row 3 from the loop, so this is the badge that is forgotten.
  EXPECT_EQ(jobs()[2].args["params"], (LinkJson{{"mac", "none"}}));
  EXPECT_EQ(jobs()[3].args["kind"], "forget_all_pairings");
  ASSERT_EQ(dialogs_->calls.size(), 3u);
  // The first 33 characters are the whole question up to its blank line.
  EXPECT_EQ(dialogs_->calls[2].message.substr(0, 33), "Forget all 4 badge(s) on this PC?");
}

TEST_F(PairingsOnXvfb, EmptyTableShowsThePlaceholderAndTheActionsExplain) {
  // Null, an empty list and a value that is no list must all end in the same empty table.
  for (const LinkJson& pairings : {LinkJson(), LinkJson::array(), LinkJson("junk")}) {
    tk().call({"destroy", window_->body});  // a fresh body each round
    // The name is formed before the calls are cleared: four calls in a round make the next body
    // .body4. That name can return in the third round because the old body was destroyed first.
    window_->body = tk().create("ttk::frame", ".body" + std::to_string(dialogs_->calls.size()));
    dialogs_->calls.clear();
    table(pairings);
    const std::string tree = tree_of();
    const auto items = tk().call_list({tree, "children", ""});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(tk().call({tree, "item", items[0], "-text"}), "(none)");
    EXPECT_EQ(tk().call({tree, "set", items[0], "status"}), "no badge remembers this PC");
    EXPECT_EQ(tk().call({tree, "cget", "-height"}), "3");
    tk().call({tree, "selection", "set", items[0]});  // the placeholder is never a badge
    press("Find the selected badge");
    press("Send a message...");
    press("Forget the selected badge");
    press("Forget all badges");
    // The first three actions stop for want of a selected badge; the fourth needs no selection and
    // stops at a count of 0.
    ASSERT_EQ(dialogs_->calls.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dialogs_->calls[i].message, "Select a badge in the list first.");
    EXPECT_EQ(dialogs_->calls[3].message, "This PC remembers no badge.");
    EXPECT_TRUE(jobs().empty());
  }
}

TEST_F(PairingsOnXvfb, ARefusedStartShowsTheErrorAndWatchesNothing) {
  table({{{"key", "k"}, {"badge", "AA:BB:CC:DD:EE:01"}}});
  link_->fail("start_job", ControlError("pair_badge is still running (started by you). Wait for it to finish."));
  // Without a selection the press would end in the hint to select a badge and would not reach the
  // failing start.
  tk().call({tree_of(), "selection", "set", tk().call_list({tree_of(), "children", ""}).at(0)});
  press("Find the selected badge");
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].kind, "error");
  EXPECT_EQ(dialogs_->calls[0].message, "pair_badge is still running (started by you). Wait for it to finish.");
  EXPECT_FALSE(window_->held.job_id);
  EXPECT_FALSE(window_->timers().count("job"));
}

// ---------------------------------------------------------------- the message dialog

class MessageDialogOnXvfb : public PairingsOnXvfb {
 protected:
  // Opens the dialog; `drive` runs inside its wait with the dialog's path.
  std::optional<SettingsWindow::BadgeMessage> ask(std::function<void(const std::string&)> drive) {
    // Queued before the blocking call, so it runs once the dialog waits for events. The drive
    // function has to get the dialog closed, or ask does not return.
    tk().after(0, [this, drive] {
      std::string dlg;
      for (const auto& c : tk().call_list({"winfo", "children", "."}))
        if (tk().winfo("class", c) == "Toplevel") dlg = c;
      ASSERT_FALSE(dlg.empty());
      // Kept for checks made after the dialog is gone, such as which parent a refusal was shown
      // over.
      dialog_ = dlg;
      drive(dlg);
    });
    return window_->_ask_badge_message("AA:BB:CC:DD:EE:01");
  }
  // Replaces the text and then brings the counter up to date. Inserting by command raises no key
  // event, so a KeyRelease is generated; the focus is forced first because Tk sends key events to
  // the widget with the focus.
  void type(const std::string& dlg, const std::string& text) {
    tk().call({dlg + ".text", "delete", "1.0", "end"});
    tk().call({dlg + ".text", "insert", "end", text});
    tk().call({"focus", "-force", dlg + ".text"});
    tk().update();
    tk().call({"event", "generate", dlg + ".text", "<KeyRelease>", "-keysym", "a"});
    tk().update();
  }
  std::string counter(const std::string& dlg) { return tk().call({dlg + ".counter", "cget", "-text"}); }
  std::string counter_colour(const std::string& dlg) {
    return tk().call({dlg + ".counter", "cget", "-foreground"});
  }
  std::string dialog_;
};

TEST_F(MessageDialogOnXvfb, CountsRealUtf8RefusesTooLongAndSendsTheBody) {
  std::vector<std::string> seen;
  const auto got = ask([&](const std::string& dlg) {
    EXPECT_EQ(tk().call({"wm", "title", dlg}), "Message to badge AA:BB:CC:DD:EE:01");
    seen.push_back(counter(dlg));
    // 600 bytes is the last length accepted and 601 the first refused, so both sides of the limit
    // are tried.
    type(dlg, std::string(600, 'a'));
    seen.push_back(counter(dlg));
    EXPECT_EQ(counter_colour(dlg), std::string(ui_theme::TEXT_2));
    type(dlg, std::string(601, 'a'));
    seen.push_back(counter(dlg));
    EXPECT_EQ(counter_colour(dlg), std::string(ui_theme::DANGER));
    tk().call({dlg + ".buttons.send", "invoke"});  // refused: stays open
    EXPECT_TRUE(tk().call_bool({"winfo", "exists", dlg}));
    std::string two;
    // This character takes two bytes in UTF-8, so 300 of them read 600: the counter goes by bytes,
    // not characters.
    for (int i = 0; i < 300; ++i) two += "\xc3\xa9";
    type(dlg, two);
    seen.push_back(counter(dlg));
    // One character outside the basic plane, four bytes in UTF-8.
    type(dlg, "\xf0\x9f\x98\x80");
    seen.push_back(counter(dlg));
    // The expected body below is " hi\nthere ": the blank first line and the last newline go, CRLF
    // becomes LF, and the spaces stay.
    type(dlg, "\r\n hi\r\nthere \n");
    // Invoking a checkbutton flips it from 0 to 1. The other one is left alone, so needs_ack is
    // expected to be false.
    tk().call({dlg + ".urgent", "invoke"});
    tk().call({dlg + ".buttons.send", "invoke"});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0 / 600 bytes", "600 / 600 bytes", "601 / 600 bytes", "600 / 600 bytes",
                                            "4 / 600 bytes"}));
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].message, "The message is 601 bytes; a badge shows at most 600.");
  EXPECT_EQ(dialogs_->calls[0].parent, dialog_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, " hi\nthere ");
  EXPECT_FALSE(got->needs_ack);
  EXPECT_TRUE(got->urgent);
}

TEST_F(MessageDialogOnXvfb, CancelCloseAndRefusalsLeaveNoMessage) {
  // Typed text is dropped on Cancel; an empty answer is the sign that nothing is to be sent.
  EXPECT_FALSE(ask([&](const std::string& dlg) {
    type(dlg, "hello");
    tk().call({dlg + ".buttons.cancel", "invoke"});
  }));
  EXPECT_FALSE(ask([&](const std::string& dlg) {
    // Both refusals happen in one dialog, first a tab and then nothing but blanks, which shows
    // that it stays open in between.
    type(dlg, "a\tb");
    tk().call({dlg + ".buttons.send", "invoke"});
    type(dlg, " \n \n");
    tk().call({dlg + ".buttons.send", "invoke"});
    tk().destroy({dlg});  // the window manager's close
  }));
  ASSERT_EQ(dialogs_->calls.size(), 2u);
  EXPECT_EQ(dialogs_->calls[0].message, "Tabs and control characters cannot be shown on a badge.");
  EXPECT_EQ(dialogs_->calls[1].message, "Write the message first.");
}

TEST_F(MessageDialogOnXvfb, SendAMessageStartsTheJobWithTheDialogsAnswer) {
  table({{{"key", "k"}, {"badge", "AA:BB:CC:DD:EE:01"}}});
  const std::string tree = tree_of();
  tk().call({tree, "selection", "set", tk().call_list({tree, "children", ""}).at(0)});
  // Has to be queued before the press, which does not return until the dialog is closed.
  tk().after(0, [this] {
    for (const auto& c : tk().call_list({"winfo", "children", "."})) {
      if (tk().winfo("class", c) != "Toplevel") continue;
      type(c, "Lunch is ready");
      tk().call({c + ".ack", "invoke"});
      tk().call({c + ".buttons.send", "invoke"});
    }
  });
  press("Send a message...");
  ASSERT_EQ(jobs().size(), 1u);
  // One press goes the whole way here: the badge comes from the selected row, the text and the two
  // flags from the dialog.
  EXPECT_EQ(jobs()[0].args["kind"], "message_badge");
  EXPECT_EQ(jobs()[0].args["params"], (LinkJson{{"mac", "AA:BB:CC:DD:EE:01"},
                                                {"text", "Lunch is ready"},
                                                {"needs_ack", true},
                                                {"urgent", false}}));
}

}  // namespace
}  // namespace talvenor::ui
