// The bridge info decoder's log line, apart from the decoder (see bridge_info.h).
#include "bridge/bridge_info.h"
#include "core/logging.h"

namespace talvenor::bridge::detail {

void log_bridge_info_decode_failure() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.bridge_service");
  logger.log_exception(core::logging::DEBUG, "Failed to decode bridge info CBOR");
}

}  // namespace talvenor::bridge::detail
