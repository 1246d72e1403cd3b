// Sessions with badges plugged into this PC by their cable: opened on the USB
// badge monitor's plug events and ticks (on the module's spawner), dropped when
// the badge is unplugged, and the console's signed commands carried over them.

#include "badge/link/badgelink_progress.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/protocol/errors.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;
namespace bl = badgelink;
namespace progress = badgelink_progress;

namespace {
core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }
}  // namespace

LivePtr Carriage::usb_session(const Plugin& plugin, const MacArg& mac, double timeout) {
  const Bytes key = bt::mac_key(mac);
  if (LivePtr live = st_.get(key)) return live;
  std::shared_ptr<std::timed_mutex> badge = st_._badge_lock(key);
  if (!try_lock_s(*badge, timeout)) return nullptr;
  TunnelPtr path;
  LivePtr out;
  std::exception_ptr failed;
  {
    std::unique_lock held(*badge, std::adopt_lock);
    try {
      if (LivePtr live = st_.get(key)) {
        out = live;
      } else {
        if (deps_.on_usb(MacArg(key))) path = deps_.badge_transport_for(MacArg(key));
        if (path && path->label() == bt::UsbTunnelPath::LABEL) {
          std::optional<AgentSession> sess;
          try {
            sess = deps_.open(plugin, *path, MacArg(key));
          } catch (const bl::durer_plugin::BadgeRetired& e) {
            held.unlock();
            log().warning("badgelink: %s on USB - %s; its logon tile is held", key_hex(key), std::string(e.what()));
            if (deps_.retired_seen) deps_.retired_seen(MacArg(key), "usb");
          } catch (const std::exception& e) {
            held.unlock();
            log().info("badgelink: %s on USB - no session (%s)", key_hex(key), _reason(e));
            if (deps_.ticket_refused) deps_.ticket_refused(plugin, MacArg(key), e);
            // Over this very tunnel: its probe may have taken the receipt off the badge.
            if (dynamic_cast<const bl::StateError*>(&e) && deps_.collect_late_release) {
              deps_.collect_late_release(MacArg(key), *path);
            }
          }
          if (sess) {
            out = std::make_shared<LiveSession>(std::move(*sess), nullptr, Bytes{}, std::nullopt, std::nullopt, key,
                                                st_.mono(), std::nullopt, true);
            st_._put(key, out);
            held.unlock();
            log().info("badgelink: %s: session over USB", key_hex(key));
          }
        }
      }
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (path) {
    // A receipt the probe took and nothing polled since would be lost with the tunnel.
    if (path->has_kept_receipt() && deps_.collect_late_release) {
      try {
        deps_.collect_late_release(MacArg(key), *path);
      } catch (const std::exception&) {
        log().log_exception(core::logging::DEBUG, "badgelink: %s: late release collection failed", key_hex(key));
      }
    }
    try {
      path->close();
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "badgelink: closing the USB path failed");
    }
  }
  if (failed) std::rethrow_exception(failed);
  return out;
}

void Carriage::usb_changed(const std::string& kind, const std::optional<std::string>& device_id) {
  Bytes key;
  try {
    key = bt::mac_key(MacArg(device_id.value_or(std::string())));
  } catch (const std::invalid_argument&) {
    return;  // not an address
  }
  if (kind == "DISCONNECTED") {
    if (LivePtr live = st_.get(key); live && live->usb) st_.forget(key, "its badge left this PC's USB", live);
  } else if (kind == "CONNECTED") {
    {
      std::lock_guard lock(st_._lock);
      st_._usb_tried.erase(key);
    }
    usb_tick();
  }
}

void Carriage::usb_tick() {
  if (!deps_.current() && !(deps_.remembers_a_badge && deps_.remembers_a_badge())) return;
  const double now = st_.mono();
  const std::vector<Bytes> addresses = deps_.usb_badges();
  // One look under the lock finds the badges that may be due, with nothing allocated
  // for the others; each of those is then checked again and claimed on its own.
  std::vector<Bytes> maybe_due;
  {
    Bytes key;
    std::lock_guard lock(st_._lock);
    for (const Bytes& address : addresses) {
      if (!bt::mac_key_into(address, key)) continue;  // not an address
      if (!due_for_usb(key, now)) continue;
      maybe_due.push_back(key);
    }
  }
  for (const Bytes& key : maybe_due) {
    {
      std::lock_guard lock(st_._lock);
      if (!due_for_usb(key, now)) continue;
      st_._usb_busy.insert(key);
      st_._usb_tried[key] = now;
    }
    if (!st_._spawn([this, key] { _usb_arrive(key); })) {
      {
        std::lock_guard lock(st_._lock);
        st_._usb_busy.erase(key);  // the stamp stays: the next try waits its turn
      }
      throw std::runtime_error("no thread for the USB arrival of " + key_hex(key));
    }
  }
}

bool Carriage::due_for_usb(const Bytes& key, double now) const {
  if (st_._live.count(key) || st_._usb_busy.count(key)) return false;
  const auto it = st_._usb_tried.find(key);
  return it == st_._usb_tried.end() || !(now - it->second < ARRIVAL_RETRY_SEC);
}

void Carriage::_usb_arrive(const Bytes& key) {
  try {
    const Plugin plugin = st_._plugin_for(MacArg(key));
    if (plugin) {
      if (st_.get(key)) {
        log().info("badgelink: %s on USB - its session is carried over the cable from now on", key_hex(key));
      } else if (LivePtr live = usb_session(plugin, key)) {
        _schedule_followups(plugin, key, live);
      } else if (deps_.usb_was_busy(MacArg(key))) {
        std::lock_guard lock(st_._lock);
        st_._usb_tried[key] = st_.mono() - ARRIVAL_RETRY_SEC + BUSY_RETRY_SEC;
      }
    }
  } catch (const std::exception&) {
    log().log_exception(core::logging::WARNING, "badgelink: %s on USB - arrival failed", key_hex(key));
  }
  std::lock_guard lock(st_._lock);
  st_._usb_busy.erase(key);
}

std::optional<std::int64_t> Carriage::run_commands_usb(const PluginPtr& plugin, const MacArg& mac,
                                                       double timeout) {
  if (!deps_.on_usb(mac)) return std::nullopt;
  Plugin p;
  p.machine = plugin;
  LivePtr live = usb_session(p, mac, timeout);
  const double give_up = st_.mono() + BUSY_PATIENCE_SEC;
  while (!live && deps_.usb_was_busy(mac) && st_.mono() + BUSY_RETRY_SEC < give_up) {
    log().info("badgelink: %s: badge on USB is busy (a prompt on its screen?); signed commands again in %.0f s",
               key_hex(bt::mac_key(mac)), BUSY_RETRY_SEC);
    progress::note("retry", Json{{"reason", "the badge is busy"}});
    if (sleep(BUSY_RETRY_SEC) || !deps_.on_usb(mac)) return std::nullopt;
    live = usb_session(p, mac, timeout);
  }
  if (!live) return std::nullopt;
  progress::note("session", Json{{"link", "usb"}});
  return _run_commands(plugin, mac, of_live(live, mac, timeout), timeout);
}

}  // namespace talvenor::badge::badgelink_sessions
