// The logger of the log bundle, in a unit of its own as for the other fuzzed
// modules.
#include "core/logging.h"
#include "diagnostics/log_bundle.h"

namespace talvenor::diagnostics::log_bundle {

core::logging::Logger& _log() {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER);
  return logger;
}

}  // namespace talvenor::diagnostics::log_bundle
