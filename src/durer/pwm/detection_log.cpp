// The detector's log lines, in a unit of their own for the fuzz build.
#include "core/logging.h"
#include "durer/pwm/detection.h"

namespace talvenor::durer::pwm::detection_detail {

void log_debug(const std::string& message) {
  static core::logging::Logger& logger = core::logging::get_logger(DETECTION_LOGGER);
  logger.debug("%s", message);
}

}  // namespace talvenor::durer::pwm::detection_detail
