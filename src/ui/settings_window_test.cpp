// The settings window on Xvfb: start-up and end, the helpers, tooltips, the setting rows in
// Tk and the scrolling pages.
#include "ui/settings_window.h"

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_document.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window_rows.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;
namespace su = settings_ui;
namespace schema = settings::settings_schema;

// Gives each test a SettingsWindow over a fake control link and fake dialogs, on an Xvfb display
// of a given dpi. SetUp just constructs the window; a test calls start() itself when it needs the
// columns, pages and timers, and may then call bare() to empty the content area. Tests read the
// widgets back through tk() and look straight into the window's held state. The int parameter is
// the dpi of the TEST_P case; TEST_F cases run at 96 and must not call GetParam().
class WindowOnXvfb : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { open(96); }
  void open(int dpi) {
    // The skip returns from open() alone and leaves window_ null, so a SetUp that goes on after it
    // has to ask IsSkipped() first, as RowsOnXvfb does.
    if (!talvenor::testing::XvfbDisplay::shared(dpi).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    // The raw pointer is taken before the move on the next line hands the dialogs to the window.
    // It is valid as long as that window lives.
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, LinkJson{{"first", true}}, std::move(dialogs));
  }
  void start() {
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
  }
  tk::Interp& tk() { return window_->interp(); }
  // A bare content area: the rendered pages, their idle building and their editors go.
  void bare() {
    window_->_clear(window_->body);
    // Dropping the pending set also ends an idle turn that is already queued: _next finds no set
    // and returns without building or queuing again.
    window_->held.tab_pending.reset();
    window_->held.fold_pending.clear();
    // Tests index held.widgets and held.row_checks from 0 for the rows they build, so entries of
    // the rendered pages must not stand before them.
    window_->held.widgets.clear();
    window_->held.row_checks.clear();
  }
  // Runs Tk's loop until `pred` holds (bounded).
  template <class P>
  bool run_until(P pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      tk().update();
      std::this_thread::sleep_for(2ms);
    }
    // Asked once more after the loop, so a condition that comes true in the last pass before the
    // deadline still counts.
    return pred();
  }
  void run_for(std::chrono::milliseconds span) {
    // A predicate that stays false turns the bounded wait into running Tk's loop for the whole
    // span.
    run_until([] { return false; }, span);
  }

  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
};

// ---------------------------------------------------------------- start-up and end

TEST_F(WindowOnXvfb, StartUpBuildsTheColumnsArmsTheTimersAndTheRootsEndCancelsThem) {
  start();
  auto& tk = this->tk();
  EXPECT_EQ(tk.call({"wm", "title", "."}), "Talvenor - Durer settings");
  EXPECT_EQ(tk.call({"wm", "minsize", "."}), "1070 560");
  // pack lists its slaves in packing order, so this checks the order of the two columns as well as
  // their presence.
  EXPECT_EQ(tk.call_list({"pack", "slaves", "."}), (std::vector<std::string>{window_->sidebar, window_->body}));
  // With propagation off the sidebar keeps the size it was given and does not shrink or grow to
  // fit its children.
  EXPECT_EQ(tk.call({"pack", "propagate", window_->sidebar}), "0");
  EXPECT_EQ(tk.winfo("parent", window_->held.nav), window_->sidebar);
  EXPECT_EQ(tk.winfo("parent", window_->held.about), window_->sidebar);
  EXPECT_EQ(window_->held.state, (LinkJson{{"first", true}}));
  // Only the field pages register editors, each of a schema field; the state holds no
  // support switches.
  for (const EditorEntry& editor : window_->held.widgets) EXPECT_NE(editor.field, nullptr);
  EXPECT_TRUE(window_->held.knobs.empty());
  EXPECT_TRUE(window_->held.auto_topology);
  ASSERT_EQ(window_->timers().size(), 2u);
  EXPECT_TRUE(window_->timers().count("drain") && window_->timers().count("topology"));
  // Beside the two registered timers, the topmost reset, which goes once it has run.
  EXPECT_EQ(tk.call_list({"after", "info"}).size(), 3u);
  EXPECT_TRUE(run_until([&] { return tk.call_list({"after", "info"}).size() == 2u; }));
  EXPECT_EQ(tk.call({"wm", "attributes", ".", "-topmost"}), "0");

  // A child's end leaves the timers; the root's cancels all of them.
  const std::string child = tk.create("ttk::frame", window_->body + ".gone");
  // A binding on the root window also receives the events of the widgets inside it, so a <Destroy>
  // handler there sees this child go. It has to tell the two apart, or the timers would stop at
  // the first destroyed label.
  tk.destroy({child});
  EXPECT_EQ(window_->timers().size(), 2u);
  tk.destroy({"."});
  EXPECT_TRUE(window_->timers().empty());
  EXPECT_TRUE(window_->root_gone());
  // Arming a timer after the root's end must be refused: the next line expects the map to stay
  // empty.
  window_->_later("late", 10, [] {});
  EXPECT_TRUE(window_->timers().empty());
}

// The callback destroys the root, and that is what lets _main_loop return. The loop has no
// deadline here, so an answer that is not delivered shows up as a hanging test and not as a failed
// expectation.
TEST_F(WindowOnXvfb, TheLoopRunsTimersAndDrainsUntilTheRootGoes) {
  const auto started = std::chrono::steady_clock::now();  // before the drain is armed
  start();
  bool delivered = false;
  window_->_async([](ControlLink& l) { return l.ping(); }, [&](bool ok, const CallValue&) {
    delivered = ok;
    tk().destroy({"."});
  });
  window_->_main_loop();
  EXPECT_TRUE(delivered);
  // A lower bound on time that began before start(), so a slow machine can only lengthen it and
  // cannot make the check fail.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);  // the first drain pass
  EXPECT_TRUE(window_->timers().empty());
}

// Destroying the root leaves the interpreter usable, so run_for can go on running its loop. A
// reset still queued there would come due in that time and address a window that no longer exists.
TEST_F(WindowOnXvfb, TheTopmostResetNeverRunsOnceTheWindowIsClosed) {
  start();
  tk().destroy({"."});
  run_for(400ms);  // the reset's time passes: it must not reach the gone root
  EXPECT_TRUE(window_->root_gone());
}

TEST_P(WindowOnXvfb, TheMinimumSizeFollowsTheScreenResolution) {
  const int dpi = GetParam();
  // SetUp has already made a window at 96 dpi. It goes before open(dpi), because assigning over it
  // would keep both alive while the new one is built.
  window_.reset();
  open(dpi);
  start();
  tk().update();
  // Asked of the X server and not of Tk, because this hint is what a window manager goes by. If
  // popen fails the string stays empty and the search below reports the failure.
  const std::string hints = [&] {
    std::string out;
    FILE* p = ::popen("xprop -name 'Talvenor - Durer settings' WM_NORMAL_HINTS", "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  }();
  // 144 / 96 is 1.5, so 1070 by 560 becomes 1605 by 840.
  const std::string want = dpi == 96 ? "minimum size: 1070 by 560" : "minimum size: 1605 by 840";
  EXPECT_NE(hints.find(want), std::string::npos) << hints;
}

// Repeats just the TEST_P case, once per dpi. A further value needs its own expected size there,
// since that case gives everything but 96 the size for 144.
INSTANTIATE_TEST_SUITE_P(Dpi, WindowOnXvfb, ::testing::Values(96, 144));

// A toolkit that is there but cannot open a display is a failure to start,
// not a build without one: the error escapes with Tk's own text.
TEST(WindowWithoutDisplay, TheFailureEscapesWithTksText) {
  // In the threadsafe style the death test runs in a freshly executed copy of the test program, so
  // it does not inherit display connections or threads from tests that ran before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        try {
          // Should _show_window return instead of throwing, its result becomes the exit code and
          // no "escaped:" line is printed, so the expected pattern is missing and the test fails.
          std::_Exit(_show_window(std::make_shared<FakeControlLink>(), LinkJson::object()));
        } catch (const std::runtime_error& e) {
          // Written to stderr because _Exit need not flush buffered streams, and because the death
          // test matches its pattern against stderr.
          std::fprintf(stderr, "escaped: %s\n", e.what());
          std::_Exit(3);
        }
      },
      ::testing::ExitedWithCode(3), "escaped: no display name and no \\$DISPLAY environment variable");
}

