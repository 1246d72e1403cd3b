// Scrolling pages and the small label makers of the settings window's pages.
#include <algorithm>
#include <stdexcept>

#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace theme = ui_theme;

std::string SettingsWindow::_scrolling_page(const std::string& book, const std::string& title) {
  tk::Interp& tk = *interp_;
  const std::string page = tk.create("ttk::frame", child(book, "page"), {"-padding", "10"});
  const std::string canvas = tk.create("canvas", page + ".canvas", {"-borderwidth", "0", "-highlightthickness", "0"});
  const std::string scroll = tk.create("ttk::scrollbar", page + ".scroll",
                                       {"-orient", "vertical", "-command", tk::Value::list({canvas, "yview"})});
  const std::string inner = tk.create("ttk::frame", canvas + ".inner");
  tk.bind(inner, "<Configure>", [&tk, canvas](const tk::Event&) {
    tk.call({canvas, "configure", "-scrollregion", tk.call({canvas, "bbox", "all"})});
    return tk::Flow::proceed;
  });
  const std::string window =
      tk.call({canvas, "create", "window", "0", "0", "-window", inner, "-anchor", "nw"});
  _fill_width(canvas, window, inner);
  tk.configure(canvas, {"-yscrollcommand", tk::Value::list({scroll, "set"})});
  tk.pack(canvas, {"-side", "left", "-fill", "both", "-expand", "1"});
  tk.pack(scroll, {"-side", "right", "-fill", "y"});

  // The wheel scrolls this page while the pointer is over it; X11 wheels are buttons 4 and 5.
  auto _wheel = [&tk, canvas](long long delta) {
    tk.call({canvas, "yview", "scroll", tk::num(wheel_units(delta)), "units"});
    return tk::Flow::proceed;
  };
  tk.bind(canvas, "<Enter>", [&tk, _wheel](const tk::Event&) {
    tk.bind_all("<MouseWheel>", [_wheel](const tk::Event& e) { return _wheel(e.delta); }, false);
    tk.bind_all("<Button-4>", [_wheel](const tk::Event&) { return _wheel(120); }, false);
    tk.bind_all("<Button-5>", [_wheel](const tk::Event&) { return _wheel(-120); }, false);
    return tk::Flow::proceed;
  });
  tk.bind(canvas, "<Leave>", [&tk](const tk::Event&) {
    tk.unbind_all("<MouseWheel>");
    tk.unbind_all("<Button-4>");
    tk.unbind_all("<Button-5>");
    return tk::Flow::proceed;
  });
  // A lazily built tab's placeholder takes the page into itself; a notebook shows it as a tab.
  if (tk.winfo("class", book) == "TNotebook") {
    tk.call({book, "add", page, "-text", title});
  } else {
    tk.pack(page, {"-fill", "both", "-expand", "1"});
  }
  return inner;
}

void SettingsWindow::_fill_width(const std::string& canvas, const std::string& window, const std::string& inner) {
  tk::Interp& tk = *interp_;
  auto _fit = [this, &tk, canvas, window](const tk::Event&) {
    try {
      const int wanted = std::max(tk.winfo_int("width", canvas), _px(560));
      const std::string current = tk.call({canvas, "itemcget", window, "-width"});
      std::size_t used = 0;
      const int now = current.empty() ? 0 : std::stoi(current, &used);
      if (!current.empty() && used != current.size()) return tk::Flow::proceed;
      if (now != wanted) tk.call({canvas, "itemconfigure", window, "-width", tk::num(wanted)});
    } catch (const tk::TclError&) {
    } catch (const std::logic_error&) {  // not a whole number
    }
    return tk::Flow::proceed;
  };
  tk.bind(canvas, "<Configure>", _fit, true);
  tk.bind(inner, "<Configure>", _fit, true);
}

std::string SettingsWindow::_bold(const std::string& parent, const std::string& text) {
  return interp_->create("ttk::label", child(parent, "bold"), {"-text", text, "-font", theme::FONT_H2});
}

std::string SettingsWindow::_note(const std::string& parent, const std::string& text,
                                  const std::optional<std::string>& color, int wrap) {
  return interp_->create("ttk::label", child(parent, "note"),
                         {"-text", text, "-wraplength", tk::num(_px(wrap)), "-justify", "left", "-foreground",
                          color ? tk::Value(*color) : tk::Value(theme::TEXT_2)});
}

void SettingsWindow::_paint_update_pill(const std::string& label, const std::string& source) {
  auto it = _UPDATE_PILLS.find(source);
  const settings_ui::Pill& pill = it != _UPDATE_PILLS.end() ? it->second : _UPDATE_PILLS.at("default");
  interp_->configure(label, {"-text", pill.first, "-style", theme::chip_style(pill.second)});
}

}  // namespace talvenor::ui
