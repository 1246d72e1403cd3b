#pragma once

// JSON text to nlohmann::ordered_json with a nesting limit and a chosen handling of
// invalid UTF-8. Accepts what Python's json.loads accepts: the literals NaN, Infinity
// and -Infinity, duplicate keys (the last value wins, at the first key's place).
// Never throws on bad input; errors carry json.loads' messages with line, column and
// character position ("Expecting value: line 1 column 1 (char 0)").
// Differences from json.loads: integers beyond 64 bits become the nearest float (Python
// keeps an int); a lone surrogate escape ("\ud800") becomes U+FFFD or refuses the
// document, as UTF-8 cannot hold it; a leading UTF-8 BOM is refused as json.loads
// refuses it in text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::core::json {

enum class InvalidUtf8 {
  kReplace,  // each maximal invalid sequence becomes U+FFFD (lone \uD800-style escapes too)
  kRefuse,   // the document is refused
};

struct ParseOptions {
  // Arrays and objects nested deeper than this refuse the document. The parser
  // recurses per level, so values above 1000 act as 1000.
  std::size_t max_depth = 128;
  // An array with more items than this, at any depth, refuses the document
  // once its next item starts, so a longer list is never built. None: no bound.
  std::optional<std::size_t> max_array_items;
  InvalidUtf8 invalid_utf8 = InvalidUtf8::kReplace;
};

struct ParseResult {
  std::optional<nlohmann::ordered_json> value;
  std::string error;  // empty on success
  std::size_t error_offset = 0;  // byte offset of the fault in the input
  bool too_many_items = false;   // refused for max_array_items

  bool ok() const noexcept { return value.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
};

ParseResult parse(std::string_view text, const ParseOptions& options = {});

// Convenience: the value, or nullopt on any error.
std::optional<nlohmann::ordered_json> try_parse(std::string_view text,
                                                const ParseOptions& options = {});

// The deepest nesting parse() ever accepts, whatever max_depth asks.
inline constexpr std::size_t MAX_DEPTH_LIMIT = 1000;

// Python's view of a decoded value, for code that ports Python's checks.
//
// The member `key` of `object`, or nullptr when `object` is no object or lacks it.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, std::string_view key);
// Python's truthiness: false for null, false, 0, 0.0, "", [] and {}; true otherwise.
bool truthy(const nlohmann::ordered_json& value) noexcept;
// Python's type name: "dict", "list", "str", "int", "float", "bool", "NoneType"
// (and "bytes" for a binary value).
std::string_view python_type_name(const nlohmann::ordered_json& value) noexcept;

}  // namespace talvenor::core::json
