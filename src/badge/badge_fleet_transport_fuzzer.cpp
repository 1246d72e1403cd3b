// Feeds the transport's readers of bridge data: route lists (slot, address of any
// length, any name bytes, tunnel caps), badge device-information bytes, and
// connection-info payloads, plus MAC texts for the expected-badge test.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "badge/badge_fleet_transport.h"
#include "core/cbor.h"
#include "devices/protocol/read_ble_adv.h"

using namespace talvenor;

namespace {

// Consumes length-prefixed pieces of the input.
struct Reader {
  std::string_view in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  std::string piece() {
    const std::size_t n = std::min<std::size_t>(byte(), in.size());
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  switch (r.byte() % 3) {
    case 0: {
      std::vector<devices::RouteInfo> routes;
      const std::string want = badge::mac_key(r.piece());
      while (!r.in.empty() && routes.size() < 16) {
        devices::RouteInfo route;
        route.slot_id = r.byte();
        route.connected = r.byte() & 1;
        route.mac = r.piece();
        route.name = r.piece();
        route.badge_tunnel_caps = r.byte();
        routes.push_back(route);
        (void)badge::route_matches_expected(route, route.name, want);
      }
      const badge::ConnectedBadges map = badge::connected_from_routes(routes);
      for (const auto& [mac, slot] : map.items())
        if (mac.size() != 17 || (slot != "primary" && slot != "secondary")) __builtin_trap();
      break;
    }
    case 1: {
      std::set<std::int64_t> hws;
      for (int n = r.byte() % 4; n > 0; --n) hws.insert(r.byte());
      try {
        const core::cbor::Value v = core::cbor::decode(r.in);
        if (const auto id = badge::tunnel_identity(v, hws); id && id->serial.empty()) __builtin_trap();
      } catch (const std::exception&) {
      }
      break;
    }
    default: {
      const std::optional<devices::BridgeConnInfo> info = devices::parse_bridge_conn_info(r.in);
      if (info) {
        const badge::ConnectedBadges map = badge::connected_from_conn_info(*info);
        if (map.size() > 2) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
