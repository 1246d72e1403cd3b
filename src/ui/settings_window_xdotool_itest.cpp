// The real window driven by xdotool on Xvfb, at 96 and at 144 dpi: the sidebar, the footer, a
// fold, the Devices page and the badge message dialog take real pointer and key events.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_window.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;

// Sends pointer and key events through the X server to a whole SettingsWindow and checks what its
// widgets and the fake link report. Clicks are aimed with Tk's screen coordinates once the target
// has been scrolled into view. Tk handles events only while its loop runs, so after each action a
// test pumps updates until the expected state appears or a time limit ends the wait. The display's
// dpi is the parameter of every test.
const std::string NEARBY = "AA:BB:CC:DD:EE:07";

// The window starts from this state and the scripted refresh answers with the same topology, so
// the nearby badge still has its row when it is clicked. Its address has to equal NEARBY, from
// which the row's id is made.
LinkJson window_state() {
  LinkJson state = LinkJson::parse(R"({
      "topology": {"bridges": [{"device_id": "B1", "present": true}],
                   "nearby": [{"mac": "AA:BB:CC:DD:EE:07", "name": "Visitor"}]},
      "pairings": [{"key": "k1", "badge": "AA:BB:CC:DD:EE:01"}]})");
  return state;
}

class XdotoolWindow : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    if (!talvenor::testing::XvfbDisplay::shared(GetParam()).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, window_state(), std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    // Places the window at the screen's corner, which keeps its widgets at predictable coordinates
    // within reach of the pointer.
    tk().call({"wm", "geometry", ".", "+0+0"});
    // A topology timer firing by itself would add requests, and the Devices test expects exactly
    // one, caused by its click.
    if (window_->timers().count("topology")) tk().after_cancel(window_->timers().at("topology"));
    settle();
  }
  // The display is shared, so the pointer's place would carry over into the next test. This also
  // runs after a skipped SetUp, when xdotool may not be there, hence the ignored result and the
  // discarded output.
  void TearDown() override { (void)std::system("xdotool mousemove 0 0 >/dev/null 2>&1"); }
  tk::Interp& tk() { return window_->interp(); }
  // One update handles what has already arrived; the short sleeps give the X server time to
  // deliver what follows from it.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      tk().update();
      std::this_thread::sleep_for(5ms);
    }
  }
  // Waits by running Tk's loop, since a plain sleep would leave the awaited event unread. The
  // condition is tested once more at the end, so it may be called again after it has held and must
  // have no side effects.
  template <typename Pred>
  bool pump_until(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      tk().update();
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  // A real click at (x, y) on the screen.
  static void click_at(int x, int y) {
    ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str()),
              0);
  }
  // Pending layout is finished before any coordinate is read. The click goes to the centre: a
  // widget at x 100 that is 80 wide is hit at 140.
  void click(const std::string& widget) {
    tk().update();
    scroll_into_view(widget);
    click_at(tk().winfo_int("rootx", widget) + tk().winfo_int("width", widget) / 2,
             tk().winfo_int("rooty", widget) + tk().winfo_int("height", widget) / 2);
  }
  // As a person scrolls a page before clicking what lies below its visible part.
  void scroll_into_view(const std::string& widget) {
    // Climbs to the ancestor that sits directly in a canvas, which is the page being scrolled. A
    // widget outside any canvas ends at the root and needs no scrolling.
    std::string inner = widget;
    while (inner != "." && tk().winfo("class", tk().winfo("parent", inner)) != "Canvas") inner = tk().winfo("parent", inner);
    if (inner == ".") return;
    const std::string canvas = tk().winfo("parent", inner);
    const int top = tk().winfo_int("rooty", canvas), bottom = top + tk().winfo_int("height", canvas);
    const int y = tk().winfo_int("rooty", widget), h = tk().winfo_int("height", widget);
    if (y >= top && y + h <= bottom) return;
    // The canvas scrolls to a fraction of the page's height. A widget 600 pixels down a page of
    // 1000 gives 0.6, less 0.05 so that it does not stick to the top edge; near the start the
    // value stops at 0.
    const double at = static_cast<double>(y - tk().winfo_int("rooty", inner)) / tk().winfo_int("height", inner);
    tk().call({canvas, "yview", "moveto", std::to_string(std::max(0.0, at - 0.05))});
    tk().update();
  }
  std::string text_of(const std::string& w) { return tk().call({w, "cget", "-text"}); }
  std::string nav(const std::string& title) {
    for (const auto& item : *window_->held.nav_items)
      if (text_of(item) == title) return item;
    // ASSERT macros need a void function, so the failure is recorded and an empty path returned.
    ADD_FAILURE() << "no sidebar button " << title;
    return "";
  }
  void open_page(const std::string& title) {
    click(nav(title));
    ASSERT_TRUE(pump_until([&] { return window_->_current_tab() == title; })) << title;
    settle();
  }
  // The page built into the slot on show.
  std::string page_on_show() {
    const auto c = tk().call_list({"winfo", "children", tk().call({*window_->held.book, "select"})});
    return c.empty() ? "" : c.front();
  }
  // Searches depth first and returns the first widget of the class whose text begins with the
  // given words. The class is compared before the text is read, because many widgets have no text
  // option and would raise an error.
  std::string find(const std::string& parent, const std::string& cls, const std::string& text_start = "") {
    for (const std::string& c : tk().call_list({"winfo", "children", parent})) {
      if (tk().winfo("class", c) == cls && (text_start.empty() || text_of(c).rfind(text_start, 0) == 0)) return c;
      if (auto inner = find(c, cls, text_start); !inner.empty()) return inner;
    }
    return "";
  }
  // Leaves out the widget itself, so a fold that has not been filled yet counts 0.
  std::size_t descendants(const std::string& w) {
    std::size_t n = 0;
    for (const auto& c : tk().call_list({"winfo", "children", w})) n += 1 + descendants(c);
    return n;
  }
  bool packed(const std::string& w) { return !tk().winfo("manager", w).empty(); }

  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
};

