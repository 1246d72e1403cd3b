// Settings window helpers: wheel steps, drop-down widths and reading shown values back.
#include "ui/settings_window_helpers.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/tk_widget.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace schema = settings::settings_schema;

// Gives the settings window its small tools: wheel and width arithmetic, the way back from shown
// text to raw values, and window operations such as clearing, revealing, refreshing and tooltips.
// row_complaint sends a shown text through _raw_for and then parse_value, so both must agree on
// what counts as stated. _reveal depends on held.book for the tabs and on open_fold for the folds.
// Tk errors are mostly absorbed where a widget may already be gone, whereas a ControlError during
// a refresh is shown to the user.
int wheel_units(long long delta) {
  const long long n = -(delta / 120);  // |delta / 120| stays far inside long long
  // Deltas under one notch still move a unit: 30 gives -1 and -30 gives 1, while 240 gives -2 by
  // the division above. A delta of 0 gives 1.
  if (n == 0) return delta > 0 ? -1 : 1;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// Rounds the widest label up to whole "0" widths, adds one and keeps the result between 28 and 44.
// With 300 px and a zero of 8 px, that is 37 + 1 + 1 = 39.
int combo_width_chars(long long widest_px, long long zero_px) {
  const long long zero = zero_px < 1 ? 1 : zero_px;
  const long long widest = widest_px < 0 ? 0 : widest_px;
  // Returning early also keeps the additions below from overflowing on a huge width.
  if (widest / zero >= 44) return 44;
  const long long chars = widest / zero + (widest % zero != 0 ? 1 : 0) + 1;
  if (chars < 28) return 28;
  if (chars > 44) return 44;
  return static_cast<int>(chars);
}

// No path and a Tcl error both count as "does not exist", so callers need no handling of their
// own.
bool widget_exists(tk::Interp& tk, const std::optional<std::string>& path) {
  if (!path) return false;
  try {
    return tk.winfo("exists", *path) == "1";
  } catch (const tk::TclError&) {
    return false;
  }
}

// Sends the wheel to the nearest Canvas above the widget and stops the event there, so that a
// drop-down does not change its value while the page scrolls. The handlers keep a reference to tk,
// which must outlive them.
void _wheel_scrolls_page(tk::Interp& tk, const std::string& widget) {
  auto _wheel = [&tk, widget](long long delta) {
    for (std::string p = tk.winfo("parent", widget); !p.empty(); p = tk.winfo("parent", p)) {
      if (tk.winfo("class", p) == "Canvas") {
        tk.call({p, "yview", "scroll", tk::num(wheel_units(delta)), "units"});
        break;
      }
    }
    return tk::Flow::stop;
  };
  tk.bind(widget, "<MouseWheel>", [_wheel](const tk::Event& e) { return _wheel(e.delta); }, false);
  // X11 reports the wheel as buttons 4 and 5; 120 becomes one unit up and -120 one unit down.
  tk.bind(widget, "<Button-4>", [_wheel](const tk::Event&) { return _wheel(120); }, false);
  tk.bind(widget, "<Button-5>", [_wheel](const tk::Event&) { return _wheel(-120); }, false);
}

// A BOOL field gets On and Off whatever its choices say; a field of another kind without choices
// gets an empty list.
std::vector<Option> _options(const su::Field& field) {
  if (field.kind == schema::BOOL) return {{true, "On"}, {false, "Off"}};
  std::vector<Option> out;
  if (field.choices) {
    for (const auto& c : *field.choices) out.emplace_back(c.value, c.label);
  }
  return out;
}

// The order of the cases matters: the automatic text means nothing is stated, then presets
// translate the text, then lists are searched by label. Text that matches nothing is returned as
// typed, for parse_value to judge.
ReadBack _raw_for(const su::Field& field, const std::string& shown, const Unlisted& unlisted) {
  if (!field.automatic.empty() && shown == field.automatic) return {std::nullopt, std::nullopt, false};
  if (field.presets && !field.presets->empty()) return {su::Json(su::preset_raw(field, shown)), std::nullopt, true};
  if (field.kind == schema::CHOICE || !field.automatic.empty()) {
    // A value outside the list is recognised by its formatted text and returned as allowed too, so
    // row_complaint can hand it to parse_value as an exception.
    if (auto it = unlisted.find({field.section, field.key}); it != unlisted.end()) {
      if (shown == su::format_value(field, it->second)) return {it->second, it->second, true};
    }
    for (const auto& [value, label] : _options(field)) {
      if (label == shown) return {value, std::nullopt, true};
    }
  }
  return {su::Json(shown), std::nullopt, true};
}

// An empty result means no complaint. A row that is not in use or states nothing is not checked;
// otherwise the value is parsed just to see whether that throws.
std::optional<std::string> row_complaint(const su::Field& field, const std::string& shown, const Unlisted& unlisted,
                                         bool use) {
  if (!use) return std::nullopt;
  const ReadBack back = _raw_for(field, shown, unlisted);
  if (!back.stated || !back.raw) return std::nullopt;
  try {
    su::parse_value(field, *back.raw, back.allowed.value_or(su::Json(nullptr)));
    return std::nullopt;
  } catch (const su::ValueError& e) {
    std::string text = e.what();
    // The second preset supplies the example number, hence the minimum size of two.
    if (field.presets && field.presets->size() >= 2 && text.find("is not") != std::string::npos) {
      text = field.label + ": pick one from the list, or type a number such as " +
             su::plain_text((*field.presets)[1].value) + ".";
    }
    return text;
  }
}

// ---------------------------------------------------------------- the window's helpers

int SettingsWindow::_px(double n) {
  tk::TkWidget root_widget(*interp_, root_);
  return ui_theme::px(root_widget, n);
}

void SettingsWindow::_clear(const std::string& parent) {
  const auto children = interp_->call_list({"winfo", "children", parent});
  if (children.empty()) return;
  // One call destroys all children together; if that fails, they are destroyed singly, and an
  // error from that second attempt reaches the caller.
  try {
    interp_->destroy(children);
  } catch (const tk::TclError&) {
    for (const auto& c : children) interp_->destroy({c});
  }
}

int SettingsWindow::_combo_width(const std::vector<std::string>& labels) {
  try {
    // Tk measures widget widths in "0" characters of the font, so this is the divisor. If
    // measuring fails, the minimum of 28 is used.
    const long long zero = interp_->call_int({"font", "measure", "TkTextFont", "0"});
    long long widest = 0;
    for (const auto& label : labels) {
      widest = std::max<long long>(widest, interp_->call_int({"font", "measure", "TkTextFont", label}));
    }
    return combo_width_chars(widest, zero);
  } catch (...) {
    return 28;
  }
}

// Works in two passes over the chain from the widget up to the root: first selecting the tab and
// opening folds, then scrolling. A Tcl error or a Canvas without children ends it quietly, with
// the earlier steps left in effect.
void SettingsWindow::_reveal(const std::string& widget) {
  tk::Interp& tk = *interp_;
  try {
    std::vector<std::string> chain;
    for (std::string w = widget; !w.empty(); w = w == root_ ? std::string() : tk.winfo("parent", w)) {
      chain.push_back(w);
    }
    for (const auto& item : chain) {
      // The item directly below the notebook is the tab to select.
      if (held.book && item != root_ && tk.winfo("parent", item) == *held.book) {
        tk.call({*held.book, "select", item});
      }
      if (auto fold = open_fold.find(item); fold != open_fold.end()) fold->second();
    }
    // Newly shown widgets have no final geometry until idle tasks run, and the scroll position is
    // computed from it.
    tk.update_idletasks();
    for (const auto& item : chain) {
      if (tk.winfo("class", item) != "Canvas") continue;
      const std::string inner = tk.call_list({"winfo", "children", item}).at(0);
      const int height = std::max(tk.winfo_int("height", inner), 1);
      const int offset = tk.winfo_int("rooty", widget) - tk.winfo_int("rooty", inner);
      // Leaves some space above the widget. If _px(60) is 60, an offset of 700 in a frame 1600
      // high gives 640 / 1600 = 0.4.
      const int top = std::max(0, offset - _px(60));
      tk.call({item, "yview", "moveto", std::to_string(static_cast<double>(top) / height)});
      break;
    }
    tk.call({"focus", widget});
  } catch (const tk::TclError&) {
  } catch (const std::out_of_range&) {
  }
}

void SettingsWindow::_fail(const std::exception& exc) {
  dialogs_->error(std::string(settings_ui::_WINDOW_TITLE), exc.what(), root_);
}

// If the link fails, the old state stays, and there is neither a render nor an announcement. The
// announcement otherwise waits until the new state is drawn.
void SettingsWindow::_refresh(const std::optional<std::string>& announce) {
  try {
    held.state = link->get_state();
  } catch (const ControlError& e) {
    _fail(e);
    return;
  }
  _render();
  if (announce) dialogs_->info(std::string(settings_ui::_WINDOW_TITLE), *announce, root_);
}

void SettingsWindow::_refresh_all() {
  // Both cached results are dropped before the refresh so that its render cannot use them again.
  held.update_checks.reset();
  held.bridge_release_cache.reset();
  _refresh();
}

// ---------------------------------------------------------------- tooltips

void SettingsWindow::_tooltip(const std::string& widget, TipText text) {
  struct Tip {
    std::optional<std::string> after;
    std::optional<std::string> win;
  };
  // Shared by the widget's three bindings; goes with them at its <Destroy>.
  auto tip = std::make_shared<Tip>();
  auto _hide = [this, tip] {
    // The id is taken out before cancelling, so hiding twice is harmless and a failed cancel
    // leaves nothing behind.
    if (auto id = std::exchange(tip->after, std::nullopt)) {
      try {
        interp_->after_cancel(*id);
      } catch (const tk::TclError&) {
      }
    }
    if (auto win = std::exchange(tip->win, std::nullopt)) {
      try {
        interp_->destroy({*win});
      } catch (const tk::TclError&) {
      }
    }
  };
  auto _show = [this, tip, widget, text = std::move(text)] {
    // The timer has fired, so its id is spent and must not be cancelled later.
    tip->after.reset();
    tk::Interp& tk = *interp_;
    std::string win;
    try {
      win = tk.create("toplevel", child(widget, "tip"));
      tk.call({"wm", "overrideredirect", win, "1"});
      const int x = tk.winfo_int("rootx", widget);
      const int y = tk.winfo_int("rooty", widget) + tk.winfo_int("height", widget) + _px(4);
      tk.call({"wm", "geometry", win, "+" + std::to_string(x) + "+" + std::to_string(y)});
      // A text given as a function is called each time the tip appears, so it can reflect the
      // current state.
      const std::string words = std::holds_alternative<std::string>(text)
                                    ? std::get<std::string>(text)
                                    : std::get<std::function<std::string()>>(text)();
      const std::string label = tk.create(
          "label", win + ".text",
          {"-text", words, "-justify", "left", "-wraplength", tk::num(_px(420)), "-background", ui_theme::INK,
           "-foreground", "#FFFFFF", "-font", ui_theme::FONT_SMALL, "-padx", tk::num(_px(10)), "-pady",
           tk::num(_px(7))});
      tk.pack(label);
      tip->win = win;
    } catch (const tk::TclError&) {
      // A half-built tip is not kept: nothing would close it before its widget goes.
      if (!win.empty()) {
        try {
          tk.destroy({win});
        } catch (const tk::TclError&) {
        }
      }
    }
  };
  auto _enter = [this, tip, _hide, _show] {
    // Hiding first cancels a timer still running, so repeated <Enter> events cannot leave two tips
    // with only one remembered.
    _hide();
    tip->after = interp_->after(TIP_DELAY_MS, _show);
  };
  interp_->bind(widget, "<Enter>", [_enter](const tk::Event&) {
    _enter();
    return tk::Flow::proceed;
  });
  interp_->bind(widget, "<Leave>", [_hide](const tk::Event&) {
    _hide();
    return tk::Flow::proceed;
  });
  // Without this, a timer could still fire for a widget that has gone.
  interp_->bind(widget, "<Destroy>", [_hide](const tk::Event&) {
    _hide();
    return tk::Flow::proceed;
  });
}

}  // namespace talvenor::ui