// ---------------------------------------------------------------- helpers

TEST_F(WindowOnXvfb, RefreshReplacesTheStateOrReportsTheFailureAndKeepsIt) {
  // Goes through three reads of the state: one that succeeds through _refresh_all, one that fails,
  // and one that succeeds with an announcement.
  start();
  auto& tk = this->tk();
  // A marker in the body: a render empties the body, so whether this label survives tells whether
  // the window was rendered again. The label named .kept below does the same for the failing read.
  const std::string old_child = tk.create("ttk::label", window_->body + ".old");
  // _refresh_all has to drop these two cached answers but leave the job id, so all three are
  // filled before the call.
  window_->held.update_checks = LinkJson{{"bridge", 1}};
  window_->held.bridge_release_cache = LinkJson{{"STABLE", LinkJson::array()}};
  window_->held.job_id = "j1";
  link_->reply("get_state", LinkJson{{"second", true}});
  window_->_refresh_all();
  EXPECT_EQ(window_->held.state, (LinkJson{{"second", true}}));
  EXPECT_FALSE(tk.call_bool({"winfo", "exists", old_child}));  // rendered again
  EXPECT_FALSE(window_->held.update_checks || window_->held.bridge_release_cache);
  EXPECT_EQ(window_->held.job_id, "j1");

  link_->fail("get_state", ControlError("The Talvenor agent is not running."));
  link_->get_state();  // uses up the reply queued before the failure
  const std::string kept = tk.create("ttk::label", window_->body + ".kept");
  // The text is to be announced only after a successful read. Here the read fails, so "Saved."
  // must not appear among the dialogs and the old state and widgets must stay.
  window_->_refresh("Saved.");
  EXPECT_EQ(window_->held.state, (LinkJson{{"second", true}}));
  EXPECT_TRUE(tk.call_bool({"winfo", "exists", kept}));
  ASSERT_EQ(dialogs_->calls.size(), 1u);  // the failure only, no announcement
  EXPECT_EQ(dialogs_->calls[0].kind, "error");
  EXPECT_EQ(dialogs_->calls[0].title, "Talvenor - Durer settings");
  EXPECT_EQ(dialogs_->calls[0].message, "The Talvenor agent is not running.");
  EXPECT_EQ(dialogs_->calls[0].parent, ".");

  link_->reply("get_state", LinkJson{{"third", true}});
  EXPECT_THROW(link_->get_state(), ControlError);  // the failure queued before
  window_->_refresh("Saved.");
  ASSERT_EQ(dialogs_->of("info").size(), 1u);
  EXPECT_EQ(dialogs_->of("info")[0].message, "Saved.");
}

// The counts are taken after the box exists but before the labels do. Equal command counts at the
// end therefore show that the commands made for the labels and their tooltips went with them,
// while the box itself stays.
TEST_F(WindowOnXvfb, ClearDestroysEveryChildWithWhatTheyOwned) {
  auto& tk = this->tk();
  const std::string box = tk.create("ttk::frame", ".box");
  window_->_clear(box);  // nothing in it
  const auto before = tk.owned_counts();
  for (int i = 0; i < 5; ++i) {
    const std::string l = tk.create("ttk::label", box + ".l" + std::to_string(i));
    window_->_tooltip(l, "tip");
  }
  window_->_clear(box);
  EXPECT_TRUE(tk.call_list({"winfo", "children", box}).empty());
  EXPECT_EQ(tk.owned_counts().commands, before.commands);
  EXPECT_TRUE(tk.call_bool({"winfo", "exists", box}));
}

// The width is a number of characters kept between 28 and 44. "short" is raised to 28, 200 wide
// letters are cut to 44, and 40 zeros, each exactly one unit wide, give 40 plus 1 for room, so 41.
TEST_F(WindowOnXvfb, ComboWidthMeasuresInTheTextFont) {
  EXPECT_EQ(window_->_combo_width({}), 28);
  EXPECT_EQ(window_->_combo_width({"short"}), 28);
  EXPECT_EQ(window_->_combo_width({std::string(200, 'W')}), 44);
  // The digit 0 is the unit Tk uses for widths given in characters, so a label made of zeros has a
  // known length whatever font is installed.
  const int zero = tk().call_int({"font", "measure", "TkTextFont", "0"});
  const std::string label(40, '0');
  EXPECT_EQ(window_->_combo_width({"a", label}), 41);
  EXPECT_GT(zero, 0);
}

// Builds a notebook of two pages by hand and reveals a widget deep in the page that is not
// selected, so selecting, unfolding, scrolling and focusing are all needed in one call.
TEST_F(WindowOnXvfb, RevealSelectsThePageOpensTheFoldScrollsAndFocuses) {
  start();
  window_->_clear(window_->body);  // a bare content area, without the rendered pages
  auto& tk = this->tk();
  tk.call({"wm", "geometry", ".", "1100x600"});
  const std::string book = tk.create("ttk::notebook", window_->body + ".book");
  tk.pack(book, {"-fill", "both", "-expand", "1"});
  window_->held.book = book;
  const std::string first = window_->_scrolling_page(book, "First");
  const std::string second = window_->_scrolling_page(book, "Second");
  tk.pack(tk.create("ttk::frame", first + ".pad", {"-height", "50"}));
  const std::string fold = tk.create("ttk::frame", second + ".fold");
  tk.pack(fold);
  std::vector<std::string> entries;
  // Forty entries with padding make the page much taller than the window, so that entries[30] can
  // be brought to its place by scrolling.
  for (int i = 0; i < 40; ++i) {
    entries.push_back(tk.create("ttk::entry", fold + ".e" + std::to_string(i)));
    tk.pack(entries.back(), {"-pady", "10"});
  }
  int opened = 0;
  // Registered under the frame's path, not the entry's, so _reveal has to find it among the
  // ancestors of the widget it is given.
  window_->open_fold[fold] = [&] { ++opened; };
  tk.update();
  // _scrolling_page returns the inner frame. Its parent is the canvas, and the canvas's parent is
  // the page that the notebook itself knows.
  const std::string page_of_second = tk.winfo("parent", tk.winfo("parent", second));
  ASSERT_NE(tk.call({book, "select"}), page_of_second);

  const std::string deep = entries[30];
  window_->_reveal(deep);
  tk.update();
  EXPECT_EQ(tk.call({book, "select"}), page_of_second);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(tk.call({"focus"}), deep);
  const std::string canvas = tk.winfo("parent", second);
  // yview gives the share of the content that lies above the view, so a pixel distance has to be
  // divided by the inner frame's height. An entry 1500 pixels down with a margin of 60 in a frame
  // of 1900 gives 1440 / 1900, about 0.758; the tolerance absorbs rounding to whole pixels.
  const double top = std::stod(tk.call_list({canvas, "yview"}).at(0));
  const double offset = tk.winfo_int("rooty", deep) - tk.winfo_int("rooty", second);
  // The entry stands 60 design pixels below the top of the view.
  EXPECT_NEAR(top, (offset - window_->_px(60)) / tk.winfo_int("height", second), 0.005);

  window_->_reveal(entries[0]);  // near the top: the page from its start
  EXPECT_EQ(tk.call_list({canvas, "yview"}).at(0), "0.0");
  // Lies outside the notebook, so there is no page to select and no canvas to scroll, yet the
  // focus must still move to it.
  const std::string loose = tk.create("ttk::entry", window_->body + ".loose");
  tk.pack(loose);
  window_->_reveal(loose);
  EXPECT_EQ(tk.call({"focus"}), loose);
  window_->_reveal(".no.such.widget");  // silently nothing
}

