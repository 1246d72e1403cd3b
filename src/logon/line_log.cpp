/*
 * Writes one log line, checking the level first so that a disabled level costs no rendering.
 */
#include "logon/line_log.h"

#include "core/logging.h"

namespace talvenor::logon {

void write_log_line(std::string_view logger, int level, bool with_exception, std::string_view fmt,
                    std::span<const core::pytext::PyValue> args) {
  core::logging::Logger& l = core::logging::get_logger(logger);
  if (!l.enabled_for(level)) return;
  const std::string message = core::logging::render_message(fmt, args);
  // The finished text is passed as an argument to "%s", so percent signs in it are not formatted
  // again.
  if (with_exception) {
    l.log_exception(level, "%s", message);
  } else {
    l.log(level, "%s", message);
  }
}

}  // namespace talvenor::logon
