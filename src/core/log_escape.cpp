/*
 * A single pass over the bytes does the escaping for both entry points, which differ in whether a
 * backslash is doubled.
 */
#include "core/log_escape.h"

#include <algorithm>

namespace talvenor::core::logging {

namespace {

std::string escaped(std::string_view text, bool backslash) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\':
        out += backslash ? "\\\\" : "\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High digit first: 0x1b gives '1', then 'b'.
          out += HEX[c >> 4];
          out += HEX[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}

}  // namespace

std::string outside(std::string_view text) { return escaped(text, true); }

bool has_control(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

std::string one_line(std::string_view text) {
  // Most lines need no escaping and are copied whole.
  if (!has_control(text)) return std::string(text);
  return escaped(text, false);
}

}  // namespace talvenor::core::logging
