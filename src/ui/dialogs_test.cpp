#include "ui/dialogs.h"
#include "ui/dialogs_fake.h"

#include <gtest/gtest.h>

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