TEST_P(XdotoolWindow, SidebarBuildsEachPageOnceAndTheFooterFollows) {
  std::map<std::string, std::string> built;
  // Devices and Bridge come twice, so their second visit is compared with the page path kept from
  // the first. Ending on Bridge leaves that page on show for the fold below.
  for (const std::string title : {"Bridge", "Devices", "Sign-in screen", "Devices", "Bridge"}) {
    open_page(title);
    const std::string page = page_on_show();
    ASSERT_FALSE(page.empty()) << title;
    if (auto it = built.find(title); it != built.end()) {
      EXPECT_EQ(it->second, page) << title << " built again";
    }
    built[title] = page;
    const auto& buttons = *window_->held.settings_buttons;
    if (title == "Devices") {
      for (const auto& b : buttons) EXPECT_FALSE(packed(b)) << b;
      EXPECT_FALSE(packed(*window_->held.precedence));
    } else {
      // Before Refresh as one reads the footer: on an earlier line, or left of it on its line.
      const auto place = [&](const std::string& w) {
        // Pairs compare the line first and the column second: (700, 300) stands before (730, 10).
        return std::pair{tk().winfo_int("rooty", w), tk().winfo_int("rootx", w)};
      };
      for (const auto& b : buttons) {
        EXPECT_TRUE(packed(b)) << b;
        EXPECT_TRUE(place(b) < place(*window_->held.refresh_button)) << b << " stands before Refresh";
      }
      EXPECT_TRUE(packed(*window_->held.precedence));
    }
  }

  // A fold opened and closed by the pointer: built once, its button telling the count.
  const std::string page = page_on_show();
  const std::string more = find(page, "TButton", "Show advanced settings");
  ASSERT_FALSE(more.empty());
  const std::string closed_text = text_of(more);
  std::string fold;
  // A widget's path begins with the path of its page, which picks the fold of this page out of
  // those of the whole window.
  for (const auto& [path, opener] : window_->open_fold)
    if (path.rfind(page, 0) == 0) fold = path;
  ASSERT_FALSE(fold.empty());
  // The content is made on first opening, so a closed fold that was never opened is empty.
  EXPECT_EQ(descendants(fold), 0u);
  click(more);
  ASSERT_TRUE(pump_until([&] { return text_of(more) == "Hide advanced settings"; }));
  const std::size_t content = descendants(fold);
  EXPECT_GT(content, 0u);
  click(more);
  ASSERT_TRUE(pump_until([&] { return text_of(more) == closed_text; }));
  click(more);
  ASSERT_TRUE(pump_until([&] { return text_of(more) == "Hide advanced settings"; }));
  EXPECT_EQ(descendants(fold), content);
}

