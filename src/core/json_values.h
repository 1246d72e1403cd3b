// Small helpers over JSON values shared by the settings modules: Python's
// notion of equality and of an empty value, the type words of messages and
// the literal form (Python repr) of a value.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace talvenor::settings {

using Json = nlohmann::ordered_json;

// Python's type name of a decoded JSON value: "dict", "list", "str", "int",
// "float", "bool", "NoneType".
std::string_view type_word(const Json& value);

// Python's ==: objects compare as maps (member order does not matter),
// numbers by value across int, float and bool (True == 1 == 1.0).
bool values_equal(const Json& a, const Json& b);

// Python's falsiness: absent (null), false, zero, "", [], {}.
bool is_empty_value(const Json& value);
// Falsiness of an optional member: a missing member is empty too.
bool is_empty_member(const Json& object, std::string_view key);

// The literal form of a value (Python repr of the decoded value).
std::string literal(const Json& value);

// The member `key` of an object, or nullptr when `object` is not an object
// or lacks the member.
const Json* member(const Json& object, std::string_view key);

}  // namespace talvenor::settings
