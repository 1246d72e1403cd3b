// The injector's log lines, in a unit of their own for the fuzz build.
#include "core/logging.h"
#include "durer/pwm/injection.h"

namespace talvenor::durer::pwm::injection_detail {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(INJECTION_LOGGER);
  return logger;
}
}  // namespace

void log_debug(const std::string& message) { log().debug("%s", message); }
void log_info(const std::string& message) { log().info("%s", message); }
void log_error(const std::string& message) { log().error("%s", message); }

}  // namespace talvenor::durer::pwm::injection_detail
