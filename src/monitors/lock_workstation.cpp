#include "monitors/lock_workstation.h"

#include <cstdint>
#include <exception>

#include "core/structlog.h"

namespace talvenor::monitors {

namespace {

// The console id as the session API's signed 32-bit integer
// (NO_CONSOLE_SESSION reads as -1).
std::int32_t signed_id(std::uint32_t id) { return static_cast<std::int32_t>(id); }

}  // namespace

namespace durer_v2_lock_workstation {

bool lock_workstation(platform::sessions::SessionApi& sessions) {
  static const core::structlog::Logger log =
      core::structlog::get_logger(LOGGER_NAME, {{"module", "lock_workstation"}});
  try {
    const std::uint32_t id = sessions.active_console_session_id();
    // No wait: a true answer means the request was taken.
    if (sessions.disconnect_session(id, false).ok) {
      log.info("workstation_locked", {{"session_id", signed_id(id)}});
      return true;
    }
    log.warning("workstation_lock_failed", {{"session_id", signed_id(id)}});
    return false;
  } catch (const std::exception& e) {
    try {
      log.error("workstation_lock_error", {{"error", e.what()}});
    } catch (const std::exception&) {
      // Never raises, even when the event cannot be written.
    }
    return false;
  }
}

}  // namespace durer_v2_lock_workstation

namespace lock_workstation {

void lock_workstation(platform::sessions::SessionApi& sessions) {
  const std::uint32_t id = sessions.active_console_session_id();
  (void)sessions.disconnect_session(id, false);
}

}  // namespace lock_workstation

}  // namespace talvenor::monitors
