// A Tk widget of an interpreter, by path name, as the theme's Widget.
#pragma once

#include "ui/tk.h"
#include "ui/widget.h"

#include <string>

namespace talvenor::ui::tk {

class TkWidget final : public Widget {
 public:
  // The interpreter outlives the widget object.
  TkWidget(Interp& interp, std::string path) : interp_(interp), path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  std::vector<std::shared_ptr<Widget>> children() override;
  // The option with or without its leading "-".
  std::string cget(std::string_view option) override;
  std::string widget_class() override;
  void set_style(std::string_view style) override;
  double fpixels(std::string_view distance) override;
  void minsize(int width, int height) override;
  void geometry(const std::string& spec) override;
  void update_idletasks() override;
  int reqwidth() override;
  int reqheight() override;
  std::pair<int, int> screen_size() override;

 private:
  Interp& interp_;
  std::string path_;
};

}  // namespace talvenor::ui::tk
