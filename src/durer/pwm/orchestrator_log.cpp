// The orchestrator's log lines, in a unit of their own for the fuzz build.
#include "core/logging.h"
#include "durer/pwm/orchestrator.h"

namespace talvenor::durer::pwm::orchestrator_detail {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(ORCHESTRATOR_LOGGER);
  return logger;
}
}  // namespace

void log_debug(const std::string& message) { log().debug("%s", message); }
void log_info(const std::string& message) { log().info("%s", message); }
void log_warning(const std::string& message) { log().warning("%s", message); }
void log_error(const std::string& message) { log().error("%s", message); }
void log_exception(const std::string& message) { log().exception("%s", message); }

}  // namespace talvenor::durer::pwm::orchestrator_detail
