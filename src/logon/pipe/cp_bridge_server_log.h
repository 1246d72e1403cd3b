// The logon pipe server's log ("talvenor_durer.cp_bridge_server"), through
// one line function (cp_bridge_server_log.cpp) so that the fuzz target builds
// the server without the logging facility.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "core/pytext.h"

namespace talvenor::logon::cp_bridge_log {

// Turns printf-style calls from the pipe server into single log records. The templates of Log pass
// their level and arguments to put, which converts the arguments to PyValue objects and hands them
// to line as a span that is valid only during that call. Log holds no state, so a fresh one from
// logger() serves as well as a kept one.
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;

bool enabled_for(int level);
// One record; with `with_exception`, the exception being handled goes with it.
void line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args);

struct Log {
  template <class... A>
  void put(int level, bool with_exception, std::string_view fmt, A&&... args) {
    // Without arguments the text goes out as written, because line renders only when it has
    // arguments: "100%" stays "100%", and "%%" would keep both signs.
    if constexpr (sizeof...(A) == 0) {
      line(level, with_exception, fmt, {});
    } else {
      // Checked before the conversion, so a disabled level builds no PyValue; the caller has
      // evaluated its argument expressions by then all the same.
      if (!enabled_for(level)) return;
      const core::pytext::PyValue values[] = {core::pytext::PyValue(std::forward<A>(args))...};
      line(level, with_exception, fmt, std::span<const core::pytext::PyValue>(values, sizeof...(A)));
    }
  }
  bool enabled_for(int level) const { return cp_bridge_log::enabled_for(level); }
  template <class... A>
  void log(int level, std::string_view fmt, A&&... a) { put(level, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void debug(std::string_view fmt, A&&... a) { put(DEBUG, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void info(std::string_view fmt, A&&... a) { put(INFO, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void warning(std::string_view fmt, A&&... a) { put(WARNING, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void error(std::string_view fmt, A&&... a) { put(ERROR, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void exception(std::string_view fmt, A&&... a) { put(ERROR, true, fmt, std::forward<A>(a)...); }
  template <class... A>
  void log_exception(int level, std::string_view fmt, A&&... a) { put(level, true, fmt, std::forward<A>(a)...); }
};

inline Log logger() { return {}; }

}  // namespace talvenor::logon::cp_bridge_log
