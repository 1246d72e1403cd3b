#pragma once

// Log lines of the web layer, in a translation unit of their own so the fuzz
// targets build the pure parts without the log facility.

#include <initializer_list>
#include <string_view>

namespace talvenor::durer::web_app_log {

inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;

// Inside a catch block: an error line on "durer.server" with the exception and its trace.
void server_exception(std::string_view text);
// One line on the named logger, `text` as it stands but for its control
// characters, escaped (core::logging::one_line): these lines carry request
// fields, token headers and device texts.
void line(std::string_view logger, int level, std::string_view text);
// One line on the named logger: `fmt`'s "%s" fields take, in order, the values
// that came from outside, each escaped as core::logging::outside does.
void line_outside(std::string_view logger, int level, std::string_view fmt,
                  std::initializer_list<std::string_view> values);

}  // namespace talvenor::durer::web_app_log
