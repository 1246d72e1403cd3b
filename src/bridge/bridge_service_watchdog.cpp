// Recovery of last resort: the crash reboot a wedged bridge's monitor asks
// for, the live-monitor test, and the rediscovery watchdog that re-enumerates
// bridges that do not come back after a reset.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge_service.h"
#include "bridge/bridge_service_detail.h"
#include "devices/protocol/hid_debug.h"

namespace talvenor::bridge {

using service_detail::log;

// Tries two steps in turn: a crash reboot aimed at this connection's device path, then the USB
// reset. True means one of them reported success; false also covers recovery being switched off,
// throttled or refused by the gate.
bool BridgeService::_maybe_crash_reboot_bridge(const ConnectionPtr& conn) {
  if (!recovery_crash_reboot_enabled.load()) return false;

  std::function<bool()> fido;
  // The predicate is copied, so the gate keeps using the same one if the member is replaced
  // meanwhile. With none set, an empty function is passed on.
  if (const auto pred = fido_in_progress_.load()) fido = *pred;
  std::function<bool()> push_active;
  if (const auto pred = push_active_.load()) push_active = *pred;
  const SafetyGate gate = make_durer_safety_gate([this] { return exclusive_active(); }, fido, push_active);

  {
    // Throttle test, gate and time stamp share one lock, so two monitors failing together cannot
    // both get through. The reboot itself runs after the lock is released.
    std::lock_guard lock(recovery_reboot_mu_);
    const double now = mono();
    if (last_recovery_reboot_ts_ != 0.0 && now - last_recovery_reboot_ts_ < _RECOVERY_REBOOT_MIN_INTERVAL_SEC)
      return false;
    const GateVerdict verdict = gate();
    // Returns before the stamp below, so a refused attempt does not use up the minimum interval.
    if (!verdict.first) {
      log().warning("BRIDGE: skipping last-resort crash-reboot — %s", verdict.second);
      return false;
    }
    // Stamped before the outcome is known, so an attempt that fails also holds back the next one.
    last_recovery_reboot_ts_ = now;
  }

  const RebootLog reboot_log = [](const std::string& text) { log().warning("BRIDGE: %s", text); };
  // The failing bridge is the one rebooted, never the first one listed: a
  // connection whose device path is unknown reboots nothing.
  std::optional<std::string> target_path;
  if (conn)
    if (const auto dev = conn->hid_device())
      if (!dev->descriptor().path.empty()) target_path = dev->descriptor().path;
  if (target_path) {
    RebootOptions options;
    options.safety_gate = gate;
    options.log = reboot_log;
    options.target_path = target_path;
    if (deps_.crash_reboot_bridge(options)) return true;
  } else {
    log().warning("BRIDGE: refusing last-resort crash-reboot of %s — its device path is unknown (no HID device on the "
                  "connection), so another bridge could be rebooted instead",
                  conn ? conn->to_string() : std::string("an unknown connection"));
  }

  try {
    // Reached both when the targeted reboot returned false and when it was refused for lack of a
    // path. A non-empty result counts as success.
    if (!deps_.reset_wedged_bridges(reboot_log).empty()) return true;
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "BRIDGE: USB-reset escalation failed");
  }
  return false;
}

// Exclusive use or a running recovery counts as live whatever the age of the last read. Otherwise
// a monitor with no successful read yet, or with one at least LIVE_MONITOR_GRACE_SEC old, is not
// live.
bool BridgeService::_bridge_has_live_monitor(const std::string& bridge_id) {
  const std::optional<AdvMonitorPtr> monitor = advertisement_monitors.get(bridge_id);
  if (!monitor || !*monitor) return false;
  if (exclusive_active()) return true;
  if ((*monitor)->recovery_in_progress()) return true;
  const std::optional<double> age = (*monitor)->seconds_since_successful_read();
  return age && *age < LIVE_MONITOR_GRACE_SEC;
}

void BridgeService::_arm_rediscovery_watchdog(const std::string& reason) {
  double expected = 0.0;
  // Arms only from the disarmed value 0.0. If the watchdog is already armed, its start time and
  // attempt count stay, so repeated calls cannot push the deadline back.
  if (!_awaiting_rediscovery_since.compare_exchange_strong(expected, mono())) return;
  _reenum_attempts.store(0);
  log().info(
      "BRIDGE: armed rediscovery watchdog (%s) — will force CM_Reenumerate if the bridge is not re-adopted within "
      "%.0fs",
      reason, POST_RESET_REENUM_GRACE_SEC);
}

// Makes at most one re-enumeration attempt per call, so it relies on being called repeatedly while
// armed.
void BridgeService::_maybe_reenumerate_after_reset() {
  const double armed = _awaiting_rediscovery_since.load();
  if (armed == 0.0) return;
  // Any connected bridge disarms the watchdog; it is not matched against the one lost.
  if (!connected_bridges.empty()) {
    log().info("BRIDGE: bridge rediscovered after soft reset; clearing re-enumeration watchdog");
    _awaiting_rediscovery_since.store(0.0);
    _reenum_attempts.store(0);
    return;
  }
  const double now = mono();
  if (now - armed < POST_RESET_REENUM_GRACE_SEC) return;
  // At the limit the watchdog stays armed but idle, until a bridge connects or a new soft reset
  // sets the count back to 0.
  if (_reenum_attempts.load() >= POST_RESET_REENUM_MAX_ATTEMPTS) return;
  const double last = _last_reenum_ts.load();
  if (last != 0.0 && now - last < POST_RESET_REENUM_THROTTLE_SEC) return;
  // Time and count are recorded before the call, so an attempt that throws or finds no devnode is
  // used up as well. Neither disarming nor a soft reset clears the time, so the throttle also
  // spans resets.
  _last_reenum_ts.store(now);
  const int attempt = ++_reenum_attempts;
  int count = 0;
  try {
    count = deps_.reenumerate_bridges();
  } catch (...) {
    log().exception("BRIDGE: CM_Reenumerate_DevNode recovery raised");
    return;
  }
  if (count > 0) {
    log().warning(
        "BRIDGE: forced PnP re-enumeration of %d Talvenor bridge devnode(s) (attempt %d/%d) — bridge not rediscovered "
        "%.0fs after soft reset; rebuilding stale HID caps so the adv monitor can restart",
        count, attempt, POST_RESET_REENUM_MAX_ATTEMPTS, now - armed);
  } else {
    log().info(
        "BRIDGE: re-enumeration watchdog found no present Talvenor bridge devnode (attempt %d/%d) — bridge appears "
        "physically disconnected",
        attempt, POST_RESET_REENUM_MAX_ATTEMPTS);
  }
}

}  // namespace talvenor::bridge
