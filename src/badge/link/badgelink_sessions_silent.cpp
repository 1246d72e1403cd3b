// Signed commands over a bridge's silent link (a one-off session, never in the
// table), and asking the bridges to hold a badge on one.

#include <algorithm>

#include "badge/link/badgelink_progress.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;
namespace progress = badgelink_progress;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

std::string id_text(const std::optional<std::string>& id) { return id ? *id : std::string("None"); }

Json bridge_of(const TunnelPtr& t) {
  if (t && t->bridge_id && !t->bridge_id->empty()) return *t->bridge_id;
  return nullptr;
}

void close_silent(const TunnelPtr& t) {
  try {
    t->close();
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: closing the silent transport failed");
  }
}

struct Asked {
  HidPtr hid;
  std::optional<std::string> bridge_id;
  int asks = 1;
};

Json ids_of(const std::vector<Asked>& asked) {
  Json out = Json::array();
  for (const Asked& a : asked) out.push_back(id_text(a.bridge_id));
  return out;
}

}  // namespace

std::optional<std::int64_t> Carriage::run_commands_silent(const PluginPtr& plugin, const MacArg& mac,
                                                          double timeout, double patience) {
  const Bytes key = bt::mac_key(mac);
  const std::string tag = key_hex(key);
  std::shared_ptr<std::timed_mutex> turn = turn_of(st_._silent_locks, key);
  if (!lock_unless_stopped(*turn, patience + timeout)) {
    if (stopping()) return std::nullopt;
    log().info("badgelink: %s: an earlier silent-link run has not finished; signed commands wait", tag);
    return std::nullopt;
  }
  std::unique_lock held(*turn, std::adopt_lock);
  const double give_up = st_.mono() + patience;
  std::int64_t attempt = 0;
  for (;;) {
    TunnelPtr transport;
    try {
      transport = deps_.silent_transport_for(mac);
    } catch (const std::exception& e) {
      log().debug("badgelink: %s: silent link lookup failed (%s)", tag, _reason(e));
      return std::nullopt;
    }
    if (!transport) return std::nullopt;
    std::optional<AgentSession> sess;
    try {
      Plugin p;
      p.machine = plugin;
      sess = deps_.open(p, *transport, mac);
    } catch (const std::exception& e) {
      const bool again = dynamic_cast<const bt::BadgeTransportError*>(&e) &&
                         !dynamic_cast<const bt::BadgeNotCapable*>(&e) && st_.mono() + SILENT_RETRY_SEC < give_up;
      const std::string why = _reason(e);
      if (!again) {
        log().warning("badgelink: %s: no session on the silent link (%s)", tag, why);
        progress::note("no_session", Json{{"reason", why}, {"bridge", bridge_of(transport)}});
        close_silent(transport);
        return std::nullopt;
      }
      log().info("badgelink: %s: no session on the silent link yet (%s); trying again", tag, why);
      ++attempt;
      progress::note("retry", Json{{"reason", why}, {"attempt", attempt}, {"bridge", bridge_of(transport)}});
      close_silent(transport);
      if (sleep(SILENT_RETRY_SEC)) return std::nullopt;  // the module stops
      continue;
    }
    log().info("badgelink: %s: session opened on the silent link for signed commands", tag);
    std::int64_t ran = 0;
    try {
      progress::note("session", Json{{"link", "silent"}, {"bridge", bridge_of(transport)}});
      auto carrier = std::make_shared<_Carrier>();
      carrier->sess = std::move(*sess);
      carrier->lock = std::make_shared<std::timed_mutex>();
      carrier->tunnel = [transport] { return transport; };
      carrier->lost = [](const std::string&) {};  // in no table: nothing to drop
      ran = _run_commands(plugin, mac, carrier, timeout);
    } catch (...) {
      close_silent(transport);
      throw;
    }
    close_silent(transport);
    return ran;
  }
}

bool Carriage::hold_silently(const MacArg& mac, double wait, double longest, double poll) {
  const std::string tag = key_hex(bt::mac_key(mac));
  Bytes wire = bt::mac_bytes(mac);
  std::reverse(wire.begin(), wire.end());
  std::vector<Asked> asked;
  for (const bt::BridgePair& bridge : deps_.connected_bridges()) {
    try {
      if (deps_.find_silent_slot(bridge.hid, wire)) {
        progress::note("held", Json{{"bridge", id_text(bridge.bridge_id)}});
        return true;
      }
      if (deps_.request_silent(bridge.hid, wire)) asked.push_back({bridge.hid, bridge.bridge_id, 1});
    } catch (const std::exception& e) {
      log().info("badgelink: %s: bridge %s cannot hold it silently (%s)", tag, id_text(bridge.bridge_id), _reason(e));
    }
  }
  if (!asked.empty()) progress::note("connecting", Json{{"bridges", ids_of(asked)}});
  const double start = st_.mono();
  while (!asked.empty()) {
    const double now = st_.mono();
    if (now >= start + longest) break;
    bool reserved = false;
    for (Asked& a : asked) {
      std::optional<devices::SlotInfo> slot;
      try {
        slot = deps_.find_silent_request(a.hid, wire);
      } catch (const std::exception&) {
        log().log_exception(core::logging::DEBUG, "badgelink: %s: slot list of bridge %s failed", tag,
                            id_text(a.bridge_id));
        continue;
      }
      if (slot && slot->connected()) {
        log().info("badgelink: %s: held on bridge %s's silent link", tag, id_text(a.bridge_id));
        progress::note("held", Json{{"bridge", id_text(a.bridge_id)}});
        return true;
      }
      if (slot) {
        reserved = true;
        continue;
      }
      if (a.asks < 2 && start + longest - now >= SILENT_REASK_MIN_LEFT_SEC) {
        ++a.asks;
        try {
          if (deps_.request_silent(a.hid, wire)) {
            reserved = true;
            log().info("badgelink: %s: bridge %s gave the silent link up; asked again", tag, id_text(a.bridge_id));
            progress::note("connect_retry", Json{{"bridge", id_text(a.bridge_id)}});
          }
        } catch (const std::exception& e) {
          log().info("badgelink: %s: bridge %s cannot hold it silently (%s)", tag, id_text(a.bridge_id),
                     _reason(e));
        }
      }
    }
    if (!reserved && now >= start + wait) break;
    if (sleep(poll)) break;  // the module stops
  }
  progress::note("not_held", Json{{"bridges", ids_of(asked)}});
  return false;
}

}  // namespace talvenor::badge::badgelink_sessions
