#include "monitors/colored_logger.h"

#include <unistd.h>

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
  c.color_available = c.has_console && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  return c;
}

const Console& process_console() {
  static const Console flags = detect_console(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM"));
  return flags;
}

LineWriter::LineWriter(logging::Logger& logger, bool verbose, Console console, const core::Clock& clock)
    : logger_(logger), verbose_(verbose), console_(console), clock_(clock) {}

std::string LineWriter::timestamp_of(core::Clock::WallTime t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  if (secs > since) secs -= seconds(1);  // floor for times before the epoch
  const auto ms = duration_cast<milliseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string LineWriter::timestamp() const { return timestamp_of(clock_.now()); }

void LineWriter::write(std::string_view level, std::string_view message, std::string_view color,
                       std::string_view prefix) {
  std::string line;
  const bool colored = console_.color_available && !color.empty();
  line.reserve(color.size() + prefix.size() + message.size() + 24);
  if (colored) line += color;
  line += '[';
  line += timestamp();
  line += "] ";
  line += prefix;
  line += message;
  if (colored) line += RESET_ALL;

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
  if (lvl >= 0) logger_.log(lvl, std::string_view(line));
  if (console_.has_console && !platform::print_stdout(line)) {
    throw std::runtime_error("console write failed");
  }
}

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
  write("ERROR", "Stack trace: " + core::format_stack(core::capture_stack(1)), RED, prefix);
}

void LineWriter::debug_event(std::string_view message, std::string_view prefix) {
  if (!verbose_) return;
  write("DEBUG", message, WHITE, prefix);
}

}  // namespace talvenor::monitors::colored_logger