// ---------------------------------------------------------------- tooltips

std::string tip_of(tk::Interp& tk, const std::string& widget) {
  // A tip is a Toplevel made as a child of the widget it explains, so it is found among that
  // widget's children. An empty string means that no tip is open.
  for (const auto& c : tk.call_list({"winfo", "children", widget})) {
    if (tk.winfo("class", c) == "Toplevel") return c;
  }
  return "";
}

// Uses generated events for the cancelled attempt and the real pointer for the one that opens,
// since the tip's delay and position are measured against a pointer at rest.
TEST_F(WindowOnXvfb, ATipOpensAfterTheRestBelowTheWidgetAndLeavingFirstOpensNone) {
  start();
  auto& tk = this->tk();
  const std::string more = tk.create("ttk::label", window_->body + ".more", {"-text", "?"});
  tk.pack(more);
  int other_enters = 0;
  // Bound on the same event before _tooltip is called; the count shows later that _tooltip adds
  // its binding and does not replace this one.
  tk.bind(more, "<Enter>", [&](const tk::Event&) {
    ++other_enters;
    return tk::Flow::proceed;
  });
  int asked = 0;
  // The number in the text counts how often it was asked for. "text 1" further down therefore
  // means that the cancelled attempt asked for nothing.
  window_->_tooltip(more, std::function<std::string()>([&] { return "text " + std::to_string(++asked); }));
  tk.update();

  // Leaving before the timer fires opens nothing.
  tk.call({"event", "generate", more, "<Enter>"});
  tk.call({"event", "generate", more, "<Leave>"});
  tk.update();
  // Half a second outlasts the delay before a tip opens, so a timer that was not cancelled would
  // have shown itself by now.
  run_for(500ms);
  EXPECT_EQ(tip_of(tk, more), "");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(other_enters, 1);

  // The real pointer rests on the widget.
  const int x = tk.winfo_int("rootx", more) + 2;
  const int y = tk.winfo_int("rooty", more) + 2;
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)).c_str()), 0);
  // Taken before the loop runs again. The pointer's arrival is handled inside run_until, so the
  // delay cannot have begun before this moment and 390 ms is a fair lower bound.
  const auto rested = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return !tip_of(tk, more).empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - rested, 390ms);
  const std::string tip = tip_of(tk, more);
  tk.update();
  // An overrideredirect window gets no frame from a window manager, which is why its position can
  // be compared to the pixel below.
  EXPECT_EQ(tk.call({"wm", "overrideredirect", tip}), "1");
  EXPECT_EQ(tk.winfo_int("rootx", tip), tk.winfo_int("rootx", more));
  EXPECT_EQ(tk.winfo_int("rooty", tip), tk.winfo_int("rooty", more) + tk.winfo_int("height", more) + window_->_px(4));
  EXPECT_EQ(tk.call({tip + ".text", "cget", "-text"}), "text 1");
  EXPECT_EQ(tk.call({tip + ".text", "cget", "-wraplength"}), std::to_string(window_->_px(420)));

  // Entering again closes it and opens a fresh one with a fresh text.
  tk.call({"event", "generate", more, "<Enter>"});
  tk.update();
  EXPECT_FALSE(tk.call_bool({"winfo", "exists", tip}));
  ASSERT_TRUE(run_until([&] { return !tip_of(tk, more).empty(); }));
  EXPECT_EQ(tk.call({tip_of(tk, more) + ".text", "cget", "-text"}), "text 2");
  // Moves the real pointer off the widget, which has to close the second tip without a generated
  // <Leave>.
  ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);
  ASSERT_TRUE(run_until([&] { return tip_of(tk, more).empty(); }));
}

// The widget is destroyed between the enter event and the end of the delay, so the timer outlives
// its widget unless _tooltip cancels it. The text must not even be asked for.
TEST_F(WindowOnXvfb, AWidgetGoneWhileItsTipWaitsOpensNone) {
  start();
  window_->_clear(window_->body);  // a bare content area, without the rendered pages
  auto& tk = this->tk();
  const std::string w = tk.create("ttk::label", window_->body + ".w", {"-text", "x"});
  tk.pack(w);
  int destroyed = 0;
  // The test's own <Destroy> binding has to run once, whatever _tooltip binds to the same event
  // for its clean-up.
  tk.bind(w, "<Destroy>", [&](const tk::Event&) {
    ++destroyed;
    return tk::Flow::proceed;
  });
  bool asked = false;
  window_->_tooltip(w, std::function<std::string()>([&] {
                      asked = true;
                      return std::string("never");
                    }));
  tk.call({"event", "generate", w, "<Enter>"});
  tk.destroy({w});
  run_for(500ms);
  EXPECT_FALSE(asked);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(tk.call_list({"winfo", "children", window_->body}).empty());
}

TEST_F(WindowOnXvfb, ATipThatFailsToBuildLeavesNoWindowAndTheNextOneOpens) {
  start();
  auto& tk = this->tk();
  const std::string w = tk.create("ttk::label", window_->body + ".w", {"-text", "x"});
  tk.pack(w);
  bool fail = true;
  // The exception comes out of a timer's callback while run_for is in Tk's loop. The loop has to
  // go on regardless, and the next <Enter> must start from a clean state.
  window_->_tooltip(w, std::function<std::string()>([&] {
                      if (fail) throw tk::TclError("no room");
                      return std::string("fine");
                    }));
  tk.call({"event", "generate", w, "<Enter>"});
  run_for(500ms);
  EXPECT_EQ(tip_of(tk, w), "");  // the half-built window went at once
  fail = false;
  tk.call({"event", "generate", w, "<Enter>"});
  ASSERT_TRUE(run_until([&] { return !tip_of(tk, w).empty(); }));
  EXPECT_EQ(tk.call({tip_of(tk, w) + ".text", "cget", "-text"}), "fine");
}

// ---------------------------------------------------------------- setting rows

const su::Field* field_where(bool (*pred)(const su::Field&)) {
  // Takes the first field that fits, so a test states the traits it needs and not a key of the
  // schema. nullptr means none fits, and callers assert on it before building a row.
  for (const auto& f : schema::FIELDS()) {
    if (pred(f)) return &f;
  }
  return nullptr;
}

class RowsOnXvfb : public WindowOnXvfb {
 protected:
  void SetUp() override {
    WindowOnXvfb::SetUp();
    // After a skip in the base class window_ is null, and start() would use it.
    if (IsSkipped()) return;
    start();
    bare();
    // Beside the body, which every render empties.
    card_ = tk().create("ttk::frame", ".card");
    tk().pack(card_, {"-fill", "both", "-expand", "1"});
    window_->_row_columns(card_);
  }
  // The widget of the card in grid cell (row, column).
  std::string cell(int row, int column) {
    // An empty cell gives an empty string. A filled cell of the card holds one widget, so the
    // first entry of the list is enough.
    auto l = tk().call_list({"grid", "slaves", card_, "-row", tk::num(row), "-column", tk::num(column)});
    return l.empty() ? "" : l[0];
  }
  std::string pill(int row) { return tk().call({cell(row, 2) + ".pill", "cget", "-text"}); }
  std::string button(int row) {
    const std::string b = cell(row, 2) + ".button";
    // A hidden button still exists but has no geometry manager, so both "not made yet" and
    // "hidden" read as no button.
    if (!tk().call_bool({"winfo", "exists", b}) || tk().winfo("manager", b).empty()) return "";
    return tk().call({b, "cget", "-text"});
  }
  // The packed notes under a row.
  std::vector<std::string> notes(int row) {
    std::vector<std::string> out;
    // pack lists just the notes now on show, from top to bottom, so back() is the lowest one and
    // hidden notes are left out.
    for (const auto& n : tk().call_list({"pack", "slaves", cell(row + 1, 0)})) out.push_back(tk().call({n, "cget", "-text"}));
    return out;
  }
  std::string card_;
};

