// One row per setting across the five layers (default, console, this
// machine, Group Policy, this session), the helpers that read and write one
// value of a settings document, and the field editor's named values.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

// Layer words to the label used in running text, the pill text and tone.
std::string source_label(std::string_view layer);  // the word itself when unlisted
std::string pill_text(std::string_view layer);
std::string pill_tone(std::string_view layer);  // "unknown" when unlisted
// The four layers that can state a setting, lowest first.
inline constexpr std::string_view _LAYER_ORDER[] = {"qdm", "machine", "policy", "session"};
using Pill = std::pair<std::string, std::string>;  // (text, tone)
inline const Pill PILL_CHANGED{"Changed", "changed"};
inline const Pill PILL_INVALID{"Check this value", "bad"};

// The value at section and key (a dotted key one map deeper: first dot
// only), null when the path does not lead there. Never throws.
Json _dig(const Json& payload, std::string_view section, std::string_view key);
// Whether the overlay holds the key at all (a null value counts).
bool _states(const Json& overlay, std::string_view section, std::string_view key);
// Writes the value, creating the section and inner maps as needed. An
// existing entry along the way that is not a map: std::invalid_argument.
void _plant(Json& document, std::string_view section, std::string_view key, const Json& value);

// The state's part at `path` (e.g. registry, local, overlay). A missing,
// null, false or empty step gives an empty map; a step before the last that
// is present, not empty and not a map is std::invalid_argument naming it.
// The last step is returned as it is.
const Json& _state_part(const Json& state, std::initializer_list<std::string_view> path);

struct Row {
  Row(const Field* field_, Json qdm_, Json effective_, std::string source_, bool overridden_, bool machine_persisted_,
      Json inherited_ = nullptr, std::string inherited_source_ = "default", Json machine_value_ = nullptr)
      : field(field_),
        qdm(std::move(qdm_)),
        effective(std::move(effective_)),
        source(std::move(source_)),
        overridden(overridden_),
        machine_persisted(machine_persisted_),
        inherited(std::move(inherited_)),
        inherited_source(std::move(inherited_source_)),
        machine_value(std::move(machine_value_)) {}

  const Field* field;
  Json qdm;
  Json effective;
  std::string source;
  bool overridden;
  bool machine_persisted;
  Json inherited;
  std::string inherited_source;
  Json machine_value;

  bool ticked() const { return overridden || machine_persisted; }
  Pill pill() const { return {pill_text(source), pill_tone(source)}; }
  std::string policy_note() const;
  bool shadowed() const { return source == "policy" && machine_persisted; }
  std::string shadowed_note() const;
  std::string reset_target() const;
  std::string qdm_text() const { return format_value(*field, qdm); }
  std::string source_text() const { return source_label(source); }
  std::string origin_text() const;
};

// One row per schema field, in table order, from the control pipe's state
// document. std::invalid_argument for a state that is not a map, or a
// present, non-empty `registry`, `overrides`, `registry.local` or
// `registry.policy` that is not one.
std::vector<Row> build_rows(const Json& state);

// The field editor's named values: the drop-down label of one, the text
// shown for a value, and an entered or chosen text read back to raw text.
std::string preset_label(const Field& field, const Json& value, const std::string& name);
std::string preset_shown(const Field& field, const Json& value);
std::string preset_raw(const Field& field, const Json& text);
// Advanced rows held here: ticked, or taken from Group Policy or the session.
int advanced_set_count(const std::vector<Row>& rows);

}  // namespace talvenor::ui::settings_ui
