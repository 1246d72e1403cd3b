#pragma once

// Log lines of the certificate trust module on "durer.core.cert_trust",
// through a translation unit of their own so the fuzz target builds the pure
// parts without the log facility.

#include <string_view>

namespace talvenor::durer::cert_trust_log {

inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;

// One line with `text` as it stands.
void line(int level, std::string_view text);
// Inside a catch block: the line at error level with the exception and stack.
void exception(std::string_view text);

}  // namespace talvenor::durer::cert_trust_log
