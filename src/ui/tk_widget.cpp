/*
 * Turns each widget operation into Tk commands, mostly addressed to the stored path, and runs them
 * on the borrowed interpreter; no answer is cached, so a repeated query asks Tk again.
 */
#include "ui/tk_widget.h"

namespace talvenor::ui::tk {

// Lists direct children only, each in a new wrapper on the same interpreter, so two calls give
// different objects for the same widget.
std::vector<std::shared_ptr<Widget>> TkWidget::children() {
  std::vector<std::shared_ptr<Widget>> out;
  for (auto& p : interp_.call_list({"winfo", "children", path_})) {
    out.push_back(std::make_shared<TkWidget>(interp_, std::move(p)));
  }
  return out;
}

std::string TkWidget::cget(std::string_view option) {
  std::string opt(option);
  // "foreground" becomes "-foreground"; a name with the dash passes unchanged. The empty test
  // comes first so that opt[0] is read only when there is one.
  if (opt.empty() || opt[0] != '-') opt.insert(opt.begin(), '-');
  return interp_.call({path_, "cget", opt});
}

std::string TkWidget::widget_class() { return interp_.call({"winfo", "class", path_}); }

void TkWidget::set_style(std::string_view style) {
  interp_.call({path_, "configure", "-style", style});
}

double TkWidget::fpixels(std::string_view distance) {
  return interp_.call_double({"winfo", "fpixels", path_, distance});
}

void TkWidget::minsize(int width, int height) {
  interp_.call({"wm", "minsize", path_, num(width), num(height)});
}

void TkWidget::geometry(const std::string& spec) { interp_.call({"wm", "geometry", path_, spec}); }

void TkWidget::update_idletasks() { interp_.update_idletasks(); }

int TkWidget::reqwidth() { return interp_.call_int({"winfo", "reqwidth", path_}); }

int TkWidget::reqheight() { return interp_.call_int({"winfo", "reqheight", path_}); }

std::pair<int, int> TkWidget::screen_size() {
  return {interp_.call_int({"winfo", "screenwidth", path_}), interp_.call_int({"winfo", "screenheight", path_})};
}

}  // namespace talvenor::ui::tk
