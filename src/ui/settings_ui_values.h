// Showing and reading back one setting value of a schema field: the choice a
// value stands for, the text the settings window shows, and the value an
// editor's input stands for. Pure: no state, arguments never changed.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/settings_schema.h"

namespace talvenor::ui::settings_ui {

using Json = nlohmann::ordered_json;
using Field = settings::settings_schema::Field;

// A refused input; the text begins with the field's label and ": ".
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "None of the field's choices": an empty optional (a candidate is never null).
inline const std::optional<Json> NO_CHOICE{};

// Words for what 0 means, by (section, key); none for other settings.
std::optional<std::string_view> zero_means(const std::string& section, const std::string& key);

// Display form of a number (decimal integer; Python's repr of a float), the
// plain text form of any value (a text as itself) and its quoted form (a
// text in Python's quotes; a number by its display form; others as Python
// writes them).
std::string plain_text(const Json& value);
std::string quoted(const Json& value);
// The plain text form, "" for an empty value (null, false, 0, "", [], {}).
std::string text_or_empty(const Json& value);

std::optional<Json> choice_of(const Field& field, const Json& value);
std::optional<std::string> choice_label(const Field& field, const Json& value);
std::string format_value(const Field& field, const Json& value);
// Null for an empty TEXT, INT or FLOAT input. `accept_unlisted` (null: none)
// is one value a CHOICE field takes although it is not listed. Throws
// ValueError.
Json parse_value(const Field& field, const Json& raw, const Json& accept_unlisted = nullptr);

}  // namespace talvenor::ui::settings_ui
