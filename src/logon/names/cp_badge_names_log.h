// The badge name cache's log lines, written through a function of its own
// translation unit so that the fuzz target builds the cache without the log
// facility. Logger "talvenor_durer.cp_badge_names".
#pragma once

#include <span>
#include <string_view>

#include "core/pytext.h"

namespace talvenor::logon::cp_badge_names::detail {

inline constexpr int LOG_DEBUG = 10;
inline constexpr int LOG_INFO = 20;
inline constexpr int LOG_WARNING = 30;

// %-formats `fmt` with `args`; with_exception appends the exception being handled.
void log_line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args);

template <class... Args>
void log(int level, std::string_view fmt, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    log_line(level, false, fmt, {});
  } else {
    const core::pytext::PyValue values[] = {core::pytext::PyValue(std::forward<Args>(args))...};
    log_line(level, false, fmt, values);
  }
}

// Inside a catch block: the line with the exception's details.
inline void log_exception(int level, std::string_view fmt) { log_line(level, true, fmt, {}); }

}  // namespace talvenor::logon::cp_badge_names::detail
