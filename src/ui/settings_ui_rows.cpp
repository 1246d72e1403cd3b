/*
 * Turns a settings state with several layers into one row per schema field, and converts single
 * values to and from the text shown for them. build_rows takes each layer's map out of the state
 * with _state_part, then looks up every field's section and key in it; the presence test and the
 * value both come from the same walk. The row texts are derived from the values and layer words
 * stored in the Row, without going back to the state. A Row keeps only a pointer to its Field, so
 * the field must outlive it.
 */
#include "ui/settings_ui_rows.h"

#include <stdexcept>

#include "core/json.h"
#include "core/json_values.h"
#include "core/pytext.h"
#include "settings/settings_schema.h"

namespace talvenor::ui::settings_ui {
namespace {

// _state_part hands this out by reference, so it has to outlive the call; a local empty map would
// dangle.
const Json kEmpty = Json::object();

// The section map, then for a dotted key the inner map, and the key in it;
// null map when the path does not lead to one.
struct Path {
  const Json* map = nullptr;
  std::string key;
};

// The last key is not looked up here: a non-null map says only that the way to it exists. For
// "m.x.y" the result is map "m" with the key "x.y".
Path walk(const Json& payload, std::string_view section, std::string_view key) {
  if (!payload.is_object()) return {};
  const Json* s = core::json::member(payload, section);
  if (s == nullptr || !s->is_object()) return {};
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) return {s, std::string(key)};
  const Json* inner = core::json::member(*s, key.substr(0, dot));
  if (inner == nullptr || !inner->is_object()) return {};
  return {inner, std::string(key.substr(dot + 1))};
}

// A missing key gives a null pointer, a stored null gives a pointer to that null; _dig turns both
// into null.
const Json* dig_ptr(const Json& payload, std::string_view section, std::string_view key) {
  const Path p = walk(payload, section, key);
  if (p.map == nullptr) return nullptr;
  return core::json::member(*p.map, p.key);
}

// Without a space, find gives npos and substr keeps the whole text, so "dBm" and an empty unit
// stay as they are.
std::string unit_word(const Field& f) { return f.unit.substr(0, f.unit.find(' ')); }

}  // namespace

// The result refers into `state` or to kEmpty, so the state must outlive it.
const Json& _state_part(const Json& state, std::initializer_list<std::string_view> path) {
  const Json* at = &state;
  std::size_t walked = 0;  // steps taken; the error names them
  for (const auto step : path) {
    // Emptiness is tested before the type, so false or an empty list ends the walk here and does
    // not reach the throw.
    if (!core::json::truthy(*at)) return kEmpty;
    if (!at->is_object()) {
      std::string name = "state";
      std::size_t i = 0;
      for (const auto taken : path) {
        // With 3 stored at registry.local, two steps are taken when the type test fails, and the
        // text reads "the state entry registry.local is not a map".
        if (i++ == walked) break;
        name += (i == 1 ? " entry " : ".") + std::string(taken);
      }
      throw std::invalid_argument("the " + name + " is not a map");
    }
    ++walked;
    const Json* next = core::json::member(*at, step);
    if (next == nullptr) return kEmpty;
    at = next;
  }
  return core::json::truthy(*at) ? *at : kEmpty;
}

std::string source_label(std::string_view layer) {
  if (layer == "default") return "not set anywhere";
  if (layer == "qdm") return "QDM";
  if (layer == "machine") return "this machine";
  if (layer == "policy") return "Group Policy";
  if (layer == "session") return "this session";
  return std::string(layer);
}

std::string pill_text(std::string_view layer) {
  if (layer == "default") return "Default";
  if (layer == "qdm") return "QDM";
  if (layer == "machine") return "This PC";
  if (layer == "policy") return "Group Policy";
  if (layer == "session") return "This session";
  return std::string(layer);
}

std::string pill_tone(std::string_view layer) {
  if (layer == "qdm") return "info";
  if (layer == "machine") return "ok";
  if (layer == "policy" || layer == "session") return "warn";
  return "unknown";
}

Json _dig(const Json& payload, std::string_view section, std::string_view key) {
  const Json* v = dig_ptr(payload, section, key);
  return v == nullptr ? Json(nullptr) : *v;
}

bool _states(const Json& overlay, std::string_view section, std::string_view key) {
  const Path p = walk(overlay, section, key);
  return p.map != nullptr && p.map->contains(p.key);
}

void _plant(Json& document, std::string_view section, std::string_view key, const Json& value) {
  if (!document.is_object()) throw std::invalid_argument("the document is not a map");
  // operator[] adds a missing section as null, which the next line makes a map. Both type checks
  // below can fail only on entries that were there before, so a throw leaves the document as it
  // was.
  Json& s = document[std::string(section)];
  if (s.is_null()) s = Json::object();
  if (!s.is_object()) throw std::invalid_argument("section " + std::string(section) + " is not a map");
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) {
    s[std::string(key)] = value;
    return;
  }
  const std::string outer(key.substr(0, dot));
  Json& inner = s[outer];
  if (inner.is_null()) inner = Json::object();
  if (!inner.is_object()) throw std::invalid_argument(std::string(section) + "." + outer + " is not a map");
  inner[std::string(key.substr(dot + 1))] = value;
}

std::string Row::policy_note() const {
  if (source == "policy") {
    return "Set by Group Policy. Saved on this machine, a value does not take effect while the policy sets it; "
           "Apply until restart overrides it until the agent restarts.";
  }
  if (source == "session") return "Applied for this session only: it ends when the agent restarts.";
  return "";
}

std::string Row::shadowed_note() const {
  if (!shadowed()) return "";
  return "This PC also has " + format_value(*field, machine_value) +
         " saved. It is not used while Group Policy sets this; Remove deletes it.";
}

