// The Status page and the short notices on Xvfb: drawn once when its tab shows, one binding
// per notebook, the raw details across rebuilds, the diagnostics copy and the key copies.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_status.h"
#include "ui/settings_report.h"
#include "ui/settings_window.h"

namespace talvenor::ui {
namespace {

namespace su = settings_ui;

// The texts hold brackets, a dollar sign, a percent code and an unbalanced brace. If one were
// evaluated as Tcl instead of shown, [exit 3] would end the test process and the brace would break
// the script.
LinkJson hostile_state() {
  return LinkJson::parse(R"({
    "durer": {"version": "3.2.1", "boot_id": "abc"},
    "registry": {"policy": {"sections": ["fw_policy"], "complaints": ["fw_policy: %W { [exit 3]"]}},
    "bridges": [{"device_id": "[exit 3] $x", "fw_version": "1.0", "settings": {"fido_bridge_enabled": true}}]
  })");
}

class StatusOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, hostile_state(), std::move(dialogs));
    // A fixed name makes the header and the dump the same on every machine.
    window_->host_name = [] { return std::string("PC-01"); };
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    notebook_ = tk().create("ttk::notebook", ".nb");
    tk().pack(notebook_, {"-fill", "both", "-expand", "1"});
    other_ = tk().create("ttk::frame", ".nb.other");
    // A notebook selects the first tab it is given, so adding this one first leaves a Status tab
    // added later hidden.
    tk().call({notebook_, "add", other_, "-text", "Other"});
  }
  tk::Interp& tk() { return window_->interp(); }
  // A new placeholder tab for the Status page, built at once.
  std::string build_status() {
    const std::string book = tk().create("ttk::frame", window_->child(notebook_, "status"));
    tk().call({notebook_, "add", book, "-text", "Status"});
    window_->_build_status_tab(book);
    return book;
  }
  // The tab-changed event is delivered through the event loop, so update() has to run before the
  // page can be checked.
  void select(const std::string& tab) {
    tk().call({notebook_, "select", tab});
    tk().update();
  }
  // Every descendant of `w`, depth first.
  void walk(const std::string& w, const std::function<void(const std::string&)>& fn) {
    for (const auto& c : tk().call_list({"winfo", "children", w})) {
      fn(c);
      walk(c, fn);
    }
  }
  std::vector<std::string> with_text(const std::string& under, const std::string& text) {
    std::vector<std::string> out;
    walk(under, [&](const std::string& c) {
      // The class is checked first, because cget -text raises an error on widgets without that
      // option, such as frames.
      const std::string cls = tk().winfo("class", c);
      if ((cls == "TLabel" || cls == "TButton") && tk().call({c, "cget", "-text"}) == text) out.push_back(c);
    });
    return out;
  }
  std::size_t descendants(const std::string& under) {
    std::size_t n = 0;
    walk(under, [&](const std::string&) { ++n; });
    return n;
  }
  // A wrong count is recorded as a failure without stopping the test, and an empty result gives an
  // empty path instead of reading past the end.
  std::string only(const std::vector<std::string>& found) {
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : found[0];
  }

  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
  std::string notebook_, other_;
};

TEST_F(StatusOnXvfb, ThePageWaitsForItsTabIsDrawnOnceAndOneBindingServesEveryBuild) {
  const std::string book = build_status();
  EXPECT_EQ(tk().call({notebook_, "select"}), other_);
  EXPECT_TRUE(with_text(book, "This PC").empty());
  select(book);
  EXPECT_EQ(with_text(book, "This PC").size(), 1u);
  // The number of widgets is the measure here: drawing the page again on the second visit would
  // raise it.
  const std::size_t drawn = descendants(book);
  select(other_);
  select(book);
  EXPECT_EQ(descendants(book), drawn);

  // A second build, the way a render makes it: the old page goes, the binding stays single.
  tk().destroy({book});
  const std::string again = build_status();  // built while Status is not selected
  EXPECT_TRUE(with_text(again, "This PC").empty());
  const auto script = tk().call({"bind", notebook_, "<<NotebookTabChanged>>"});
  // A binding added on top of another puts its script on a new line. One binding has no line
  // break, so 0 + 1 gives 1.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n') + 1, 1) << script;
  select(again);
  EXPECT_EQ(with_text(again, "This PC").size(), 1u);
  EXPECT_EQ(with_text(again, "Sign-in screen").size(), 1u);
  EXPECT_EQ(with_text(again, "Where settings come from").size(), 1u);
}

