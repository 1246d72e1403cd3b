/*
 * Builds the module's single logger on the first call and returns it afterwards.
 */
#include "durer_v2/cloud/db_session.h"

namespace talvenor::durer_v2 {

const core::structlog::Logger& db_log() {
  static const auto logger = core::structlog::get_logger(DB_LOGGER, {{"service", "db"}});
  return logger;
}

}  // namespace talvenor::durer_v2
