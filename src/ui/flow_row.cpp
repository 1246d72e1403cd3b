/*
 * Wraps a row of widgets by working out from their requested widths which line frame each shown
 * item belongs to, then packing the items into those frames. Both factories lead to the private
 * constructor, which makes the frames, then to a first forced layout and a binding that lays out
 * again when the row's size changes. The last width and line assignment are kept, so a resize that
 * moves no item ends early, while a change of the hidden items forces a repack.
 */
#include "ui/flow_row.h"

#include <algorithm>
#include <limits>

namespace talvenor::ui {

std::shared_ptr<FlowRow> FlowRow::make(tk::Interp& tk, std::string row, std::vector<std::string> items, int gap,
                                       Asks asks) {
  std::vector<int> gaps(items.size(), gap);
  return make(tk, std::move(row), std::move(items), std::move(gaps), gap, asks);
}

std::shared_ptr<FlowRow> FlowRow::make(tk::Interp& tk, std::string row, std::vector<std::string> items,
                                       std::vector<int> gaps_before, int line_gap, Asks asks) {
  // A short gap list is filled up with 0 and a long one cut, so gaps_[i] exists for every item.
  gaps_before.resize(items.size(), 0);
  std::shared_ptr<FlowRow> flow(
      new FlowRow(tk, std::move(row), std::move(items), std::move(gaps_before), line_gap, asks));
  // No real width is known yet, so the largest int keeps all items on one line.
  flow->lay_out(std::numeric_limits<int>::max(), true);
  // The binding goes with the row; it holds the layout as long.
  tk.bind(flow->row_, "<Configure>", [flow](const tk::Event& e) {
    if (e.widget == flow->row_) flow->lay_out(e.width, false);
    return tk::Flow::proceed;
  });
  return flow;
}

FlowRow::FlowRow(tk::Interp& tk, std::string row, std::vector<std::string> items, std::vector<int> gaps, int line_gap,
                 Asks asks)
    : tk_(tk), row_(std::move(row)), items_(std::move(items)), gaps_(std::move(gaps)), line_gap_(line_gap),
      asks_(asks) {
  // With propagation off, the size set at the end of lay_out counts, not that of the packed lines.
  if (asks_ == Asks::widest_item) tk_.call({"pack", "propagate", row_, "0"});
  // One frame per item covers the narrowest case, where each item has a line to itself.
  for (std::size_t i = 0; i < items_.size(); ++i)
    lines_.push_back(tk_.create("ttk::frame", row_ + ".flowline" + std::to_string(i)));
}

void FlowRow::show(const std::string& item, bool shown) {
  // Ends here when the item is already in the wanted state.
  if (shown ? hidden_.erase(item) == 0 : !hidden_.insert(item).second) return;
  lay_out(width_ > 0 ? width_ : std::numeric_limits<int>::max(), true);
}

void FlowRow::lay_out(int width, bool force) {
  width_ = width;
  std::vector<std::size_t> line_of;
  std::vector<bool> starts;  // each shown item: first of its line
  std::size_t line = 0;
  int x = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (hidden_.count(items_[i])) continue;
    const int w = tk_.winfo_int("reqwidth", items_[i]);
    bool first = x == 0;
    if (!first && x + gaps_[i] + w > width) {
      ++line;
      x = 0;
      first = true;
    }
    line_of.push_back(line);
    starts.push_back(first);
    x += (first ? 0 : gaps_[i]) + w;
  }
  if (!force && line_of == placed_) return;
  placed_ = line_of;
  // Packed again in order: an item packed anew would keep its old place in its line.
  for (const std::string& item : items_) tk_.call({"pack", "forget", item});
  for (const std::string& l : lines_) tk_.call({"pack", "forget", l});
  std::size_t shown = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (hidden_.count(items_[i])) continue;
    const std::size_t at = line_of[shown];
    const bool first = starts[shown++];
    const std::string& l = lines_[at];
    // Every line was forgotten above, so one without a manager is meeting its first item and is
    // packed now.
    if (tk_.winfo("manager", l).empty())
      tk_.pack(l, {"-anchor", "w", "-pady", tk::Value::list({tk::num(at == 0 ? 0 : line_gap_), "0"})});
    tk_.pack(items_[i], {"-in", l, "-side", "left", "-padx", tk::Value::list({tk::num(first ? 0 : gaps_[i]), "0"})});
    // Drawn above its line, a sibling made after it.
    tk_.call({"raise", items_[i]});
  }
  if (asks_ == Asks::lines) return;
  int widest = 1;
  // Line numbers never decrease along the items, so the last one plus one is the count of lines.
  std::vector<int> heights(line_of.empty() ? 0 : line_of.back() + 1, 0);
  shown = 0;
  for (const std::string& item : items_) {
    if (hidden_.count(item)) continue;
    widest = std::max(widest, tk_.winfo_int("reqwidth", item));
    int& h = heights[line_of[shown++]];
    h = std::max(h, tk_.winfo_int("reqheight", item));
  }
  int height = 0;
  // Two lines of 20 with a gap of 10 make 50. With nothing shown the row asks for 1 by 1.
  for (std::size_t l = 0; l < heights.size(); ++l) height += heights[l] + (l == 0 ? 0 : line_gap_);
  tk_.configure(row_, {"-width", tk::num(widest), "-height", tk::num(std::max(1, height))});
}

}  // namespace talvenor::ui
