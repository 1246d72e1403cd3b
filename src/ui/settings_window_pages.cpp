// Scrolling pages and the small label makers of the settings window's pages.
#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace theme = ui_theme;

// Builds the scrolling frame that a settings page fills and keeps the page's labels wrapped to the
// width they really get. _scrolling_page ties the inner frame's width to the canvas through
// _fill_width and returns that inner frame to its caller. Separately, _wrap_to_room_later queues
// an idle run of _wrap_to_room, which walks the mapped widgets under root_ and remembers in
// held.label_wraps what it did to a label, so that a later run can widen it again. The remaining
// methods make or repaint a single label.
std::string SettingsWindow::_scrolling_page(const std::string& book, const std::string& title) {
  tk::Interp& tk = *interp_;
  const std::string page = tk.create("ttk::frame", child(book, "page"), {"-padding", "10"});
  const std::string canvas = tk.create("canvas", page + ".canvas", {"-borderwidth", "0", "-highlightthickness", "0"});
  const std::string scroll = tk.create("ttk::scrollbar", page + ".scroll",
                                       {"-orient", "vertical", "-command", tk::Value::list({canvas, "yview"})});
  const std::string inner = tk.create("ttk::frame", canvas + ".inner");
  // Content added later makes the inner frame grow, so the scroll region is measured again on its
  // resize. Without this the new rows could not be scrolled to.
  tk.bind(inner, "<Configure>", [&tk, canvas](const tk::Event&) {
    tk.call({canvas, "configure", "-scrollregion", tk.call({canvas, "bbox", "all"})});
    return tk::Flow::proceed;
  });
  // The returned item id is kept because the width is set on this canvas item, not on the inner
  // frame itself.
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
  // These bindings cover the whole application rather than the canvas, which is why they are made
  // on Enter and taken back on Leave instead of once at build time.
  tk.bind(canvas, "<Enter>", [&tk, _wheel](const tk::Event&) {
    tk.bind_all("<MouseWheel>", [_wheel](const tk::Event& e) { return _wheel(e.delta); }, false);
    // Button events carry no wheel delta, so a fixed 120 up or -120 down goes through the same
    // conversion as a real one.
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

// Keeps the item as wide as the canvas but not below _px(560). At a scale of 1, a 400 pixel canvas
// gives 560 and a 900 pixel canvas gives 900.
void SettingsWindow::_fill_width(const std::string& canvas, const std::string& window, const std::string& inner) {
  tk::Interp& tk = *interp_;
  auto _fit = [this, &tk, canvas, window](const tk::Event&) {
    try {
      const int wanted = std::max(tk.winfo_int("width", canvas), _px(560));
      const std::string current = tk.call({canvas, "itemcget", window, "-width"});
      std::size_t used = 0;
      // stoi stops at the first character it cannot use: "560.0" leaves used at 3 of 5, and the
      // handler then changes nothing. An empty width counts as 0 and so gets set.
      const int now = current.empty() ? 0 : std::stoi(current, &used);
      if (!current.empty() && used != current.size()) return tk::Flow::proceed;
      // A new width resizes the inner frame and runs this handler again; the comparison makes that
      // second run change nothing.
      if (now != wanted) tk.call({canvas, "itemconfigure", window, "-width", tk::num(wanted)});
    } catch (const tk::TclError&) {
    } catch (const std::logic_error&) {  // not a whole number
    }
    return tk::Flow::proceed;
  };
  tk.bind(canvas, "<Configure>", _fit, true);
  tk.bind(inner, "<Configure>", _fit, true);
}

namespace {

// A padding list's right side: Tk's -padding and -padx forms (one, two or four values).
int right_of(const std::vector<std::string>& values, std::size_t right_index) {
  // With right_index 2, {10 4} falls back to 10 and {1 2 3 4} gives 3. The list must not be empty,
  // because front() is read.
  const std::string& v = values.size() > right_index ? values[right_index] : values.front();
  try {
    return static_cast<int>(std::stod(v));
  } catch (const std::logic_error&) {
    return 0;
  }
}

}  // namespace

// Requests made before the idle moment collapse into one. The flag drops before the walk, so a
// change during it can queue another, and root_gone_ is tested again because the window may go in
// between.
void SettingsWindow::_wrap_to_room_later() {
  if (held.wrap_pending || root_gone_) return;
  held.wrap_pending = true;
  interp_->after_idle([this] {
    held.wrap_pending = false;
    if (!root_gone_) _wrap_to_room();
  });
}

void SettingsWindow::_wrap_to_room() {
  tk::Interp& tk = *interp_;
  const int floor = _px(120);
  const int margin = _px(8);  // the label's own border and padding
  std::map<std::string, Held::LabelWrap> seen;
  std::function<void(const std::string&)> walk = [&](const std::string& w) {
    for (const std::string& c : tk.call_list({"winfo", "children", w})) {
      if (tk.winfo("ismapped", c) != "1") continue;
      const std::string cls = tk.winfo("class", c);
      if (cls == "Toplevel") continue;  // a dialog lays itself out
      if (cls != "TLabel" && cls != "Label") {
        walk(c);
        continue;
      }
      if (held.own_wraps.count(c) || tk.call({c, "cget", "-text"}).empty()) continue;
      const std::string manager = tk.winfo("manager", c);
      // The outer padding is read further down from the manager's own info, in the form that pack
      // and grid give it.
      if (manager != "pack" && manager != "grid") continue;
      const std::string wrap_text = tk.call({c, "cget", "-wraplength"});
      const int now = wrap_text.empty() ? 0 : static_cast<int>(std::stod(wrap_text));
      Held::LabelWrap wrap = held.label_wraps.count(c) ? held.label_wraps.at(c) : Held::LabelWrap{};
      // Set by its page since (or never seen): that is its own wrap now.
      if (now != wrap.given) wrap = {now > 0 ? now : -tk.winfo_int("reqwidth", c), now, 0};
      // Above 0 this is the wrap the page chose; below 0 it is minus the width asked for by a
      // label without a wrap, such as -300.
      const int own = wrap.own;
      int pad = 0;
      const std::string parent = tk.winfo("parent", c);
      if (tk.winfo("class", parent) == "TFrame") {
        const auto padding = tk.call_list({parent, "cget", "-padding"});
        if (!padding.empty()) pad += right_of(padding, 2);
      }
      const auto info = tk.call_list({manager, "info", c});
      for (std::size_t i = 0; i + 1 < info.size(); i += 2)
        if (info[i] == "-padx") pad += right_of(tk.call_list({"lindex", info[i + 1]}), 1);
      // A parent 400 wide, a label at x 10, pad 10 and margin 8 leave a room of 372.
      const int room = std::max(floor, tk.winfo_int("width", parent) - tk.winfo_int("x", c) - pad - margin);
      const int width = tk.winfo_int("width", c);
      const int asked = tk.winfo_int("reqwidth", c);
      int want = now;
      if (width < asked) {
        // Given less than it asks for: narrower by what it lacks, within its room.
        const int short_by = asked - width;
        // With a wrap of 300, a request of 304 and a width of 250, the label lacks 54 and gets
        // 246. The floor is applied last, so it wins over room and own.
        want = std::min(room, now > 0 ? now - short_by : width - margin);
        if (own > 0) want = std::min(want, own);
        want = std::max(floor, want);
        // Widening later asks for more room than this, which keeps a label from flipping between
        // two wraps at one window size.
        wrap.cap = room;
      } else if (now > 0 && (own < 0 || now < own) && room > now + margin && room > wrap.cap) {
        // Narrowed before and given room since: back towards its own wrap (none at all for
        // a text that did not wrap and fits whole).
        want = own > 0 ? std::min(own, room) : (-own <= room ? 0 : room);
      }
      if (want != now) tk.configure(c, {"-wraplength", tk::num(want)});
      // The next run compares the label's wrap with this value to notice that the page has set
      // another.
      wrap.given = want;
      seen[c] = wrap;
    }
  };
  try {
    walk(root_);
  } catch (const tk::TclError&) {  // a widget went during the walk: the next change walks again
  } catch (const std::logic_error&) {
  }
  held.label_wraps = std::move(seen);
  for (auto it = held.own_wraps.begin(); it != held.own_wraps.end();) {
    try {
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = tk.winfo("exists", *it) == "1" ? std::next(it) : held.own_wraps.erase(it);
    } catch (const tk::TclError&) {
      it = held.own_wraps.erase(it);
    }
  }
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
  // An unknown source is painted as "default". That entry has to exist, since at() throws without
  // it.
  auto it = _UPDATE_PILLS.find(source);
  const settings_ui::Pill& pill = it != _UPDATE_PILLS.end() ? it->second : _UPDATE_PILLS.at("default");
  interp_->configure(label, {"-text", pill.first, "-style", theme::chip_style(pill.second)});
}

}  // namespace talvenor::ui
