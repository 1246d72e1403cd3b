// The logger of the crash harvester, in a unit of its own as for the other
// fuzzed modules.
#include "core/logging.h"
#include "devices/upkeep/crash_harvester.h"

namespace talvenor::devices::crash_harvester {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER);
  return logger;
}

}  // namespace talvenor::devices::crash_harvester
