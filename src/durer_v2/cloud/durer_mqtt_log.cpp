/*
 * Builds the MQTT client's logger on first use and shares that one instance.
 */
#include "durer_v2/cloud/durer_mqtt.h"

namespace talvenor::durer_v2 {

const core::structlog::Logger& mqtt_client_log() {
  static const auto logger = core::structlog::get_logger(MQTT_CLIENT_LOGGER, {{"module", "mqtt_client"}});
  return logger;
}

}  // namespace talvenor::durer_v2
