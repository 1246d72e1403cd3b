// The editing state of the settings window's setting rows, as plain objects: the Tk write
// traces of a row's variables drive them and the row's painter reads them, so their
// transitions hold without a display.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_vocab.h"
#include "ui/tk.h"

namespace talvenor::ui {

// The row's action button as painted.
enum class RowButton { hidden, reset, remove, undo };

// What a write of the row's own goes through: with Tk, setting the Tcl variable, whose
// write trace then calls back var_written / use_written. Without one the state calls
// them itself, as the trace would, inside the write.
struct RowWrites {
  std::function<void(const std::variant<bool, std::string>&)> var;
  std::function<void(bool)> use;
};

// One ordinary setting row: the value shown (`var`), whether this PC's own value is in
// use (`use`), and the row's edit bookkeeping.
class FieldRowState {
 public:
  using Value = std::variant<bool, std::string>;
  // The complaint for the shown value while `use` is on, or none.
  using Validate = std::function<std::optional<std::string>(const Value& shown)>;

  FieldRowState(Value initial, bool ticked, Validate validate = {});

  // The raw value a reset leads to: none for an automatic field inherited from the default
  // (its automatic label), else the row's inherited value.
  static settings_ui::Json reset_fallback(const settings_ui::Row& row);

  // Trace entry points: the variable now holds this value.
  void var_written(const Value& value);
  void use_written(bool value);
  // The user's own write into the editor (the trace fires on every write, same text or not).
  void user_writes(const Value& value) { write_var(value); }

  void _quietly(const Value& value);
  // `fallback`: the editor form of where a reset leads.
  void _reset(const Value& fallback);
  void _undo();
  void _edited();
  std::optional<std::string> _check(bool show = true);

  // The painter's reading.
  settings_ui::Pill pill(const settings_ui::Pill& layer_pill) const;
  RowButton button(bool shadowed) const;
  bool changed() const { return touched || use != start_use; }
  bool fallback_shown() const { return use; }

  void set_writes(RowWrites writes) { writes_ = std::move(writes); }
  void set_painter(std::function<void()> paint) { paint_ = std::move(paint); }
  void paint_now() { _paint(); }

  Value var;
  bool use;
  bool touched = false;
  bool quiet = false;
  std::optional<std::string> problem;
  const bool start_use;
  const Value initial;
  int paints = 0;

 private:
  void write_var(const Value& value);
  void write_use(bool value);
  void _paint();

  Validate validate_;
  RowWrites writes_;
  std::function<void()> paint_;
};

// Puts the row's state behind two Tcl variables: the state's own writes set them and their
// write traces (owned by `owner`, so they go with the row's widgets, and holding the state
// until then) feed it back. `var` is read as a boolean when `boolean_var`.
void drive_with_tk(tk::Interp& tk, const std::shared_ptr<FieldRowState>& state, const std::string& var,
                   const std::string& use, bool boolean_var, const std::string& owner);
// The row states drive_with_tk put behind value variables, by variable name: a state's `var`
// and `use` hold what its two variables hold, so a save reads them without asking Tcl.
using RowStates = std::unordered_map<std::string, std::weak_ptr<FieldRowState>>;
// The interpreter's table (null before the first row).
std::shared_ptr<const RowStates> row_states_of(tk::Interp& tk);
// The live state behind `var` in the table, or null (no such row, or it went).
std::shared_ptr<const FieldRowState> row_state_of(const RowStates* states, const std::string& var);

// A value's truth as a setting row reads it: false for null, false, 0, "" and empty lists.
bool truth_of(const settings_ui::Json& value);

// The editor form of a raw value for a setting row: the automatic label for no value of an
// automatic field, a boolean for a plain BOOL field, the shown text otherwise.
FieldRowState::Value display_value(const settings_ui::Field& field, const settings_ui::Json& value);

// The bridge-mode row: the two interface keys of `_MODE_KEYS` edited as one choice.
class ModeRowState {
 public:
  using ModePair = settings_ui::ModePair;

  // `fido` and `smartcard` in `_MODE_KEYS` order.
  ModeRowState(const settings_ui::Row& fido, const settings_ui::Row& smartcard);

  static std::string _label_of(ModePair state);
  // The layer ranks: "default" 0, then `_LAYER_ORDER` from 1; an unknown layer 0.
  static int rank(const std::string& layer);
  // The row of the pair whose source ranks highest; the FIDO row (0) on a tie.
  static int lead_of(const settings_ui::Row& fido, const settings_ui::Row& smartcard);
  // The pair's inherited state, each from `inherited` or its field's default.
  static ModePair inherited_state(const settings_ui::Row& fido, const settings_ui::Row& smartcard);
  // Where Reset leads, for the tooltip.
  static std::string _target(const settings_ui::Row& fido, const settings_ui::Row& smartcard);

  ModePair _state() const { return values; }
  // The choice box's list, fixed at build.
  const std::vector<std::string>& choices() const { return choices_; }

  // Trace entry points.
  void shown_written(const std::string& text);
  void use_written(int which, bool value);
  void user_picks(const std::string& label) { write_shown(label); }

  void _show(ModePair state);
  void _reset();
  void _undo();
  void _picked();

  settings_ui::Pill pill() const;
  RowButton button() const;
  // The warning for an unsupported state, as of now.
  bool odd() const { return !supported(values); }
  bool changed() const { return touched || uses != start_use; }

  struct Writes {
    std::function<void(int which, bool value)> value;
    std::function<void(const std::string&)> shown;
    std::function<void(int which, bool value)> use;
  };
  void set_writes(Writes writes) { writes_ = std::move(writes); }
  void set_painter(std::function<void()> paint) { paint_ = std::move(paint); }
  void paint_now() { _paint(); }

  ModePair values;
  std::array<bool, 2> uses;
  const ModePair initial;
  const std::array<bool, 2> start_use;
  bool quiet = false;
  bool touched = false;
  std::string shown;
  const int lead;
  const bool shadowed;
  const settings_ui::Pill lead_pill;
  const ModePair inherited;
  int paints = 0;

 private:
  static bool supported(ModePair state);
  void write_value(int which, bool value);
  void write_shown(const std::string& text);
  void write_use(int which, bool value);
  void _paint();

  std::vector<std::string> choices_;
  Writes writes_;
  std::function<void()> paint_;
};

// Shown under the mode row while its state is unsupported.
inline constexpr std::string_view MODE_ODD_WARNING = "The bridge does not work reliably like this. Pick one of the two.";

}  // namespace talvenor::ui
