// Small JSON readers shared by the logon pipe server's translation units.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace talvenor::logon::cp_bridge_detail {

using Json = nlohmann::ordered_json;

// The member, or null when the value is no object or lacks it.
inline const Json& member_or_null(const Json& obj, std::string_view key) {
  static const Json null_value = nullptr;
  const Json* m = core::json::member(obj, key);
  return m ? *m : null_value;
}

inline bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

inline bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// The frame's "data" when it is an object, else an empty object.
inline const Json& data_object(const Json& frame) {
  static const Json empty = Json::object();
  const Json& d = member_or_null(frame, "data");
  return d.is_object() ? d : empty;
}

// _jsonable of an object's data (an empty object for anything else), copied
// whole when it is JSON-safe already.
Json safe_data_copy(const Json& data);
// _ring_copy of a frame whose data is JSON-safe, copying the data only once.
Json ring_entry(const Json& frame);

}  // namespace talvenor::logon::cp_bridge_detail
