// The relay-key hand-off: a session opened through the badge's bridge, its relay
// key handed to that bridge, and whether a bridge still relays a live session.

#include "badge/link/badgelink_sessions_detail.h"
#include <algorithm>
#include <chrono>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/paired_plugin.h"
#include "core/logging.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_frame.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

constexpr std::string_view BUDGET_SPENT = "the connect budget is spent";

}  // namespace

std::string State::_handoff(const Plugin& plugin, const BadgelinkBridge* transport, const MacArg& mac,
                            double deadline, bool reuse, bool followups) {
  if (!transport) throw HandoffSkipped("the connect transport has no mgmt-HID bridge");
  if (deadline - mono() < MIN_HANDOFF_SEC) throw bt::BadgeTransportError(std::string(BUDGET_SPENT));
  if (!plugin) throw std::invalid_argument("no badge link plugin");
  auto [hid_device, bridge_id] = transport->badgelink_bridge();
  if (!hid_device) throw bt::BadgeTransportError("the bridge has no HID device");
  ClientPtr client = bt::mgmt_client(*hid_device);
  bt::BridgeRelay relay(client, bridge_id, timing());
  const std::optional<bt::BridgeInfo> info = relay.info(_left(deadline, 1.0));
  if (!info) throw HandoffSkipped("the bridge has no badgelink relay endpoint (0x52)");

  const std::optional<devices::RouteInfo> route = _route_with_caps(*client, mac, deadline);
  if (!route) throw bt::BadgeTransportError("the badge is not on the bridge's route list");
  if (!route->badge_caps_received) throw HandoffSkipped("the bridge has not learned the badge's capabilities");
  if (!route->supports(bt::TUNNEL_CAP_BADGELINK)) throw NotBadgelink("the badge does not advertise badgelink");

  const Bytes key = bt::bridge_key(*hid_device);
  if (reuse) {
    const LivePtr live = get(mac);
    bool still = false;
    if (live) {
      std::lock_guard lock(_lock);  // relay_to is written under it
      still = _still_relaying(*live, *info, key, *route, mac);
    }
    if (still) return "reused";
  }
  forget(mac, reuse ? "the bridge no longer relays for it" : "new link");

  const Bytes identity = bt::BridgeRelay::wrap_key(*info);
  if (deadline - mono() < MIN_HANDOFF_SEC) throw bt::BadgeTransportError(std::string(BUDGET_SPENT));

  bt::TunnelOptions topts;
  topts.deadline = deadline;
  topts.clock = &clock_;
  topts.sleeper = &sleeper_;
  bt::BadgeTunnel tunnel(std::make_unique<bt::BridgeTunnelPath>(client, *route, bt::BUSY_WAIT_SEC, timing()),
                         topts);
  AgentSession sess = _open(plugin, tunnel, mac);

  auto live = std::make_shared<LiveSession>(sess, client, key, bridge_id, std::optional<std::int64_t>(route->slot_id),
                                            bt::bytes_of(route->mac), mono());
  _put(mac, live);

  try {
    // Bounded by the deadline: a hand-off queued behind other badges' never
    // outlasts its own budget.
    if (!_handoff_lock.try_lock_for(real_span(deadline - mono()))) {
      throw bt::BadgeTransportError(std::string(BUDGET_SPENT));
    }
    std::lock_guard held(_handoff_lock, std::adopt_lock);
    const Bytes route_mac = bt::mac_bytes(mac);
    const badgelink::durer_plugin::BridgeInstall install = [&relay, deadline](const Bytes& frame) {
      return relay.install(frame, deadline);
    };
    if (plugin.machine) {
      const auto* s = std::get_if<std::shared_ptr<badgelink::durer_session::DurerSession>>(&sess);
      if (!s || !*s) throw std::invalid_argument("the session is not the machine plugin's");
      plugin.machine->pin_bridge(identity);
      plugin.machine->handoff_relay(**s, install, route_mac);
    } else {
      const auto* s = std::get_if<std::shared_ptr<badgelink::durer_pairing::TicketSession>>(&sess);
      if (!s || !*s) throw std::invalid_argument("the session is not the paired plugin's");
      plugin.paired->pin_bridge(identity);
      plugin.paired->handoff_relay(**s, install, route_mac);
    }
  } catch (...) {
    forget(mac, "its relay handoff failed", live);
    throw;
  }
  {
    // The record is in the table already: arrivals read it under _lock.
    std::lock_guard lock(_lock);
    live->set_relay_to((bridge_id && !bridge_id->empty()) ? *bridge_id : std::string("?"));
  }
  if (followups) _schedule_followups(plugin, mac, live);
  return "handed off";
}

bool State::_badge_enforces(const BadgelinkBridge* transport, const MacArg& mac) {
  if (!transport) return false;
  try {
    auto hid_device = transport->badgelink_bridge().first;
    if (!hid_device) throw bt::BadgeTransportError("the bridge has no HID device");
    ClientPtr client = bt::mgmt_client(*hid_device);
    const devices::RouteList routes = client->cached_routes({.max_age = 2.0});
    const devices::RouteInfo* route = bt::find_route(routes.get(), bt::mac_bytes(mac));
    return route && route->supports(bt::TUNNEL_CAP_RELAY_ENFORCE);
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: could not read %s's caps", mac_text(mac));
    return false;
  }
}

bool _still_relaying(const LiveSession& live, const bt::BridgeInfo& info, const Bytes& key,
                     const devices::RouteInfo& route, const MacArg& mac) {
  if (!live.relay_to) return false;
  if (live.bridge_key != key) return false;
  if (live.slot_id != std::optional<std::int64_t>(route.slot_id)) return false;
  if (info.state != bt::RELAY_READY) return false;
  if (!info.session_prefix) return false;
  if (info.session_prefix != live.session_prefix()) return false;
  return !info.route || bt::same_badge(MacArg(*info.route), mac);
}

std::optional<devices::RouteInfo> State::_route_with_caps(devices::MgmtHidClient& client, const MacArg& mac,
                                                          double deadline) {
  const double end = std::min(mono() + CAPS_WAIT_SEC, deadline - MIN_HANDOFF_SEC);
  for (;;) {
    const devices::RouteList routes = client.cached_routes({.force = true, .timeout = _left(deadline, 1.0)});
    const devices::RouteInfo* found = bt::find_route(routes.get(), mac);
    if (found && found->badge_caps_received) return *found;
    if (mono() >= end) return found ? std::optional<devices::RouteInfo>(*found) : std::nullopt;
    const double pause = std::min(CAPS_POLL_SEC, std::max(0.0, end - mono()));
    // Rounded up: a pause that truncated to zero would spin without reaching `end`.
    sleeper_.sleep_for(std::chrono::ceil<core::Clock::Duration>(std::chrono::duration<double>(pause)));
  }
}

}  // namespace talvenor::badge::badgelink_sessions
