#include "durer_v2/devices/self_updater.h"

namespace talvenor::durer_v2 {

const core::structlog::Logger& self_updater_log() {
  static const auto logger = core::structlog::get_logger(SELF_UPDATER_LOGGER, {{"service", "self_updater"}});
  return logger;
}

}  // namespace talvenor::durer_v2
