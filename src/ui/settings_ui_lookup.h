// Defensive reads of the state document and of settings documents: a
// member that is missing (or a holder that is not a map) reads as null or
// as an empty map. Shared by the settings model's files.
#pragma once

#include <string_view>

#include "core/json.h"
#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui::lookup_detail {

inline const Json& empty_map() {
  static const Json empty = Json::object();
  return empty;
}
inline const Json& null_value() {
  static const Json none;
  return none;
}
// The member, or null.
inline const Json& entry(const Json& map, std::string_view key) {
  const Json* found = core::json::member(map, key);
  return found != nullptr ? *found : null_value();
}
inline const Json& object_or_empty(const Json& value) { return value.is_object() ? value : empty_map(); }
// The member when it is a map, else an empty map.
inline const Json& map_entry(const Json& map, std::string_view key) { return object_or_empty(entry(map, key)); }

}  // namespace talvenor::ui::settings_ui::lookup_detail
