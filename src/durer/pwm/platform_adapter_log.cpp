// The platform adapters' log lines, in a unit of their own for the fuzz build.
#include "core/logging.h"
#include "durer/pwm/platform_adapter.h"

namespace talvenor::durer::pwm::platform_adapter_detail {

void log_fallback(const std::string& level, const std::string& message) {
  static core::logging::Logger& logger = core::logging::get_logger(PLATFORM_LOGGER);
  logger.warning("[%s] %s", level, message);
}

}  // namespace talvenor::durer::pwm::platform_adapter_detail
