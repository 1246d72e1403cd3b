/*
 * Puts together one log line from time stamp, prefix, message and optional colour codes, and hands
 * the same bytes to the logger, to standard output, or to both. The event methods choose level,
 * colour and prefix and all go through write(), which gives up before formatting when neither
 * destination would take the line. The formatted second is cached per thread, the default console
 * flags are settled once per process, and the USB counter belongs to each writer.
 */
#include "monitors/colored_logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/stacktrace.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::colored_logger {

namespace logging = core::logging;

Console detect_console(bool stdout_is_terminal, const char* term) {
  Console c;
  c.has_console = stdout_is_terminal;
  // The null test has to stand before *term; && stops there when TERM is not set.
  c.color_available = c.has_console && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  return c;
}

const Console& process_console() {
  static const Console flags = detect_console(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM"));
  return flags;
}

LineWriter::LineWriter(logging::Logger& logger, bool verbose, Console console, const core::Clock& clock)
    : logger_(logger), verbose_(verbose), console_(console), clock_(clock) {}

namespace {

// The "HH:MM:SS" part of the latest second formatted on this thread: lines
// within one second share it and skip localtime_r and snprintf.
struct SecondText {
  // Needed beside secs because 0 is a real second, the epoch; without the flag its first line
  // would use the empty text.
  bool valid = false;
  std::time_t secs = 0;
  std::size_t size = 0;
  char text[32] = {};
};
thread_local SecondText t_second;

// Writes "HH:MM:SS.mmm" into `out` (at least 36 bytes); returns its length.
std::size_t format_time(core::Clock::WallTime t, char* out) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // duration_cast cuts toward zero: 0.25 s before the epoch gives 0, which is later than the time
  // itself. One second less makes it -1 and leaves 750 ms, so the digits below never see a
  // negative number.
  auto secs = duration_cast<seconds>(since);
  if (secs > since) secs -= seconds(1);  // floor for times before the epoch
  const auto ms = static_cast<int>(duration_cast<milliseconds>(since - secs).count());  // 0..999
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  SecondText& c = t_second;
  if (!c.valid || c.secs != tt) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    const int n = std::snprintf(c.text, sizeof c.text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted, which may exceed the buffer, or a negative number on
    // error. The clamp to 31 keeps the copy inside the text and the result, with its four bytes of
    // milliseconds, at 35 at most.
    c.size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof c.text - 1);
    c.secs = tt;
    c.valid = true;
  }
  std::memcpy(out, c.text, c.size);
  char* p = out + c.size;
  *p++ = '.';
  *p++ = static_cast<char>('0' + ms / 100);
  *p++ = static_cast<char>('0' + ms / 10 % 10);
  *p++ = static_cast<char>('0' + ms % 10);
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::string LineWriter::timestamp_of(core::Clock::WallTime t) {
  char buf[40];
  // The argument is evaluated before the constructor runs, so buf is filled by the time it is
  // copied.
  return std::string(buf, format_time(t, buf));
}

std::string LineWriter::timestamp() const { return timestamp_of(clock_.now()); }

void LineWriter::write(std::string_view level, std::string_view message, std::string_view color,
                       std::string_view prefix) {
  // Stays -1 for a level outside the four names, which keeps the line from the logger but not from
  // the console.
  int lvl = -1;
  if (level == "DEBUG") {
    lvl = logging::DEBUG;
  } else if (level == "INFO") {
    lvl = logging::INFO;
  } else if (level == "WARNING") {
    lvl = logging::WARNING;
  } else if (level == "ERROR") {
    lvl = logging::ERROR;
  }
  const bool to_logger = lvl >= 0 && logger_.enabled_for(lvl);
  if (!to_logger && !console_.has_console) return;  // nobody would see the line

  char stamp[40];
  const std::size_t stamp_size = format_time(clock_.now(), stamp);
  const bool colored = console_.color_available && !color.empty();
  // Must count exactly what the puts below write, since they do not check bounds. A 12-byte stamp
  // and the message "hi" without colour or prefix give 1 + 12 + 2 + 2 = 17.
  const std::size_t size =
      (colored ? color.size() + RESET_ALL.size() : 0) + 1 + stamp_size + 2 + prefix.size() + message.size();
  // Most lines fit on the stack; longer ones take the heap.
  char small[512];
  std::string large;
  char* out = small;
  if (size > sizeof small) {
    large.resize(size);
    out = large.data();
  }
  char* p = out;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  const auto put = [&p](std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if (colored) put(color);
  *p++ = '[';
  put(std::string_view(stamp, stamp_size));
  put("] ");
  put(prefix);
  put(message);
  if (colored) put(RESET_ALL);
  const std::string_view line(out, size);

  // The logger comes first, so the line is already handed over there when a failed console write
  // throws.
  if (to_logger) logger_.log(lvl, line);
  if (console_.has_console && !platform::print_stdout(line)) {
    throw std::runtime_error("console write failed");
  }
}

// The tail brings the closing bracket: "USB001" with "] USB: " gives "[USB001] USB: ".
std::string LineWriter::prefix(std::optional<std::string_view> id, std::string_view tail, std::string_view plain) {
  if (!id || id->empty()) return std::string(plain);
  std::string out = "[";
  out += *id;
  out += tail;
  return out;
}

std::string LineWriter::usb_event(std::string_view message, std::optional<std::string_view> event_id) {
  std::string id;
  if (event_id && !event_id->empty()) {
    id = std::string(*event_id);
  } else {
    // Only generated identifiers advance the counter. The width is a minimum, so 7 gives "USB007"
    // and 1000 gives "USB1000".
    ++event_counter_;
    char buf[32];
    std::snprintf(buf, sizeof buf, "USB%03llu", static_cast<unsigned long long>(event_counter_));
    id = buf;
  }
  write("INFO", message, CYAN, prefix(id, "] USB: ", ""));
  return id;
}

void LineWriter::error_event(std::string_view message, const std::exception* exception, std::string_view prefix) {
  write("ERROR", message, RED, prefix);
  if (exception == nullptr || !verbose_) return;
  write("ERROR", std::string("Exception details: ") + exception->what(), RED, prefix);
  // capture_stack is not given the exception, so the trace tells where the error was reported, not
  // where it was thrown.
  write("ERROR", "Stack trace: " + core::format_stack(core::capture_stack(1)), RED, prefix);
}

void LineWriter::debug_event(std::string_view message, std::string_view prefix) {
  if (!verbose_) return;
  write("DEBUG", message, WHITE, prefix);
}

}  // namespace talvenor::monitors::colored_logger
