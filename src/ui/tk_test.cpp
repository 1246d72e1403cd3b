#include "ui/tk.h"

#include "tests/fixtures/xvfb_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// This binary's tests load Tk, which leaks fontconfig's font patterns; LeakSanitizer takes
// that suppression from the file scripts/test.sh also passes, and a run of this binary alone
// (ctest, or by hand) takes it from here. LSAN_OPTIONS still wins.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" TALVENOR_SOURCE_DIR "/tests/lsan_toolkit.supp";
}

namespace talvenor::ui::tk {
namespace {

// Runs the body with DISPLAY removed from the environment, restoring it afterwards.
class NoDisplay {
 public:
  NoDisplay() {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    unsetenv("DISPLAY");
  }
  ~NoDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TkInterp, NoDisplayIsUnavailableWithTksOwnText) {
  NoDisplay guard;
  try {
    Interp interp;
    FAIL() << "Tk started without a display";
  } catch (const Unavailable& e) {
    EXPECT_NE(std::string(e.what()).find("display"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace talvenor::ui::tk

namespace talvenor::ui::tk {
namespace {

class TkOnXvfb : public ::testing::Test {
 protected:
  // One server for the process: Tk keeps its connection after an interpreter goes.
  static talvenor::testing::XvfbDisplay& server() {
    static talvenor::testing::XvfbDisplay xvfb(120);
    return xvfb;
  }
  void SetUp() override {
    if (!server().ok()) GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", server().display().c_str(), 1);
  }
};

TEST_F(TkOnXvfb, WordsTravelAsObjectsAndReadersConvert) {
  Interp interp;
  EXPECT_NEAR(interp.call_double({"winfo", "fpixels", ".", "1i"}), 120.0, 0.5);
  // A hostile text is one argument and never runs.
  const std::string family = "Sans [exit 3] $x {";
  interp.call({"font", "create", "TalvenorProbe", "-family", family});
  EXPECT_EQ(interp.call({"font", "configure", "TalvenorProbe", "-family"}), family);
  EXPECT_EQ(interp.call_int({"expr", "6*7"}), 42);
  EXPECT_TRUE(interp.call_bool({"string", "is", "integer", "12"}));
  EXPECT_EQ(interp.call_list({"list", "disabled selected", "x"}),
            (std::vector<std::string>{"disabled selected", "x"}));
  try {
    interp.call({"no_such_command"});
    FAIL();
  } catch (const TclError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_command"), std::string::npos);
  }
  EXPECT_THROW(interp.call_int({"list", "abc"}), TclError);
  interp.update_idletasks();
}

TEST_F(TkOnXvfb, ReusedWordsFollowRedefinitionsAndManyWordsStillWork) {
  Interp interp;
  interp.call({"proc", "probe", "", "return one"});
  EXPECT_EQ(interp.call({"probe"}), "one");
  interp.call({"proc", "probe", "", "return two"});
  EXPECT_EQ(interp.call({"probe"}), "two");
  interp.call({"rename", "probe", ""});
  EXPECT_THROW(interp.call({"probe"}), TclError);
  // Past the reuse bound words are made per call.
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "v" + std::to_string(i);
    interp.call({"set", name, std::to_string(i * 2)});
    ASSERT_EQ(interp.call_int({"set", name}), i * 2);
  }
  // A reused word handed to a command that keeps and changes its value.
  interp.call({"set", "kept", "a"});
  interp.call({"lappend", "kept", "b"});
  EXPECT_EQ(interp.call({"set", "kept"}), "a b");
  EXPECT_EQ(interp.call({"set", "other", "a"}), "a");
}

TEST_F(TkOnXvfb, SlotsLiveWithTheInterpreterAndOtherThreadsAreRefused) {
  auto value = std::make_shared<int>(5);
  std::weak_ptr<int> watch = value;
  {
    Interp interp;
    interp.set_slot("_talvenor_themed", value);
    interp.set_slot("_talvenor_themed", std::make_shared<int>(6));
    EXPECT_EQ(*std::static_pointer_cast<int>(interp.slot("_talvenor_themed")), 6);
    EXPECT_EQ(interp.slot("_talvenor_theme_keep"), nullptr);
    interp.set_slot("_talvenor_theme_keep", value);
    value.reset();
    EXPECT_FALSE(watch.expired());
    bool refused = false;
    std::thread other([&] {
      try {
        interp.call({"expr", "1"});
      } catch (const TclError&) {
        refused = true;
      }
    });
    other.join();
    EXPECT_TRUE(refused);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace talvenor::ui::tk

namespace talvenor::ui::tk {
namespace {

class TkCallbacks : public TkOnXvfb {};

TEST_F(TkCallbacks, VariablesReadAsBooleansOrTextsAndTracesRunInsideTheWrite) {
  Interp interp;
  const std::string flag = interp.variable("0");
  const std::string text = interp.variable("[exit 3] $x {\\");
  EXPECT_FALSE(interp.get_bool(flag));
  for (const char* yes : {"1", "yes", "true", "on"}) {
    interp.set_var(flag, yes);
    EXPECT_TRUE(interp.get_bool(flag)) << yes;
  }
  interp.set_var(flag, "maybe");
  EXPECT_THROW(interp.get_bool(flag), TclError);
  EXPECT_EQ(interp.get_text(text), "[exit 3] $x {\\");
  std::vector<std::string> seen;
  interp.trace_write(text, [&] { seen.push_back(interp.get_text(text)); });
  interp.set_var(text, "a");
  ASSERT_EQ(seen, std::vector<std::string>{"a"});  // already there when set returns
  // A widget's own write goes through the trace too.
  interp.create("ttk::entry", ".e", {"-textvariable", text});
  interp.call({".e", "insert", "end", "b"});
  EXPECT_EQ(seen.back(), "ab");
  interp.create("ttk::checkbutton", ".c", {"-variable", flag});
  interp.set_var(flag, "0");
  interp.call({".c", "invoke"});
  EXPECT_TRUE(interp.get_bool(flag));
}

// The readers answer as `set name` does, error texts included, whatever the name's form.
TEST_F(TkCallbacks, VariableReadsAnswerAsTclsSetDoes) {
  Interp interp;
  interp.call({"namespace", "eval", "::kept", "variable inner 1"});
  interp.call({"array", "set", "::table", "one yes {two words} 0 bad maybe"});
  interp.call({"set", "::plain", "x y"});
  interp.call({"proc", "::count_read", "args", "incr ::reads"});
  interp.call({"set", "::traced", "off"});
  interp.call({"trace", "add", "variable", "::traced", "read", "::count_read"});
  interp.call({"set", "::reads", "0"});
  const std::vector<std::string> names{
      "::plain", "plain", "::kept::inner", "kept::inner", "::table(one)", "table(two words)", "::table(bad)",
      "::table", "::missing", "::table(missing)", "::nowhere::x", "::traced", ""};
  auto outcome = [](auto&& read) {
    try {
      return "value " + read();
    } catch (const TclError& e) {
      return std::string("error ") + e.what();
    }
  };
  for (const std::string& name : names) {
    const std::string by_set = outcome([&] { return interp.call({"set", name}); });
    EXPECT_EQ(outcome([&] { return interp.get_text(name); }), by_set) << name;
    const std::string truth = outcome([&] { return std::string(interp.call_bool({"set", name}) ? "1" : "0"); });
    EXPECT_EQ(outcome([&] { return std::string(interp.get_bool(name) ? "1" : "0"); }), truth) << name;
  }
  // Each of the four reads of the traced variable ran its read trace.
  EXPECT_EQ(interp.call({"set", "::reads"}), "4");
}

// The writer answers as `set name value` does, error texts included, whatever the name's form;
// a write trace runs inside it and its error is the write's.
TEST_F(TkCallbacks, VariableWritesAnswerAsTclsSetDoes) {
  Interp interp;
  interp.call({"namespace", "eval", "::kept", "variable inner 1"});
  interp.call({"array", "set", "::table", "one yes"});
  interp.call({"proc", "::refuse", "args", "error refused"});
  interp.call({"set", "::guarded", "0"});
  interp.call({"trace", "add", "variable", "::guarded", "write", "::refuse"});
  interp.call({"proc", "::count_write", "args", "incr ::writes"});
  interp.call({"set", "::counted", "0"});
  interp.call({"trace", "add", "variable", "::counted", "write", "::count_write"});
  interp.call({"set", "::writes", "0"});
  const std::vector<std::string> names{"::plain",  "plain",        "::kept::inner", "kept::inner", "::table(one)",
                                       "::table(new)", "::table", "::nowhere::x",  "::guarded",   "::counted", ""};
  auto outcome = [&](const std::string& name, auto&& write) {
    try {
      write();
      return "value " + interp.call({"set", name});
    } catch (const TclError& e) {
      return std::string("error ") + e.what();
    }
  };
  for (const std::string& name : names) {
    for (const Value& v : {Value("a b"), Value::list({"x", "y z", ""}), Value("")}) {
      const std::string by_set = outcome(name, [&] { interp.call({"set", name, v}); });
      EXPECT_EQ(outcome(name, [&] { interp.set_var(name, v); }), by_set) << name;
    }
  }
  // Each of the six writes of the counted variable ran its write trace.
  EXPECT_EQ(interp.call({"set", "::writes"}), "6");
}

TEST_F(TkCallbacks, ACallbacksExceptionIsReportedAndNeverReachesTcl) {
  Interp interp;
  const std::string bad = interp.command([]() -> void { throw std::logic_error("boom"); });
  const std::string echo = interp.command([](const std::vector<std::string>& a) { return a.at(0) + "!"; });
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(interp.call({bad}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // What the window was doing, then the error's text; no C++ type names.
  EXPECT_EQ(err, "The window stopped while running a command: boom\n");
  EXPECT_EQ(interp.call({echo, "[exit 3]"}), "[exit 3]!");
  const std::string var = interp.variable("x");
  interp.trace_write(var, [] { throw std::runtime_error("trace"); });
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(interp.set_var(var, "y"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "The window stopped while following a change of " + var + ": trace\n");
  EXPECT_EQ(interp.get_text(var), "y");
  interp.pack(interp.create("frame", ".f", {"-width", "20", "-height", "20"}));
  interp.update();
  interp.bind(".f", "<<Poke>>", [](const Event&) -> Flow { throw TclError("bad poke"); });
  ::testing::internal::CaptureStderr();
  interp.call({"event", "generate", ".f", "<<Poke>>", "-when", "now"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "The window stopped while handling <<Poke>> on .f: bad poke\n");
}

// A callback that runs on after its window was closed (a close while a box waited
// inside it) meets Tk's "application has been destroyed": it ends without a word.
TEST_F(TkCallbacks, ACallbackMeetingAClosedWindowEndsQuietly) {
  Interp interp;
  const std::string late = interp.command([&interp] {
    interp.call({"destroy", "."});
    interp.call({"grab", "release", "."});
  });
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(interp.call({late}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TkCallbacks, TimersFireOnceAndCancelledOnesNeverAndBothLeaveNothingBehind) {
  Interp interp;
  const auto before = interp.owned_counts().commands;
  int fired = 0, cancelled = 0;
  interp.after(0, [&] { ++fired; });
  const std::string id = interp.after(0, [&] { ++cancelled; });
  interp.after_cancel(id);
  interp.after_cancel(id);  // twice is harmless
  interp.after_cancel("after#999999");
  // A timer that arms its successor from inside itself.
  std::function<void()> rearm = [&] {
    if (++fired < 3) interp.after(0, rearm);
  };
  interp.after(0, rearm);
  for (int i = 0; i < 5; ++i) interp.update();
  EXPECT_EQ(fired, 3);  // the first timer, then the chain's first and second pass
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(interp.owned_counts().commands, before);
  EXPECT_TRUE(interp.call_list({"after", "info"}).empty());
}

TEST_F(TkCallbacks, BindingsAddOrReplaceCarryFieldsAndBreakEndsTheChain) {
  Interp interp;
  interp.create("ttk::frame", ".f", {"-width", "50", "-height", "40"});
  interp.pack(".f");
  interp.update();
  std::vector<std::string> order;
  Event last;
  interp.bind(".f", "<MouseWheel>", [&](const Event& e) {
    order.push_back("first");
    last = e;
    return Flow::proceed;
  });
  interp.bind(".f", "<MouseWheel>", [&](const Event&) {
    order.push_back("second");
    return Flow::proceed;
  });
  interp.bind_all("<MouseWheel>", [&](const Event&) {
    order.push_back("all");
    return Flow::proceed;
  });
  interp.call({"event", "generate", ".f", "<MouseWheel>", "-delta", "-240", "-rootx", "7", "-rooty", "9"});
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "all"}));
  EXPECT_EQ(last.widget, ".f");
  EXPECT_EQ(last.delta, -240);
  EXPECT_EQ(last.x_root, 7);
  EXPECT_EQ(last.y_root, 9);
  const auto with_three = interp.owned_counts().commands;
  order.clear();
  interp.bind(".f", "<MouseWheel>", [&](const Event&) {
    order.push_back("only");
    return Flow::stop;
  }, false);
  EXPECT_EQ(interp.owned_counts().commands, with_three - 1);  // the two replaced, one added
  interp.call({"event", "generate", ".f", "<MouseWheel>", "-delta", "120"});
  EXPECT_EQ(order, std::vector<std::string>{"only"});  // "break" kept it from "all"
  interp.unbind_all("<MouseWheel>");
  EXPECT_EQ(interp.owned_counts().commands, with_three - 2);
  EXPECT_EQ(interp.call({"bind", "all", "<MouseWheel>"}), "");
  interp.bind(".f", "<Configure>", [&](const Event& e) {
    last = e;
    return Flow::proceed;
  });
  interp.configure(".f", {"-width", "61"});
  interp.update();
  EXPECT_EQ(last.width, 61);
  EXPECT_EQ(interp.winfo_int("width", ".f"), 61);
}

TEST_F(TkCallbacks, AWindowsCallbacksVariablesAndTracesGoAtItsDestroy) {
  Interp interp;
  const auto base = interp.owned_counts();
  const auto commands_before = interp.call_list({"info", "commands"}).size();
  const auto vars_before = interp.call_list({"info", "globals"}).size();
  for (int round = 0; round < 20; ++round) {
    interp.create("ttk::frame", ".card");
    for (int i = 0; i < 5; ++i) {
      const std::string row = ".card.r" + std::to_string(i);
      interp.create("ttk::frame", row);
      const std::string var = interp.variable("0", row);
      interp.trace_write(var, [] {}, row);
      interp.create("ttk::checkbutton", row + ".c", {"-variable", var});
      interp.bind(row, "<Enter>", [](const Event&) { return Flow::proceed; });
    }
    // A button whose command destroys its own window (and so its own command).
    bool ran = false;
    interp.create("ttk::button", ".card.close");
    interp.configure(".card.close", {"-command", interp.command(
                                                     [&] {
                                                       interp.destroy({".card"});
                                                       ran = true;
                                                     },
                                                     ".card.close")});
    interp.call({".card.close", "invoke"});
    ASSERT_TRUE(ran);
    ASSERT_EQ(interp.call_int({"winfo", "exists", ".card"}), 0);
  }
  const auto after = interp.owned_counts();
  EXPECT_EQ(after.commands, base.commands);
  EXPECT_EQ(after.variables, base.variables);
  EXPECT_EQ(after.traces, base.traces);
  EXPECT_EQ(interp.call_list({"info", "commands"}).size(), commands_before);
  EXPECT_EQ(interp.call_list({"info", "globals"}).size(), vars_before);
  EXPECT_THROW(interp.command([] {}, ".no_such_window"), TclError);
}

}  // namespace
}  // namespace talvenor::ui::tk
