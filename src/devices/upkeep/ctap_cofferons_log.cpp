// The logger of ctap_cofferons, in a unit of its own as for the other fuzzed
// modules.
#include "core/logging.h"
#include "devices/upkeep/ctap_cofferons.h"

namespace talvenor::devices::ctap_cofferons {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER);
  return logger;
}

}  // namespace talvenor::devices::ctap_cofferons