TEST_F(RowsOnXvfb, AnEntryRowComplainsOnLeavingFollowsKeystrokesAndResetsAndUndoes) {
  // A plain number field: no automatic label and no presets, so its control is an entry, and a
  // numeric minimum that later serves as a value the row accepts.
  const su::Field* f = field_where([](const su::Field& x) {
    return x.kind == schema::INT && x.automatic.empty() && !x.presets && x.minimum.is_number();
  });
  ASSERT_TRUE(f);
  // This PC's own value, console underneath.
  const su::Row row(f, 3, 5, "machine", false, true, 3, "qdm");
  window_->_build_field_row(card_, row, 0);
  auto& tk = this->tk();
  // With a unit, the entry sits beside it inside a .cell frame; without one, the entry is the grid
  // cell itself. The schema field found above may be of either sort.
  const std::string entry = cell(0, 1).find(".cell") != std::string::npos ? cell(0, 1) + ".entry" : cell(0, 1);
  EXPECT_EQ(tk.call({entry, "get"}), "5");
  EXPECT_EQ(pill(0), row.pill().first);
  EXPECT_EQ(button(0), "Reset");
  const std::string fallback = "Reset returns it to " + row.reset_target() + ".";
  auto has = [&](const std::string& text) {
    const auto n = notes(0);
    return std::find(n.begin(), n.end(), text) != n.end();
  };
  EXPECT_TRUE(has(fallback));
  // bare() emptied both lists in SetUp, so index 0 in each belongs to the row just built.
  ASSERT_EQ(window_->held.row_checks.size(), 1u);
  ASSERT_EQ(window_->held.widgets.size(), 1u);
  EXPECT_EQ(window_->held.row_checks[0].control, entry);

  tk.call({entry, "delete", "0", "end"});
  tk.call({entry, "insert", "end", "abc"});
  EXPECT_EQ(pill(0), "Changed");  // typing alone never complains
  tk.call({"event", "generate", entry, "<FocusOut>"});
  EXPECT_EQ(pill(0), "Check this value");
  const auto shown = notes(0);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().rfind(f->label + ":", 0), 0u) << shown.back();
  EXPECT_EQ(shown[shown.size() - 2], fallback);  // the fallback stands above the complaint
  tk.call({entry, "delete", "0", "end"});
  tk.call({entry, "insert", "end", su::plain_text(f->minimum)});
  EXPECT_EQ(pill(0), "Changed");
  EXPECT_EQ(notes(0).back(), fallback);

  // Reset: the inherited value, the tick off, Undo; Undo: the built value back.
  tk.call({cell(0, 2) + ".button", "invoke"});
  // The row was built with 5 as this PC's value over an inherited 3. Reset shows the 3 and clears
  // the use variable, so that a save no longer states the field; Undo brings back both the 5 and
  // the tick.
  EXPECT_EQ(tk.call({entry, "get"}), "3");
  EXPECT_FALSE(tk.get_bool(window_->held.widgets[0].use));
  EXPECT_EQ(button(0), "Undo");
  EXPECT_EQ(pill(0), "Changed");
  EXPECT_FALSE(has(fallback));
  tk.call({cell(0, 2) + ".button", "invoke"});
  EXPECT_EQ(tk.call({entry, "get"}), "5");
  EXPECT_TRUE(tk.get_bool(window_->held.widgets[0].use));
  EXPECT_EQ(button(0), "Reset");
  EXPECT_EQ(pill(0), row.pill().first);
}

// Collecting checks every row; a check that finds the row as painted must leave its
// widgets alone (each configure or pack is a Tk round of layout), and one that finds a
// change must still show it.
TEST_F(RowsOnXvfb, ARowCheckTouchesTheWidgetsOnlyWhenWhatTheyShowChanges) {
  const su::Field* f = field_where([](const su::Field& x) {
    return x.kind == schema::INT && x.automatic.empty() && !x.presets && x.minimum.is_number();
  });
  const su::Field* flag = field_where([](const su::Field& x) { return x.kind == schema::BOOL && x.automatic.empty(); });
  ASSERT_TRUE(f && flag);
  // The row starts on the field's minimum, a value it accepts, so the first checks have no
  // complaint to paint.
  const su::Row row(f, f->minimum, f->minimum, "machine", false, true, f->minimum, "qdm");
  window_->_build_field_row(card_, row, 0);
  window_->_build_field_row(card_, su::Row(flag, nullptr, true, "machine", false, true), 2);
  auto& tk = this->tk();
  const std::string entry = cell(0, 1).find(".cell") != std::string::npos ? cell(0, 1) + ".entry" : cell(0, 1);
  const std::string check = cell(2, 1);
  // Every call of the rows' widgets' commands and of pack, as Tcl runs them.
  tk.call({"proc", "::row_calls_seen", "cmd op", "lappend ::row_calls $cmd"});
  // pack is watched as a whole, so showing or hiding a note or a button counts as a touch too, not
  // just a configure of the widget.
  std::vector<std::string> watched{"pack", check};
  for (int r : {0, 2}) {
    watched.push_back(cell(r, 2) + ".pill");
    watched.push_back(cell(r, 2) + ".button");
    // Asks for all children and not for the packed ones, because a note that is hidden now may be
    // the one a later check paints.
    for (const auto& n : tk.call_list({"winfo", "children", cell(r + 1, 0)})) watched.push_back(n);
  }
  // An enter trace runs before the traced command and passes its full text first and then the
  // operation; the procedure appends that text to the log.
  for (const auto& w : watched) tk.call({"trace", "add", "execution", w, "enter", "::row_calls_seen"});
  // Empties the log, runs the action and returns what was logged, so calls made between two uses
  // do not mix with the result.
  auto calls_during = [&](const std::function<void()>& act) {
    tk.set_var("::row_calls", "");
    act();
    return tk.call_list({"set", "::row_calls"});
  };
  auto check_all = [&] {
    for (const RowCheck& rc : window_->held.row_checks) rc.check(true);
  };
  ASSERT_EQ(window_->held.row_checks.size(), 2u);
  const std::string pill_before = pill(0), flag_pill = pill(2);
  const std::string flag_text = tk.call({check, "cget", "-text"});

  // Checked twice in a row, because the log has to be empty from the first check after building
  // and not just from a repeated one.
  EXPECT_EQ(calls_during([&] { check_all(); check_all(); }), std::vector<std::string>{});
  EXPECT_EQ(pill(0), pill_before);
  EXPECT_EQ(pill(2), flag_pill);
  EXPECT_EQ(button(0), "Reset");
  EXPECT_EQ(button(2), "Reset");
  EXPECT_EQ(tk.call({check, "cget", "-text"}), flag_text);

  // A value the row refuses: the check paints the complaint once, the next leaves it standing.
  tk.call({entry, "delete", "0", "end"});
  tk.call({entry, "insert", "end", "abc"});
  // The edits above are outside the log, so a call seen here comes from the check itself as it
  // puts up the complaint.
  EXPECT_FALSE(calls_during([&] { EXPECT_TRUE(window_->held.row_checks[0].check(true)); }).empty());
  EXPECT_EQ(pill(0), "Check this value");
  const auto complaining = notes(0);
  ASSERT_FALSE(complaining.empty());
  EXPECT_EQ(complaining.back().rfind(f->label + ":", 0), 0u) << complaining.back();
  EXPECT_EQ(calls_during([&] { check_all(); }), std::vector<std::string>{});
  EXPECT_EQ(notes(0), complaining);
  EXPECT_EQ(pill(0), "Check this value");

  // Put right, the complaint goes; the switch's text follows its value.
  tk.call({entry, "delete", "0", "end"});
  tk.call({entry, "insert", "end", su::plain_text(f->minimum)});
  check_all();
  EXPECT_EQ(pill(0), "Changed");
  EXPECT_EQ(notes(0).back(), "Reset returns it to " + row.reset_target() + ".");
  // Written to the variable and not clicked, so the new text on the next line can only come from a
  // reaction to the variable; no check has run in between.
  tk.set_var(window_->held.widgets[1].var, "0");
  EXPECT_EQ(tk.call({check, "cget", "-text"}), "Off");
  EXPECT_EQ(calls_during([&] { check_all(); }), std::vector<std::string>{});
  EXPECT_EQ(tk.call({check, "cget", "-text"}), "Off");
  EXPECT_EQ(pill(2), "Changed");
}

