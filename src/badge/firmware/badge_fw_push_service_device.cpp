// Finding the badge within the init budget, with a bridge rescue as the last
// resort.
#include <algorithm>
#include <chrono>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/logging.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {
// Looks for the badge by calling the injected finder in short slices until a deadline passes, with
// a cancel check before each slice. The plain wait spends what is left of the session's init
// timeout less a reserve. The rescue path asks an optional bridge hook for a connection, hands the
// hook's release function to the session and then polls again. Both paths report a badge that was
// not found as a null pointer, and a finder that throws counts as not found.
core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

core::Clock::MonoTime after(const core::Clock& clock, double seconds) {
  const auto now = clock.monotonic();
  // The negated test also catches NaN, and the cap of 1e9 s keeps a huge or infinite value out of
  // the duration cast.
  if (!(seconds > 0)) return now;
  return now + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}
}  // namespace

BadgeDevicePtr PushEngine::_find_device_once(const std::string& badge_serial, double timeout_sec,
                                                     bool allow_bridge_proxy) {
  // Every finder takes the proxy flag, so the retry without it never happens.
  try {
    return device_finder_(badge_serial, timeout_sec, allow_bridge_proxy);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "device_finder raised");
    return nullptr;
  }
}

BadgeDevicePtr PushEngine::_wait_for_device_present(_PushSession& session, double reserve_sec,
                                                            bool allow_bridge_proxy) {
  const double remaining = session.init_timeout_sec - elapsed(session);
  const double budget = remaining - std::max(0.0, reserve_sec);
  if (!(budget > 0)) return nullptr;
  const auto deadline = after(*clock_, budget);
  // A fifth of the budget per finder call, held between 0.2 s and 1 s: a budget of 3 s gives 0.6
  // s, 0.5 s gives 0.2 s and 10 s gives 1 s.
  const double per_call = std::min(1.0, std::max(0.2, budget / 5.0));
  while (clock_->monotonic() < deadline) {
    _check_cancel(session);
    if (BadgeDevicePtr device = _find_device_once(session.badge_serial, per_call, allow_bridge_proxy)) return device;
    const double left = seconds_left(deadline);
    if (left <= 0) break;
    wait_cancel(session, std::min(0.1, left));
  }
  return nullptr;
}

BadgeDevicePtr PushEngine::_bridge_rescue_and_retry(_PushSession& session) {
  // The local pointer keeps the hook alive during the call even if bridge_rescue_ is replaced
  // meanwhile. The pointer and the function in it may each be empty.
  const std::shared_ptr<const BridgeRescue> rescue = bridge_rescue_.load();
  if (!rescue || !*rescue) return nullptr;
  if (session.bridge_lease_held) {
    log().debug("bridge rescue not needed for %s: caller holds the lease", session.badge_serial);
    return nullptr;
  }
  const double remaining = session.init_timeout_sec - elapsed(session);
  if (remaining < 5.0) {
    log().info("bridge rescue skipped for %s: only %.0fs init budget left", session.badge_serial,
               std::max(0.0, remaining));
    return nullptr;
  }
  _check_cancel(session);
  std::function<void()> release;
  try {
    // The hook gets the remaining time less 5 s, but at least 10 s: 30 s left gives 25 s, 12 s
    // left gives 10 s.
    release = (*rescue)(session.badge_serial, std::max(10.0, remaining - 5.0));
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "bridge rescue raised");
    return nullptr;
  }
  if (!release) return nullptr;
  // Stored before the polling starts, so that leaving the loop by a return or an exception does
  // not lose the release function.
  session.set_bridge_lease_release(std::move(release));
  log().info("bridge rescue connected %s \u2014 retrying device finder", session.badge_serial);
  const auto deadline = after(*clock_, 15.0);
  while (clock_->monotonic() < deadline) {
    _check_cancel(session);
    if (BadgeDevicePtr device = _find_device_once(session.badge_serial, 1.0, true)) return device;
    wait_cancel(session, 0.5);
  }
  return nullptr;
}

}  // namespace talvenor::badge::badge_fw_push_service
