// A row of widgets that wraps: laid out left to right in lines no wider than the row, in
// their order, a widget that does not fit starting the next line below.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ui/tk.h"

namespace talvenor::ui {

class FlowRow {
 public:
  // What the row asks of its parent: the width of its lines as laid out (a window whose
  // natural width it sets), or its widest item's width and its lines' height whatever the
  // lines (where the parent takes its width from the row, which would otherwise widen it
  // for one line and narrow it for two, back and forth).
  enum class Asks { lines, widest_item };

  // `items` are children of `row`, not yet managed; `row` must be given its width by its
  // parent (packed with -fill x). Lays them out at once, on one line, and again at each
  // change of the row's width, while the row lives.
  static std::shared_ptr<FlowRow> make(tk::Interp& tk, std::string row, std::vector<std::string> items, int gap,
                                       Asks asks = Asks::lines);
  // The same with a gap of its own before each item (none at a line's start), for groups.
  static std::shared_ptr<FlowRow> make(tk::Interp& tk, std::string row, std::vector<std::string> items,
                                       std::vector<int> gaps_before, int line_gap, Asks asks = Asks::lines);

  // A hidden item takes no place; showing it puts it back in its place in the order.
  void show(const std::string& item, bool shown);

 private:
  FlowRow(tk::Interp& tk, std::string row, std::vector<std::string> items, std::vector<int> gaps, int line_gap,
          Asks asks);
  void lay_out(int width, bool force);

  tk::Interp& tk_;
  std::string row_;
  std::vector<std::string> items_;
  std::vector<std::string> lines_;
  std::set<std::string> hidden_;
  std::vector<std::size_t> placed_;  // each shown item's line, as laid out last
  std::vector<int> gaps_;            // before each item
  int line_gap_;
  Asks asks_;
  int width_ = 0;
};

}  // namespace talvenor::ui
