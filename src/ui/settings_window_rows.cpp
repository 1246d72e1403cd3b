// Setting rows: the ordinary row's edit, reset and undo state.
#include "ui/settings_window_rows.h"

namespace talvenor::ui {

namespace su = settings_ui;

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
    problem = text;
    _paint();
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

void drive_with_tk(tk::Interp& tk, FieldRowState& state, const std::string& var, const std::string& use,
                   bool boolean_var, const std::string& owner) {
  state.set_writes({[&tk, var](const FieldRowState::Value& v) {
                      if (const bool* b = std::get_if<bool>(&v)) {
                        tk.set_var(var, *b ? "1" : "0");
                      } else {
                        tk.set_var(var, std::get<std::string>(v));
                      }
                    },
                    [&tk, use](bool b) { tk.set_var(use, b ? "1" : "0"); }});
  tk.trace_write(
      var,
      [&tk, &state, var, boolean_var] {
        state.var_written(boolean_var ? FieldRowState::Value{tk.get_bool(var)}
                                      : FieldRowState::Value{tk.get_text(var)});
      },
      owner);
  tk.trace_write(use, [&tk, &state, use] { state.use_written(tk.get_bool(use)); }, owner);
}

}  // namespace talvenor::ui
