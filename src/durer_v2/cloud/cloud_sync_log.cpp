/*
 * Defines the cloud sync logger on its own, so the fuzz target can supply a silent one.
 */
#include "durer_v2/cloud/cloud_sync.h"

namespace talvenor::durer_v2 {

const core::structlog::Logger& cloud_sync_log() {
  static const auto logger = core::structlog::get_logger(CLOUD_SYNC_LOGGER, {{"service", "cloud_sync"}});
  return logger;
}

}  // namespace talvenor::durer_v2
