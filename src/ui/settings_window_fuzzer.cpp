// The settings window's display-free parts on hostile input. The first byte picks a road:
// (a) reading a shown text back for a schema field, with an unlisted value; (b) an ordinary
// row's edit state driven by a sequence of events; (c) the bridge-mode row's; (d) the wheel
// step of an arbitrary delta. Each road checks the rows' tables after every event.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/json.h"
#include "settings/settings_schema.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_window_helpers.h"
#include "ui/settings_window_rows.h"

namespace su = talvenor::ui::settings_ui;
namespace ui = talvenor::ui;
using Json = nlohmann::ordered_json;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// (a) The read-back triple and the complaint never throw and keep their rules.
void read_back_road(const su::Field& field, const std::string& rest) {
  const auto cut = rest.find('\0');
  const std::string shown = rest.substr(0, cut);
  ui::Unlisted unlisted;
  if (cut != std::string::npos) {
    if (auto v = talvenor::core::json::try_parse(rest.substr(cut + 1))) unlisted[{field.section, field.key}] = *v;
  }
  const ui::ReadBack back = ui::_raw_for(field, shown, unlisted);
  if (!field.automatic.empty() && shown == field.automatic) {
    check(!back.raw && !back.allowed && !back.stated);
  } else {
    check(back.stated && back.raw.has_value());
    if (back.allowed) check(*back.allowed == *back.raw);
  }
  check(!ui::row_complaint(field, shown, unlisted, false));
  (void)ui::row_complaint(field, shown, unlisted, true);
}

// (b) An ordinary row: edit, same-text edit, Reset, Undo, checks, in any order.
void field_row_road(const su::Field& field, const std::uint8_t* p, std::size_t n) {
  const bool start_use = n > 0 && (p[0] & 1);
  const su::Pill layer{"Layer", "info"};
  ui::FieldRowState row(ui::FieldRowState::Value{std::string("7")}, start_use,
                        [&field](const ui::FieldRowState::Value& v) -> std::optional<std::string> {
                          return ui::row_complaint(field, std::get<std::string>(v), {}, true);
                        });
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t e = p[i];
    const std::string text(1, static_cast<char>('0' + (e >> 3) % 75));
    switch (e % 6) {
      case 0:
        row.user_writes(ui::FieldRowState::Value{text});
        check(row.use && row.touched);
        break;
      case 1: {
        const auto same = row.var;
        row.user_writes(same);
        check(row.use && row.touched && row.var == same);
        break;
      }
      case 2:
        row._reset(ui::FieldRowState::Value{std::string("3")});
        check(!row.use && !row.touched && !row.problem);
        break;
      case 3:
        row._undo();
        check(row.use && !row.touched && row.var == row.initial);
        break;
      case 4:
        (void)row._check(true);
        break;
      default:
        (void)row._check(false);
        break;
    }
    check(!row.quiet);
    // A row whose own value is off is never found invalid.
    if (row.problem) check(row.use && !row.problem->empty());
    const su::Pill pill = row.pill(layer);
    const ui::RowButton button = row.button(false);
    if (row.problem) {
      check(pill == su::PILL_INVALID);
    } else if (!row.use && !start_use) {
      check(pill == layer && button == ui::RowButton::hidden);  // inherited
    } else if (!row.use) {
      check(pill == su::PILL_CHANGED && button == ui::RowButton::undo);  // taken away
    } else if (row.touched) {
      check(pill == su::PILL_CHANGED && button == ui::RowButton::reset);  // edited
    } else {
      check(button == ui::RowButton::reset);
    }
  }
}

// (c) The bridge-mode row: picks of every label, Reset and Undo.
void mode_row_road(const std::uint8_t* p, std::size_t n) {
  if (n < 1) return;
  const su::Field* fido = su::_schema_field("bridge_settings", "fido_bridge_enabled");
  const su::Field* card = su::_schema_field("bridge_settings", "smartcard_bridge_enabled");
  if (!fido || !card) return;
  static const char* const SOURCES[] = {"default", "qdm", "machine", "policy", "session", "elsewhere"};
  const std::uint8_t b = p[0];
  const su::Row f(fido, nullptr, bool(b & 1), SOURCES[(b >> 2) % 6], false, bool(b & 2), bool(b & 4), "qdm");
  const su::Row s(card, nullptr, bool(b & 8), SOURCES[(b >> 4) % 6], false, bool(b & 16), nullptr, "default");
  ui::ModeRowState row(f, s);
  std::vector<std::string> labels;
  for (const auto& [pair, label] : su::BRIDGE_MODES) labels.emplace_back(label);
  for (const auto& [pair, label] : su::BRIDGE_MODE_ODD) labels.emplace_back(label);
  bool odd_picked = false;  // the box then shows the odd label the user chose, the state stays
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t e = p[i];
    const auto before = row.values;
    const auto uses_before = row.uses;
    const bool touched_before = row.touched;
    switch (e % 3) {
      case 0: {
        const std::string& label = labels[(e >> 2) % labels.size()];
        row.user_picks(label);
        bool supported = false;
        for (const auto& [pair, l] : su::BRIDGE_MODES) {
          if (l == label) {
            supported = true;
            check(row.values == pair && row.uses[0] && row.uses[1] && row.touched);
          }
        }
        if (!supported) check(row.values == before && row.uses == uses_before && row.touched == touched_before);
        odd_picked = !supported;
        break;
      }
      case 1:
        row._reset();
        odd_picked = false;
        check(!row.uses[0] && !row.uses[1] && !row.touched && row.values == row.inherited);
        break;
      default:
        row._undo();
        odd_picked = false;
        check(row.values == row.initial && row.uses == row.start_use && !row.touched);
        break;
    }
    check(!row.quiet);
    if (!odd_picked) check(row.shown == ui::ModeRowState::_label_of(row.values));
    const bool own = row.uses[0] || row.uses[1];
    const bool changed = row.touched || row.uses != row.start_use;
    check(row.pill() == (changed ? su::PILL_CHANGED : row.lead_pill));
    const ui::RowButton button = row.button();
    if (own) {
      check(button == (row.shadowed ? ui::RowButton::remove : ui::RowButton::reset));
    } else {
      check(button == (row.start_use[0] || row.start_use[1] ? ui::RowButton::undo : ui::RowButton::hidden));
    }
  }
}

// (d) The wheel step: never zero, against the delta's direction, no overflow.
void wheel_road(const std::uint8_t* p, std::size_t n) {
  long long delta = 0;
  std::memcpy(&delta, p, n < sizeof delta ? n : sizeof delta);
  const int units = ui::wheel_units(delta);
  check(units != 0);
  check(delta > 0 ? units < 0 : units > 0);
  const long long whole = delta / 120;
  if (whole != 0 && whole > -INT_MAX && whole < INT_MAX) check(units == -whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& fields = talvenor::settings::settings_schema::FIELDS();
  const su::Field& field = fields[data[1] % fields.size()];
  switch (data[0] % 4) {
    case 0:
      read_back_road(field, std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
      break;
    case 1:
      field_row_road(field, data + 2, size - 2);
      break;
    case 2:
      mode_row_road(data + 1, size - 1);
      break;
    default:
      wheel_road(data + 1, size - 1);
      break;
  }
  return 0;
}
