// The reader monitor's log lines, in a unit of their own as for the other
// fuzzed modules.
#include "core/logging.h"
#include "monitors/monitor_cards.h"

namespace talvenor::monitors::monitor_cards {

core::logging::Logger& module_logger() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

void detail::log_debug(const std::string& message) { module_logger().debug("%s", message); }

}  // namespace talvenor::monitors::monitor_cards
