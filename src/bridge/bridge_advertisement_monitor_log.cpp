// The advertisement monitor's log lines go to the bridge service's logger.
#include "bridge/bridge_advertisement_monitor_log.h"

#include "bridge/bridge_advertisement_monitor.h"
#include "core/logging.h"

namespace talvenor::bridge::adv_monitor_log {

namespace {
core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger(ADV_MONITOR_LOGGER);
  return l;
}
}  // namespace

bool enabled(int level) { return logger().enabled_for(level); }
void write(int level, const std::string& message) { logger().log(level, message); }
void write_exception(int level, const std::string& message) { logger().log_exception(level, message); }

}  // namespace talvenor::bridge::adv_monitor_log
