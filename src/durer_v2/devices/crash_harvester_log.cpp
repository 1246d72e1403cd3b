/*
 * Builds the harvester's structured logger once, on first use, and shares it between callers.
 */
#include "durer_v2/devices/crash_harvester.h"

namespace talvenor::durer_v2 {

const core::structlog::Logger& crash_harvester_log() {
  static const auto logger = core::structlog::get_logger(CRASH_HARVESTER_LOGGER, {{"service", "crash_harvester"}});
  return logger;
}

}  // namespace talvenor::durer_v2
