// The relay-key hand-off: whether a bridge still relays a live session.

#include "badge/badgelink_sessions_detail.h"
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

}  // namespace talvenor::badge::badgelink_sessions
