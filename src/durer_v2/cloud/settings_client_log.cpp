/*
 * Hands out one logger, built at the first call and tagged with the module.
 */
#include "durer_v2/cloud/settings_client.h"

namespace talvenor::durer_v2 {

const core::structlog::Logger& settings_client_log() {
  static const auto logger = core::structlog::get_logger(SETTINGS_CLIENT_LOGGER, {{"module", "settings_client"}});
  return logger;
}

}  // namespace talvenor::durer_v2
