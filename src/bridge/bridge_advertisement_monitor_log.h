// The advertisement monitor's log lines, under the bridge service's logger.
// The monitor's units write through this small interface (and never include
// the log facility), so its fuzz target builds without it. Messages with
// arguments are %-formatted only when the level is enabled.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/pytext.h"

namespace talvenor::bridge::adv_monitor_log {

inline constexpr int TRACE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;

// Written by bridge_advertisement_monitor_log.cpp (the fuzz build has its own).
bool enabled(int level);
void write(int level, const std::string& message);
// With the exception being handled appended.
void write_exception(int level, const std::string& message);

class Log {
 public:
  bool enabled_for(int level) const { return enabled(level); }
  template <class... A>
  void log(int level, std::string_view fmt, A&&... args) const {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write(level, std::string(fmt));
    } else {
      write(level, core::pytext::format(fmt, std::forward<A>(args)...));
    }
  }
  template <class... A>
  void log_exception(int level, std::string_view fmt, A&&... args) const {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write_exception(level, std::string(fmt));
    } else {
      write_exception(level, core::pytext::format(fmt, std::forward<A>(args)...));
    }
  }
  template <class... A>
  void trace(std::string_view fmt, A&&... a) const { log(TRACE, fmt, std::forward<A>(a)...); }
  template <class... A>
  void debug(std::string_view fmt, A&&... a) const { log(DEBUG, fmt, std::forward<A>(a)...); }
  template <class... A>
  void info(std::string_view fmt, A&&... a) const { log(INFO, fmt, std::forward<A>(a)...); }
  template <class... A>
  void warning(std::string_view fmt, A&&... a) const { log(WARNING, fmt, std::forward<A>(a)...); }
  template <class... A>
  void error(std::string_view fmt, A&&... a) const { log(ERROR, fmt, std::forward<A>(a)...); }
  template <class... A>
  void exception(std::string_view fmt, A&&... a) const { log_exception(ERROR, fmt, std::forward<A>(a)...); }
};

}  // namespace talvenor::bridge::adv_monitor_log
