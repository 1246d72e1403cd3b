// The debug channel's log lines, in a unit of their own so that the fuzz target
// (built by a compiler that cannot build the logging facility) can stand in for them.
#include "core/logging.h"
#include "devices/protocol/hid_debug.h"

namespace talvenor::devices::hid_debug_detail {
namespace {
core::logging::Logger& logger() {
  static core::logging::Logger& log = core::logging::get_logger(HID_DEBUG_LOGGER);
  return log;
}
}  // namespace

bool debug_enabled() { return logger().enabled_for(core::logging::DEBUG); }
void log_debug(const std::string& message) { logger().debug("%s", message); }
void log_warning(const std::string& message) { logger().warning("%s", message); }
void log_error_with_exception(const std::string& message) { logger().exception("%s", message); }

}  // namespace talvenor::devices::hid_debug_detail
