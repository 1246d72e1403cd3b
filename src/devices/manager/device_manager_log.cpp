// The manager's logger, in a unit of its own as for the other fuzzed modules.
#include "devices/manager/device_manager.h"

namespace talvenor::devices {

const core::structlog::Logger& device_manager_log() {
  static const core::structlog::Logger log =
      core::structlog::get_logger(DEVICE_MANAGER_LOGGER, {{"service", "device_manager"}});
  return log;
}

}  // namespace talvenor::devices
