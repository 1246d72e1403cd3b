// The bridge-mode row: two interface keys, one choice of the supported modes.
#include <algorithm>

#include "ui/settings_window.h"
#include "ui/settings_window_rows.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;

namespace {

// Presents two boolean interface keys as a single choice of bridge mode. ModeRowState holds the
// rules without touching Tk, and _build_mode_row connects it to Tcl variables and widgets. A
// change leaves the state through the write functions, and for the shown text and the use flags it
// comes back through variable traces, which end in a repaint. Picking a mode sets both keys, Reset
// goes back to the inherited pair and Undo to the pair the row started with. In each pair the
// first element is fido and the second smartcard.
bool truth(const su::Json& value, const su::Row& row) {
  return truth_of(value.is_null() ? row.field->default_value : value);
}

}  // namespace

// Pairs that are not offered as modes take their label from BRIDGE_MODE_ODD, so any pair that can
// occur needs an entry in one of the two tables.
std::string ModeRowState::_label_of(ModePair state) {
  for (const auto& [pair, label] : su::BRIDGE_MODES) {
    if (pair == state) return std::string(label);
  }
  return std::string(su::BRIDGE_MODE_ODD.at(state));
}

bool ModeRowState::supported(ModePair state) {
  return std::any_of(su::BRIDGE_MODES.begin(), su::BRIDGE_MODES.end(),
                     [&](const auto& m) { return m.first == state; });
}