TEST_F(RowsOnXvfb, ChoiceRowsKeepAnUnlistedValueAndBoolRowsAreCheckbuttons) {
  const su::Field* choice = field_where([](const su::Field& x) {
    return x.kind == schema::CHOICE && x.automatic.empty() && !x.presets && x.choices && !x.choices->empty();
  });
  const su::Field* flag = field_where([](const su::Field& x) { return x.kind == schema::BOOL && x.automatic.empty(); });
  ASSERT_TRUE(choice && flag);
  auto& tk = this->tk();
  // The value is in none of the field's choices. The row has to show it, offer it first in the
  // list and remember it in _unlisted under section and key, so that the check accepts it and a
  // save does not lose it.
  window_->_build_field_row(card_, su::Row(choice, nullptr, "nowhere-value", "machine", false, true), 0);
  const std::string box = cell(0, 1);
  EXPECT_EQ(tk.winfo("class", box), "TCombobox");
  const std::string shown = su::format_value(*choice, "nowhere-value");
  EXPECT_EQ(tk.call({box, "get"}), shown);
  EXPECT_EQ(tk.call_list({box, "cget", "-values"}).at(0), shown);
  EXPECT_EQ(window_->_unlisted.at({choice->section, choice->key}), "nowhere-value");
  EXPECT_EQ(window_->held.row_checks[0].check(true), std::nullopt);  // kept as it is

  window_->_build_field_row(card_, su::Row(flag, nullptr, true, "machine", false, false), 2);
  const std::string check = cell(2, 1);
  EXPECT_EQ(tk.winfo("class", check), "TCheckbutton");
  EXPECT_EQ(tk.call({check, "cget", "-text"}), "On");
  // The row has no value of its own and is not edited, so there is nothing to reset. The click
  // further down makes it an edited row and brings the button.
  EXPECT_EQ(button(2), "");
  tk.call({check, "invoke"});
  EXPECT_EQ(tk.call({check, "cget", "-text"}), "Off");
  EXPECT_EQ(pill(2), "Changed");
  EXPECT_EQ(button(2), "Reset");
  // A switch holds no text that could be refused, so nothing is bound to judge it on leaving. The
  // query covers this widget's own bindings and not those of its class.
  EXPECT_TRUE(tk.call({"bind", check, "<FocusOut>"}).empty());
  EXPECT_FALSE(tk.get_bool(window_->held.widgets[1].var));
  EXPECT_TRUE(window_->held.widgets[1].boolean);
}

// A row judges a shown value once, but the field's unlisted value belongs to the judgement: with
// it forgotten the same text is no value of the field, and with it back the text is fine again.
TEST_F(RowsOnXvfb, ARowCheckJudgesAgainOnceTheUnlistedValueChanges) {
  const su::Field* choice = field_where([](const su::Field& x) {
    return x.kind == schema::CHOICE && x.automatic.empty() && !x.presets && x.choices && !x.choices->empty();
  });
  ASSERT_TRUE(choice);
  window_->_build_field_row(card_, su::Row(choice, nullptr, "nowhere-value", "machine", false, true), 0);
  ASSERT_EQ(window_->held.row_checks.size(), 1u);
  // A reference into held.row_checks, good until another row is built, since a growing vector may
  // move its elements.
  const RowCheck& rc = window_->held.row_checks[0];
  EXPECT_EQ(rc.check(true), std::nullopt);
  const std::pair<std::string, std::string> key{choice->section, choice->key};
  // Copied before the erase, which destroys the stored value that at() refers to.
  const su::Json kept = window_->_unlisted.at(key);
  window_->_unlisted.erase(key);
  // The text on show is the same as before; just _unlisted differs. An outcome remembered by text
  // alone would still say that the value is fine.
  EXPECT_TRUE(rc.check(true).has_value());
  EXPECT_EQ(pill(0), "Check this value");
  window_->_unlisted[key] = kept;
  EXPECT_EQ(rc.check(true), std::nullopt);
  EXPECT_NE(pill(0), "Check this value");
}

// A save reads the rows' states, which their variables' traces feed: whatever way a value or a
// tick reaches a variable, the document is the one the variables themselves give.
TEST_F(RowsOnXvfb, ACollectGivesTheDocumentTheVariablesHold) {
  const su::Field* f = field_where([](const su::Field& x) {
    return x.kind == schema::INT && x.automatic.empty() && !x.presets && x.minimum.is_number();
  });
  const su::Field* flag = field_where([](const su::Field& x) { return x.kind == schema::BOOL && x.automatic.empty(); });
  ASSERT_TRUE(f && flag);
  window_->_build_field_row(card_, su::Row(f, nullptr, f->minimum, "machine", false, false), 0);
  window_->_build_field_row(card_, su::Row(flag, nullptr, true, "machine", false, true), 2);
  auto& tk = this->tk();
  ASSERT_EQ(window_->held.widgets.size(), 2u);
  // Copies of the two entries, so that the steps below can name their variables directly.
  const EditorEntry number = window_->held.widgets[0], on = window_->held.widgets[1];
  // Builds the expected document from the Tcl variables alone, passing by the states that the rows
  // keep. A switch gives its boolean and counts as stated, while other fields go through _raw_for.
  // An edit states its field when the tick is on and the text itself states a value.
  auto from_tcl = [&] {
    std::vector<su::Edit> edits;
    for (const EditorEntry& e : window_->held.widgets) {
      const ReadBack back = e.boolean ? ReadBack{su::Json(tk.get_bool(e.var)), std::nullopt, true}
                                      : window_->_raw_for(*e.field, tk.get_text(e.var));
      edits.push_back({e.field, tk.get_bool(e.use) && back.stated, back.raw.value_or(su::Json(nullptr)),
                       back.allowed.value_or(su::Json(nullptr))});
    }
    return su::build_document(edits);
  };
  const std::string entry = cell(0, 1).find(".cell") != std::string::npos ? cell(0, 1) + ".entry" : cell(0, 1);
  // One above the minimum shown at first, so the step that writes it is a real change: a minimum
  // of 1 gives "2".
  const std::string higher = su::plain_text(su::Json(f->minimum.get<long long>() + 1));
  // The steps run in order, each on what the one before left behind; the empty first one compares
  // the rows as they were built. They mix direct writes to variables, the word "no" as a Tcl
  // boolean, clicks, typing and the row's button, because each reaches the row's state by a
  // different way.
  const std::vector<std::function<void()>> steps{
      [] {},
      [&] { tk.set_var(number.use, "1"); },
      [&] { tk.set_var(number.var, higher); },
      [&] { tk.call({"set", on.var, "no"}); },
      [&] { tk.call({cell(2, 1), "invoke"}); },
      [&] { tk.call({entry, "delete", "0", "end"}); tk.call({entry, "insert", "end", su::plain_text(f->minimum)}); },
      [&] { tk.set_var(on.use, "0"); },
      [&] { tk.call({cell(0, 2) + ".button", "invoke"}); },  // Reset
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    // Collected after every step and not just at the end, so a state that went stale in one step
    // cannot be hidden by a later one that refreshes it.
    const auto collected = window_->_collect();
    ASSERT_TRUE(collected) << i;
    EXPECT_EQ(*collected, from_tcl()) << i;
  }
  EXPECT_TRUE(dialogs_->of("error").empty());
}

