// The log lines of the hardware wallet, in a unit of their own as for the
// other fuzzed modules.
#include "core/log_escape.h"
#include "core/logging.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer::hw::detail {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER);
  return logger;
}
}  // namespace

// Device fields and texts reach these lines: none may start a line of its own.
void log_debug(const std::string& message) { log().debug("%s", core::logging::one_line(message)); }
void log_info(const std::string& message) {
  write_gated(log(), core::logging::INFO, core::logging::one_line(message));
}
void log_warning(const std::string& message) {
  write_gated(log(), core::logging::WARNING, core::logging::one_line(message));
}
void log_error(const std::string& message) {
  write_gated(log(), core::logging::ERROR, core::logging::one_line(message));
}

}  // namespace talvenor::durer::hw::detail

namespace talvenor::durer::hw::detail {

bool debug_enabled() { return log().enabled_for(core::logging::DEBUG); }

}  // namespace talvenor::durer::hw::detail
