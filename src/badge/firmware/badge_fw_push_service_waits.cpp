// Trigger waits and the cancellation check. Every sleep is a wait on the
// session's cancel event, on the service clock's monotonic time.
#include <chrono>
#include <cmath>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

std::string one_decimal(double v) { return core::pytext::format("%.1f", v); }
}  // namespace

double PushEngine::seconds_left(core::Clock::MonoTime deadline) const {
  return std::chrono::duration<double>(deadline - clock_->monotonic()).count();
}

bool PushEngine::wait_cancel(_PushSession& session, double seconds) const {
  if (!(seconds > 0)) return session.cancel_event.is_set();
  const double ms = std::ceil(std::min(seconds, 1e9) * 1000.0);
  return session.cancel_event.wait_for(std::chrono::milliseconds(static_cast<std::int64_t>(ms)), *clock_);
}

namespace {
core::Clock::MonoTime deadline_after(const core::Clock& clock, double seconds) {
  const auto now = clock.monotonic();
  if (!(seconds > 0)) return now;
  return now + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}
}  // namespace

void PushEngine::_check_cancel(_PushSession& session) const {
  if (session.cancel_event.is_set()) throw BadgePushCancelled(session.reason_or_default(), session.phase());
}

void PushEngine::_wait_for_trigger(_PushSession& session, const std::string& init_type, double budget_sec,
                                           const std::string& phase, core::WaitEvent* extra_wake_event) {
  session.set_phase(phase);
  _check_cancel(session);
  if (init_type == INIT_TYPE_FORCE_NOW) return _wait_fido_quiet(session, budget_sec, phase);
  if (init_type == INIT_TYPE_USER_POPUP) return _wait_device_gone_or_override(session, budget_sec, phase, extra_wake_event);
  if (init_type == INIT_TYPE_QUIESCENT) return _wait_quiescent(session, budget_sec, phase, extra_wake_event);
  throw BadgePushError("unknown init_type " + core::pytext::repr_str(init_type));
}

void PushEngine::_wait_fido_quiet(_PushSession& session, double budget_sec, const std::string& phase) {
  const auto deadline = deadline_after(*clock_, budget_sec);
  while (clock_->monotonic() < deadline) {
    if (session.cancel_event.is_set()) throw BadgePushCancelled(session.reason_or_default(), phase);
    if (!monitor_ || !monitor_->is_fido_in_progress()) return;
    wait_cancel(session, 0.2);
  }
  throw BadgePushError("timed out after " + one_decimal(budget_sec) + "s waiting for FIDO to clear at " + phase);
}

void PushEngine::_wait_quiescent(_PushSession& session, double budget_sec, const std::string& phase,
                                         core::WaitEvent* extra_wake_event) {
  const auto deadline = deadline_after(*clock_, budget_sec);
  while (clock_->monotonic() < deadline) {
    if (session.cancel_event.is_set()) throw BadgePushCancelled(session.reason_or_default(), phase);
    if (extra_wake_event && extra_wake_event->is_set()) return;
    if (monitor_ && monitor_->is_fido_in_progress()) {
      wait_cancel(session, 0.5);
      continue;
    }
    std::optional<double> idle = monitor_ ? monitor_->seconds_since_last_fido_end() : std::nullopt;
    const double since = idle ? *idle : elapsed(session);
    if (since >= session.quiescent_window_sec) return;
    wait_cancel(session, std::min(session.quiescent_window_sec - since, 1.0));
  }
  throw BadgePushError("timed out after " + one_decimal(budget_sec) + "s waiting for " +
                       one_decimal(session.quiescent_window_sec) + "s quiescent window at " + phase);
}

void PushEngine::_wait_device_gone_or_override(_PushSession& session, double budget_sec,
                                                       const std::string& phase, core::WaitEvent* extra_wake_event) {
  const auto deadline = deadline_after(*clock_, budget_sec);
  // A badge reached through a leased bridge proxy is looked for there too.
  const bool allow_proxy = session.bridge_lease_held || static_cast<bool>(session.bridge_lease_release());
  while (clock_->monotonic() < deadline) {
    if (session.cancel_event.is_set()) throw BadgePushCancelled(session.reason_or_default(), phase);
    if (extra_wake_event && extra_wake_event->is_set()) return;
    bool gone = false;
    try {
      BadgeDevicePtr device = device_finder_(session.badge_serial, 0.5, allow_proxy);
      gone = device == nullptr;
      if (device) {
        try {
          device->close();
        } catch (...) {
          log().log_exception(core::logging::DEBUG, "probe device close failed");
        }
      }
    } catch (...) {
      // A finder error says nothing about the badge: it counts as still there.
      log().log_exception(core::logging::DEBUG, "device_finder raised");
    }
    if (gone) {
      session.applied_by_device = true;
      return;
    }
    wait_cancel(session, 1.0);
  }
  throw BadgePushError("timed out after " + one_decimal(budget_sec) +
                       "s waiting for user to confirm apply on badge popup (phase=" + phase + ")");
}

}  // namespace talvenor::badge::badge_fw_push_service