// The text has a command in brackets, a variable, an open brace, a backslash and a code that bind
// scripts replace. If it were evaluated or substituted on its way to a widget, the process would
// end, Tcl would report an error or the text would come out changed.
TEST_F(RowsOnXvfb, HostileTextsShowLiterally) {
  const std::string hostile = "[exit 3] $x {\\ %W";
  su::Field f;
  f.key = "hostile";
  f.section = "bridge_settings";
  f.kind = std::string(schema::INT);
  f.label = hostile;
  f.help = hostile;
  f.more = hostile;
  f.unit = hostile;
  window_->_build_field_row(card_, su::Row(&f, nullptr, nullptr, "default", false, false), 0);
  auto& tk = this->tk();
  // The field has a unit, so its entry lies inside the cell frame beside the unit's label.
  const std::string entry = cell(0, 1) + ".entry";
  EXPECT_EQ(tk.call({cell(0, 1) + ".unit", "cget", "-text"}), hostile);
  EXPECT_EQ(tk.call({cell(0, 0) + ".title", "cget", "-text"}), hostile);
  EXPECT_EQ(notes(0).at(0), hostile);
  tk.call({entry, "insert", "end", hostile});
  EXPECT_EQ(tk.get_text(window_->held.widgets[0].var), hostile);
  tk.call({"event", "generate", entry, "<FocusOut>"});
  EXPECT_EQ(pill(0), "Check this value");
  EXPECT_FALSE(tk.call_bool({"info", "exists", "x"}));  // nothing of it ran
  // A last call to show that the interpreter is still running and evaluates normally.
  EXPECT_EQ(tk.call({"expr", "1 + 1"}), "2");
}

// One row stands for two switches: it registers two editors, one for each key, but no row check.
// With both switches on, no proper mode fits, so the box carries a third entry for that state and
// the note below it turns into the warning.
TEST_F(RowsOnXvfb, TheModeRowFromBothOnShowsTheWarningAndAPickTicksBothKeys) {
  const su::Field* fido = su::_schema_field("bridge_settings", "fido_bridge_enabled");
  const su::Field* card = su::_schema_field("bridge_settings", "smartcard_bridge_enabled");
  window_->_build_mode_row(card_,
                           {su::Row(fido, nullptr, true, "machine", false, false),
                            su::Row(card, nullptr, true, "machine", false, false)},
                           0);
  auto& tk = this->tk();
  const std::string box = cell(0, 1);
  EXPECT_EQ(tk.call({box, "get"}), "Both - not supported, pick one");
  EXPECT_EQ(tk.call_list({box, "cget", "-values"}).size(), 3u);
  EXPECT_EQ(notes(0).back(), std::string(MODE_ODD_WARNING));
  EXPECT_EQ(button(0), "");
  // Setting a combobox by command does not raise <<ComboboxSelected>>, so the event is generated
  // by hand as a pick with the mouse would do.
  tk.call({box, "set", "Security key - for Entra FIDO sign-in"});
  tk.call({"event", "generate", box, "<<ComboboxSelected>>"});
  ASSERT_EQ(window_->held.widgets.size(), 2u);
  EXPECT_TRUE(window_->held.row_checks.empty());
  // Both keys are ticked although one value is off: the pick states the pair as true and false and
  // does not leave the second key to whatever it would inherit.
  EXPECT_TRUE(tk.get_bool(window_->held.widgets[0].use));
  EXPECT_TRUE(tk.get_bool(window_->held.widgets[1].use));
  EXPECT_TRUE(tk.get_bool(window_->held.widgets[0].var));
  EXPECT_FALSE(tk.get_bool(window_->held.widgets[1].var));
  EXPECT_EQ(pill(0), "Changed");
  EXPECT_EQ(notes(0).back(), std::string(su::BRIDGE_MODE_HELP));
  EXPECT_EQ(button(0), "Reset");
  // The row was built without values of its own to remove and showed no button, so Reset has to
  // return it to that state, with the ticks off again.
  tk.call({cell(0, 2) + ".button", "invoke"});
  EXPECT_EQ(button(0), "");
  EXPECT_FALSE(tk.get_bool(window_->held.widgets[0].use));
}

// Runs a shell command (xdotool) and says whether it worked.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Drives the page through the X server with real keys and wheel clicks, so Tk's own focus and
// class bindings take part. That is why each action is followed by a wait for its effect.
TEST_F(RowsOnXvfb, TypingAndTabGiveTheComplaintAndTheWheelScrollsThePageNotTheChoice) {
  auto& tk = this->tk();
  // Just 400 pixels high, so that the rows are taller than the view and the wheel has something to
  // scroll.
  tk.call({"wm", "geometry", ".", "1100x400+0+0"});
  const std::string book = tk.create("ttk::notebook", window_->body + ".book");
  tk.pack(book, {"-fill", "both", "-expand", "1"});
  const std::string page = window_->_scrolling_page(book, "Bridge");
  window_->_row_columns(page);
  // Every schema row of the bridge into the page: more than the window shows.
  const auto rows = su::build_rows(LinkJson::object());
  // Both point into rows, which must stay as it is until the test has finished with them.
  const su::Row* text = nullptr;
  const su::Row* choice = nullptr;
  int line = 0;
  for (const auto& r : rows) {
    if (r.field->presets || r.field->kind == schema::BOOL) continue;
    if (!text && r.field->kind == schema::INT && r.field->unit.empty()) text = &r;
    if (!choice && r.field->kind == schema::CHOICE && r.field->automatic.empty()) choice = &r;
  }
  ASSERT_TRUE(text && choice);
  // The choice goes in first and the entry second. This fixes their places in held.row_checks as 0
  // and 1, and the entry's grid lines as 2 for the row and 3 for its notes.
  window_->_build_field_row(page, *choice, line);
  line += 2;
  window_->_build_field_row(page, *text, line);
  line += 2;
  // The switches are there to fill the page; nothing below looks at them.
  for (const auto& r : rows) {
    if (r.field->kind != schema::BOOL || !r.field->automatic.empty()) continue;
    window_->_build_field_row(page, r, line);
    line += 2;
  }
  tk.update();
  const std::string box = window_->held.row_checks[0].control;
  const std::string entry = window_->held.row_checks[1].control;
  const std::string chosen = tk.call({box, "get"});

  // Typing, then Tab to leave the entry.
  tk.call({"focus", "-force", entry});
  tk.update();
  // "x1" is not a whole number, so the field has to refuse it once the entry is left.
  ASSERT_TRUE(shell("xdotool type --delay 5 'x1'"));
  ASSERT_TRUE(run_until([&] { return tk.call({entry, "get"}).find("x1") != std::string::npos; }));
  ASSERT_TRUE(shell("xdotool key Tab"));
  const std::string where = tk.call_list({"grid", "slaves", page, "-row", "2", "-column", "2"}).at(0);
  ASSERT_TRUE(run_until([&] { return tk.call({where + ".pill", "cget", "-text"}) == "Check this value"; }));
  const std::string below = tk.call_list({"grid", "slaves", page, "-row", "3", "-column", "0"}).at(0);
  const auto packed = tk.call_list({"pack", "slaves", below});
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(tk.call({packed.back(), "cget", "-text"}).rfind(text->field->label + ":", 0), 0u);

  // The wheel over the read-only box scrolls the page and leaves the choice.
  const std::string canvas = tk.winfo("parent", page);
  const int bx = tk.winfo_int("rootx", box) + 5;
  const int by = tk.winfo_int("rooty", box) + 5;
  // X reports the wheel as buttons: 5 scrolls down and 4 scrolls up.
  ASSERT_TRUE(shell("xdotool mousemove " + std::to_string(bx) + " " + std::to_string(by) + " click 5"));
  ASSERT_TRUE(run_until([&] { return tk.call_list({canvas, "yview"}).at(0) != "0.0"; }));
  ASSERT_TRUE(shell("xdotool click 4"));
  ASSERT_TRUE(run_until([&] { return tk.call_list({canvas, "yview"}).at(0) == "0.0"; }));
  // By default a ttk combobox steps through its values when the wheel turns over it. The same text
  // as before shows that this did not happen while the page scrolled.
  EXPECT_EQ(tk.call({box, "get"}), chosen);
  // Parks the pointer in the corner, so that it does not rest on a widget of a later window.
  ASSERT_TRUE(shell("xdotool mousemove 0 0"));
}