TEST_F(StatusOnXvfb, HostileTextsShowLiterallyAndTheRawBoxHoldsTheDump) {
  const std::string book = build_status();
  select(book);
  EXPECT_EQ(with_text(book, "[exit 3] $x").size(), 1u);
  // The raw section name fw_policy is replaced by its plain title, while the rest of the complaint
  // stays as it came.
  EXPECT_EQ(with_text(book, "Bridge firmware updates: %W { [exit 3]").size(), 1u);
  EXPECT_EQ(with_text(book, "PC-01  \u00b7  Talvenor Durer 3.2.1").size(), 1u);
  EXPECT_EQ(with_text(book, "firmware 1.0, FIDO security key").size(), 1u);
  const std::string dump = su::status_dump(hostile_state(), "PC-01");
  std::string text;
  walk(book, [&](const std::string& c) {
    if (tk().winfo("class", c) == "Text") text = c;
  });
  ASSERT_FALSE(text.empty());
  // A Text widget keeps a newline of its own at the end, and end-1c leaves it out of the
  // comparison.
  EXPECT_EQ(tk().call({text, "get", "1.0", "end-1c"}), dump);
  EXPECT_EQ(tk().call({text, "cget", "-height"}), std::to_string(su::line_count(dump)));
  EXPECT_EQ(tk().call({text, "cget", "-state"}), "disabled");
  // An empty manager means the frame around the text exists but is not packed.
  EXPECT_EQ(tk().winfo("manager", tk().winfo("parent", text)), "");  // closed at first
}

TEST_F(StatusOnXvfb, RawDetailsStayOpenAcrossARebuildAndTheCopyNoteSitsAboveTheBox) {
  const std::string book = build_status();
  select(book);
  const std::string toggle = only(with_text(book, "Show raw details"));
  tk().call({toggle, "invoke"});
  EXPECT_EQ(tk().call({toggle, "cget", "-text"}), "Hide raw details");

  tk().destroy({book});
  // The button is created anew with its "Show" text, so finding "Hide" below proves that the open
  // state was taken over from before the rebuild.
  const std::string again = build_status();
  select(again);
  const std::string toggle2 = only(with_text(again, "Hide raw details"));
  // Two steps up: from the button to its row of buttons, then to the card.
  const std::string card = tk().winfo("parent", tk().winfo("parent", toggle2));
  const std::string raw_box = card + ".rawbox";
  EXPECT_EQ(tk().winfo("manager", raw_box), "pack");

  const std::string copy = only(with_text(again, "Copy diagnostics"));
  tk().call({copy, "invoke"});
  const std::string dump = su::status_dump(hostile_state(), "PC-01");
  // The dump, the settings report of the same state, then the stamp line.
  const std::string report = settings_report::_as_text(hostile_state(), "PC-01");
  // rfind from position 0 finds a match only at the very start, so this checks the beginning and
  // leaves the time after "Copied" open.
  ASSERT_EQ(dialogs_->clipboard.rfind(dump + "\n\n" + report + "\n\nCopied ", 0), 0u);
  EXPECT_NE(dialogs_->clipboard.back(), '\n');
  // The 3 stands for the two blank lines between the parts and the stamp line. A dump of 20 lines
  // and a report of 30 would give 53.
  const std::string note = "Copied " + std::to_string(su::line_count(dump) + su::line_count(report) + 3) +
                           " lines to the clipboard. Paste them into your message to Talvenor support.";
  const std::string said = only(with_text(again, note));
  const auto packed = tk().call_list({"pack", "slaves", card});
  const auto at = [&](const std::string& w) { return std::find(packed.begin(), packed.end(), w) - packed.begin(); };
  // Neighbours in the packing order: the note comes directly before the box.
  EXPECT_EQ(at(said) + 1, at(raw_box));

  // Closed: the note goes to the card's end.
  tk().call({toggle2, "invoke"});
  // With the box out of the packing order, the note can no longer be placed before it and is the
  // last item of the card.
  tk().call({copy, "invoke"});
  EXPECT_EQ(tk().call_list({"pack", "slaves", card}).back(), said);
}

