// Python's notion of equality and of an empty value, and the literal form
// (Python repr) of a decoded JSON value: shared by the settings modules and
// every reader of settings documents.
#pragma once

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace talvenor::core::json {

// Python's ==: objects compare as maps (member order does not matter),
// numbers by value across int, float and bool (True == 1 == 1.0).
bool values_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Python's falsiness: absent (null), false, zero, "", [], {}.
bool is_empty_value(const nlohmann::ordered_json& value);
// Falsiness of an optional member: a missing member is empty too.
bool is_empty_member(const nlohmann::ordered_json& object, std::string_view key);

// The literal form of a value (Python repr of the decoded value).
std::string literal(const nlohmann::ordered_json& value);

}  // namespace talvenor::core::json
