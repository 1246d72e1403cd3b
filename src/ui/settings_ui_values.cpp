#include "ui/settings_ui_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.h"
#include "core/json_values.h"
#include "core/pytext.h"

namespace talvenor::ui::settings_ui {
namespace schema = settings::settings_schema;
namespace {

bool is_int(const Json& v) { return v.is_number_integer(); }  // never true for booleans in nlohmann

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more ASCII digits.
bool whole_number_text(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (!ascii_digit(t[i])) return false;
  }
  return true;
}

// An optional sign, digits with an optional fraction (5., .5, 5.0) and an
// optional exponent. No separators, no words, no non-ASCII digits.
bool number_text(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  std::size_t digits = 0;
  while (i < t.size() && ascii_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && ascii_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && ascii_digit(t[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

// Python's integer form of a whole-number text: no "+", no leading zeros.
std::string integer_form(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  const auto first = t.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return (negative ? "-" : "") + std::string(t.substr(first));
}

std::string unit_suffix(const Field& f) { return f.unit.empty() ? std::string() : " " + f.unit; }

// Below (<0), within (0) or above (>0) the bound, by numeric value.
int compare_number(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const auto x = a.get<std::int64_t>();
    const auto y = b.get<std::int64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const long double x = a.get<long double>();
  const long double y = b.get<long double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

[[noreturn]] void out_of_range(const Field& f, const std::string& shown, bool below) {
  const Json& bound = below ? f.minimum : f.maximum;
  throw ValueError(f.label + ": " + shown + (below ? " is below the minimum " : " is above the maximum ") +
                   plain_text(bound) + unit_suffix(f));
}

[[noreturn]] void not_a_number(const Field& f, std::string_view text) {
  throw ValueError(f.label + ": " + core::pytext::repr_str(text) + " is not " +
                   (f.kind == schema::INT ? "a whole number" : "a number"));
}

}  // namespace

std::optional<std::string_view> zero_means(const std::string& section, const std::string& key) {
  if (section != "bridge_settings") return std::nullopt;
  if (key == "rssi_connect_threshold") return "any distance";
  if (key == "rssi_fastconnect_threshold" || key == "rssi_disconnect_threshold") return "off";
  return std::nullopt;
}

std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>()).ptr;
    return std::string(buf, end);
  }
  if (value.is_number_float()) return core::pytext::repr_float(value.get<double>());
  return core::pytext::str(core::pytext::PyValue(value));
}

std::string quoted(const Json& value) {
  if (value.is_string()) return core::pytext::repr_str(value.get<std::string>());
  if (value.is_number()) return plain_text(value);
  return core::pytext::repr(core::pytext::PyValue(value));
}

std::string text_or_empty(const Json& value) {
  return core::json::truthy(value) ? plain_text(value) : std::string();
}

std::optional<Json> choice_of(const Field& field, const Json& value) {
  if (!field.choices) return NO_CHOICE;
  for (const auto& c : *field.choices) {
    if (core::json::values_equal(c.value, value)) return c.value;
  }
  if (value.is_string()) {
    const std::string_view trimmed = core::pytext::strip(value.get_ref<const std::string&>());
    for (const auto& c : *field.choices) {
      if (is_int(c.value) && plain_text(c.value) == trimmed) return c.value;
    }
  }
  return NO_CHOICE;
}

std::optional<std::string> choice_label(const Field& field, const Json& value) {
  const auto found = choice_of(field, value);
  if (!found) return std::nullopt;
  for (const auto& c : *field.choices) {
    if (core::json::values_equal(c.value, *found)) return c.label;
  }
  return std::nullopt;
}

std::string format_value(const Field& field, const Json& value) {
  if (value.is_null()) return "(not set)";
  if (field.kind == schema::BOOL) return core::json::truthy(value) ? "on" : "off";
  if (field.kind == schema::CHOICE) {
    if (auto label = choice_label(field, value)) return *label;
    return quoted(value) + " (not a valid choice)";
  }
  if (auto words = zero_means(field.section, field.key);
      words && value.is_number() && value.get<double>() == 0.0) {
    return "0 (" + std::string(*words) + ")";
  }
  std::string out = plain_text(value);
  if (!field.unit.empty()) {
    out.reserve(out.size() + 1 + field.unit.size());
    out += ' ';
    out += field.unit;
  }
  return out;
}

Json parse_value(const Field& field, const Json& raw, const Json& accept_unlisted) {
  if (field.kind == schema::BOOL) return core::json::truthy(raw);
  if (field.kind == schema::CHOICE) {
    if (auto found = choice_of(field, raw)) return *found;
    if (!accept_unlisted.is_null() && core::json::values_equal(raw, accept_unlisted)) return raw;
    throw ValueError(field.label + ": " + quoted(raw) + " is not one of the choices");
  }
  // An editor's text is trimmed in place; other values go through their text form.
  std::string owned;
  std::string_view text;
  if (raw.is_string()) {
    text = core::pytext::strip(raw.get_ref<const std::string&>());
  } else if (!raw.is_null()) {
    owned = plain_text(raw);
    text = core::pytext::strip(owned);
  }
  if (field.kind == schema::TEXT) return text.empty() ? Json(nullptr) : Json(std::string(text));
  if (text.empty()) return nullptr;
  Json number;
  if (field.kind == schema::INT) {
    if (!whole_number_text(text)) not_a_number(field, text);
    std::int64_t v = 0;
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const auto parsed = std::from_chars(first, text.data() + text.size(), v);
    if (parsed.ec == std::errc::result_out_of_range) {
      // Beyond 64 bits: only its sign meets the bounds.
      const bool negative = text[0] == '-';
      const std::string shown = integer_form(text);
      if (negative && !field.minimum.is_null()) out_of_range(field, shown, true);
      if (!negative && !field.maximum.is_null()) out_of_range(field, shown, false);
      not_a_number(field, text);
    }
    number = v;
  } else {
    if (!number_text(text)) not_a_number(field, text);
    const double v = std::strtod(std::string(text).c_str(), nullptr);  // overflow gives +-inf: the bounds meet it
    number = v;
    if (std::isinf(v)) {
      const std::string shown = v < 0 ? "-inf" : "inf";
      if (v < 0 && !field.minimum.is_null()) out_of_range(field, shown, true);
      if (v > 0 && !field.maximum.is_null()) out_of_range(field, shown, false);
      not_a_number(field, text);
    }
  }
  if (!field.minimum.is_null() && compare_number(number, field.minimum) < 0) out_of_range(field, plain_text(number), true);
  if (!field.maximum.is_null() && compare_number(number, field.maximum) > 0) out_of_range(field, plain_text(number), false);
  return number;
}

}  // namespace talvenor::ui::settings_ui
