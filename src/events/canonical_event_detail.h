// Helpers shared by the normalisers of canonical_event (not a public API).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "events/canonical_event.h"

namespace talvenor::events::detail {

// The member `key` of `obj`, or nullptr when `obj` is no object or lacks it.
const Json* member(const Json& obj, std::string_view key);
// Python truthiness: none of null, false, 0, "", [] and {}.
bool is_set(const Json* v);
// Python's str() of a value (a string stays as it is).
std::string py_str(const Json& value);
// Python's type name of a value ("dict", "list", "str", "int", ...).
std::string_view py_type_name(const Json& value);

using events::ActionRow;
// The row's action for a string change that equals one exactly, else the
// fallback action of the change (null when absent).
std::string map_action(const Json* change, std::span<const ActionRow> map);

// Copies each key present in `from` (null included) under its own name.
void copy_present(Json& out, const Json& from, std::span<const std::string_view> keys);
// Copies each key whose value is not null, under `prefix` + key.
void copy_non_null(Json& out, const Json& from, std::span<const std::string_view> keys,
                   std::string_view prefix = {});

}  // namespace talvenor::events::detail