std::string Row::reset_target() const {
  const std::string shown = format_value(*field, inherited);
  // A field with its own automatic text shows that in place of the default value; the others read
  // like "the default, -70 dBm".
  if (inherited_source == "default") return field->automatic.empty() ? "the default, " + shown : field->automatic;
  return shown + ", from " + source_label(inherited_source);
}

std::string Row::origin_text() const {
  if (field->section == "badgelink_pairing") return source == "default" ? "default" : "from " + source_text();
  if (source == "default" || source == "qdm") return "QDM: " + qdm_text();
  return "from " + source_text() + " (QDM: " + qdm_text() + ")";
}

std::vector<Row> build_rows(const Json& state) {
  if (!state.is_object()) throw std::invalid_argument("the state document is not a map");
  const Json& qdm = _state_part(state, {"qdm"});
  const Json& effective = _state_part(state, {"effective"});
  // Each map along the way is checked, even where its overlay is missing.
  (void)_state_part(state, {"registry", "local", ""});
  (void)_state_part(state, {"registry", "policy", ""});
  (void)_state_part(state, {"overrides", ""});
  // An overlay that is itself a non-empty list comes back as it is; walk finds no section in it,
  // so that layer states nothing.
  const Json& machine_overlay = _state_part(state, {"registry", "local", "overlay"});
  const Json& policy_overlay = _state_part(state, {"registry", "policy", "overlay"});
  const Json& session_overlay = _state_part(state, {"overrides", "overrides"});

  std::vector<Row> rows;
  const auto& fields = settings::settings_schema::FIELDS();
  rows.reserve(fields.size());
  for (const auto& f : fields) {
    // In these three layers presence alone counts, so a stored null still claims the row. In qdm a
    // null counts as not set.
    const bool by_machine = _states(machine_overlay, f.section, f.key);
    const bool by_policy = _states(policy_overlay, f.section, f.key);
    const bool by_session = _states(session_overlay, f.section, f.key);
    const Json* qdm_value = dig_ptr(qdm, f.section, f.key);
    const bool by_qdm = qdm_value != nullptr && !qdm_value->is_null();
    // Later tests overwrite earlier ones, so the order of these lines is the precedence: session,
    // policy, machine, qdm, default from the top.
    std::string source = "default";
    if (by_qdm) source = "qdm";
    if (by_machine) source = "machine";
    if (by_policy) source = "policy";
    if (by_session) source = "session";
    Json inherited;
    std::string inherited_source;
    // What applies once the machine and session values are gone, so those two are left out. With
    // qdm -50, policy -65 and session -45, the source is session and the inherited value is -65
    // from policy.
    if (by_policy) {
      inherited = _dig(policy_overlay, f.section, f.key);
      inherited_source = "policy";
    } else if (by_qdm) {
      inherited = *qdm_value;
      inherited_source = "qdm";
    } else {
      inherited = f.default_value;
      inherited_source = "default";
    }
    // The row stores the address of f, so the loop must bind by reference; a copy would leave the
    // pointer dangling.
    rows.emplace_back(&f, qdm_value ? *qdm_value : Json(nullptr), _dig(effective, f.section, f.key),
                      std::move(source), by_session, by_machine, std::move(inherited), std::move(inherited_source),
                      by_machine ? _dig(machine_overlay, f.section, f.key) : Json(nullptr));
  }
  return rows;
}

std::string preset_label(const Field& field, const Json& value, const std::string& name) {
  const std::string unit = unit_word(field);
  // Zero in dBm is written without its unit, and 0.0 also reads "(0)". Zero in another unit keeps
  // it, as in "(0 dB)".
  if (value.is_number() && value.get<double>() == 0.0 && unit == "dBm") return name + " (0)";
  return name + " (" + core::pytext::str(core::pytext::PyValue(value)) + (unit.empty() ? "" : " " + unit) + ")";
}

std::string preset_shown(const Field& field, const Json& value) {
  if (value.is_null()) return "";
  if (field.presets && !value.is_boolean()) {
    for (const auto& p : *field.presets) {
      // The label is built from the preset's value, not the one passed in, so -40.0 gives the same
      // text as -40 and preset_raw can match it.
      if (core::json::values_equal(p.value, value)) return preset_label(field, p.value, p.label);
    }
  }
  const std::string unit = unit_word(field);
  const std::string text = core::pytext::str(core::pytext::PyValue(value));
  return unit.empty() ? text : text + " " + unit;
}

std::string preset_raw(const Field& field, const Json& text_in) {
  std::string text =
      text_in.is_null() ? std::string() : std::string(core::pytext::strip(core::pytext::str(core::pytext::PyValue(text_in))));
  if (field.presets) {
    for (const auto& p : *field.presets) {
      // Labels are matched whole and with case, before the unit is cut, because a label ends in
      // ")" and not in the unit.
      if (text == preset_label(field, p.value, p.label)) return core::pytext::str(core::pytext::PyValue(p.value));
    }
  }
  const std::string unit = unit_word(field);
  // The size test keeps the subtraction from wrapping below zero. Case is ignored: "-55 DBM" gives
  // "-55", and "dBm" alone gives an empty text.
  if (!unit.empty() && text.size() >= unit.size() &&
      core::pytext::lower(text.substr(text.size() - unit.size())) == core::pytext::lower(unit)) {
    text = std::string(core::pytext::strip(text.substr(0, text.size() - unit.size())));
  }
  return text;
}

int advanced_set_count(const std::vector<Row>& rows) {
  int n = 0;
  for (const auto& r : rows) {
    if (r.field->advanced && (r.ticked() || r.source == "policy" || r.source == "session")) ++n;
  }
  return n;
}

}  // namespace talvenor::ui::settings_ui
