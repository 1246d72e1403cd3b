// The Setup page: how badge sign-in stands on this PC for one sign-in preset, the readiness
// checks with their fixes, what the preset would change and the old provider's report.
// Every fill rebuilds the page from the state the window holds.
#include "core/json.h"
#include "core/pytext.h"
#include "local/legacy_cp.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_setup.h"
#include "ui/settings_ui_setup_run.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace theme = ui_theme;

namespace {

// Two paddings as one Tcl list, before and after the widget on that axis. The numbers go in as
// given, so a caller that wants them scaled passes them through _px first.
tk::Value pad(int a, int b) { return tk::Value::list({tk::num(a), tk::num(b)}); }

// Never fails: a missing key or a value that is not an object gives a shared empty object, so
// lookups can be nested without checks in between. The result refers into the given map and must
// not outlive it.
const LinkJson& map_of(const LinkJson& map, std::string_view key) {
  static const LinkJson empty = LinkJson::object();
  const LinkJson* found = core::json::member(map, key);
  return found != nullptr && found->is_object() ? *found : empty;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

}  // namespace

// The page's path is kept in held, so that later fills can rebuild its content without making the
// tab again.
void SettingsWindow::_build_setup_tab(const std::string& book) {
  held.setup_inner = _scrolling_page(book, "Setup");
  _fill_setup();
}

// A method picked on the page wins over the one worked out from the agent's state. A pick that
// names no known preset is passed over.
const su::Preset& SettingsWindow::_setup_preset(const LinkJson& st) {
  if (held.setup_method) {
    if (const su::Preset* picked = su::find_preset(*held.setup_method)) return *picked;
  }
  // The result is used without a check, so setup_method has to name a method that find_preset
  // knows.
  return *su::find_preset(su::setup_method(st));
}

// Remembers the pick, so that it outlasts later fills from new state, and redraws. Nothing is sent
// to the agent; an unknown method changes nothing.
void SettingsWindow::_choose_method(const std::string& method) {
  if (su::find_preset(method) == nullptr) return;
  held.setup_method = method;
  _fill_setup();
}

namespace {

// What one fill shows, worked out before any widget is touched: a fill that would show the
// same on the same page leaves the page alone (its wrapped details and focus included). The
// last one drawn lives in the interpreter's slot of this name.
constexpr const char* SETUP_SHOWN = "settings_window.setup_shown";

// Buttons are described by these values and not by callbacks, because two views have to be
// comparable and std::function objects are not.
enum class SetupAct { set_up, preset, pin, remove_legacy };

struct SetupShown {
  struct Row {
    std::string chip, title, detail, style;
    // Empty means that the row gets no Fix button.
    std::optional<SetupAct> fix;
    bool operator==(const Row&) const = default;
  };
  struct Note {
    std::string text, colour;
    bool operator==(const Note&) const = default;
  };
  std::string inner, method_row;  // the page and its first line, as drawn
  int scale = 0;                  // device pixels of 1000 design pixels
  std::string method, in_force, lead;
  // Empty when the plan has no steps, and then the "Set up this PC" button is left out too.
  std::optional<std::string> plan_text;
  std::vector<std::pair<std::string, SetupAct>> buttons;
  std::vector<Row> rows;
  std::string preset_title, preset_description;
  std::vector<Note> preset_notes;
  std::optional<std::pair<std::string, Note>> old_provider;  // heading, text

