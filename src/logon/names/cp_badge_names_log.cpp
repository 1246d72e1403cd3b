/*
 * Checks the logger's level before rendering, so a disabled line costs no formatting, then logs
 * the text with or without the current exception.
 */
#include "core/logging.h"
#include "logon/names/cp_badge_names.h"
#include "logon/names/cp_badge_names_log.h"

namespace talvenor::logon::cp_badge_names::detail {

void log_line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args) {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER_NAME);
  if (!logger.enabled_for(level)) return;
  const std::string message = core::logging::render_message(fmt, args);
  if (with_exception) {
    // Passed as an argument, so a percent sign in the rendered text is not read as a format.
    logger.log_exception(level, "%s", message);
  } else {
    logger.log(level, "%s", message);
  }
}

}  // namespace talvenor::logon::cp_badge_names::detail
