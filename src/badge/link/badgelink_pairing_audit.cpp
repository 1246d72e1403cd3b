// The pairing audit: one Application log record per pairing change or refusal.

#include "badge/link/badgelink_pairing.h"
#include "core/logging.h"
#include "platform/event_log.h"

namespace talvenor::badge::badgelink_pairing {

void _audit(const std::string& text, bool warning) {
  try {
    platform::event_log::report(EVENT_SOURCE, EVENT_ID,
                                warning ? platform::event_log::ReportType::Warning
                                        : platform::event_log::ReportType::Information,
                                std::string(AUDIT_PREFIX) + text);
  } catch (...) {
    core::logging::get_logger(LOGGER_NAME)
        .log_exception(core::logging::DEBUG, "badgelink pairing: event log unavailable");
  }
}

}  // namespace talvenor::badge::badgelink_pairing
