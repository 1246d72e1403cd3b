// The line writer of the monitors' coloured logs: "[HH:MM:SS.mmm] " time
// stamps, prefixes, ECMA-48 colour codes, the level mapping, the console copy,
// the USB event identifiers and the verbose error details. The monitors'
// logger classes are thin method sets over it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/logging.h"

namespace talvenor::monitors::colored_logger {

// SGR colour codes.
inline constexpr std::string_view CYAN = "\x1b[36m";
inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view BLUE = "\x1b[34m";
inline constexpr std::string_view MAGENTA = "\x1b[35m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view WHITE = "\x1b[37m";
inline constexpr std::string_view BRIGHT = "\x1b[1m";
inline constexpr std::string_view BRIGHT_WHITE = "\x1b[1m\x1b[37m";
inline constexpr std::string_view RESET_ALL = "\x1b[0m";

// Whether lines are copied to standard output, and with colour codes.
struct Console {
  bool has_console = false;
  bool color_available = false;
};

// The rules: a console when standard output is a terminal (a service under
// systemd has none); colour when there is one and TERM is set and not "dumb".
Console detect_console(bool stdout_is_terminal, const char* term);
// The process's flags, settled on first use and fixed afterwards.
const Console& process_console();

class LineWriter {
 public:
  LineWriter(core::logging::Logger& logger, bool verbose, Console console = process_console(),
             const core::Clock& clock = core::system_clock());

  bool verbose() const { return verbose_; }
  const Console& console() const { return console_; }
  std::uint64_t event_counter() const { return event_counter_; }
  core::logging::Logger& logger() const { return logger_; }

  // Local time "HH:MM:SS.mmm", the milliseconds cut, not rounded.
  std::string timestamp() const;
  static std::string timestamp_of(core::Clock::WallTime t);

  // One line: to the logger at "DEBUG", "INFO", "WARNING" or "ERROR" (any
  // other level reaches the console only), and to the console when there is
  // one, whatever the logger's threshold. Throws std::runtime_error when the
  // console write fails.
  void write(std::string_view level, std::string_view message, std::string_view color = {},
             std::string_view prefix = {});

  // "[<id><tail>" with an identifier, `plain` without one (absent or empty).
  static std::string prefix(std::optional<std::string_view> id, std::string_view tail, std::string_view plain);

  // Writes a USB line and returns its identifier: the one given, or the next
  // "USB001", "USB002", ... when absent or empty.
  std::string usb_event(std::string_view message, std::optional<std::string_view> event_id);
  // The error line, and when verbose and `exception` is given, the
  // "Exception details: " and "Stack trace: " lines with the same prefix.
  void error_event(std::string_view message, const std::exception* exception, std::string_view prefix);
  // A debug line; nothing at all unless verbose.
  void debug_event(std::string_view message, std::string_view prefix);

 private:
  core::logging::Logger& logger_;
  bool verbose_;
  Console console_;
  const core::Clock& clock_;
  std::uint64_t event_counter_ = 0;
};

}  // namespace talvenor::monitors::colored_logger
