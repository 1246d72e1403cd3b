// Setting rows: the ordinary row's edit, reset and undo state.
#include "ui/settings_window_rows.h"

#include <algorithm>
#include <unordered_map>

#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace schema = settings::settings_schema;

FieldRowState::FieldRowState(Value initial_value, bool ticked, Validate validate)
    : var(initial_value), use(ticked), start_use(ticked), initial(std::move(initial_value)),
      validate_(std::move(validate)) {}

su::Json FieldRowState::reset_fallback(const su::Row& row) {
  if (!row.field->automatic.empty() && row.inherited_source == "default") return nullptr;
  return row.inherited;
}

void FieldRowState::write_var(const Value& value) {
  if (writes_.var) {
    writes_.var(value);
  } else {
    var_written(value);
  }
}

void FieldRowState::write_use(bool value) {
  if (writes_.use) {
    writes_.use(value);
  } else {
    use_written(value);
  }
}

void FieldRowState::var_written(const Value& value) {
  var = value;
  _edited();
}

void FieldRowState::use_written(bool value) {
  use = value;
  _paint();
}

void FieldRowState::_paint() {
  ++paints;
  if (paint_) paint_();
}

void FieldRowState::_quietly(const Value& value) {
  quiet = true;
  struct Clear {
    bool& q;
    ~Clear() { q = false; }
  } clear{quiet};
  write_var(value);
}

void FieldRowState::_reset(const Value& fallback) {
  _quietly(fallback);
  touched = false;
  problem.reset();
  write_use(false);
}

void FieldRowState::_undo() {
  _quietly(initial);
  touched = false;
  write_use(true);
}

void FieldRowState::_edited() {
  if (quiet) return;
  touched = true;
  if (!use) write_use(true);
  if (problem && !problem->empty()) {
    _check(false);
  } else {
    _paint();
  }
}

std::optional<std::string> FieldRowState::_check(bool show) {
  std::optional<std::string> text;
  if (use && validate_) text = validate_(var);
  if (text && text->empty()) text.reset();
  if (show || (problem && !problem->empty())) {
    // Every other change the painter shows paints on its own, so the same complaint again
    // leaves the row as painted: a save checks every row.
    const bool same = problem == text;
    problem = text;
    if (!same) _paint();
  }
  return text;
}

su::Pill FieldRowState::pill(const su::Pill& layer_pill) const {
  if (problem && !problem->empty()) return su::PILL_INVALID;
  if (changed()) return su::PILL_CHANGED;
  return layer_pill;
}

RowButton FieldRowState::button(bool shadowed) const {
  if (use) return shadowed ? RowButton::remove : RowButton::reset;
  return start_use ? RowButton::undo : RowButton::hidden;
}

namespace {

// Value variable -> the row state its traces feed, in the interpreter's slot of this name.
constexpr const char* ROW_STATES = "settings_window.row_states";

std::shared_ptr<RowStates> row_states(tk::Interp& tk, bool make) {
  auto states = std::static_pointer_cast<RowStates>(tk.slot(ROW_STATES));
  if (!states && make) {
    states = std::make_shared<RowStates>();
    tk.set_slot(ROW_STATES, states);
  }
  return states;
}

}  // namespace

std::shared_ptr<const RowStates> row_states_of(tk::Interp& tk) { return row_states(tk, false); }

std::shared_ptr<const FieldRowState> row_state_of(const RowStates* states, const std::string& var) {
  if (states == nullptr) return nullptr;
  const auto it = states->find(var);
  return it == states->end() ? nullptr : it->second.lock();
}

void drive_with_tk(tk::Interp& tk, const std::shared_ptr<FieldRowState>& state, const std::string& var,
                   const std::string& use, bool boolean_var, const std::string& owner) {
  // Rows of earlier renders went with their widgets: their entries are dropped as the table
  // doubles, so it stays about as large as the rows that stand.
  const auto states = row_states(tk, true);
  if (states->size() >= 64 && (states->size() & (states->size() - 1)) == 0) {
    std::erase_if(*states, [](const auto& entry) { return entry.second.expired(); });
  }
  (*states)[var] = state;
  state->set_writes({[&tk, var](const FieldRowState::Value& v) {
                       if (const bool* b = std::get_if<bool>(&v)) {
                         tk.set_var(var, *b ? "1" : "0");
                       } else {
                         tk.set_var(var, std::get<std::string>(v));
                       }
                     },
                     [&tk, use](bool b) { tk.set_var(use, b ? "1" : "0"); }});
  tk.trace_write(
      var,
      [&tk, state, var, boolean_var] {
        state->var_written(boolean_var ? FieldRowState::Value{tk.get_bool(var)}
                                       : FieldRowState::Value{tk.get_text(var)});
      },
      owner);
  tk.trace_write(use, [&tk, state, use] { state->use_written(tk.get_bool(use)); }, owner);
}

