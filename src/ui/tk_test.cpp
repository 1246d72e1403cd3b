#include "ui/tk.h"

#include "tests/fixtures/xvfb_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

// This binary's tests load Tk, Tcl, X11 and fontconfig, whose process-lifetime allocations
// LeakSanitizer lists through the suppression file scripts/test.sh also passes; a run of this
// binary alone (ctest, or by hand) takes it from here. LSAN_OPTIONS still wins.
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
