// One signed command delivered at once, runs over a live session, and runs
// over a session opened on the console's request.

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

// Closes a transport on every way out; a failing close is logged only.
struct Closer {
  const TunnelPtr& tunnel;
  const char* what;
  ~Closer() {
    if (!tunnel) return;
    try {
      tunnel->close();
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "badgelink: closing the %s transport failed", what);
    }
  }
};

// A one-off session's carrier: its own lock, the one transport, nothing to drop.
CarrierPtr one_off(AgentSession sess, const TunnelPtr& transport) {
  auto c = std::make_shared<_Carrier>();
  c->sess = std::move(sess);
  c->lock = std::make_shared<std::timed_mutex>();
  c->tunnel = [transport] { return transport; };
  c->lost = [](const std::string&) {};
  return c;
}

}  // namespace

// ---------------------------------------------------------------- delivery

bool Carriage::deliver_command(const PluginPtr& plugin, const MacArg& mac, const std::string& command_id,
                               const Bytes& command, double timeout) {
  const std::string tag = key_hex(bt::mac_key(mac));
  std::optional<Bytes> reply;
  std::optional<std::int64_t> sw;
  LivePtr live = st_.get(mac);
  if (live && try_lock_s(live->lock, timeout)) {
    std::unique_lock held(live->lock, std::adopt_lock);
    try {
      if (TunnelPtr tunnel = _tunnel_for(live, mac, live->client, timeout)) {
        reply = deps_.agent.run_command(plugin, live->sess, bt::as_transport(*tunnel), command).second;
      }
    } catch (const bl::durer_plugin::CommandRefused& e) {
      sw = e.sw();
    } catch (const bt::BadgeBusy& e) {
      held.unlock();
      log().warning("badgelink: %s: signed command %s not carried (badge busy: %s)", tag, command_id, _reason(e));
      return false;
    } catch (const std::exception& e) {
      held.unlock();
      if (!session_lost_class(e)) {
        log().warning("badgelink: %s: signed command %s not carried (%s)", tag, command_id, _reason(e));
        return false;
      }
      st_.forget(mac, "signed command failed: " + _reason(e), live);
    }
  }
  if (!reply && !sw) {
    TunnelPtr transport;
    try {
      transport = deps_.badge_transport_for(mac);
    } catch (const std::exception& e) {
      log().warning("badgelink: %s: signed command %s not carried (%s)", tag, command_id, _reason(e));
      return false;
    }
    if (!transport) {
      log().warning("badgelink: %s: no badgelink route for signed command %s", tag, command_id);
      return false;
    }
    try {
      std::exception_ptr failed;
      try {
        st_.forget(mac, "a session for a signed command");
        Plugin p;
        p.machine = plugin;
        AgentSession sess = deps_.open(p, *transport, mac);
        try {
          reply = deps_.agent.run_command(plugin, sess, bt::as_transport(*transport), command).second;
        } catch (const bl::durer_plugin::CommandRefused& e) {
          sw = e.sw();
        }
      } catch (...) {
        failed = std::current_exception();
      }
      transport->close();
      if (failed) std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      log().warning("badgelink: %s: signed command %s not carried (%s)", tag, command_id, _reason(e));
      return false;
    }
  }
  _report(command_id, tag, reply, sw);
  if (!reply) {
    log().warning("badgelink: %s: signed command %s refused (SW %04X)", tag, command_id, sw.value_or(0));
    return false;
  }
  log().info("badgelink: %s: signed command %s ran", tag, command_id);
  return true;
}

std::int64_t Carriage::run_commands(const PluginPtr& plugin, const MacArg& mac, const LivePtr& live,
                                    double timeout) {
  const bool usb = live->usb || deps_.on_usb(mac);
  progress::note("session", Json{{"link", usb ? "usb" : "live"}});
  return _run_commands(plugin, mac, of_live(live, mac, timeout), timeout);
}

// ---------------------------------------------------------------- connect on request

std::optional<std::int64_t> Carriage::_run_commands_handed_off(const PluginPtr& plugin, const MacArg& mac,
                                                               double timeout) {
  std::shared_ptr<BridgeServiceTransport> bridge = st_.relay_transport();
  if (!bridge) return std::nullopt;
  const Bytes key = bt::mac_key(mac);
  const std::string tag = key_hex(key);
  std::shared_ptr<std::timed_mutex> badge = st_._badge_lock(key);
  if (!try_lock_s(*badge, timeout)) return std::nullopt;
  std::string outcome;
  {
    std::unique_lock held(*badge, std::adopt_lock);
    try {
      Plugin p;
      p.machine = plugin;
      outcome = deps_.handoff(p, *bridge, mac, st_.mono() + ARRIVAL_BUDGET_SEC, false, false);
    } catch (const HandoffSkipped&) {
      return std::nullopt;
    } catch (const std::exception& e) {
      held.unlock();
      log().info("badgelink: %s: connect through the bridge failed (%s); one-off session", tag, _reason(e));
      return std::nullopt;
    }
  }
  LivePtr live = st_.get(mac);
  if (!live) return std::nullopt;
  log().warning("badgelink: %s: session opened on request for signed commands, relay key %s", tag, outcome);
  return run_commands(plugin, mac, live, timeout);
}

std::optional<std::int64_t> Carriage::run_commands_connected(const PluginPtr& plugin, const MacArg& mac,
                                                             double timeout) {
  const std::string tag = key_hex(bt::mac_key(mac));
  if (std::optional<std::int64_t> ran = _run_commands_handed_off(plugin, mac, timeout)) return ran;
  TunnelPtr transport;
  try {
    transport = deps_.badge_transport_for(mac);
  } catch (const std::exception& e) {
    log().warning("badgelink: %s: no route for a connect (%s)", tag, _reason(e));
    return std::nullopt;
  }
  if (!transport) {
    log().info("badgelink: %s: not reachable from here; nothing to connect to", tag);
    return std::nullopt;
  }
  Closer closer{transport, "connect"};
  st_.forget(mac, "a session opened for signed commands (connect)");
  AgentSession sess;
  try {
    Plugin p;
    p.machine = plugin;
    sess = deps_.open(p, *transport, mac);
  } catch (const std::exception& e) {
    log().warning("badgelink: %s: no session for a connect (%s)", tag, _reason(e));
    if (dynamic_cast<const bl::StateError*>(&e) && deps_.collect_late_release) {
      deps_.collect_late_release(mac, *transport);
    }
    return std::nullopt;
  }
  log().warning("badgelink: %s: session opened on request for signed commands", tag);
  progress::note("session", Json{{"link", "opened"}});
  return _run_commands(plugin, mac, one_off(std::move(sess), transport), timeout);
}

}  // namespace talvenor::badge::badgelink_sessions