TEST_P(XdotoolWindow, DevicesPageRefreshUntickAndPair) {
  open_page("Devices");
  const std::string page = page_on_show();
  const std::string tree = *window_->held.tree;
  // At 96 dpi the scale is 1; at 144 it is 1.5, which turns 210 into 315, 70 into 105 and 150 into
  // 225. Below 96 dpi the widths do not shrink.
  const double scale = std::max(1.0, tk().call_double({"winfo", "fpixels", ".", "1i"}) / 96.0);
  EXPECT_EQ(tk().call_int({tree, "column", "#0", "-width"}), static_cast<int>(210 * scale));
  EXPECT_EQ(tk().call_int({tree, "column", "signal", "-width"}), static_cast<int>(70 * scale));
  EXPECT_EQ(tk().call_int({tree, "column", "version", "-width"}), static_cast<int>(150 * scale));
  // Just a lower bound, since this column may be wider than its scaled 340.
  EXPECT_GE(tk().call_int({tree, "column", "detail", "-width"}), static_cast<int>(340 * scale));
  if (GetParam() == 144) {
    EXPECT_EQ(settings_ui::device_column_widths(144.0), (std::array<int, 4>{315, 510, 105, 225}));
    EXPECT_EQ(tk().call_int({tree, "column", "#0", "-width"}), 315);
  }

  link_->reply("get_topology", {{"topology", window_state()["topology"]}});
  click(find(page, "TButton", "Refresh devices"));
  // The request is counted before its answer has been worked in, so the busy flag must clear as
  // well before the tree is used.
  ASSERT_TRUE(pump_until([&] { return link_->count("get_topology") == 1 && !window_->held.topo_busy; }));
  click(find(page, "TCheckbutton", "Refresh every 3 seconds"));
  ASSERT_TRUE(pump_until([&] { return !window_->held.auto_topology; }));

  const std::string item = "badge:nearby:" + NEARBY;
  // bbox is empty for a row that is not visible, so the tree first opens the row's parents and
  // scrolls to it.
  tk().call({tree, "see", item});
  settle();
  const auto box = tk().call_list({tree, "bbox", item});
  ASSERT_EQ(box.size(), 4u);
  // The box is x, y, width and height relative to the tree, so the tree's screen position is added
  // to reach the row's centre.
  click_at(tk().winfo_int("rootx", tree) + std::stoi(box[0]) + std::stoi(box[2]) / 2,
           tk().winfo_int("rooty", tree) + std::stoi(box[1]) + std::stoi(box[3]) / 2);
  // The pairing takes its badge from the selection, so the click on the row must have been handled
  // before the button is pressed.
  ASSERT_TRUE(pump_until([&] { return tk().call_list({tree, "selection"}) == std::vector<std::string>{item}; }));
  link_->reply("start_job", {{"job", {{"id", "p1"}, {"kind", "pair_badge"}, {"state", "running"}}}});
  click(find(page, "TButton", "Pair the selected badge"));
  ASSERT_TRUE(pump_until([&] { return link_->count("start_job") == 1; }));
  EXPECT_EQ(link_->requests().back().args, (LinkJson{{"kind", "pair_badge"}, {"params", {{"mac", NEARBY}}}}));
}

