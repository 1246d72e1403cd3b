// What the theme asks of a window widget; the Tk layer's widgets answer it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::ui {

// A widget of a window. Calls that fail throw a std::exception (the Tk layer's TclError
// for a Tk error).
class Widget {
 public:
  virtual ~Widget() = default;
  // Direct children in the toolkit's order.
  virtual std::vector<std::shared_ptr<Widget>> children() = 0;
  // The text form of a configuration option; throws when the widget has no such option.
  virtual std::string cget(std::string_view option) = 0;
  // The widget's class ("TLabel", "TButton", "Label", ...).
  virtual std::string widget_class() = 0;
  virtual void set_style(std::string_view style) = 0;

  // Screen measures of the widget's screen: pixels in the given distance ("1i").
  virtual double fpixels(std::string_view distance) = 0;
  // Top-level window operations (the root or a toplevel).
  virtual void minsize(int width, int height) = 0;
  virtual void geometry(const std::string& spec) = 0;
  virtual void update_idletasks() = 0;
  virtual int reqwidth() = 0;
  virtual int reqheight() = 0;
  // The widget's screen in pixels, width then height; zeros when unknown.
  virtual std::pair<int, int> screen_size() { return {0, 0}; }
};

}  // namespace talvenor::ui
