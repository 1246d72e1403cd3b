#include "ui/dialogs.h"
#include "ui/taskbar_desktop_fake.h"
#include "ui/dialogs_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/fixtures/xvfb_display.h"

namespace talvenor::ui {
namespace {

TEST(FakeDialogs, AnswersFromTheScriptThenTheDefaultsAndRecordsEachCall) {
  FakeDialogs d;
  d.answers = {false};
  d.paths = {std::string("/tmp/out.reg")};
  Dialogs& any = d;
  any.info("T", "hello", ".");
  EXPECT_FALSE(any.ask_yes_no("T", "sure?", ".", Dialogs::Icon::warning, true));
  EXPECT_TRUE(any.ask_yes_no("T", "again?", ".", Dialogs::Icon::question, true));
  EXPECT_FALSE(any.ask_yes_no("T", "no default", ".", Dialogs::Icon::question, false));
  EXPECT_EQ(any.save_path("Save", ".", "a.reg", ".reg", {{"Registry files", "*.reg"}}), "/tmp/out.reg");
  EXPECT_EQ(any.save_path("Save", ".", "a.reg", ".reg", {}), std::nullopt);
  any.error("T", "bad", ".");
  any.set_clipboard("copied");
  ASSERT_EQ(d.calls.size(), 8u);
  EXPECT_EQ(d.calls[1].icon, Dialogs::Icon::warning);
  EXPECT_EQ(d.calls[4].file_types.at(0).second, "*.reg");
  EXPECT_EQ(d.of("error").at(0).message, "bad");
  EXPECT_EQ(d.clipboard, "copied");
  EXPECT_STREQ(icon_word(Dialogs::Icon::question), "question");
}

TEST(TkDialogs, TheClipboardHoldsHostileTextsLiterally) {
  auto& xvfb = talvenor::testing::XvfbDisplay::shared(96);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp interp;
  TkDialogs dialogs(interp);
  for (const std::string text : {"[exit 3] $x {\\", "-displayof", "%W line\nnext"}) {
    dialogs.set_clipboard(text);
    EXPECT_EQ(interp.call({"clipboard", "get"}), text);
  }
}

}  // namespace
}  // namespace talvenor::ui

namespace talvenor::ui {
namespace {

// A question far taller than the screen: the box fits, its buttons in view,
// its text scrolls; Return answers the default and Escape "no".
TEST(TkDialogs, ALongQuestionFitsTheScreenWithItsButtonsInView) {
  auto& xvfb = talvenor::testing::XvfbDisplay::shared(96);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp interp;
  TkDialogs dialogs(interp);
  std::string question = "Before applying:\n";
  for (int i = 0; i < 120; ++i) question += "\n- warning number " + std::to_string(i) + " about this machine's set-up";
  const int screen_h = interp.call_int({"winfo", "screenheight", "."});
  const struct {
    const char* key;
    bool default_yes;
    bool answer;
  } cases[] = {{"<Return>", true, true}, {"<Return>", false, false}, {"<Escape>", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.default_yes ? " yes" : " no"));
    bool checked = false;
    int polls = 0;
    std::function<void()> check;
    check = [&] {
      const std::string w = ".talvenorYesNo";
      if (interp.call({"winfo", "exists", w}) != "1" || interp.call({"winfo", "viewable", w}) != "1") {
        if (++polls > 250) {  // never shown: end its wait rather than the test's
          ADD_FAILURE() << "the box never showed";
          interp.call({"set", "::talvenor_dialogs::answer(" + w + ")", "no"});
          return;
        }
        interp.after(20, check);
        return;
      }
      interp.call({"update", "idletasks"});
      for (const std::string& button : {w + ".bar.yes", w + ".bar.no"}) {
        EXPECT_EQ(interp.call({"winfo", "viewable", button}), "1");
        EXPECT_LE(interp.call_int({"winfo", "rooty", button}) + interp.call_int({"winfo", "height", button}), screen_h);
      }
      EXPECT_LE(interp.call_int({"winfo", "height", w}), screen_h);
      EXPECT_EQ(interp.call({"winfo", "ismapped", w + ".scroll"}), "1");
      EXPECT_EQ(interp.call({"wm", "title", w}), "Talvenor - Durer settings");
      EXPECT_EQ(interp.call({w + ".icon", "cget", "-image"}), "::tk::icons::warning");
      checked = true;
      // The key's binding, run as the key would run it (a generated key goes to
      // the display's focus, which another program may hold).
      interp.call({"eval", interp.call({"bind", w, c.key})});
    };
    interp.after(20, check);
    EXPECT_EQ(dialogs.ask_yes_no_fitted("Talvenor - Durer settings", question, ".", Dialogs::Icon::warning,
                                        c.default_yes),
              c.answer);
    EXPECT_TRUE(checked);
  }
}

}  // namespace
}  // namespace talvenor::ui

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;