bool truth_of(const su::Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

FieldRowState::Value display_value(const su::Field& field, const su::Json& value) {
  if (!field.automatic.empty()) {
    if (value.is_null()) return field.automatic;
    for (const auto& [v, label] : _options(field)) {
      if (v == value) return label;
    }
    return su::format_value(field, value);
  }
  if (field.kind == schema::BOOL) return truth_of(value.is_null() ? field.default_value : value);
  const su::Json v = value.is_null() && field.kind != schema::TEXT ? field.default_value : value;
  if (field.presets && !field.presets->empty()) return su::preset_shown(field, v);
  if (field.kind == schema::CHOICE) {
    if (auto label = su::choice_label(field, v)) return *label;
    return v.is_null() ? std::string() : su::format_value(field, v);
  }
  return v.is_null() ? std::string() : su::plain_text(v);
}

// ---------------------------------------------------------------- the row in Tk

namespace {

// What a setting row's painter last set in Tk. The complaint starts with no text and,
// like the fallback note, unplaced; the pill and the switch's text are not set before the
// first paint.
struct PaintedRow {
  std::optional<std::string> pill_text;
  std::optional<std::string> pill_style;
  std::optional<std::string> control_text;
  std::string complaint_text;
  std::optional<std::string> button_text;
  bool complaint_packed = false;
  bool fallback_packed = false;
  bool button_packed = false;
};

}  // namespace

void SettingsWindow::_build_field_row(const std::string& parent, const su::Row& row, int gridrow) {
  tk::Interp& tk = *interp_;
  const su::Field& field = *row.field;
  const bool automatic = !field.automatic.empty();
  const bool plain_bool = !automatic && field.kind == schema::BOOL;

  // The control first, without its variable: the variable goes with a frame made after it,
  // so the control never outlives it (an entry would bring an unset variable back).
  FieldRowState::Value first;
  std::string control;
  std::string cell;
  std::vector<std::string> labels;
  std::string combo_state;
  // The row's design sizes in device pixels, each worked out once per row.
  const std::string p2 = tk::num(_px(2)), p6 = tk::num(_px(6)), p8 = tk::num(_px(8)), p10 = tk::num(_px(10)),
                    p12 = tk::num(_px(12)), p200 = tk::num(_px(200));
  const su::Json current = row.effective.is_null() ? field.default_value : row.effective;
  if (automatic) {
    const su::Json own = row.source == "default" ? su::Json(nullptr) : row.effective;
    first = display_value(field, own);
    labels.push_back(field.automatic);
    for (const auto& [v, label] : _options(field)) labels.push_back(label);
    const std::string& shown = std::get<std::string>(first);
    if (std::find(labels.begin(), labels.end(), shown) == labels.end()) {
      labels.insert(labels.begin(), shown);
      _unlisted[{field.section, field.key}] = own;
    }
    combo_state = "readonly";
  } else if (field.kind == schema::BOOL) {
    first = truth_of(current);
    control = tk.create("ttk::checkbutton", child(parent, "check"));
  } else if (field.presets && !field.presets->empty()) {
    first = su::preset_shown(field, current);
    for (const auto& p : *field.presets) labels.push_back(su::preset_label(field, p.value, p.label));
    combo_state = "normal";
  } else if (field.kind == schema::CHOICE) {
    if (field.choices) {
      for (const auto& c : *field.choices) labels.push_back(c.label);
    }
    if (auto label = su::choice_label(field, current)) {
      first = *label;
    } else if (!current.is_null()) {
      first = su::format_value(field, current);
      labels.insert(labels.begin(), std::get<std::string>(first));
      _unlisted[{field.section, field.key}] = current;
    } else {
      first = std::string();
    }
    combo_state = "readonly";
  } else {
    const su::Json value = field.kind == schema::TEXT ? row.effective : current;
    first = value.is_null() ? std::string() : su::plain_text(value);
    if (!field.unit.empty() && field.kind != schema::TEXT) {
      cell = tk.create("ttk::frame", child(parent, "cell"));
      control = tk.create("ttk::entry", cell + ".entry", {"-width", "10"});
      tk.pack(control, {"-side", "left"});
      const std::string unit =
          tk.create("ttk::label", cell + ".unit", {"-text", field.unit, "-foreground", ui_theme::TEXT_2});
      tk.pack(unit, {"-side", "left", "-padx", tk::Value::list({p6, "0"})});
    } else {
      control = tk.create("ttk::entry", child(parent, "entry"),
                          {"-width", field.kind == schema::TEXT ? "34" : "10"});
    }
  }
  if (!combo_state.empty()) {
    control = tk.create("ttk::combobox", child(parent, "combo"),
                        {"-values", tk::Value::list({labels.begin(), labels.end()}), "-state", combo_state,
                         "-width", tk::num(std::max(32, _combo_width(labels)))});
  }
  if (cell.empty()) cell = control;
  const bool is_combo = !combo_state.empty();
  if (is_combo) _wheel_scrolls_page(control);

  // Layout.
  const auto top = tk::Value::list({p10, "0"});
  const std::string name = tk.create("ttk::frame", child(parent, "name"));
  tk.pack(tk.create("ttk::label", name + ".title",
                    {"-text", field.label, "-style", ui_theme::ROW_TITLE, "-wraplength", p200,
                     "-justify", "left"}),
          {"-side", "left"});
  if (!field.more.empty()) {
    const std::string more = tk.create("ttk::label", name + ".more",
                                       {"-text", "?", "-foreground", ui_theme::TEXT_2, "-font", ui_theme::FONT_SMALL,
                                        "-cursor", "question_arrow"});
    tk.pack(more, {"-side", "left", "-anchor", "n", "-padx", tk::Value::list({p6, "0"})});
    _tooltip(more, field.more);
  }
  const std::string g = tk::num(gridrow);
  tk.grid(name, {"-row", g, "-column", "0", "-sticky", "w", "-pady", top});
  tk.grid(cell, {"-row", g, "-column", "1", "-sticky", "w", "-padx",
                 tk::Value::list({p12, p8}), "-pady", top});
  const std::string where = tk.create("ttk::frame", child(parent, "where"));
  const std::string pill = tk.create("ttk::label", where + ".pill", {"-text", "", "-width", "12"});
  tk.pack(pill, {"-side", "left"});
  tk.grid(where, {"-row", g, "-column", "2", "-sticky", "w", "-pady", top});
  const std::string below = tk.create("ttk::frame", child(parent, "below"));
  tk.grid(below, {"-row", tk::num(gridrow + 1), "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady",
                  tk::Value::list({p2, p10})});

  // The row's variables belong to its last frame.
  const std::string var = tk.variable(std::holds_alternative<bool>(first)
                                          ? tk::Value(std::get<bool>(first) ? "1" : "0")
                                          : tk::Value(std::get<std::string>(first)),
                                      below);
  const std::string use = tk.variable(row.ticked() ? "1" : "0", below);
  tk.configure(control, {plain_bool ? "-variable" : "-textvariable", var});
  if (plain_bool) tk.configure(control, {"-onvalue", "1", "-offvalue", "0"});

  // The row's state, held by the callbacks that drive it.
  const su::Field* fp = &field;
  // The complaint depends on the shown value and the field's unlisted value alone: a save
  // checks every row, and the same pair is judged once.
  struct Judged {
    FieldRowState::Value shown;
    std::optional<su::Json> unlisted;
    std::optional<std::string> complaint;
  };
  auto judged = std::make_shared<std::optional<Judged>>();
  auto state = std::make_shared<FieldRowState>(
      first, row.ticked(), [this, fp, judged](const FieldRowState::Value& shown) -> std::optional<std::string> {
        std::optional<su::Json> unlisted;
        if (const auto it = _unlisted.find({fp->section, fp->key}); it != _unlisted.end()) unlisted = it->second;
        if (*judged && (*judged)->shown == shown && (*judged)->unlisted == unlisted) return (*judged)->complaint;
        std::optional<std::string> complaint;
        if (const std::string* text = std::get_if<std::string>(&shown)) {
          complaint = row_complaint(*fp, *text, _unlisted, true);
        } else {
          try {
            su::parse_value(*fp, su::Json(std::get<bool>(shown)));
          } catch (const su::ValueError& e) {
            complaint = std::string(e.what());
          }
        }
        *judged = Judged{shown, std::move(unlisted), complaint};
        return complaint;
      });

  // Notes.
  const int wrap = _px(520);
  auto note = [&](const std::string& text, std::string_view colour, bool packed) {
    const std::string label = tk.create("ttk::label", child(below, "note"),
                                        {"-text", text, "-wraplength", tk::num(wrap), "-justify", "left", "-font",
                                         ui_theme::FONT_SMALL, "-foreground", colour});
    if (packed) tk.pack(label, {"-anchor", "w"});
    return label;
  };
  if (!field.help.empty()) note(field.help, ui_theme::MUTED, true);
  if (const auto text = row.policy_note(); !text.empty()) note(text, ui_theme::WARN, true);
  if (const auto text = row.shadowed_note(); !text.empty()) note(text, ui_theme::MUTED, true);
  std::string fallback;
  if ((row.inherited_source == "qdm" || row.inherited_source == "policy") && !row.shadowed()) {
    fallback = note("Reset returns it to " + row.reset_target() + ".", ui_theme::MUTED, false);
  }
  const std::string complaint = note("", ui_theme::DANGER, false);

  // Checks on leaving the control and on a choice from its list.
  auto check = [state](const tk::Event&) {
    state->_check();
    return tk::Flow::proceed;
  };
  if (!plain_bool) tk.bind(control, "<FocusOut>", check, true);
  if (is_combo) tk.bind(control, "<<ComboboxSelected>>", check, true);
  held.row_checks.push_back({[state](bool show) { return state->_check(show); }, control});

  drive_with_tk(tk, state, var, use, plain_bool, below);

  // The painter belongs to the state: it holds it weakly, the button's callbacks strongly.
  std::weak_ptr<FieldRowState> weak = state;
  const su::Row r = row;
  const FieldRowState::Value back = display_value(field, FieldRowState::reset_fallback(row));
  auto button = std::make_shared<std::string>();
  const std::vector<tk::Value> packing{"-side", "left", "-padx", tk::Value::list({p8, "0"})};
  // What the painter last put into Tk: the row checks repaint every row on each collect, and a
  // Tk call that sets what is already there costs far more than the comparison. Only this
  // painter configures or packs these widgets; a call that fails leaves its entry as it was.
  auto seen = std::make_shared<PaintedRow>();
  state->set_painter([this, &tk, weak, r, back, plain_bool, control, pill, complaint, fallback, where, button, packing,
                      seen] {
    const auto st = weak.lock();
    if (!st) return;
    const su::Pill shown = st->pill(r.pill());
    try {
      const std::string style(ui_theme::chip_style(shown.second));
      if (seen->pill_text != shown.first || seen->pill_style != style) {
        tk.configure(pill, {"-text", shown.first, "-style", style});
        seen->pill_text = shown.first;
        seen->pill_style = style;
      }
      if (plain_bool) {
        const std::string text = std::get<bool>(st->var) ? "On" : "Off";
        if (seen->control_text != text) {
          tk.configure(control, {"-text", text});
          seen->control_text = text;
        }
      }
      const bool complaining = st->problem && !st->problem->empty();
      if (complaining) {
        if (seen->complaint_text != *st->problem) {
          tk.configure(complaint, {"-text", *st->problem});
          seen->complaint_text = *st->problem;
        }
        if (!seen->complaint_packed) {
          tk.pack(complaint, {"-anchor", "w"});
          seen->complaint_packed = true;
        }
      } else if (seen->complaint_packed) {
        tk.call({"pack", "forget", complaint});
        seen->complaint_packed = false;
      }
      if (!fallback.empty()) {
        if (st->use && !seen->fallback_packed) {
          if (seen->complaint_packed) {
            tk.pack(fallback, {"-anchor", "w", "-before", complaint});
          } else {
            tk.pack(fallback, {"-anchor", "w"});
          }
          seen->fallback_packed = true;
        } else if (!st->use && seen->fallback_packed) {
          tk.call({"pack", "forget", fallback});
          seen->fallback_packed = false;
        }
      }
      if (st->use || st->start_use) {
        if (button->empty()) {
          *button = tk.create("ttk::button", where + ".button", {"-style", ui_theme::SMALL_BUTTON});
          tk.configure(*button, {"-command", tk.command(
                                                 [st, back] {
                                                   if (st->use) {
                                                     st->_reset(back);
                                                   } else {
                                                     st->_undo();
                                                   }
                                                 },
                                                 *button)});
          tk.pack(*button, packing);
          seen->button_packed = true;
          _tooltip(*button, std::function<std::string()>([st, r] {
                     if (!st->use) return std::string("Puts this PC's value back.");
                     if (r.shadowed()) return std::string("Deletes this PC's own value. Group Policy's stays in force.");
                     return "Back to " + r.reset_target() + ".";
                   }));
        }
        const std::string text = st->use ? (r.shadowed() ? "Remove" : "Reset") : "Undo";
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
  state->paint_now();
  held.widgets.push_back({&field, use, var, plain_bool});
}

}  // namespace talvenor::ui