TEST_P(XdotoolWindow, TheMessageDialogCountsTypedBytes) {
  // Types through xdotool while Tk keeps reading its events: a character beyond the keymap
  // is typed on a key mapped for that moment only, so Tk must see it before the map goes back.
  auto type = [&](const std::string& text, int delay_ms = 1) {
    // xdotool reads its text in the locale's encoding.
    const std::string cmd =
        "LC_ALL=C.UTF-8 xdotool type --delay " + std::to_string(delay_ms) + " -- '" + text + "'";
    // Atomic because the typing thread sets it while this one polls it. The plain rc is read only
    // after the join, which makes that safe.
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread typist([&] {
      rc = std::system(cmd.c_str());
      done = true;
    });
    pump_until([&] { return done.load(); }, 60s);
    typist.join();
    settle();
    ASSERT_EQ(rc, 0);
  };
  auto ask = [&](std::function<void(const std::string&)> drive) {
    // _ask_badge_message does not return until the dialog is gone, so the driver is queued first
    // and runs inside the dialog's own event loop.
    tk().after(0, [this, drive] {
      std::string dlg;
      for (const auto& c : tk().call_list({"winfo", "children", "."}))
        if (tk().winfo("class", c) == "Toplevel") dlg = c;
      ASSERT_FALSE(dlg.empty());
      tk().call({"wm", "geometry", dlg, "+40+40"});
      settle();
      click(dlg + ".text");
      tk().call({"focus", "-force", dlg + ".text"});
      settle();
      drive(dlg);
      pump_until([&] { return !tk().call_bool({"winfo", "exists", dlg}); }, 3s);
      // A drive that failed half-way must not leave the dialog waiting for ever.
      if (tk().call_bool({"winfo", "exists", dlg})) tk().destroy({dlg});
    });
    return window_->_ask_badge_message("AA:BB:CC:DD:EE:01");
  };
  auto counter_reads = [&](const std::string& dlg, const std::string& expected) {
    return pump_until([&] { return text_of(dlg + ".counter") == expected; }, 15s);
  };
  auto clear = [&](const std::string& dlg) {
    // Deleting through Tk makes no key event, so the counter would keep its old value until the
    // key press that follows.
    tk().call({dlg + ".text", "delete", "1.0", "end"});
    ASSERT_EQ(std::system("xdotool key End"), 0);  // a key release updates the counter
    ASSERT_TRUE(counter_reads(dlg, "0 / 600 bytes"));
  };

  const auto sent = ask([&](const std::string& dlg) {
    type(std::string(600, 'a'));
    EXPECT_TRUE(counter_reads(dlg, "600 / 600 bytes")) << text_of(dlg + ".counter");
    clear(dlg);
    // Characters off the keymap travel on a key remapped per character, and a busy machine
    // can lose one in between: the missing ones are typed again until 300 stand.
    const std::string e_acute = "\xc3\xa9";
    auto box_text = [&] { return tk().call({dlg + ".text", "get", "1.0", "end-1c"}); };
    for (int round = 0; round < 6 && box_text().size() < 600; ++round) {
      std::string more;
      // Each of these characters takes two bytes, so half the size is the number that arrived:
      // with 596 bytes there are 298, and two more are typed. All 300 together make the 600 bytes
      // of the limit.
      for (std::size_t i = box_text().size() / 2; i < 300; ++i) more += e_acute;
      type(more, 20);
    }
    std::string two;
    for (int i = 0; i < 300; ++i) two += e_acute;
    EXPECT_EQ(box_text(), two);
    EXPECT_TRUE(counter_reads(dlg, "600 / 600 bytes")) << text_of(dlg + ".counter");
    clear(dlg);
    // One character of four bytes, so the counter must read 4; a count of characters would read 1.
    for (int round = 0; round < 6 && box_text().empty(); ++round) type("\xf0\x9f\x98\x80", 20);
    EXPECT_EQ(box_text(), "\xf0\x9f\x98\x80");
    EXPECT_TRUE(counter_reads(dlg, "4 / 600 bytes")) << text_of(dlg + ".counter");
    clear(dlg);
    type("Lunch");
    EXPECT_TRUE(counter_reads(dlg, "5 / 600 bytes"));
    click(dlg + ".buttons.send");
  });
  ASSERT_TRUE(sent);
  // The texts typed before were cleared, so only the last one may be in the result.
  EXPECT_EQ(sent->text, "Lunch");

  // Cancelling gives an empty result even though text had been typed.
  EXPECT_FALSE(ask([&](const std::string& dlg) {
    type("never sent");
    click(dlg + ".buttons.cancel");
  }));
  // The window manager's close: Xvfb has none, so its protocol handler is run as one would.
  EXPECT_FALSE(ask([&](const std::string& dlg) {
    type("never sent either");
    // The protocol query returns the script bound to closing the window, and eval runs it.
    tk().call({"eval", tk().call({"wm", "protocol", dlg, "WM_DELETE_WINDOW"})});
  }));
  // The dialog is a Tk window of its own, so neither sending nor giving up may have opened a
  // message box.
  EXPECT_TRUE(dialogs_->calls.empty());
}

// The second value is one and a half times the first, so scaled sizes differ from unscaled ones
// and a missing scale shows.
INSTANTIATE_TEST_SUITE_P(Dpi, XdotoolWindow, ::testing::Values(96, 144));

}  // namespace
}  // namespace talvenor::ui