// Ranks start at 1 and an unknown layer gets 0, so a known layer outranks an unknown one.
int ModeRowState::rank(const std::string& layer) {
  for (std::size_t i = 0; i < std::size(su::_LAYER_ORDER); ++i) {
    if (su::_LAYER_ORDER[i] == layer) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Picks the row whose source speaks for both keys. Smartcard leads only with a strictly higher
// rank: ranks 1 and 3 give 1, while 2 and 2 give 0, so a tie goes to fido.
int ModeRowState::lead_of(const su::Row& fido, const su::Row& smartcard) {
  return rank(smartcard.source) > rank(fido.source) ? 1 : 0;
}

ModeRowState::ModePair ModeRowState::inherited_state(const su::Row& fido, const su::Row& smartcard) {
  return {truth(fido.inherited, fido), truth(smartcard.inherited, smartcard)};
}

// Names what Reset leads to, for the button's tooltip. The mode name is the label up to " - ", so
// "A - b" gives "A"; a label without that separator is kept whole, because substr then gets npos.
// The source named is the inherited one of the leading row.
std::string ModeRowState::_target(const su::Row& fido, const su::Row& smartcard) {
  const std::string label = _label_of(inherited_state(fido, smartcard));
  const std::string name = label.substr(0, label.find(" - "));
  const su::Row& lead = lead_of(fido, smartcard) == 0 ? fido : smartcard;
  if (lead.inherited_source == "default") return "the default, " + name;
  return name + ", from " + su::source_label(lead.inherited_source);
}

// A null effective or inherited value counts as the field's default. Members initialise in the
// order the class declares them, so values, uses and lead must be declared before initial,
// start_use and lead_pill, which read them.
ModeRowState::ModeRowState(const su::Row& fido, const su::Row& smartcard)
    : values{truth(fido.effective, fido), truth(smartcard.effective, smartcard)},
      uses{fido.ticked(), smartcard.ticked()},
      initial(values),
      start_use(uses),
      lead(lead_of(fido, smartcard)),
      shadowed(fido.shadowed() || smartcard.shadowed()),
      lead_pill(lead == 0 ? fido.pill() : smartcard.pill()),
      inherited(inherited_state(fido, smartcard)) {
  for (const auto& [pair, label] : su::BRIDGE_MODES) choices_.emplace_back(label);
  shown = _label_of(values);
  // The label of an unsupported starting pair is put first in the list, so the box has an entry
  // for what is set now. Supported pairs are in the list already.
  if (std::find(choices_.begin(), choices_.end(), shown) == choices_.end()) choices_.insert(choices_.begin(), shown);
}

// The values have no trace to bring a change back, so a writer that is installed must update the
// field itself as well as its variable.
void ModeRowState::write_value(int which, bool value) {
  if (writes_.value) {
    writes_.value(which, value);
  } else {
    (which == 0 ? values.first : values.second) = value;
  }
}

// With a writer, this sets the variable and the trace calls shown_written. Without one the handler
// is called directly, so picking and resetting follow the same steps with or without Tk.
void ModeRowState::write_shown(const std::string& text) {
  if (writes_.shown) {
    writes_.shown(text);
  } else {
    shown_written(text);
  }
}

void ModeRowState::write_use(int which, bool value) {
  if (writes_.use) {
    writes_.use(which, value);
  } else {
    use_written(which, value);
  }
}

void ModeRowState::shown_written(const std::string& text) {
  shown = text;
  _picked();
}

// Each use write repaints, so Reset and Undo, which write two of them, need no paint call of their
// own.
void ModeRowState::use_written(int which, bool value) {
  uses[static_cast<std::size_t>(which)] = value;
  _paint();
}

void ModeRowState::_paint() {
  ++paints;
  if (paint_) paint_();
}

// Writes a whole pair and its label as one step. Writing the label runs _picked again, and quiet
// makes that call return; otherwise a reset would be taken for a user's choice and turn both uses
// on.
void ModeRowState::_show(ModePair state) {
  quiet = true;
  // Clears quiet on every way out, also when a write throws. A flag left set would make _picked
  // ignore the user's later choices.
  struct Clear {
    bool& q;
    ~Clear() { q = false; }
  } clear{quiet};
  write_value(0, state.first);
  write_value(1, state.second);
  write_shown(_label_of(state));
}

void ModeRowState::_reset() {
  _show(inherited);
  // Cleared before the uses are written, because each of those writes repaints from the state as
  // it is at that moment.
  touched = false;
  write_use(0, false);
  write_use(1, false);
}

// Restores each use flag separately. If the row started with uses true and false, picking a mode
// makes both true, and Undo brings back true and false.
void ModeRowState::_undo() {
  _show(initial);
  touched = false;
  write_use(0, start_use[0]);
  write_use(1, start_use[1]);
}

// Turns the chosen label back into a pair and marks both keys as used, even if only one value
// differs from before. An unsupported label is not in BRIDGE_MODES, so choosing it again changes
// no value or flag and just repaints.
void ModeRowState::_picked() {
  if (quiet) return;
  for (const auto& [pair, label] : su::BRIDGE_MODES) {
    if (label == shown) {
      _show(pair);
      touched = true;
      write_use(0, true);
      write_use(1, true);
      break;
    }
  }
  _paint();
}

su::Pill ModeRowState::pill() const { return changed() ? su::PILL_CHANGED : lead_pill; }

// One flag that is on is enough for Remove or Reset. Example: a row that starts with uses true and
// false and is not shadowed offers Reset; after that both are false and start_use makes it Undo; a
// row that started with neither then shows no button.
RowButton ModeRowState::button() const {
  const bool use = uses[0] || uses[1];
  if (use) return shadowed ? RowButton::remove : RowButton::reset;
  return start_use[0] || start_use[1] ? RowButton::undo : RowButton::hidden;
}

// ---------------------------------------------------------------- the row in Tk

void SettingsWindow::_build_mode_row(const std::string& parent, const std::array<su::Row, 2>& pair, int gridrow) {
  tk::Interp& tk = *interp_;
  auto state = std::make_shared<ModeRowState>(pair[0], pair[1]);
  const auto& choices = state->choices();
  const std::string box = tk.create("ttk::combobox", child(parent, "mode"),
                                    {"-values", tk::Value::list({choices.begin(), choices.end()}), "-state",
                                     "readonly", "-width", tk::num(std::max(32, _combo_width(choices)))});
  _wheel_scrolls_page(box);

  const auto top = tk::Value::list({tk::num(_px(10)), "0"});
  const std::string g = tk::num(gridrow);
  const std::string name = tk.create("ttk::frame", child(parent, "name"));
  tk.pack(tk.create("ttk::label", name + ".title",
                    {"-text", su::BRIDGE_MODE_LABEL, "-style", ui_theme::ROW_TITLE, "-wraplength",
                     tk::num(_px(200)), "-justify", "left"}),
          {"-side", "left"});
  tk.grid(name, {"-row", g, "-column", "0", "-sticky", "w", "-pady", top});
  tk.grid(box, {"-row", g, "-column", "1", "-sticky", "w", "-padx",
                tk::Value::list({tk::num(_px(12)), tk::num(_px(8))}), "-pady", top});
  const std::string where = tk.create("ttk::frame", child(parent, "where"));
  const std::string pill = tk.create("ttk::label", where + ".pill", {"-text", "", "-width", "12"});
  tk.pack(pill, {"-side", "left"});
  tk.grid(where, {"-row", g, "-column", "2", "-sticky", "w", "-pady", top});
  const std::string below = tk.create("ttk::frame", child(parent, "below"));
  tk.grid(below, {"-row", tk::num(gridrow + 1), "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady",
                  tk::Value::list({tk::num(_px(2)), tk::num(_px(10))})});

  const int wrap = _px(520);
  auto note = [&](const std::string& text, std::string_view colour, bool packed) {
    const std::string label = tk.create("ttk::label", child(below, "note"),
                                        {"-text", text, "-wraplength", tk::num(wrap), "-justify", "left", "-font",
                                         ui_theme::FONT_SMALL, "-foreground", colour});
    if (packed) tk.pack(label, {"-anchor", "w"});
    return label;
  };
  note(std::string(su::BRIDGE_MODE_HELP), ui_theme::MUTED, true);
  std::vector<std::string> notes;
  for (const auto& r : pair) {
    // Both rows often carry the same remark, so a text already listed is skipped and appears once
    // for the pair.
    for (const auto& [text, colour] : {std::pair{r.policy_note(), ui_theme::WARN},
                                       std::pair{r.shadowed_note(), ui_theme::MUTED}}) {
      if (text.empty() || std::find(notes.begin(), notes.end(), text) != notes.end()) continue;
      notes.push_back(text);
      note(text, colour, true);
    }
  }
  // Starts empty and unpacked. The painter fills it in and packs it when the state turns odd.
  const std::string odd = note("", ui_theme::DANGER, false);

  // The variables belong to the row's last frame, made after the box that shows `shown`.
  std::array<std::string, 2> uses;
  std::array<std::string, 2> values;
  for (int i = 0; i < 2; ++i) {
    uses[static_cast<std::size_t>(i)] = tk.variable(state->uses[static_cast<std::size_t>(i)] ? "1" : "0", below);
    values[static_cast<std::size_t>(i)] =
        tk.variable((i == 0 ? state->values.first : state->values.second) ? "1" : "0", below);
  }
  const std::string shown = tk.variable(state->shown, below);
  tk.configure(box, {"-textvariable", shown});

  // The writers and the painter are stored inside the state, so a strong pointer there would keep
  // it alive through itself. The traces registered below hold strong copies, which keep the state
  // after this function returns.
  std::weak_ptr<ModeRowState> weak = state;
  state->set_writes({[&tk, weak, values](int which, bool v) {
                       // Field and variable are set together here, as no trace is put on the value
                       // variables.
                       if (auto st = weak.lock()) (which == 0 ? st->values.first : st->values.second) = v;
                       tk.set_var(values[static_cast<std::size_t>(which)], v ? "1" : "0");
                     },
                     [&tk, shown](const std::string& text) { tk.set_var(shown, text); },
                     [&tk, uses](int which, bool v) { tk.set_var(uses[static_cast<std::size_t>(which)], v ? "1" : "0"); }});
  // A choice in the box writes this variable, and the trace passes the text on to the state.
  // Writes made by the state itself come back the same way and are held off by quiet.
  tk.trace_write(shown, [&tk, state, shown] { state->shown_written(tk.get_text(shown)); }, below);
  for (int i = 0; i < 2; ++i) {
    const std::string u = uses[static_cast<std::size_t>(i)];
    // The use flag in the state is updated here and not in the writer, so a write to the variable
    // from elsewhere reaches the state and the painter too.
    tk.trace_write(u, [&tk, state, u, i] { state->use_written(i, tk.get_bool(u)); }, below);
  }

  // A copy, because pair is a reference and the painter runs long after this call.
  const std::array<su::Row, 2> rows = pair;
  // Holds the button's path across repaints. It stays empty until a paint first needs the button.
  auto button = std::make_shared<std::string>();
  const std::vector<tk::Value> packing{"-side", "left", "-padx", tk::Value::list({tk::num(_px(8)), "0"})};
  // What the painter last put into Tk (only it configures and packs these widgets), so a repaint
  // that would set the same calls no Tk. A call that fails leaves its entry as it was.
  struct Seen {
    std::optional<std::string> pill_text, pill_style, button_text;
    bool odd_packed = false, button_packed = false, odd_text = false;
  };
  auto seen = std::make_shared<Seen>();
  state->set_painter([this, &tk, weak, rows, pill, odd, where, button, packing, seen] {
    const auto st = weak.lock();
    if (!st) return;
    const su::Pill shown_pill = st->pill();
    try {
      const std::string style(ui_theme::chip_style(shown_pill.second));
      // The remembered texts start without a value, so the first paint always configures the pill.
      // Each is stored after its Tk call, so a call that throws is tried again at the next paint.
      if (seen->pill_text != shown_pill.first || seen->pill_style != style) {
        tk.configure(pill, {"-text", shown_pill.first, "-style", style});
        seen->pill_text = shown_pill.first;
        seen->pill_style = style;
      }
      if (st->odd()) {
        if (!seen->odd_text) {
          tk.configure(odd, {"-text", MODE_ODD_WARNING});
          seen->odd_text = true;
        }
        if (!seen->odd_packed) {
          tk.pack(odd, {"-anchor", "w"});
          seen->odd_packed = true;
        }
      } else if (seen->odd_packed) {
        tk.call({"pack", "forget", odd});
        seen->odd_packed = false;
      }
      const bool use = st->uses[0] || st->uses[1];
      // The same test as in ModeRowState::button for a button that is not hidden; the two have to
      // stay in step, as do the texts chosen below.
      if (use || st->start_use[0] || st->start_use[1]) {
        if (button->empty()) {
          *button = tk.create("ttk::button", where + ".button", {"-style", ui_theme::SMALL_BUTTON});
          // Decides when clicked, not when created, so one button serves as Remove, Reset and Undo
          // while its text changes.
          tk.configure(*button, {"-command", tk.command(
                                                 [st] {
                                                   if (st->uses[0] || st->uses[1]) {
                                                     st->_reset();
                                                   } else {
                                                     st->_undo();
                                                   }
                                                 },
                                                 *button)});
          tk.pack(*button, packing);
          seen->button_packed = true;
          _tooltip(*button, std::function<std::string()>([st, rows] {
                     if (st->uses[0] || st->uses[1]) return "Back to " + ModeRowState::_target(rows[0], rows[1]) + ".";
                     return std::string("Puts this PC's value back.");
                   }));
        }
        const std::string text = use ? (st->shadowed ? "Remove" : "Reset") : "Undo";
        if (seen->button_text != text) {
          tk.configure(*button, {"-text", text});
          seen->button_text = text;
        }
        if (!seen->button_packed) {
          tk.pack(*button, packing);
          seen->button_packed = true;
        }
      } else if (!button->empty() && seen->button_packed) {
        tk.call({"pack", "forget", *button});
        seen->button_packed = false;
      }
    } catch (const tk::TclError&) {
    }
  });
  // Done once writers, traces and painter are all in place. A row with a use flag already on gets
  // its button here.
  state->paint_now();
  for (int i = 0; i < 2; ++i) {
    // Each key is listed with its own use and value variables, although the two share one control
    // on the page.
    held.widgets.push_back({pair[static_cast<std::size_t>(i)].field, uses[static_cast<std::size_t>(i)],
                            values[static_cast<std::size_t>(i)], true});
  }
}

}  // namespace talvenor::ui