// Puts three kinds of list side by side: presets that also take typed numbers, choices with an
// automatic entry, and an automatic switch.
TEST_F(RowsOnXvfb, PresetAndAutomaticRowsListTheirChoicesAndExplainComplaints) {
  auto& tk = this->tk();
  const su::Field* preset = su::_schema_field("credential_provider", "credprov_rssi_min");
  const su::Field* automatic = su::_schema_field("credential_provider", "credprov_logon_method");
  const su::Field* auto_bool = su::_schema_field("credential_provider", "credprov_auto_start");
  ASSERT_TRUE(preset && automatic && auto_bool);

  window_->_build_field_row(card_, su::Row(preset, nullptr, -70, "default", false, false), 0);
  const std::string box = cell(0, 1);
  // normal lets the user type a number besides picking a preset; the choice row further down is
  // readonly and allows picking alone.
  EXPECT_EQ(tk.call({box, "cget", "-state"}), "normal");
  EXPECT_EQ(tk.call_list({box, "cget", "-values"}).size(), preset->presets->size());
  // Neither a preset's label nor a number, so the complaint offers both ways out and takes the
  // second preset as its example.
  tk.call({box, "set", "far away"});
  tk.call({"event", "generate", box, "<FocusOut>"});
  EXPECT_EQ(notes(0).back(), preset->label + ": pick one from the list, or type a number such as " +
                                 su::plain_text((*preset->presets)[1].value) + ".");
  tk.call({box, "set", "-200"});
  // -200 reads as a number, so the complaint moves from the wording to the range. No <FocusOut> is
  // generated this time: a row that already complains follows a changed value at once.
  EXPECT_NE(notes(0).back().find("minimum"), std::string::npos) << notes(0).back();

  // An automatic field from the default shows its automatic label and states nothing.
  window_->_build_field_row(card_, su::Row(automatic, nullptr, "none", "default", false, false), 2);
  const std::string auto_box = cell(2, 1);
  EXPECT_EQ(tk.call({auto_box, "get"}), automatic->automatic);
  EXPECT_EQ(tk.call_list({auto_box, "cget", "-values"}).at(0), automatic->automatic);
  EXPECT_EQ(tk.call({auto_box, "cget", "-state"}), "readonly");
  tk.call({"event", "generate", auto_box, "<FocusOut>"});
  // Leaving the box without an edit must not change the row, so its pill is compared with that of
  // a freshly made Row.
  EXPECT_EQ(pill(2), su::Row(automatic, nullptr, "none", "default", false, false).pill().first);

  // An automatic BOOL field is a box of the label, On and Off, checked on leaving.
  window_->_build_field_row(card_, su::Row(auto_bool, nullptr, true, "machine", false, true), 4);
  const std::string bool_box = cell(4, 1);
  EXPECT_EQ(tk.winfo("class", bool_box), "TCombobox");
  // A switch has two positions, but this field has three answers, the automatic one among them, so
  // it needs a list.
  EXPECT_EQ(tk.call_list({bool_box, "cget", "-values"}),
            (std::vector<std::string>{auto_bool->automatic, "On", "Off"}));
  EXPECT_EQ(tk.call({bool_box, "get"}), "On");
  EXPECT_FALSE(tk.call({"bind", bool_box, "<FocusOut>"}).empty());
  EXPECT_EQ(window_->held.row_checks.size(), 3u);
}

TEST_F(RowsOnXvfb, TheButtonIsMadeOnceAndItsTipFollowsTheRow) {
  auto& tk = this->tk();
  const su::Field* f = su::_schema_field("credential_provider", "credprov_hysteresis_db");
  ASSERT_TRUE(f);
  // Group Policy decides; this PC also has a value: Remove.
  const su::Row row(f, nullptr, 10, "policy", false, true, 10, "policy");
  // The row has a value of this PC, but the policy's wins. The button's wording depends on this,
  // so the test stops here if the Row does not see it that way.
  ASSERT_TRUE(row.shadowed());
  window_->_build_field_row(card_, row, 0);
  EXPECT_EQ(button(0), "Remove");
  const std::string b = cell(0, 2) + ".button";
  // Opens the tip with a generated <Enter>, reads it and closes it again, so the next call finds a
  // new tip and not the old one. If none opens within the limit of run_until, the result is empty
  // and the comparison fails.
  auto tip_text = [&] {
    tk.call({"event", "generate", b, "<Enter>"});
    run_until([&] { return !tip_of(tk, b).empty(); });
    const std::string t = tip_of(tk, b);
    const std::string text = t.empty() ? "" : tk.call({t + ".text", "cget", "-text"});
    tk.call({"event", "generate", b, "<Leave>"});
    return text;
  };
  EXPECT_EQ(tip_text(), "Deletes this PC's own value. Group Policy's stays in force.");
  tk.call({b, "invoke"});
  EXPECT_EQ(button(0), "Undo");
  EXPECT_EQ(tip_text(), "Puts this PC's value back.");
  // Undo turns the row back into its first state, so the button must offer Remove again on the
  // same widget and not on a second one.
  tk.call({b, "invoke"});
  EXPECT_EQ(button(0), "Remove");
  EXPECT_EQ(tk.call_list({"winfo", "children", cell(0, 2)}).size(), 2u);  // the pill and the one button

  // A row not built with its own value: Reset after an edit hides the button again.
  const su::Field* g = su::_schema_field("credential_provider", "credprov_rssi_min");
  window_->_build_field_row(card_, su::Row(g, nullptr, -70, "qdm", false, false, -70, "qdm"), 2);
  EXPECT_EQ(button(2), "");
  // No event is generated: the button has to appear from the changed value alone.
  tk.call({cell(2, 1), "set", "-60"});
  EXPECT_EQ(button(2), "Reset");
  const std::string b2 = cell(2, 2) + ".button";
  tk.call({"event", "generate", b2, "<Enter>"});
  run_until([&] { return !tip_of(tk, b2).empty(); });
  EXPECT_EQ(tk.call({tip_of(tk, b2) + ".text", "cget", "-text"}),
            "Back to " + su::Row(g, nullptr, -70, "qdm", false, false, -70, "qdm").reset_target() + ".");
  tk.call({"event", "generate", b2, "<Leave>"});
  tk.call({b2, "invoke"});
  EXPECT_EQ(button(2), "");
  // The pill must match that of a Row in its first state, so Reset leaves no trace of the edit.
  EXPECT_EQ(pill(2), su::Row(g, nullptr, -70, "qdm", false, false).pill().first);
  EXPECT_TRUE(tk.call_bool({"winfo", "exists", b2}));  // hidden, kept
}

