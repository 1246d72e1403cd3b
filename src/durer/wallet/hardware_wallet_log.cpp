// The log lines of the hardware wallet, in a unit of their own as for the
// other fuzzed modules.
#include "core/logging.h"
#include "durer/hardware_wallet.h"

namespace talvenor::durer::hw::detail {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER);
  return logger;
}
}  // namespace

void log_debug(const std::string& message) { log().debug("%s", message); }
void log_info(const std::string& message) { log().info("%s", message); }
void log_warning(const std::string& message) { log().warning("%s", message); }
void log_error(const std::string& message) { log().error("%s", message); }

}  // namespace talvenor::durer::hw::detail

namespace talvenor::durer::hw::detail {

bool debug_enabled() { return log().enabled_for(core::logging::DEBUG); }

}  // namespace talvenor::durer::hw::detail
