#include "ui/flow_row.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/xvfb_display.h"

namespace talvenor::ui {
namespace {

class FlowRowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  }
  // Buttons of 100 px each in `row`.
  std::vector<std::string> buttons(tk::Interp& tk, const std::string& row, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const std::string b = tk.create("frame", row + ".b" + std::to_string(i), {"-width", "100", "-height", "20"});
      out.push_back(b);
    }
    return out;
  }
  // Each shown item's (line top, left) within the window, in the items' order.
  std::vector<std::pair<int, int>> places(tk::Interp& tk, const std::vector<std::string>& items) {
    tk.update();
    std::vector<std::pair<int, int>> out;
    for (const auto& b : items)
      if (tk.winfo("ismapped", b) == "1") out.emplace_back(tk.winfo_int("rooty", b), tk.winfo_int("rootx", b));
    return out;
  }
};

// Laid out by the row's width, in order; a hidden item leaves no gap and comes back in its
// place.
TEST_F(FlowRowOnXvfb, ItemsWrapByTheRowsWidthInOrderAndAHiddenOneComesBackInPlace) {
  tk::Interp tk;
  tk.call({"wm", "geometry", ".", "600x200"});
  const std::string row = tk.create("frame", ".row");
  tk.pack(row, {"-fill", "x"});
  const auto items = buttons(tk, row, 5);
  const auto flow = FlowRow::make(tk, row, items, 10);
  const struct {
    int width;
    std::size_t lines;
  } cases[] = {{600, 1}, {330, 2}, {230, 3}, {600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    tk.call({"wm", "geometry", ".", std::to_string(c.width) + "x200"});
    const auto at = places(tk, items);
    ASSERT_EQ(at.size(), items.size());
    std::size_t lines = 1;
    for (std::size_t i = 1; i < at.size(); ++i) {
      EXPECT_LT(at[i - 1], at[i]) << "item " << i << " out of order";
      if (at[i].first != at[i - 1].first) ++lines;
      EXPECT_LE(at[i].second - tk.winfo_int("rootx", ".") + 100, c.width);
    }
    EXPECT_EQ(lines, c.lines);
  }
  flow->show(items[1], false);
  auto at = places(tk, items);
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[1].second - at[0].second, 110);  // the third item took the second's place
  flow->show(items[1], true);
  at = places(tk, items);
  ASSERT_EQ(at.size(), 5u);
  EXPECT_EQ(tk.winfo_int("rootx", items[1]) - tk.winfo_int("rootx", items[0]), 110);
}

// In a parent that takes its width from its content, a row that asks for its widest item
// settles: it would otherwise widen the parent for one line, then narrow it for two.
TEST_F(FlowRowOnXvfb, InAParentSizedByItsContentTheRowSettles) {
  tk::Interp tk;
  tk.call({"wm", "geometry", ".", "800x300"});
  const std::string box = tk.create("frame", ".box");
  tk.pack(box, {"-anchor", "w"});
  // Something else in the box sets its width: 350 px.
  tk.pack(tk.create("frame", box + ".wide", {"-width", "350", "-height", "10"}), {"-anchor", "w"});
  const std::string row = tk.create("frame", box + ".row");
  tk.pack(row, {"-anchor", "w", "-fill", "x"});
  const auto items = buttons(tk, row, 4);
  int layouts = 0;
  tk.bind(row, "<Configure>", [&layouts](const tk::Event&) {
    ++layouts;
    return tk::Flow::proceed;
  }, true);
  FlowRow::make(tk, row, items, 10, FlowRow::Asks::widest_item);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) tk.update();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const int settled = layouts;
  for (int i = 0; i < 20; ++i) tk.update();
  EXPECT_EQ(layouts, settled) << "still laying out";
  EXPECT_EQ(tk.winfo_int("width", box), 350);
  const auto at = places(tk, items);
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0].first, at[2].first);  // three of 100 px with two gaps fit 350
  EXPECT_LT(at[2].first, at[3].first);
}

}  // namespace
}  // namespace talvenor::ui
