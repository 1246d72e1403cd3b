// Defensive reads of the state document and of settings documents: a
// member that is missing (or a holder that is not a map) reads as null or
// as an empty map. Shared by the settings model's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ui/settings_ui_values.h"
#include "ui/settings_ui_vocab.h"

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

// The value when it is a list, else an empty list.
inline const Json& list_or_empty(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}
// The value's text when it is set (Python's truth), else `fallback`.
inline std::string text_or(const Json& value, std::string_view fallback) {
  return core::json::truthy(value) ? plain_text(value) : std::string(fallback);
}
// The table's word for `key`, or the key itself.
inline std::string word_of(const Words& table, std::string_view key) {
  const auto word = lookup(table, key);
  return word ? std::string(*word) : std::string(key);
}
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::size_t size = parts.empty() ? 0 : separator.size() * (parts.size() - 1);
  for (const std::string& part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}
// Code points of UTF-8 text (a stray byte counts as one), and its first `count` of them.
inline std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}
inline std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return std::string(text.substr(0, i));
}

}  // namespace talvenor::ui::settings_ui::lookup_detail
