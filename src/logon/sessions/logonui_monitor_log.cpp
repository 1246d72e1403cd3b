// The sampler's log lines, kept out of the module's own translation unit so
// that the fuzz target builds the module without the log facility.
#include "core/logging.h"
#include "logon/sessions/logonui_monitor.h"

namespace talvenor::logon::logonui_monitor::detail {

namespace {
core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger("talvenor_durer.logonui_monitor");
  return log;
}
}  // namespace

void log_sample_failed(std::string_view what) { logger().debug("logonui_monitor: sample failed: %s", what); }

void log_enumeration_failed(std::string_view what) {
  logger().debug("logonui_monitor: enumeration failed: %s", what);
}

}  // namespace talvenor::logon::logonui_monitor::detail
