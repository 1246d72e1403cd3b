// The relay-key hand-off: whether a bridge still relays a live session.

#include "badge/badgelink_sessions_detail.h"
#include <algorithm>
#include <chrono>

#include "devices/mgmt_hid.h"
#include "devices/mgmt_hid_frame.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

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
