// The log lines of both CTAP HID transports, in a unit of their own so that the
// fuzz targets (built by a compiler that cannot build the logging facility)
// can stand in for them.
#include "core/logging.h"
#include "devices/protocol/fido_hid.h"

namespace talvenor::devices::fido_hid::detail {

core::logging::Logger* transport_logger(const char* name) { return &core::logging::get_logger(name); }

bool debug_enabled(core::logging::Logger* log) { return log->enabled_for(core::logging::DEBUG); }

void log_debug(core::logging::Logger* log, const std::string& message) { log->debug("%s", message); }

void log_warning(core::logging::Logger* log, const std::string& message) { log->warning("%s", message); }

}  // namespace talvenor::devices::fido_hid::detail
