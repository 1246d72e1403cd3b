// The presence lock's log lines, kept out of the module's own translation
// unit so that the fuzz target builds the module without the log facility.
#include "core/logging.h"
#include "logon/presence/cp_presence_lock.h"

namespace talvenor::logon::cp_presence_lock::detail {

void log_line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args) {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.cp_presence_lock");
  if (!logger.enabled_for(level)) return;
  const std::string message = core::logging::render_message(fmt, args);
  if (with_exception) {
    logger.log_exception(level, "%s", message);
  } else {
    logger.log(level, "%s", message);
  }
}

}  // namespace talvenor::logon::cp_presence_lock::detail
