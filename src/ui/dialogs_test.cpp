#include "ui/dialogs.h"
#include "ui/dialogs_fake.h"

#include <gtest/gtest.h>

#include <functional>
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
