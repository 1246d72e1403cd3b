// Log lines of the virtual bridge (see detail:: in mgmt_hid_virtual.h).
#include "core/logging.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace talvenor::devices::detail {

namespace {
core::logging::Logger& vlog() {
  static core::logging::Logger& log = core::logging::get_logger(VIRTUAL_LOGGER_NAME);
  return log;
}
}  // namespace

// The messages arrive formatted: passed as the format text without arguments, they
// are taken as they stand.
void vbridge_log_info(const std::string& message) { vlog().info(message); }

void vbridge_log_error_with_exception(const std::string& message) { vlog().exception(message); }

}  // namespace talvenor::devices::detail
