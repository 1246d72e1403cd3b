// The logon pipe server's log lines, kept out of the server's own translation
// units so that the fuzz target builds them without the log facility.
#include "core/logging.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_log.h"

namespace talvenor::logon::cp_bridge_log {

namespace {
core::logging::Logger& module_logger() {
  static core::logging::Logger& logger = core::logging::get_logger(CP_BRIDGE_LOGGER);
  return logger;
}
}  // namespace

bool enabled_for(int level) { return module_logger().enabled_for(level); }

void line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args) {
  auto& logger = module_logger();
  if (!logger.enabled_for(level)) return;
  const std::string message = args.empty() ? std::string(fmt) : core::logging::render_message(fmt, args);
  if (with_exception) {
    logger.log_exception(level, "%s", message);
  } else {
    logger.log(level, "%s", message);
  }
}

}  // namespace talvenor::logon::cp_bridge_log
