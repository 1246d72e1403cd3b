// The bridge-mode row: two interface keys, one choice of the supported modes.
#include <algorithm>

#include "ui/settings_window_rows.h"

namespace talvenor::ui {

namespace su = settings_ui;

namespace {

bool truth(const su::Json& value, const su::Row& row) {
  const su::Json& v = value.is_null() ? row.field->default_value : value;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

}  // namespace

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

int ModeRowState::rank(const std::string& layer) {
  for (std::size_t i = 0; i < std::size(su::_LAYER_ORDER); ++i) {
    if (su::_LAYER_ORDER[i] == layer) return static_cast<int>(i) + 1;
  }
  return 0;
}

int ModeRowState::lead_of(const su::Row& fido, const su::Row& smartcard) {
  return rank(smartcard.source) > rank(fido.source) ? 1 : 0;
}

ModeRowState::ModePair ModeRowState::inherited_state(const su::Row& fido, const su::Row& smartcard) {
  return {truth(fido.inherited, fido), truth(smartcard.inherited, smartcard)};
}

std::string ModeRowState::_target(const su::Row& fido, const su::Row& smartcard) {
  const std::string label = _label_of(inherited_state(fido, smartcard));
  const std::string name = label.substr(0, label.find(" - "));
  const su::Row& lead = lead_of(fido, smartcard) == 0 ? fido : smartcard;
  if (lead.inherited_source == "default") return "the default, " + name;
  return name + ", from " + su::source_label(lead.inherited_source);
}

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
  if (std::find(choices_.begin(), choices_.end(), shown) == choices_.end()) choices_.insert(choices_.begin(), shown);
}

void ModeRowState::write_value(int which, bool value) {
  if (writes_.value) {
    writes_.value(which, value);
  } else {
    (which == 0 ? values.first : values.second) = value;
  }
}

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

void ModeRowState::use_written(int which, bool value) {
  uses[static_cast<std::size_t>(which)] = value;
  _paint();
}

void ModeRowState::_paint() {
  ++paints;
  if (paint_) paint_();
}

void ModeRowState::_show(ModePair state) {
  quiet = true;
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
  touched = false;
  write_use(0, false);
  write_use(1, false);
}

void ModeRowState::_undo() {
  _show(initial);
  touched = false;
  write_use(0, start_use[0]);
  write_use(1, start_use[1]);
}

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

RowButton ModeRowState::button() const {
  const bool use = uses[0] || uses[1];
  if (use) return shadowed ? RowButton::remove : RowButton::reset;
  return start_use[0] || start_use[1] ? RowButton::undo : RowButton::hidden;
}

}  // namespace talvenor::ui