  // Everything but the widget paths.
  bool same_view(const SetupShown& o) const {
    // A field added to the view has to be compared here too. Otherwise a change in that field
    // alone would count as the same view and the page would keep its old text.
    return scale == o.scale && method == o.method && in_force == o.in_force && lead == o.lead &&
           plan_text == o.plan_text && buttons == o.buttons && rows == o.rows && preset_title == o.preset_title &&
           preset_description == o.preset_description && preset_notes == o.preset_notes &&
           old_provider == o.old_provider;
  }
};

// Turns the state and a preset into the texts, colours and actions of the page. It reads only its
// arguments and touches no widget, so _fill_setup can compare the result before it decides to
// draw.
SetupShown setup_view(const LinkJson& st, const su::Preset& preset) {
  SetupShown v;
  v.method = preset.method;
  const LinkJson& provider = map_of(map_of(st, "effective"), "credential_provider");
  const LinkJson* enabled = core::json::member(provider, "credprov_enabled");
  // A method is named only when the provider is switched on in the effective values. A missing
  // switch counts as off.
  v.in_force =
      enabled != nullptr && su::_as_switch(*enabled)
          ? "In force here: " + std::string(su::lookup(su::_METHOD_LABELS, su::logon_method(provider)).value_or("")) +
                "."
          : "No badge sign-in is set up here.";
  v.lead = preset.lead;

  const LinkJson& legacy = map_of(map_of(st, "system"), "legacy_cp");
  // A pending restart comes before the other two findings, here and in the last section: while it
  // lasts there is no removal button, whatever else is reported.
  const bool restart = su::legacy_restart_pending(st);
  const su::Lines plan = su::setup_plan(st, preset);
  const LinkJson* present_value = core::json::member(legacy, "present");
  const bool present = present_value != nullptr && core::json::truthy(*present_value);
  const LinkJson* files_value = core::json::member(legacy, "files");
  // Only a list with something in it counts, which is also what lets the loop further down use
  // files_value without a null check.
  const bool files = files_value != nullptr && files_value->is_array() && !files_value->empty();
  if (!plan.empty()) v.plan_text = su::setup_plan_text(plan, preset);

  v.buttons.emplace_back("Apply the " + preset.name + " sign-in preset", SetupAct::preset);
  v.buttons.emplace_back("Pin updates to the installed versions", SetupAct::pin);
  // A provider that is still present is offered for removal, and left-over files only when it is
  // not. Both buttons start the same action.
  if (!restart && present) {
    v.buttons.emplace_back("Remove the old provider", SetupAct::remove_legacy);
  } else if (!restart && files) {
    v.buttons.emplace_back("Delete the left-over files", SetupAct::remove_legacy);
  }

  for (const su::Check& check : su::readiness(st, preset.method)) {
    SetupShown::Row row;
    const auto chip = su::lookup(su::STATUS_TEXT, check.status);
    row.chip = chip ? std::string(*chip) : "?";
    row.title = check.title;
    row.detail = check.detail;
    row.style = std::string(theme::chip_style(check.status));
    // A check that passed gets no Fix button even if it names an action, and neither does one
    // whose action is not among the three below.
    if (check.status == su::BAD || check.status == su::WARN) {
      if (check.action == "remove_legacy") row.fix = SetupAct::remove_legacy;
      if (check.action == "preset") row.fix = SetupAct::preset;
      if (check.action == "pin") row.fix = SetupAct::pin;
    }
    v.rows.push_back(std::move(row));
  }

  v.preset_title = "Preset: " + preset.title;
  v.preset_description = preset.description;
  const auto changes = su::preset_changes(st, preset.values);
  const auto kept = su::preset_not_reached(st, preset.values);
  if (!changes.empty()) {
    std::vector<std::string> items;
    // A value going from 3 to 7 reads as its label followed by "3 -> 7". The items are then joined
    // with semicolons.
    for (const auto& [label, now, after] : changes) items.push_back(label + " " + now + " -> " + after);
    v.preset_notes.push_back({"It changes: " + joined(items, "; "), std::string(theme::WARN)});
  }
  if (!kept.empty()) {
    std::vector<std::string> items;
    for (const auto& [label, then, value, who] : kept)
      items.push_back(who + " keeps " + label + " at " + then + " (the preset: " + value + ")");
    v.preset_notes.push_back({"Kept otherwise: " + joined(items, "; "), std::string(theme::DANGER)});
  }
  // Said only when nothing would change and nothing is held at another value. A value that
  // something else keeps would make the sentence untrue.
  if (changes.empty() && kept.empty()) {
    v.preset_notes.push_back({"Every value it sets is already in effect here.", std::string(theme::OK)});
  }

  if (restart) {
    v.old_provider = {"Old Talvenor credential provider: removed",
                      {"Some of it was in use and goes only when Windows starts again. " +
                           std::string(su::RESTART_TO_FINISH),
                       std::string(theme::WARN)}};
  } else if (present) {
    const LinkJson* summary = core::json::member(legacy, "summary");
    // A missing or empty summary is shown as "?", so the sentence still reads as one.
    const std::string found = summary != nullptr && core::json::truthy(*summary) ? su::plain_text(*summary) : "?";
    v.old_provider = {"Old Talvenor credential provider (CP1 / CP2)",
                      {"Found: " + found +
                           ". It and CP3 both connect the badge and both start a sign-in, and the loser cancels the "
                           "winner. Its bridge service also opens the bridge the agent manages.",
                       std::string(theme::DANGER)}};
  } else if (files) {
    std::vector<std::string> names;
    // Only the file name is shown, because the text already says which folder the files are in.
    for (const LinkJson& path : *files_value) names.push_back(local::legacy_cp::file_name_part(su::plain_text(path)));
    v.old_provider = {"Old Talvenor credential provider: left-over files",
                      {"Not registered any more, so it does nothing, but its files are still in System32: " +
                           joined(names, ", ") + ".",
                       std::string(theme::WARN)}};
  }
  return v;
}

// The callback holds a plain pointer to the window, so the window must outlive the widget that
// carries it.
std::function<void()> action_of(SettingsWindow* w, SetupAct act) {
  switch (act) {
    case SetupAct::set_up:
      return [w] { w->_set_up_pc(); };
    case SetupAct::preset:
      return [w] { w->_apply_preset(); };
    case SetupAct::pin:
      return [w] { w->_pin_updates(); };
    case SetupAct::remove_legacy:
      return [w] { w->_remove_legacy(); };
  }
  // Reached only by a value outside the enumeration, and gives a button that does nothing.
  return [] {};
}

}  // namespace

// Works out the view first and draws only if it differs from the last one or the old widgets are
// gone. Drawing clears the page and builds it again from top to bottom, and the view is recorded
// at the very end.
void SettingsWindow::_fill_setup() {
  tk::Interp& tk = *interp_;
  if (!held.setup_inner) return;
  try {
    // A fill can be asked for after the page was destroyed. Then there is nothing to draw on, and
    // a Tcl error from the question itself is taken the same way.
    if (tk.winfo("exists", *held.setup_inner) != "1") return;
  } catch (const tk::TclError&) {
    return;
  }
  const std::string inner = *held.setup_inner;
  const LinkJson& st = held.state;
  const su::Preset& preset = _setup_preset(st);
  auto view = std::make_shared<SetupShown>(setup_view(st, preset));
  // The scale is part of the comparison: paddings and wrap lengths are in device pixels, so a page
  // drawn at another scale has to be drawn again.
  view->scale = _px(1000);
  if (const auto last = std::static_pointer_cast<const SetupShown>(tk.slot(SETUP_SHOWN));
      last && last->inner == inner && last->same_view(*view)) {
    try {
      // An equal view is not enough, because the page may have been emptied since. Its first line
      // still being there shows that the drawing still stands.
      if (tk.winfo("exists", last->method_row) == "1") return;
    } catch (const tk::TclError&) {
    }
  }
  // Forgotten before drawing starts. If a Tk call fails half-way, the next fill finds no record
  // and draws again, instead of taking the unfinished page for a complete one.
  tk.set_slot(SETUP_SHOWN, nullptr);
  _clear(inner);
  view->inner = inner;

  tk.pack(_bold(inner, "Badge sign-in on this machine"), {"-anchor", "w"});

  const std::string method_row = tk.create("ttk::frame", child(inner, "method"));
  view->method_row = method_row;
  tk.pack(method_row, {"-anchor", "w", "-pady", pad(2, 2)});
  tk.pack(tk.create("ttk::label", child(method_row, "caption"), {"-text", "Sign-in method:"}), {"-side", "left"});
  // Starts out as the shown method, so the matching radio button is selected without a separate
  // step.
  const std::string method_var = tk.variable(view->method, method_row);
  held.setup_method_var = method_var;
  for (const auto& [key, p] : su::PRESETS()) {
    const std::string radio = tk.create("ttk::radiobutton", child(method_row, "radio"),
                                        {"-text", p.label, "-value", p.method, "-variable", method_var});
    // Set after creation because the command is registered together with the button's path, which
    // is not known earlier.
    tk.configure(
        radio, {"-command", tk.command([this, method_var] { _choose_method(interp_->get_text(method_var)); }, radio)});
    tk.pack(radio, {"-side", "left", "-padx", pad(8, 0)});
  }

  tk.pack(_note(inner, view->in_force, std::string(theme::TEXT)), {"-anchor", "w"});
  tk.pack(_note(inner, view->lead), {"-anchor", "w", "-pady", pad(2, 6)});

  if (view->plan_text) {
    const std::string row = tk.create("ttk::frame", child(inner, "oneclick"));
    tk.pack(row, {"-fill", "x", "-anchor", "w", "-pady", pad(6, 12)});
    const std::string button =
        tk.create("ttk::button", child(row, "setup"), {"-text", "Set up this PC", "-style", theme::PRIMARY_BUTTON});
    tk.configure(button, {"-command", tk.command(action_of(this, SetupAct::set_up), button)});
    tk.pack(button, {"-side", "left", "-anchor", "n"});
    tk.pack(_note(row, *view->plan_text, std::string(theme::TEXT), 600),
            {"-side", "left", "-anchor", "n", "-padx", pad(14, 0)});
  }

  const std::string buttons = tk.create("ttk::frame", child(inner, "buttons"));
  tk.pack(buttons, {"-anchor", "w", "-pady", pad(0, 12)});
  // The first button starts flush with the left edge; the ones after it get a gap of 8.
  bool first = true;
  for (const auto& [text, act] : view->buttons) {
    const std::string button = tk.create("ttk::button", child(buttons, "action"), {"-text", text});
    tk.configure(button, {"-command", tk.command(action_of(this, act), button)});
    tk.pack(button, {"-side", "left", "-padx", pad(first ? 0 : 8, 0)});
    first = false;
  }

  const std::string card =
      tk.create("ttk::frame", child(inner, "ready"),
                {"-style", theme::CARD, "-padding",
                 tk::Value::list({tk::num(_px(14)), tk::num(_px(8)), tk::num(_px(12)), tk::num(_px(8))})});
  tk.pack(card, {"-fill", "x", "-anchor", "w"});
  // Shared by the resize handler below and the waiting idle call, so it lives on after this method
  // returns.
  auto wrap = std::make_shared<SetupWrap>();
  for (const SetupShown::Row& check : view->rows) {
    const std::string row = tk.create("ttk::frame", child(card, "row"));
    tk.pack(row, {"-fill", "x", "-pady", tk::num(_px(3))});
    // Each row is a frame of its own, so nothing lines the columns up but the fixed widths of 6
    // and 24 characters for chip and title.
    tk.pack(tk.create("ttk::label", child(row, "chip"), {"-text", check.chip, "-width", "6", "-style", check.style}),
            {"-side", "left", "-anchor", "n", "-padx", pad(0, _px(10))});
    tk.pack(tk.create("ttk::label", child(row, "title"),
                      {"-text", check.title, "-width", "24", "-anchor", "w", "-style", theme::ROW_TITLE}),
            {"-side", "left", "-anchor", "n"});
    // The wrap length is a first guess. The card's first <Configure> leads to the real width being
    // worked out.
    const std::string detail = tk.create("ttk::label", child(row, "detail"),
                                         {"-text", check.detail, "-justify", "left", "-wraplength", tk::num(_px(430))});
    tk.pack(detail, {"-side", "left"});
    wrap->details.push_back(detail);
    held.own_wraps.insert(detail);
    if (check.fix) {
      const std::string button =
          tk.create("ttk::button", child(row, "fix"), {"-text", "Fix", "-width", "5", "-style", theme::SMALL_BUTTON});
      tk.configure(button, {"-command", tk.command(action_of(this, *check.fix), button)});
      tk.pack(button, {"-side", "right", "-anchor", "n", "-padx", pad(_px(8), 0)});
      wrap->fix_buttons.push_back(button);
    }
  }
  // Tk sends this event many times during one resize, so the handler only asks for a later pass
  // and measures nothing itself.
  tk.bind(card, "<Configure>", [this, wrap](const tk::Event&) {
    _wrap_later(wrap);
    return tk::Flow::proceed;
  });

  auto separator = [&] {
    tk.pack(tk.create("ttk::separator", child(inner, "sep"), {"-orient", "horizontal"}),
            {"-fill", "x", "-pady", tk::num(10)});
  };
  separator();
  tk.pack(_bold(inner, view->preset_title), {"-anchor", "w"});
  tk.pack(_note(inner, view->preset_description, std::string(theme::TEXT)), {"-anchor", "w", "-pady", pad(2, 4)});
  for (const SetupShown::Note& note : view->preset_notes)
    tk.pack(_note(inner, note.text, note.colour), {"-anchor", "w"});

  if (view->old_provider) {
    separator();
    tk.pack(_bold(inner, view->old_provider->first), {"-anchor", "w"});
    tk.pack(_note(inner, view->old_provider->second.text, view->old_provider->second.colour),
            {"-anchor", "w", "-pady", pad(2, 4)});
  }
  // Recorded only now that the whole page stands, which is what allows the next fill to trust it.
  tk.set_slot(SETUP_SHOWN, std::move(view));
}

// A filled pending list means that a pass is already waiting, so a burst of resize events ends in
// a single one. The pass runs when Tk is idle, with the new sizes settled.
void SettingsWindow::_wrap_later(const std::shared_ptr<SetupWrap>& wrap) {
  if (!wrap->pending.empty()) return;
  wrap->pending.push_back(interp_->after_idle([this, wrap] { _wrap_details(wrap); }));
}

void SettingsWindow::_wrap_details(const std::shared_ptr<SetupWrap>& wrap) {
  tk::Interp& tk = *interp_;
  // Emptied first, ahead of every early return, so that a later resize can always queue another
  // pass.
  wrap->pending.clear();
  try {
    if (wrap->details.empty()) return;
    const std::string& first = wrap->details.front();
    // The page may have been refilled while the pass was waiting, and then the labels it was meant
    // for are gone.
    if (tk.winfo("exists", first) != "1") return;
    const std::string line = tk.winfo("parent", first);
    // Room for a Fix button is kept on every row as soon as one row has one, so that all details
    // wrap at the same width. The first button can stand for the rest, as they share text, width
    // and style.
    const int reserve = wrap->fix_buttons.empty() ? 0 : tk.winfo_int("reqwidth", wrap->fix_buttons.front()) + _px(20);
    const std::optional<int> width =
        su::detail_wrap(tk.winfo_int("width", line), tk.winfo_int("x", first), reserve, _px(4), _px(200));
    // No width to use, so the labels keep the one they have.
    if (!width) return;
    for (const std::string& label : wrap->details) {
      const std::string text = tk.call({label, "cget", "-wraplength"});
      // An empty answer counts as 0. A text that is not a number ends the pass without touching
      // the remaining labels.
      const std::optional<std::int64_t> now =
          text.empty() ? std::optional<std::int64_t>(0) : core::pytext::parse_int(text);
      if (!now) return;
      // A label that already has the width is left alone. Setting it again could resize the card
      // and bring on another <Configure>, and so another pass.
      if (*now != *width) tk.configure(label, {"-wraplength", tk::num(*width)});
    }
  } catch (const tk::TclError&) {
  }
}

}  // namespace talvenor::ui
