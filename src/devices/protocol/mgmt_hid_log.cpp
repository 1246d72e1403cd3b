// Log sink of the management HID modules (see detail:: in mgmt_hid.h).
#include "core/logging.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::devices::detail {

bool mgmt_log_enabled(std::string_view logger, int level) noexcept {
  try {
    return core::logging::get_logger(logger).enabled_for(level);
  } catch (...) {
    return false;
  }
}

// The message arrives formatted: passed as the format text without arguments, it is
// taken as it stands.
void mgmt_log(std::string_view logger, int level, const std::string& message,
              bool with_exception) noexcept {
  try {
    auto& log = core::logging::get_logger(logger);
    if (with_exception) {
      log.log_exception(level, message);
    } else {
      log.log(level, message);
    }
  } catch (...) {
    // Logging never takes a device path down.
  }
}

}  // namespace talvenor::devices::detail