// Runs an X client command on the test's display; its status.
int x_client(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Calls `then` with the yes/no box once it is on show (polled on Tk's loop);
// after 5 s without one, records a failure and ends the box's wait.
void when_box_shown(tk::Interp& interp, std::function<void(const std::string&)> then) {
  auto polls = std::make_shared<int>(0);
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&interp, polls, then = std::move(then), weak = std::weak_ptr<std::function<void()>>(poll)] {
    const std::string w = ".talvenorYesNo";
    if (interp.call({"winfo", "exists", w}) != "1" || interp.call({"winfo", "viewable", w}) != "1") {
      if (++*polls > 250) {
        ADD_FAILURE() << "the box never showed";
        interp.call({"set", "::talvenor_dialogs::answer(" + w + ")", "no"});
        return;
      }
      if (auto again = weak.lock()) interp.after(20, [again] { (*again)(); });
      return;
    }
    then(w);
  };
  interp.after(20, [poll] { (*poll)(); });
}

// The settings window closed by its window manager while the question is open: the
// box goes with the window, answers "no", and the loop that ran the asking callback
// ends at once instead of waiting for an answer nothing can give any more.
TEST(TkDialogs, ClosingTheParentAnswersNoAndEndsTheLoop) {
  auto& xvfb = talvenor::testing::XvfbDisplay::shared(96);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp interp;
  TkDialogs dialogs(interp);
  std::optional<bool> answer;
  bool watchdog_fired = false;
  std::chrono::steady_clock::time_point closed_at;
  interp.after(0, [&] {
    when_box_shown(interp, [&](const std::string&) {
      closed_at = std::chrono::steady_clock::now();
      interp.call({"destroy", "."});  // what the window manager's close of the window does
    });
    // Without the fix the box waits for good: end its wait so the test reports rather than hangs.
    interp.after(3000, [&] {
      if (answer) return;
      watchdog_fired = true;
      interp.set_var("::talvenor_dialogs::answer(.talvenorYesNo)", "yes");
    });
    answer = dialogs.ask_yes_no_fitted("Talvenor - Durer settings", "Set up this PC?", ".",
                                       Dialogs::Icon::question, true);
  });
  interp.main_loop();
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(watchdog_fired) << "the box kept waiting after its parent was gone";
  EXPECT_LT(ended_at - closed_at, 1s);
}

// With a work area on the root: the box stands over its window where the area has room,
// and is pushed inside the area (and kept no taller than it) where it has not.
TEST(TkDialogs, TheBoxStandsOverItsWindowInsideTheWorkArea) {
  auto& xvfb = talvenor::testing::XvfbDisplay::shared(96);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
  if (x_client("command -v xprop") != 0) GTEST_SKIP() << "xprop is not installed";
  const int area_x = 100, area_y = 40, area_w = 900, area_h = 600;
  ASSERT_EQ(x_client("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '100, 40, 900, 600'"), 0);
  ASSERT_EQ(x_client("xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP 0"), 0);
  struct Cleared {
    ~Cleared() {
      x_client("xprop -root -remove _NET_WORKAREA");
      x_client("xprop -root -remove _NET_CURRENT_DESKTOP");
    }
  } cleared;
  std::string tall = "Before applying:\n";
  for (int i = 0; i < 120; ++i) tall += "\n- warning number " + std::to_string(i) + " about this machine's set-up";
  const struct {
    const char* name;
    const char* parent_geometry;
    std::string message;
    bool centred;  // over the parent; else only inside the area
  } cases[] = {
      {"short, over a window inside the area", "600x400+250+120", "Set up this PC?", true},
      {"short, window past the area's corner", "500x300+800+600", "Set up this PC?", false},
      {"taller than the area", "600x400+250+120", tall, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tk::Interp interp;
    TkDialogs dialogs(interp);
    interp.call({"wm", "geometry", ".", c.parent_geometry});
    interp.update();
    struct Box {
      int x = 0, y = 0, w = 0, h = 0;
    } box;
    bool seen = false;
    when_box_shown(interp, [&](const std::string& w) {
      interp.call({"update", "idletasks"});
      box = {interp.call_int({"winfo", "rootx", w}), interp.call_int({"winfo", "rooty", w}),
             interp.call_int({"winfo", "width", w}), interp.call_int({"winfo", "height", w})};
      seen = true;
      interp.call({w + ".bar.no", "invoke"});
    });
    EXPECT_FALSE(dialogs.ask_yes_no_fitted("Talvenor - Durer settings", c.message, ".", Dialogs::Icon::warning, true));
    ASSERT_TRUE(seen);
    EXPECT_GE(box.x, area_x);
    EXPECT_GE(box.y, area_y);
    EXPECT_LE(box.x + box.w, area_x + area_w);
    EXPECT_LE(box.y + box.h, area_y + area_h);
    EXPECT_LE(box.h, area_h);
    if (c.centred) {
      const int parent_cx = interp.call_int({"winfo", "rootx", "."}) + interp.call_int({"winfo", "width", "."}) / 2;
      const int parent_cy = interp.call_int({"winfo", "rooty", "."}) + interp.call_int({"winfo", "height", "."}) / 2;
      EXPECT_NEAR(box.x + box.w / 2, parent_cx, 2);
      EXPECT_NEAR(box.y + box.h / 2, parent_cy, 2);
    }
  }
}


// Under a window manager with a taskbar: the box's frame (its title bar included) stays
// inside the work area, a message is shown in as many lines as it takes, and a message
// taller than the area scrolls in a box that still fits.
TEST(TkDialogs, UnderAWindowManagerTheFramedBoxFitsTheWorkAreaAndHasNoEmptyLines) {
  if (x_client("command -v openbox && command -v xwininfo && command -v xprop && command -v wish") != 0)
    GTEST_SKIP() << "openbox and the X tools are not installed";
  TaskbarDesktop& desktop = TaskbarDesktop::shared(1024, 768, 96);
  if (!desktop.ok()) GTEST_SKIP() << "openbox did not announce the taskbar's work area";
  const WorkAreaBox area = desktop.work_area();
  std::string tall = "Before applying:\n";
  for (int i = 0; i < 120; ++i) tall += "\n- warning number " + std::to_string(i) + " about this machine's set-up";
  std::string wrapped;
  for (int i = 0; i < 12; ++i)
    wrapped += "The sign-in preset changes how every user of this PC signs in, and the old provider goes. ";
  const struct {
    const char* name;
    std::string message;
    bool scrolls;
  } cases[] = {
      {"one line", "Set up this PC?", false},
      {"wrapped paragraphs", wrapped + "\n\n" + wrapped, false},
      {"taller than the area", tall, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tk::Interp interp;
    TkDialogs dialogs(interp);
    interp.call({"wm", "geometry", ".", "600x400+200+100"});
    interp.update();
    std::optional<WorkAreaBox> frame;
    int shown_lines = 0, text_lines = 0;
    bool scrollbar = false;
    when_box_shown(interp, [&](const std::string& w) {
      // The manager frames the box once it is mapped.
      for (int i = 0; i < 100 && !(frame = frame_of(interp.call({"winfo", "id", w}))); ++i) interp.update();
      for (int i = 0; i < 20; ++i) interp.update();
      frame = frame_of(interp.call({"winfo", "id", w}));
      shown_lines = interp.call_int({w + ".text", "cget", "-height"});
      text_lines = interp.call_int({w + ".text", "count", "-displaylines", "1.0", "end"});
      scrollbar = interp.call({"winfo", "ismapped", w + ".scroll"}) == "1";
      interp.call({w + ".bar.no", "invoke"});
    });
    EXPECT_FALSE(dialogs.ask_yes_no_fitted("Talvenor - Durer settings", c.message, ".", Dialogs::Icon::warning, true));
    ASSERT_TRUE(frame);
    EXPECT_GE(frame->y, area.y);
    EXPECT_LE(frame->y + frame->height, area.y + area.height) << "frame " << frame->y << "+" << frame->height;
    EXPECT_GE(frame->x, area.x);
    EXPECT_LE(frame->x + frame->width, area.x + area.width);
    EXPECT_EQ(scrollbar, c.scrolls);
    if (!c.scrolls) {
      EXPECT_EQ(shown_lines, text_lines) << "lines shown for a message of " << text_lines;
    }
  }
}

}  // namespace
}  // namespace talvenor::ui
