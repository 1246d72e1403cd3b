// The Status page: this PC, where settings come from, the sign-in screen, and the copy of
// diagnostics for support with its raw-details box. Drawn from the held state only, once per
// build of the page and only when its tab is shown.
#include <unistd.h>

#include <ctime>
#include <memory>

#include "settings/registry_settings.h"
#include "ui/settings_ui_status.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace theme = ui_theme;

// The host_name hook wins when set, which lets a test fix the name. A failing gethostname gives an
// empty name, not an error.
std::string SettingsWindow::_host_name() {
  if (host_name) return host_name();
  // The buffer is zeroed and one byte is held back, so the text stays terminated even when a long
  // name is cut without its own terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string SettingsWindow::_status_dump(const LinkJson& st) { return su::status_dump(st, _host_name()); }

// Returns the path of the new card, and callers pack their content under it. Several cards share
// one parent, so the card's name comes from child(), while the parts inside can have fixed names.
// An empty chip leaves the chip out, and tone is then unused.
std::string SettingsWindow::_status_card(const std::string& parent, const std::string& title, const std::string& chip,
                                         const std::string& tone) {
  tk::Interp& tk = *interp_;
  const std::string card =
      tk.create("ttk::frame", child(parent, "card"),
                {"-style", theme::CARD, "-padding",
                 tk::Value::list({tk::num(_px(16)), tk::num(_px(12)), tk::num(_px(16)), tk::num(_px(14))})});
  tk.pack(card, {"-fill", "x", "-anchor", "w", "-pady", tk::Value::list({"0", tk::num(_px(10))})});
  const std::string head = tk.create("ttk::frame", card + ".head");
  tk.pack(head, {"-fill", "x"});
  tk.pack(tk.create("ttk::label", head + ".title", {"-text", title, "-font", theme::FONT_H3}), {"-side", "left"});
  if (!chip.empty()) {
    tk.pack(tk.create("ttk::label", head + ".chip", {"-text", chip, "-style", theme::chip_style(tone)}),
            {"-side", "left", "-padx", tk::Value::list({tk::num(_px(10)), "0"})});
  }
  return card;
}

void SettingsWindow::_status_this_pc(const std::string& inner, const LinkJson& st) {
  tk::Interp& tk = *interp_;
  const su::ThisPc pc = su::this_pc(st, _host_name());
  const std::string card = _status_card(inner, "This PC");
  const std::string header = tk.create("ttk::frame", card + ".header");
  tk.pack(header, {"-fill", "x", "-anchor", "w", "-pady", tk::Value::list({tk::num(_px(6)), "0"})});
  tk.pack(tk.create("ttk::label", header + ".host", {"-text", pc.header}), {"-side", "left"});
  // The run text is optional, and without it the header holds the host label alone.
  if (pc.run) {
    tk.pack(tk.create("ttk::label", header + ".run", {"-text", *pc.run, "-foreground", theme::MUTED}),
            {"-side", "left", "-padx", tk::Value::list({tk::num(_px(12)), "0"})});
  }
  const std::string facts = tk.create("ttk::frame", card + ".facts");
  tk.pack(facts, {"-fill", "x", "-anchor", "w", "-pady", tk::Value::list({tk::num(_px(4)), "0"})});
  // The minimum width keeps the values in one line down the card even when the labels are short.
  tk.call({"grid", "columnconfigure", facts, "0", "-minsize", tk::num(_px(80))});
  auto _fact = [this, &tk, facts](const std::string& label, const std::string& value, const std::string& muted) {
    // The next free row is the number of cells already in column 1. With two facts placed, the
    // count is 2 and the third goes to row 2. This holds only while each fact grids exactly one
    // cell in that column.
    const std::string row = tk::num(static_cast<int>(tk.call_list({"grid", "slaves", facts, "-column", "1"}).size()));
    const std::string pad = tk::num(_px(2));
    tk.grid(tk.create("ttk::label", child(facts, "label"), {"-text", label, "-foreground", theme::TEXT_2}),
            {"-row", row, "-column", "0", "-sticky", "nw", "-pady", pad});
    const std::string cell = tk.create("ttk::frame", child(facts, "cell"));
    tk.grid(cell, {"-row", row, "-column", "1", "-sticky", "w", "-pady", pad});
    tk.pack(tk.create("ttk::label", cell + ".value", {"-text", value}), {"-side", "left"});
    if (!muted.empty()) {
      tk.pack(tk.create("ttk::label", cell + ".muted", {"-text", muted, "-foreground", theme::MUTED}),
              {"-side", "left", "-padx", tk::Value::list({tk::num(_px(12)), "0"})});
    }
  };
  for (const su::Fact& f : pc.facts) _fact(f.label, f.value, f.muted);
}

void SettingsWindow::_status_logon(const std::string& inner, const LinkJson& st) {
  const su::LogonCard logon = su::logon_card(st);
  const std::string card = _status_card(inner, "Sign-in screen", logon.chip, logon.tone);
  interp_->pack(_note(card, logon.text, std::string(theme::TEXT), 700),
                {"-anchor", "w", "-pady", tk::Value::list({tk::num(_px(6)), "0"})});
}

void SettingsWindow::_status_layers(const std::string& inner, const LinkJson& st) {
  tk::Interp& tk = *interp_;
  const std::vector<su::LayerEntry> entries = su::layer_entries(st);
  const std::string card = _status_card(inner, "Where settings come from");
  tk.pack(_note(card, "Listed from weakest to strongest. Where two layers set the same value, the one further down wins.",
                std::nullopt, 700),
          {"-anchor", "w", "-pady", tk::Value::list({tk::num(_px(4)), tk::num(_px(4))})});
  // Numbers start at 1, and a separator comes before each layer but the first: three layers give
  // two separators.
  int number = 0;
  for (const su::LayerEntry& e : entries) {
    if (++number > 1) {
      tk.pack(tk.create("ttk::separator", child(card, "sep"), {"-orient", "horizontal"}),
              {"-fill", "x", "-pady", tk::Value::list({tk::num(_px(10)), "0"})});
    }
    _status_layer(card, number, e);
  }
}

// Lays one layer out as a grid: the number in column 0, the heading and the body below each other
// in column 1. The number also names the timer of the Copy button, so it must differ between the
// layers of a page.
void SettingsWindow::_status_layer(const std::string& card, int number, const su::LayerEntry& e) {
  tk::Interp& tk = *interp_;
  const std::string row = tk.create("ttk::frame", child(card, "layer"));
  tk.pack(row, {"-fill", "x", "-anchor", "w", "-pady", tk::Value::list({tk::num(_px(10)), "0"})});
  tk.call({"grid", "columnconfigure", row, "0", "-minsize", tk::num(_px(24))});
  // Column 1 takes all the spare width, and the number column stays at its minimum.
  tk.call({"grid", "columnconfigure", row, "1", "-weight", "1"});
  tk.grid(tk.create("ttk::label", row + ".number",
                    {"-text", tk::num(number), "-font", theme::FONT_STRONG, "-foreground", theme::MUTED}),
          {"-row", "0", "-column", "0", "-sticky", "w"});
  const std::string head = tk.create("ttk::frame", row + ".head");
  const std::string body = tk.create("ttk::frame", row + ".body");
  tk.grid(head, {"-row", "0", "-column", "1", "-sticky", "ew"});
  tk.grid(body, {"-row", "1", "-column", "1", "-sticky", "ew"});
  const std::string p10 = tk::num(_px(10));
  tk.pack(tk.create("ttk::label", head + ".title", {"-text", e.title, "-style", theme::ROW_TITLE}), {"-side", "left"});
  tk.pack(tk.create("ttk::label", head + ".chip", {"-text", e.chip, "-style", theme::chip_style(e.tone)}),
          {"-side", "left", "-padx", tk::Value::list({p10, "0"})});
  tk.pack(tk.create("ttk::label", head + ".about", {"-text", e.about, "-foreground", theme::MUTED}),
          {"-side", "left", "-padx", tk::Value::list({p10, "0"})});
  const std::string p4 = tk::num(_px(4));
  for (const auto& [text, color] : e.lines) {
    tk.pack(tk.create("ttk::label", child(body, "line"),
                      {"-text", text, "-foreground", color, "-wraplength", tk::num(_px(620)), "-justify", "left"}),
            {"-anchor", "w", "-pady", tk::Value::list({p4, "0"})});
  }
  for (const LinkJson& complaint : e.ignored) {
    const std::string line = tk.create("ttk::frame", child(body, "ignored"));
    tk.pack(line, {"-fill", "x", "-anchor", "w", "-pady", tk::Value::list({p4, "0"})});
    tk.pack(tk.create("ttk::label", line + ".chip", {"-text", "ignored", "-style", theme::chip_style("warn")}),
            {"-side", "left", "-anchor", "n", "-padx", tk::Value::list({"0", tk::num(_px(8))})});
    // Wraps at 540 instead of the 620 used for plain lines, because the chip takes room on the
    // left.
    tk.pack(tk.create("ttk::label", line + ".text",
                      {"-text", _plain_complaint(complaint), "-wraplength", tk::num(_px(540)), "-justify", "left"}),
            {"-side", "left", "-anchor", "w"});
  }
  // A layer without a registry key gets no key row and no Copy button.
  if (!e.key.empty()) {
    const std::string line = tk.create("ttk::frame", body + ".key");
    tk.pack(line, {"-fill", "x", "-anchor", "w", "-pady", tk::Value::list({tk::num(_px(6)), "0"})});
    tk.pack(tk.create("ttk::label", line + ".path",
                      {"-text", e.key + "  (value " + std::string(settings::registry_settings::VALUE_NAME) + ")",
                       "-font", theme::FONT_MONO_SMALL, "-foreground", theme::MUTED}),
            {"-side", "left"});
    const std::string copy =
        tk.create("ttk::button", line + ".copy", {"-text", "Copy", "-style", theme::SMALL_BUTTON, "-width", "7"});
    tk.pack(copy, {"-side", "left", "-padx", tk::Value::list({p10, "0"})});
    // The button can be pressed long after _status_layers has returned and its entries are gone,
    // so the callback needs its own copy of the key, not the reference e.
    const std::string key = e.key;
    // One timer name for each layer, such as status_copy_3 for the third, so a notice on one
    // button does not replace the pending restore of another.
    const std::string timer = "status_copy_" + std::to_string(number);
    tk.configure(copy, {"-command", tk.command(
                                        [this, copy, key, timer] {
                                          _copy_to_clipboard(key);
                                          _say_for_a_moment(copy, "Copied", "Copy", timer);
                                        },
                                        copy)});
  }
}

// Makes the empty scrolling page at once but fills it only when its tab is selected, either right
// here or later from the tab-changed binding.
void SettingsWindow::_build_status_tab(const std::string& book) {
  tk::Interp& tk = *interp_;
  const std::string inner = _scrolling_page(book, "Status");
  const std::string notebook = tk.winfo("parent", book);
  // The lambda below is copied into held and again for each event. The copies must share one flag,
  // since a bool captured by value would let a later copy draw the page a second time.
  auto drawn = std::make_shared<bool>(false);
  auto _draw_if_shown = [this, &tk, inner, notebook, book, drawn] {
    if (*drawn) return;
    // The stored function can outlive its page. A destroyed page, another selected tab or a Tcl
    // error from a missing notebook each mean there is nothing to draw now.
    try {
      if (tk.winfo("exists", inner) != "1") return;
      if (tk.call({notebook, "select"}) != book) return;
    } catch (const tk::TclError&) {
      return;
    }
    *drawn = true;
    // The flag is already set at this point, so a tab event that arrives while the page is being
    // filled does not start a second drawing.
    _fill_status(inner);
  };
  // Replaces the function of the previous build. The binding looks it up at event time, so it
  // serves the newest page without being bound again.
  held.status_draw = _draw_if_shown;
  // Rebuilding the page inside the same notebook must not bind again, so the notebook's path is
  // remembered and only a different one gets a binding.
  if (held.status_notebook != notebook) {
    held.status_notebook = notebook;
    tk.bind(notebook, "<<NotebookTabChanged>>", [this](const tk::Event&) {
      if (held.status_draw) {
        // Runs a copy, so the function stays alive even if drawing leads to a rebuild that
        // replaces held.status_draw.
        auto draw = *held.status_draw;
        draw();
      }
      return tk::Flow::proceed;
    });
  }
  // When the tab is already selected no change event will come, so the page has to be drawn now.
  _draw_if_shown();
}

void SettingsWindow::_fill_status(const std::string& inner) {
  tk::Interp& tk = *interp_;
  // One copy of the state feeds the cards, the raw box and the diagnostics. What is copied later
  // matches what the page shows, even if held.state has changed since.
  const LinkJson st = held.state;
  const std::string raw = _status_dump(st);
  _status_this_pc(inner, st);
  _status_layers(inner, st);
  _status_logon(inner, st);
  const std::string card = _status_card(inner, "Send to Talvenor support");
  tk.pack(_note(card,
                "Copy diagnostics copies this page, every setting in force and the devices this PC sees (including "
                "the names of nearby badges) as text, ready to paste into a message to Talvenor support.",
                std::nullopt, 700),
          {"-anchor", "w", "-pady", tk::Value::list({tk::num(_px(6)), tk::num(_px(10))})});
  const std::string buttons = tk.create("ttk::frame", card + ".buttons");
  tk.pack(buttons, {"-fill", "x", "-anchor", "w"});
  // Created empty and not packed, so it takes no space until the first copy puts its text in.
  const std::string said = _note(card, "", std::string(theme::TEXT), 700);
  const std::string copy = tk.create("ttk::button", buttons + ".copy", {"-text", "Copy diagnostics", "-style", theme::PRIMARY_BUTTON});
  tk.pack(copy, {"-side", "left"});
  const std::string toggle = tk.create("ttk::button", buttons + ".raw", {"-text", "Show raw details"});
  tk.pack(toggle, {"-side", "left", "-padx", tk::Value::list({tk::num(_px(10)), "0"})});
  const std::string raw_box = tk.create("ttk::frame", card + ".rawbox");
  // The box is as high as the dump has lines and does not wrap, so it needs only a sideways
  // scrollbar.
  const std::string text =
      tk.create("text", raw_box + ".text",
                {"-font", theme::FONT_MONO_SMALL, "-wrap", "none", "-width", "90", "-height",
                 tk::num(static_cast<int>(su::line_count(raw)))});
  const std::string sideways = tk.create("ttk::scrollbar", raw_box + ".sideways",
                                         {"-orient", "horizontal", "-command", tk::Value::list({text, "xview"})});
  tk.configure(text, {"-xscrollcommand", tk::Value::list({sideways, "set"})});
  // The text must go in before the widget is disabled, because a disabled Text ignores inserts.
  tk.call({text, "insert", "1.0", raw});
  tk.configure(text, {"-state", "disabled"});
  tk.pack(text, {"-fill", "x"});
  tk.pack(sideways, {"-fill", "x"});

  // Joins the dump, the settings text and a time stamp taken at the click, then reports the line
  // count of the joined text. The dump and the state are held by value, since _fill_status has
  // long returned by then.
  auto _copy_diagnostics = [this, &tk, raw, st, said, raw_box] {
    std::optional<std::string> settings_text;
    // The settings text is an extra: if making it throws, settings_text stays empty and the dump
    // is still copied.
    try {
      settings_text = _as_text(st);
    } catch (const std::exception&) {  // the copy goes without the settings text
    }
    const std::string copied = su::diagnostics_copy(raw, settings_text, su::diagnostics_stamp(std::time(nullptr)));
    _copy_to_clipboard(copied);
    tk.configure(said, {"-text", "Copied " + std::to_string(su::line_count(copied)) +
                                     " lines to the clipboard. Paste them into your message to Talvenor support."});
    const tk::Value pady = tk::Value::list({tk::num(_px(8)), "0"});
    // An empty manager means the raw box is not packed, and pack -before would raise an error for
    // such a box. When it is open, the note goes directly above it.
    if (!tk.winfo("manager", raw_box).empty()) {
      tk.pack(said, {"-anchor", "w", "-pady", pady, "-before", raw_box});
    } else {
      tk.pack(said, {"-anchor", "w", "-pady", pady});
    }
  };
  tk.configure(copy, {"-command", tk.command(_copy_diagnostics, copy)});
  // Brings the box and the button text in line with held.status_raw_open, where unset counts as
  // closed. The choice lives in held and not in a widget, so it survives a rebuild of the page.
  auto _paint_raw = [this, &tk, raw_box, toggle] {
    if (held.status_raw_open.value_or(false)) {
      // Packed without a position, the box goes to the end of the card and so below a copy note
      // that is already there.
      tk.pack(raw_box, {"-fill", "x", "-pady", tk::Value::list({tk::num(_px(10)), "0"})});
      tk.configure(toggle, {"-text", "Hide raw details"});
    } else {
      tk.call({"pack", "forget", raw_box});
      tk.configure(toggle, {"-text", "Show raw details"});
    }
  };
  auto _toggle_raw = [this, _paint_raw] {
    held.status_raw_open = !held.status_raw_open.value_or(false);
    _paint_raw();
  };
  tk.configure(toggle, {"-command", tk.command(_toggle_raw, toggle)});
  // The first paint applies the choice kept from an earlier build. A box left open is open again
  // at once.
  _paint_raw();
}

}  // namespace talvenor::ui
