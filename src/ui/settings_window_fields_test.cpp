// Field pages on Xvfb: cards from the schema, the advanced fold built once, remembered open
// across renders, and revealed from inside.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace talvenor::ui {
namespace {

// Runs a real SettingsWindow on a shared Xvfb display, with fakes for the control link, dialogs
// and desktop metrics, and checks it by asking Tk about its widgets. A test selects a page with
// show, gets its frame from inner and finds widgets there by grid row, class or text. The paths
// belong to one build of the page, so they must be looked up again after a render. Where Xvfb
// cannot start, the tests are skipped.
class FieldPagesOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    window_ = std::make_unique<SettingsWindow>(std::make_shared<FakeControlLink>(), LinkJson::object(),
                                               std::make_unique<FakeDialogs>());
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
  }
  tk::Interp& tk() { return window_->interp(); }
  // Finds the tab by its visible text. FAIL returns from this helper only, so the calling test
  // carries on after a missing page.
  void show(const std::string& title) {
    const std::string book = *window_->held.book;
    for (const std::string& tab : tk().call_list({book, "tabs"})) {
      if (tk().call({book, "tab", tab, "-text"}) == title) {
        tk().call({book, "select", tab});
        // Handles the events caused by the selection before the test looks at the page.
        tk().update();
        return;
      }
    }
    FAIL() << "no page " << title;
  }
  // The inner frame of the page on show (the slot's page's canvas's frame).
  std::string inner() {
    const std::string slot = tk().call({*window_->held.book, "select"});
    // at(0) throws when the slot has no child, so the page has to be built before this is called.
    const std::string page = tk().call_list({"winfo", "children", slot}).at(0);
    return page + ".canvas.inner";
  }
  // Gives an empty string for an empty row; if a row holds several widgets, only the first one Tk
  // lists is returned.
  std::string grid_cell(const std::string& parent, int row) {
    const auto slaves = tk().call_list({"grid", "slaves", parent, "-row", std::to_string(row)});
    return slaves.empty() ? "" : slaves.front();
  }
  std::string text_of(const std::string& w) { return tk().call({w, "cget", "-text"}); }
  // Counts everything below w but not w itself: a frame holding one card with two labels gives 3.
  std::size_t descendants(const std::string& w) {
    std::size_t n = 0;
    for (const auto& c : tk().call_list({"winfo", "children", w})) n += 1 + descendants(c);
    return n;
  }
  // The page's fold button and fold.
  std::pair<std::string, std::string> fold_of(const std::string& page) {
    std::string button, fold;
    // "winfo children" also lists widgets that are not gridded, so a hidden fold is found too.
    for (const std::string& w : tk().call_list({"winfo", "children", page})) {
      // The class is tested first because asking a plain frame for -text is a Tcl error. The
      // searched words occur in both the "Show" and the "Hide" text.
      if (tk().winfo("class", w) == "TButton" && text_of(w).find("advanced settings") != std::string::npos) button = w;
      if (window_->open_fold.count(w)) fold = w;
    }
    return {button, fold};
  }

  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(FieldPagesOnXvfb, CardsFromTheSchemaAndAFoldBuiltOnce) {
  show("Bridge");
  const std::string page = inner();
  EXPECT_EQ(text_of(grid_cell(page, 0)), settings_ui::FIELD_PAGE_INTRO);
  const std::string first_card = grid_cell(page, 1);
  EXPECT_EQ(text_of(first_card + ".title"), "How the bridge appears in Windows");
  auto [button, fold] = fold_of(page);
  ASSERT_EQ(tk().winfo("class", button), "TButton");
  // Only the beginning is compared, as the closed button's text is also built from the number of
  // settings.
  EXPECT_EQ(text_of(button).rfind("Show advanced settings", 0), 0u);
  EXPECT_TRUE(tk().call({"grid", "info", fold}).empty());  // hidden
  EXPECT_EQ(descendants(fold), 0u);                        // and not built

  tk().call({button, "invoke"});
  EXPECT_EQ(text_of(button), "Hide advanced settings");
  EXPECT_FALSE(tk().call({"grid", "info", fold}).empty());
  const std::size_t built = descendants(fold);
  EXPECT_GT(built, 0u);
  EXPECT_EQ(text_of(grid_cell(fold, 0)), settings_ui::ADVANCED_INTRO);
  // Row 1 of the fold is its card, and row 0 of that card is the first section's heading.
  EXPECT_EQ(text_of(grid_cell(grid_cell(fold, 1), 0)), "Smartcard reader");
  tk().call({button, "invoke"});
  EXPECT_TRUE(tk().call({"grid", "info", fold}).empty());
  tk().call({button, "invoke"});
  // An equal count after closing and reopening shows that the filler did not add its widgets a
  // second time.
  EXPECT_EQ(descendants(fold), built);  // built once
  EXPECT_TRUE(window_->held.advanced_open->count("Bridge"));

  // A render builds the page again with its fold open and filled.
  window_->_render();
  tk().update();
  EXPECT_EQ(window_->_current_tab(), "Bridge");
  // The render replaced the page, so the earlier paths cannot be relied on.
  std::tie(button, fold) = fold_of(inner());
  EXPECT_EQ(text_of(button), "Hide advanced settings");
  EXPECT_EQ(descendants(fold), built);
}

