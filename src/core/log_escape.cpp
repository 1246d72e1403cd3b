#include "core/log_escape.h"

namespace talvenor::core::logging {

std::string outside(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += HEX[c >> 4];
          out += HEX[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace talvenor::core::logging
