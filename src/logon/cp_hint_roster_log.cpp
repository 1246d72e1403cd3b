// The roster's log lines, kept out of its other translation units so that the
// fuzz target builds the roster without the log facility.
#include "core/logging.h"
#include "logon/cp_hint_roster.h"
#include "logon/cp_hint_roster_internal.h"

namespace talvenor::logon::cp_hint_roster::detail {

void log_line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args) {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER_NAME);
  if (!logger.enabled_for(level)) return;
  const std::string message = core::logging::render_message(fmt, args);
  if (with_exception) {
    logger.log_exception(level, "%s", message);
  } else {
    logger.log(level, "%s", message);
  }
}

}  // namespace talvenor::logon::cp_hint_roster::detail
