// A module's log lines through one function (line_log.cpp), so that a fuzz
// target can build the module without the logging facility and stub
// write_log_line instead.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "core/pytext.h"

namespace talvenor::logon {

inline constexpr int LOG_DEBUG = 10;
inline constexpr int LOG_INFO = 20;
inline constexpr int LOG_WARNING = 30;
inline constexpr int LOG_ERROR = 40;

// One %-formatted line to the logger `logger`; with `with_exception`, the
// exception being handled goes with it.
void write_log_line(std::string_view logger, int level, bool with_exception, std::string_view fmt,
                    std::span<const core::pytext::PyValue> args);

class LineLog {
 public:
  explicit constexpr LineLog(std::string_view logger) : logger_(logger) {}

  template <class... A>
  void line(int level, bool with_exception, std::string_view fmt, A&&... args) const {
    if constexpr (sizeof...(A) == 0) {
      write_log_line(logger_, level, with_exception, fmt, {});
    } else {
      const core::pytext::PyValue values[] = {core::pytext::PyValue(std::forward<A>(args))...};
      write_log_line(logger_, level, with_exception, fmt, std::span<const core::pytext::PyValue>(values, sizeof...(A)));
    }
  }
  template <class... A>
  void debug(std::string_view fmt, A&&... a) const { line(LOG_DEBUG, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void info(std::string_view fmt, A&&... a) const { line(LOG_INFO, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void warning(std::string_view fmt, A&&... a) const { line(LOG_WARNING, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void error(std::string_view fmt, A&&... a) const { line(LOG_ERROR, false, fmt, std::forward<A>(a)...); }
  // At ERROR with the exception being handled.
  template <class... A>
  void exception(std::string_view fmt, A&&... a) const { line(LOG_ERROR, true, fmt, std::forward<A>(a)...); }
  template <class... A>
  void log_exception(int level, std::string_view fmt, A&&... a) const { line(level, true, fmt, std::forward<A>(a)...); }

 private:
  std::string_view logger_;
};

}  // namespace talvenor::logon
