// What follows a new live session of an organisation's badge, on a thread of
// the module's spawner: the membership renewal when it is due, then the
// console's signed commands, both after the logon screen's CTAP-quiet window.

#include "badge/link/badgelink_sessions_carriage.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

namespace {
core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }
}  // namespace

void Carriage::_schedule_followups(const Plugin& plugin, const MacArg& mac, const LivePtr& live) {
  // Leaving here also skips the signed commands, not just the renewal.
  if (plugin.paired || !plugin.machine) return;  // a locally paired badge gets neither
  bool due = false;
  try {
    due = deps_.agent.membership_needs_renewal(plugin, live->sess);
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: membership check failed");
    // A check that throws counts as not due, so the commands are still carried.
    due = false;
  }
  const Bytes key = bt::mac_key(mac);
  // Everything but `this` is captured by value because the body outlives this call; the Carriage
  // must outlive the body. If no thread starts, the session stays and only the follow-ups are
  // lost.
  if (!st_._spawn([this, plugin, key, live, due] { _followups(plugin, key, live, due); })) {
    log().warning("badgelink: %s: no thread for the follow-ups", key_hex(key));
  }
}

void Carriage::_followups(const Plugin& plugin, const Bytes& key, const LivePtr& live, bool renew) {
  _wait_quiet();
  if (renew) renew_membership(plugin.machine, MacArg(key), live);
  // Runs whatever the renewal returned, so a failed renewal does not hold back commands.
  run_commands(plugin.machine, MacArg(key), live);
}

void Carriage::set_ctap_quiet_active(std::function<bool()> query) {
  std::lock_guard lock(hooks_mu_);
  quiet_ = std::move(query);
}

void Carriage::_wait_quiet() {
  std::function<bool()> quiet;
  {
    std::lock_guard lock(hooks_mu_);
    // Copied so that the query runs without `hooks_mu_` held; a query bound during a wait takes
    // effect from the next wait.
    quiet = quiet_;
  }
  if (!quiet) return;  // no query bound: no wait
  const double end = st_.mono() + RENEWAL_QUIET_WAIT_SEC;
  while (quiet() && st_.mono() < end) {
    // Only the wait ends here: _followups() still goes on to the renewal and the commands.
    if (sleep(QUIET_POLL_SEC)) return;  // the module stops
  }
}

bool Carriage::renew_membership(const PluginPtr& plugin, const MacArg& mac, const LivePtr& live, double timeout) {
  const std::string tag = key_hex(bt::mac_key(mac));
  Bytes fresh;
  try {
    // Asked before the session lock is taken, so a slow answer does not block other users of the
    // session.
    fresh = deps_.membership_from_qdm(deps_.agent.owner_pub(live->sess));
  } catch (const std::exception& e) {
    log().warning("badgelink: membership renewal for %s: QDM did not issue one (%s)", tag, _reason(e));
    return false;
  }
  // `timeout` bounds this wait and is passed on to the tunnel look-up as well, so the whole call
  // can take longer.
  if (!try_lock_s(live->lock, timeout)) {
    log().warning("badgelink: membership renewal for %s: session busy", tag);
    return false;
  }
  {
    // Adopts the lock already taken above; locking again here would make the thread wait for
    // itself.
    std::unique_lock held(live->lock, std::adopt_lock);
    try {
      TunnelPtr tunnel = _tunnel_for(live, mac, live->client, timeout);
      if (!tunnel) {
        held.unlock();
        log().info("badgelink: membership renewal for %s: the session is gone; next time", tag);
        return false;
      }
      deps_.agent.renew_membership(plugin, live->sess, bt::as_transport(*tunnel), fresh);
    } catch (const std::exception& e) {
      held.unlock();
      // Only errors that mean a lost session drop it. Passing `live` limits the drop to this
      // session, so a newer one under the same badge survives.
      if (_session_lost(e)) st_.forget(mac, "renewal failed", live);
      log().warning("badgelink: membership renewal for %s failed (%s)", tag, _reason(e));
      return false;
    }
  }
  log().info("badgelink: membership renewed for %s", tag);
  return true;
}

}  // namespace talvenor::badge::badgelink_sessions
