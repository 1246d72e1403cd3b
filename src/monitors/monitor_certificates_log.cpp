// The certificate listing's log lines, in a unit of their own as for the
// other fuzzed modules.
#include "core/logging.h"
#include "monitors/monitor_certificates.h"

namespace talvenor::monitors::monitor_certificates::detail {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}
}  // namespace

void log_debug(const std::string& message) { log().debug("%s", message); }
void log_error(const std::string& message) { log().error("%s", message); }

}  // namespace talvenor::monitors::monitor_certificates::detail
