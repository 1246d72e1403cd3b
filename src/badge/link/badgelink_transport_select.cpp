// Badge link transport: choosing a path to a badge, and the bridges' silent links.

#include "badge/link/badgelink_transport.h"
#include "core/logging.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::badge::badgelink_transport {

namespace logging = core::logging;

namespace {

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

std::string id_text(const std::optional<std::string>& id) { return id ? *id : std::string("None"); }

// Accepts a route list up to a quarter of a second old, so lookups in quick succession need not
// each query the bridge.
constexpr double ROUTE_MAX_AGE_S = 0.25;
constexpr double SLOT_LIST_TIMEOUT_S = 2.0;

// The bridge's slot list, or none after the failure rule: an unknown operation is
// passed over silently, any other failure with a debug line.
std::optional<std::vector<devices::SlotInfo>> read_slots(const BridgePair& pair, ClientPtr& client) {
  try {
    // The client goes out through the reference so that silent_transport_for can build its tunnel
    // on it. The session opened from it ends when this function returns.
    client = mgmt_client(*pair.hid);
    devices::SessionScope session = client->session();
    return session->list_slots(SLOT_LIST_TIMEOUT_S);
  } catch (const devices::MgmtHidStatusError& e) {
    if (e.status() != MGMT_STATUS_UNKNOWN_OP)
      log().log_exception(logging::DEBUG, "badgelink: bridge %s slot list failed", id_text(pair.bridge_id));
  } catch (const std::exception&) {
    log().log_exception(logging::DEBUG, "badgelink: bridge %s slot list failed", id_text(pair.bridge_id));
  }
  // nullopt marks a list that could not be read, as opposed to an empty list from a bridge without
  // slots; callers go on to the next bridge in both cases.
  return std::nullopt;
}

// Takes the clock and sleeper from the shared transport state, so path timing and tunnel timing
// follow the same source.
PathTiming timing() {
  TransportState& st = state();
  return {st.clock, st.sleeper};
}

TunnelOptions tunnel_options(std::optional<double> claim_deadline) {
  TransportState& st = state();
  TunnelOptions o;
  o.claim_deadline = claim_deadline;
  o.clock = st.clock;
  o.sleeper = st.sleeper;
  return o;
}

}  // namespace

// Tries USB first, then the bridges in the order listed. The result is null when no route is found
// or the badge lacks the capability; a malformed address throws from mac_bytes before any device
// is touched.
std::unique_ptr<BadgeTunnel> badge_transport_for(const MacArg& mac_arg, std::optional<double> claim_deadline) {
  const Bytes mac = mac_bytes(mac_arg);
  if (auto usb = usb_tunnel(mac, claim_deadline)) return usb;
  for (const BridgePair& pair : connected_bridges()) {
    ClientPtr client;
    std::optional<devices::RouteInfo> route;
    try {
      client = mgmt_client(*pair.hid);
      const devices::RouteList routes = client->cached_routes({.max_age = ROUTE_MAX_AGE_S});
      // The record is copied because the pointer refers into a list that is released at the end of
      // the try block.
      if (const devices::RouteInfo* r = find_route(routes.get(), mac)) route = *r;
    } catch (const std::exception&) {
      log().log_exception(logging::DEBUG, "badgelink: bridge %s route list failed", id_text(pair.bridge_id));
      // A bridge that cannot be read does not end the search; the next one may hold the badge.
      continue;
    }
    if (!route) continue;
    if (!route->supports(TUNNEL_CAP_BADGELINK)) {
      log().info("badgelink: badge %s is on bridge %s but does not advertise badgelink (tunnel caps 0x%x)",
                 hex_of(mac), id_text(pair.bridge_id), static_cast<std::int64_t>(route->badge_tunnel_caps));
      // The first bridge with a connected route decides. Without the capability the search stops
      // here, and later bridges are not asked.
      return nullptr;
    }
    return std::make_unique<BadgeTunnel>(
        std::make_unique<BridgeTunnelPath>(std::move(client), *route, BUSY_WAIT_SEC, timing()),
        tunnel_options(claim_deadline));
  }
  return nullptr;
}

// Addresses are returned in the byte order the bridges report and are not deduplicated, so compare
// them through mac_key or same_badge rather than byte by byte. A bridge whose list cannot be read
// contributes nothing.
std::vector<Bytes> silent_holds() {
  std::vector<Bytes> held;
  for (const BridgePair& pair : connected_bridges()) {
    ClientPtr client;
    const auto slots = read_slots(pair, client);
    if (!slots) continue;
    for (const devices::SlotInfo& s : *slots)
      if (s.extended() && s.connected() && (s.caps & TUNNEL_CAP_BADGELINK) != 0) held.push_back(bytes_of(s.mac));
  }
  return held;
}

std::unique_ptr<BadgeTunnel> silent_transport_for(const MacArg& mac_arg, double busy_wait) {
  const Bytes mac = mac_bytes(mac_arg);
  for (const BridgePair& pair : connected_bridges()) {
    ClientPtr client;
    const auto slots = read_slots(pair, client);
    if (!slots) continue;
    std::vector<devices::SlotInfo> extended;
    // Filtering before the search matters: find_route returns the first connected match, which
    // could otherwise be an ordinary slot for the same badge.
    for (const devices::SlotInfo& s : *slots)
      if (s.extended()) extended.push_back(s);
    const devices::SlotInfo* slot = find_route(&extended, mac);
    if (!slot) continue;
    if ((slot->caps & TUNNEL_CAP_BADGELINK) == 0) {
      log().info("badgelink: badge %s is on bridge %s's silent link but does not advertise badgelink (tunnel caps 0x%x)",
                 hex_of(mac), id_text(pair.bridge_id), slot->caps);
      return nullptr;
    }
    // slot points into the extended list of this loop pass, and the path copies the record, so the
    // tunnel does not depend on that list after the return.
    auto tunnel = std::make_unique<BadgeTunnel>(
        std::make_unique<BridgeTunnelPath>(std::move(client), *slot, busy_wait, timing()), tunnel_options(std::nullopt));
    tunnel->bridge_id = pair.bridge_id;
    return tunnel;
  }
  return nullptr;
}

}  // namespace talvenor::badge::badgelink_transport