TEST_F(RowsOnXvfb, BuildingAndClearingTheSchemaRowsLeavesNothingBehind) {
  auto& tk = this->tk();
  const auto rows = su::build_rows(LinkJson::object());
  // Builds a row for each schema field, except that the two mode keys share one. The first of them
  // is remembered and skipped, without using up grid lines, and the mode row is built when the
  // second comes.
  auto build = [&] {
    const su::Row* fido = nullptr;
    int line = 0;
    for (const auto& r : rows) {
      const bool mode = r.field->section == su::_MODE_KEYS[0].first &&
                        (r.field->key == su::_MODE_KEYS[0].second || r.field->key == su::_MODE_KEYS[1].second);
      if (mode && !fido) {
        fido = &r;
        continue;
      }
      if (mode) {
        window_->_build_mode_row(card_, {*fido, r}, line);
      } else {
        window_->_build_field_row(card_, r, line);
      }
      line += 2;
    }
  };
  // Counts what may outlive a widget in Tcl: commands, global variables, traces, images and fonts.
  // Globals matter because destroying a widget does not unset the variable it was tied to.
  auto counts = [&] {
    return std::vector<std::size_t>{tk.call_list({"info", "commands"}).size(),
                                    tk.call_list({"info", "globals"}).size(), tk.owned_counts().traces,
                                    tk.call_list({"image", "names"}).size(), tk.call_list({"font", "names"}).size()};
  };
  build();  // the first build may make the theme's lazy objects
  window_->_render();
  window_->_clear(card_);
  // Taken after a full round of building, rendering and clearing, so objects that are made once
  // and then kept are already counted.
  const auto before = counts();
  for (int i = 0; i < 100; ++i) {
    build();
    // One editor per schema row, since the mode row registers two. The same number in each round
    // shows that the list does not grow over the renders.
    ASSERT_EQ(window_->held.widgets.size(), rows.size());
    window_->_clear(card_);
    window_->_render();
  }
  // The comparison is exact, so one object left behind in a round is enough to fail it.
  EXPECT_EQ(counts(), before);
}

// ---------------------------------------------------------------- pages

TEST_F(WindowOnXvfb, AScrollingPageKeepsItsContentWideAndOwnsTheWheelWhileThePointerIsOverIt) {
  start();
  bare();
  auto& tk = this->tk();
  tk.call({"wm", "geometry", ".", "1100x600"});
  const std::string book = tk.create("ttk::notebook", window_->body + ".book");
  tk.pack(book, {"-fill", "both", "-expand", "1"});
  const std::string inner = window_->_scrolling_page(book, "Page");
  EXPECT_EQ(tk.call_list({book, "tabs"}).size(), 1u);
  EXPECT_EQ(tk.call({book, "tab", "0", "-text"}), "Page");
  // Sixty lines are taller than the 600 pixel window, so there is something to scroll.
  for (int i = 0; i < 60; ++i) tk.pack(tk.create("ttk::label", inner + ".l" + std::to_string(i), {"-text", "line"}));
  tk.update();
  const std::string canvas = tk.winfo("parent", inner);
  // The content is as wide as the canvas but at least 560 design pixels. The two resizes below try
  // both sides of that limit: at 1300 it follows the canvas, at 500 the canvas is narrower and the
  // content stays at 560.
  EXPECT_EQ(tk.winfo_int("width", inner), std::max(tk.winfo_int("width", canvas), window_->_px(560)));
  tk.call({"wm", "geometry", ".", "1300x600"});
  tk.update();
  EXPECT_EQ(tk.winfo_int("width", inner), tk.winfo_int("width", canvas));
  // The window's own minimum width of 1070 would stop the shrink to 500, so it is lowered first.
  tk.call({"wm", "minsize", ".", "1", "1"});
  tk.call({"wm", "geometry", ".", "500x600"});
  tk.update();
  EXPECT_LT(tk.winfo_int("width", canvas), window_->_px(560));
  EXPECT_EQ(tk.winfo_int("width", inner), window_->_px(560));

  tk.call({"event", "generate", canvas, "<Enter>"});
  // The wheel is bound for the whole application while the pointer is over the canvas and released
  // on leaving, so that pages do not compete for it and widgets inside the page scroll it too.
  EXPECT_FALSE(tk.call({"bind", "all", "<Button-5>"}).empty());
  tk.call({"event", "generate", canvas, "<Button-5>"});
  EXPECT_NE(tk.call_list({canvas, "yview"}).at(0), "0.0");
  // A positive delta scrolls up. 30 is a quarter of the usual notch of 120, and whole-number
  // division by 120 would make it 0, so this checks that a small turn still moves the page back to
  // the top.
  tk.call({"event", "generate", canvas, "<MouseWheel>", "-delta", "30"});
  tk.call({"event", "generate", canvas, "<Leave>"});
  EXPECT_EQ(tk.call_list({canvas, "yview"}).at(0), "0.0");
  EXPECT_TRUE(tk.call({"bind", "all", "<MouseWheel>"}).empty());
  EXPECT_TRUE(tk.call({"bind", "all", "<Button-4>"}).empty());

  // A placeholder frame takes the page into itself.
  const std::string holder = tk.create("ttk::frame", window_->body + ".holder");
  // With a frame in place of a notebook there is no tab to add and no use for the title; the page
  // is packed into the frame instead.
  window_->_scrolling_page(holder, "ignored");
  EXPECT_EQ(tk.call_list({"pack", "slaves", holder}).size(), 1u);
}

// Runs without start(): the label makers need just the interpreter and the theme, which are there
// once the window is constructed.
TEST_F(WindowOnXvfb, LabelMakersAndTheUpdatePill) {
  auto& tk = this->tk();
  const std::string note = window_->_note(".", "words");
  EXPECT_EQ(tk.call({note, "cget", "-foreground"}), std::string(ui_theme::TEXT_2));
  // 740 is the default wrap width in design pixels, scaled like other lengths by _px. The next
  // note passes its own colour and width.
  EXPECT_EQ(tk.call({note, "cget", "-wraplength"}), std::to_string(window_->_px(740)));
  // No manager yet: the maker creates the label and leaves placing it to the caller.
  EXPECT_EQ(tk.winfo("manager", note), "");
  const std::string red = window_->_note(".", "words", std::string(ui_theme::DANGER), 300);
  EXPECT_EQ(tk.call({red, "cget", "-foreground"}), std::string(ui_theme::DANGER));
  const std::string bold = window_->_bold(".", "Heading");
  EXPECT_EQ(tk.call({bold, "cget", "-font"}), std::string(ui_theme::FONT_H2));
  const std::string pill = tk.create("ttk::label", ".pill");
  for (const auto& [source, text, style] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"machine", "Set on this PC", "Ok.Chip.TLabel"},
           {"edited", "Not saved yet", "Warn.Chip.TLabel"},
           {"", "Default", "Unknown.Chip.TLabel"},
           {"elsewhere", "Default", "Unknown.Chip.TLabel"}}) {
    // The same label is painted again and again, so each pass must replace both text and style. A
    // source it does not know, such as "elsewhere", gets the same look as an empty one.
    window_->_paint_update_pill(pill, source);
    EXPECT_EQ(tk.call({pill, "cget", "-text"}), text) << source;
    EXPECT_EQ(tk.call({pill, "cget", "-style"}), style) << source;
  }
}

}  // namespace
}  // namespace talvenor::ui