TEST_F(FieldPagesOnXvfb, FinishFoldsFillsHiddenFoldsAndRevealOpensOne) {
  // Builds the pages not yet visited but leaves their folds unfilled, which is why each page with
  // a fold still has a pending entry.
  window_->_finish_tabs();
  std::set<std::string> folded;
  for (const auto& entry : window_->held.fold_pending) {
    EXPECT_EQ(entry.first.first, window_->held.tab_gen);
    folded.insert(entry.first.second);
  }
  EXPECT_EQ(folded, (std::set<std::string>{"Bridge", "Sign-in screen", "Pairing"}));  // Cloud has none
  show("Sign-in screen");
  auto [button, fold] = fold_of(inner());
  ASSERT_EQ(tk().winfo("class", button), "TButton");
  EXPECT_EQ(descendants(fold), 0u);
  // Fills the folds without opening them: the widgets exist afterwards, while the frame stays out
  // of the grid.
  window_->_finish_folds();
  EXPECT_TRUE(window_->held.fold_pending.empty());
  EXPECT_GT(descendants(fold), 0u);
  EXPECT_TRUE(tk().call({"grid", "info", fold}).empty());  // built, still hidden
  // The fold's card serves as a target inside a hidden frame, so _reveal has to open the fold
  // through its open_fold entry.
  const std::string inside = grid_cell(fold, 1);
  window_->_reveal(inside);
  EXPECT_FALSE(tk().call({"grid", "info", fold}).empty());
  EXPECT_EQ(text_of(button), "Hide advanced settings");
  window_->_reveal(inside);  // never closes
  EXPECT_EQ(text_of(button), "Hide advanced settings");
}

TEST_F(FieldPagesOnXvfb, ThePairingPageStartsWithItsBadges) {
  show("Pairing");
  const std::string page = inner();
  const std::string box = grid_cell(page, 0);
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(tk().winfo("class", box + ".table"), "Treeview");
  // Tk answers in text, so the expected padding is scaled by the window's own _px and then turned
  // into a string.
  EXPECT_EQ(tk().call({"grid", "rowconfigure", page, "0", "-pad"}), std::to_string(window_->_px(12)));
  EXPECT_EQ(text_of(grid_cell(page, 1) + ".title"), "Pairing without QDM");
  EXPECT_EQ(text_of(grid_cell(page, 1) + ".lead"), "For PCs that QDM does not manage.");
}

}  // namespace
}  // namespace talvenor::ui
