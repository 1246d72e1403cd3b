// The Support switches page: the credential provider's own switches on this PC, each set or
// cleared here and saved together with "Save support switches".
#include <memory>

#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_status.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace theme = ui_theme;
using su::lookup_detail::entry;

// Builds one block of widgets for each knob the agent reports in held.state, with a save button
// below. Two Tcl variables carry a knob: the editor's value and a use flag that says whether this
// PC sets it. An edit turns the flag on through a write trace, Reset puts the default back and
// turns it off, and both repaint the pill and the Reset button. Nothing is saved while editing:
// the variables are listed in held.knobs, and the button calls _save_knobs.
void SettingsWindow::_build_local_tab(const std::string& book) {
  tk::Interp& tk = *interp_;
  const std::string inner = _scrolling_page(book, "Support switches");
  const LinkJson& state = held.state;
  // Missing or wrongly typed parts of the state become an empty object or array, so the page still
  // builds and falls through to the note for no knobs.
  const LinkJson local = su::truthy(entry(state, "local_knobs")) && entry(state, "local_knobs").is_object()
                             ? entry(state, "local_knobs")
                             : LinkJson::object();
  const LinkJson knobs = entry(local, "knobs").is_array() ? entry(local, "knobs") : LinkJson::array();
  const LinkJson values = entry(local, "values").is_object() ? entry(local, "values") : LinkJson::object();

  const std::string callout = tk.create(
      "ttk::frame", child(inner, "callout"),
      {"-style", "BannerWarn.TFrame", "-padding",
       tk::Value::list({tk::num(_px(18)), tk::num(_px(10)), tk::num(_px(14)), tk::num(_px(10))})});
  tk.pack(callout, {"-fill", "x", "-pady", tk::Value::list({"0", tk::num(_px(12))})});
  tk.pack(tk.create("ttk::label", callout + ".title",
                    {"-text", "For troubleshooting with Talvenor support", "-style", "BannerWarn.TLabel", "-font",
                     theme::FONT_STRONG, "-foreground", theme::WARN}),
          {"-anchor", "w"});
  tk.pack(tk.create("ttk::label", callout + ".text",
                    {"-text",
                     "You do not need these to set up badge sign-in. They are not QDM settings: nothing central sets "
                     "them and nothing puts them back. Saved values go straight to this PC's registry, survive an "
                     "agent restart and stay until you reset them.",
                     "-style", "BannerWarn.TLabel", "-foreground", theme::TEXT, "-wraplength", tk::num(_px(720)),
                     "-justify", "left"}),
          {"-anchor", "w", "-pady", tk::Value::list({tk::num(_px(2)), "0"})});

  const std::string card = tk.create(
      "ttk::frame", child(inner, "card"),
      {"-style", theme::CARD, "-padding",
       tk::Value::list({tk::num(_px(16)), tk::num(_px(12)), tk::num(_px(16)), tk::num(_px(12))})});
  tk.pack(card, {"-fill", "x"});
  _row_columns(card);
  tk.grid(tk.create("ttk::label", card + ".heading", {"-text", "Switches on this PC", "-font", theme::FONT_H3}),
          {"-row", "0", "-column", "0", "-columnspan", "3", "-sticky", "w"});
  if (knobs.empty()) {
    // Row 1 is also where the first knob would go. The two cannot collide, as the loop below does
    // nothing for an empty list.
    tk.grid(_note(card, "This agent reports none."),
            {"-row", "1", "-column", "0", "-columnspan", "3", "-sticky", "w", "-pady",
             tk::Value::list({tk::num(_px(6)), "0"})});
  }

  const std::string top = tk::num(_px(10));
  const std::string p8 = tk::num(_px(8));
  int index = 0;
  for (const LinkJson& knob : knobs) {
    // Row 0 is the heading and each knob takes two rows, one for title, control and pill and one
    // for its note. Knobs 0, 1 and 2 therefore start at rows 1, 3 and 5.
    const int gridrow = 1 + 2 * index++;
    const std::string name = entry(knob, "name").is_string() ? entry(knob, "name").get<std::string>() : "";
    // Null stands for "not set on this PC", whether the name is absent or its value is null. A
    // saved false or 0 is not null and counts as set.
    const LinkJson current = values.contains(name) ? values[name] : LinkJson(nullptr);
    const bool is_switch = su::knob_is_switch(knob);
    // An unset knob shows its default without being marked as set: a switch with default true and
    // no value starts ticked with use at 0.
    const LinkJson shown = current.is_null() ? entry(knob, "default") : current;

    const std::string title = tk.create(
        "ttk::label", child(card, "title"),
        {"-text", su::plain_text(entry(knob, "label")), "-style", theme::ROW_TITLE, "-wraplength",
         tk::num(_px(200)), "-justify", "left"});
    tk.grid(title, {"-row", tk::num(gridrow), "-column", "0", "-sticky", "w", "-pady", tk::Value::list({top, "0"})});
    const std::string control = is_switch ? tk.create("ttk::checkbutton", child(card, "check"))
                                          : tk.create("ttk::entry", child(card, "entry"), {"-width", "10"});
    tk.grid(control, {"-row", tk::num(gridrow), "-column", "1", "-sticky", "w", "-padx",
                      tk::Value::list({tk::num(_px(12)), tk::num(_px(8))}), "-pady", tk::Value::list({top, "0"})});
    const std::string where = tk.create("ttk::frame", child(card, "where"));
    tk.grid(where, {"-row", tk::num(gridrow), "-column", "2", "-sticky", "w", "-pady", tk::Value::list({top, "0"})});
    const std::string pill = tk.create("ttk::label", where + ".pill", {"-text", "", "-width", "12"});
    tk.pack(pill, {"-side", "left"});
    // Created but not packed. _paint packs it while the use flag is on and takes it away
    // otherwise.
    const std::string reset =
        tk.create("ttk::button", where + ".reset", {"-text", "Reset", "-width", "6", "-style", theme::SMALL_BUTTON});
    const std::string note = tk.create(
        "ttk::label", child(card, "knobnote"),
        {"-text", su::knob_note(knob), "-wraplength", tk::num(_px(520)), "-justify", "left", "-foreground",
         theme::MUTED, "-font", theme::FONT_SMALL});
    tk.grid(note, {"-row", tk::num(gridrow + 1), "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady",
                   tk::Value::list({tk::num(_px(2)), tk::num(_px(10))})});

    // The switch's variables belong to its last widget, so they outlive its editor.
    const std::string var = tk.variable(is_switch ? tk::Value(su::truthy(shown) ? "1" : "0")
                                                  : tk::Value(shown.is_null() ? std::string() : su::plain_text(shown)),
                                        note);
    const std::string use = tk.variable(current.is_null() ? "0" : "1", note);
    tk.configure(control, {is_switch ? "-variable" : "-textvariable", var});
    if (is_switch) tk.configure(control, {"-onvalue", "1", "-offvalue", "0"});
    // Shared, because each lambda keeps its own copy of what it captures. With a plain bool,
    // _edited would not see the change made by _reset.
    auto quiet = std::make_shared<bool>(false);

    // Runs from Tk callbacks after this loop has ended, so widget and variable names are captured
    // by value. The pill is worked out from the live editor value and from current, which stays as
    // it was when the page was built.
    auto _paint = [&tk, use, var, pill, reset, control, is_switch, current, p8] {
      try {
        const bool ticked = tk.get_bool(use);
        const std::variant<bool, std::string> editor =
            is_switch ? std::variant<bool, std::string>(tk.get_bool(var)) : std::variant<bool, std::string>(tk.get_text(var));
        const auto [text, tone] = su::knob_pill(ticked, current, is_switch, editor);
        tk.configure(pill, {"-text", text, "-style", theme::chip_style(tone)});
        if (is_switch) tk.configure(control, {"-text", tk.get_bool(var) ? "On" : "Off"});
        if (ticked) {
          // An empty manager means the button is not packed at the moment, so repeated paints
          // while the flag is on do not pack it again.
          if (tk.winfo("manager", reset).empty()) {
            tk.pack(reset, {"-side", "left", "-after", pill, "-padx", tk::Value::list({p8, "0"})});
          }
        } else {
          tk.call({"pack", "forget", reset});
        }
      } catch (const tk::TclError&) {  // the page is gone
      }
    };
    const LinkJson def = entry(knob, "default");
    // Writing the default fires the same trace as typing does. With quiet set, _edited ignores
    // that write; without it, the reset would count as an edit and turn use back on.
    auto _reset = [&tk, var, use, quiet, is_switch, def, _paint] {
      *quiet = true;
      try {
        tk.set_var(var, is_switch ? tk::Value(su::truthy(def) ? "1" : "0")
                                  : tk::Value(def.is_null() ? std::string() : su::plain_text(def)));
      } catch (...) {
        *quiet = false;
        // quiet has to be cleared on this way out as well. Left set, it would make _edited ignore
        // later edits of this knob.
        throw;
      }
      *quiet = false;
      // Only var has a trace, so a change of use shows up through the explicit _paint that
      // follows.
      tk.set_var(use, "0");
      _paint();
    };
    // Any write outside a reset counts as setting the knob, even one that brings back the old
    // value. Ticking and unticking an unset box leaves use at 1 until Reset is pressed.
    auto _edited = [&tk, use, quiet, _paint] {
      if (*quiet) return;
      tk.set_var(use, "1");
      _paint();
    };
    tk.configure(reset, {"-command", tk.command(_reset, reset)});
    // Added after var has its starting value and is linked to the control, so building the page
    // does not count as an edit.
    tk.trace_write(var, _edited, note);
    // The first paint fills the empty pill, gives a switch its On or Off text and packs Reset for
    // a knob that is already set.
    _paint();
    held.knobs.push_back({knob, var, use, is_switch});
  }

  tk.pack(tk.create("ttk::button", child(inner, "saveknobs"),
                    {"-text", "Save support switches", "-style", theme::STRONG_BUTTON, "-command",
                     tk.command([this] { _save_knobs(); }, inner)}),
          {"-anchor", "w", "-pady", tk::Value::list({tk::num(_px(12)), "0"})});
}

}  // namespace talvenor::ui