TEST_F(StatusOnXvfb, AKeyCopyPutsTheKeyAloneAndSaysCopiedForAMoment) {
  const std::string book = build_status();
  select(book);
  const auto copies = with_text(book, "Copy");
  ASSERT_EQ(copies.size(), 2u);  // rows 2 and 3
  // The second button belongs to row 3, which is why its timer is called status_copy_3 below.
  tk().call({copies[1], "invoke"});
  EXPECT_EQ(dialogs_->clipboard, "HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer");
  EXPECT_EQ(tk().call({copies[1], "cget", "-text"}), "Copied");
  EXPECT_TRUE(window_->timers().count("status_copy_3"));
  // The label shows the value name next to the key, but the clipboard check above proves that a
  // copy takes the key alone.
  EXPECT_EQ(with_text(book, "HKLM\\SOFTWARE\\Talvenor\\Durer  (value EffectiveSettings)").size(), 1u);
}

TEST_F(StatusOnXvfb, ANewerNoticeReplacesTheRestoreAndAGoneWidgetIsLeftAlone) {
  // The local name hides the accessor, but tk::TclError below still works, because lookup before
  // :: ignores variables.
  auto& tk = this->tk();
  const std::string a = tk.create("ttk::button", ".a", {"-text", "Copy"});
  const std::string b = tk.create("ttk::button", ".b", {"-text", "Copy"});
  window_->_say_for_a_moment(a, "Copied", "Copy", "k");
  const std::string first = window_->timers().at("k");
  // The same timer key on the same button: the pending restore to "Copy" must give way to the one
  // to "Copy 2".
  window_->_say_for_a_moment(a, "Again", "Copy 2", "k");
  const std::string second = window_->timers().at("k");
  EXPECT_NE(first, second);
  // Tcl forgets a cancelled timer, so asking about its id raises an error.
  EXPECT_THROW(tk.call({"after", "info", first}), tk::TclError);  // cancelled
  EXPECT_EQ(tk.call({a, "cget", "-text"}), "Again");
  window_->_say_for_a_moment(b, "Copied", "Copy", "other");
  // The two notices on the first button share the key "k" and count once. With "other" and the
  // window's own two timers that makes 4.
  EXPECT_EQ(window_->timers().size(), 4u);  // drain, topology and the two notices

  // Run the pending restores now instead of waiting their 2000 ms.
  auto fire = [&](const std::string& key) {
    // after info returns the script first, then the kind of timer. Cancelling the timer keeps the
    // event loop from running the restore a second time, and uplevel #0 runs it at global level,
    // as after would.
    const std::string id = window_->timers().at(key);
    const std::string script = tk.call_list({"after", "info", id}).at(0);
    tk.call({"after", "cancel", id});
    tk.call({"uplevel", "#0", script});
  };
  fire("k");
  EXPECT_EQ(tk.call({a, "cget", "-text"}), "Copy 2");
  EXPECT_FALSE(window_->timers().count("k"));
  EXPECT_EQ(tk.call({b, "cget", "-text"}), "Copied");
  // The widget goes while its restore is still pending. The restore must then do nothing to it,
  // raise no error and still remove its own entry from timers().
  tk.destroy({b});
  EXPECT_NO_THROW(fire("other"));
  EXPECT_FALSE(window_->timers().count("other"));
}

}  // namespace
}  // namespace talvenor::ui
