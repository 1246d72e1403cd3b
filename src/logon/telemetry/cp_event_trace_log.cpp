// Log lines of the CP event level.
#include "core/logging.h"
#include "logon/telemetry/cp_event_trace.h"

namespace talvenor::logon::cp_event_trace::detail {

// Messages arrive formatted: without arguments the text is taken as it stands.
void trace_log_info(const std::string& message) {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.cp_event_trace");
  logger.info(message);
}

}  // namespace talvenor::logon::cp_event_trace::detail
