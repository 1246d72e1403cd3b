// The bridge service transport: badge work on the bridges that the running
// bridge service holds. It lists the usable bridges and the badges they hear,
// takes the process-wide exclusive gate (the lease), tells which badges hold the
// bridge's two connection slots, clears them, force-connects one badge, and
// finds a connected badge's identity through the bridge tunnel or the CTAP
// proxy. It holds the bridge service weakly (a gone service reads as no table),
// starts no thread and holds no lock across a bridge exchange.
//
//   auto t = BridgeServiceTransport::create(bridge_service);
//   t->acquire_lease();
//   if (!t->holds_primary(mac)) t->free_primary_slot(mac);
//   t->force_connect_fast(mac);
//   t->release();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "badge/firmware/badge_fleet_updater.h"
#include "badge/link/badgelink_sessions.h"
#include "bridge/bridge_exclusive_gate.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/cbor.h"
#include "core/clock.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/read_ble_adv.h"

namespace talvenor::core::logging {
class Logger;
}

namespace talvenor::badge {

inline constexpr std::string_view FLEET_TRANSPORT_LOGGER = "talvenor_durer.badge_fleet_transport";
inline constexpr double _SETTLE_POLL_SEC = 0.05;
inline constexpr double DISCONNECT_ALL_POLL_SEC = 1.0;
inline constexpr double DISCONNECT_BADGE_POLL_SEC = 0.4;
inline constexpr double SLOT_DROP_TIMEOUT_SEC = 5.0;
inline constexpr double ROUTE_READ_TIMEOUT_SEC = 3.0;
inline constexpr double CONNECT_POLL_SEC = 2.0;
inline constexpr int CONNECT_REISSUE_EVERY = 5;
inline constexpr int FORCE_CONNECT_FAST_MS = 15000;
inline constexpr int FORCE_CONNECT_EXCLUSIVE_MS = 60000;
inline constexpr double DISCOVERY_ROUTES_TIMEOUT_SEC = 4.0;
inline constexpr double DISCOVERY_INFO_TIMEOUT_SEC = 4.0;
inline constexpr double CTAP_PROXY_TIMEOUT_SEC = 3.0;
inline constexpr double DISCOVERY_PASS_SLEEP_SEC = 0.5;
// Slot names in slot order ("handle 0" is the primary slot).
inline constexpr std::string_view SLOT_NAMES[2] = {"primary", "secondary"};
inline constexpr std::string_view SHORT_CONN_INFO = "short connection-info reply";

using ConnectionPtr = std::shared_ptr<devices::DebugConnection>;
using ConnInfo = std::optional<devices::BridgeConnInfo>;  // none: the reply was too short

// The route-slot constants of the management codec.
struct RouteSlots {
  std::int64_t primary = 0;
  std::int64_t secondary = 0;
};

// One usable bridge, in the bridge service's table order.
struct BridgeViewEntry {
  std::string id;
  ConnectionPtr connection;  // never null
  bridge::AdvMonitorPtr monitor;
};

// One badge heard by one bridge.
struct HeardBadge {
  std::string mac;
  std::optional<std::int64_t> hw_version;
  std::optional<std::string> fw_version;
  std::int64_t rssi = -127;
  std::string name;
  double last_seen = 0.0;  // wall-clock seconds
  friend bool operator==(const HeardBadge&, const HeardBadge&) = default;
};

// MAC text ("AA:BB:..") to slot name, in the order entries were added.
class ConnectedBadges {
 public:
  void put(const std::string& mac, const std::string& slot);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  std::optional<std::string> slot_of(std::string_view mac) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The MAC texts in ascending order.
  std::vector<std::string> sorted_macs() const;
  friend bool operator==(const ConnectedBadges&, const ConnectedBadges&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};
using ConnectedPtr = std::shared_ptr<const ConnectedBadges>;

// Result of target discovery: device (null: not found; tunnel_sentinel(): reached
// through the bridge tunnel), serial, hardware version, firmware version.
using TargetBadge = FoundBadge;
// The one marker of a tunnel-reached badge, compared by identity.
const BadgeDevicePtr& tunnel_sentinel();

// What the transport reaches besides the bridge service.
struct TransportDeps {
  const core::Clock* clock = nullptr;  // null: the system clock
  core::Sleeper* sleeper = nullptr;    // null: the system sleeper
  bridge::MgmtChannel* mgmt = nullptr;  // null: the process's channel
  // Single channel operations in place of the channel's own; empty: the channel.
  std::function<devices::RouteList(const bridge::MgmtHidDevice&, double timeout)> list_routes;
  std::function<void(const bridge::MgmtHidDevice&, std::int64_t route_id, double timeout)> disconnect_slot;
  std::function<std::optional<std::string>(const bridge::MgmtHidDevice&, std::string_view mac, double timeout)>
      get_badge_talvenor_info_cbor;
  // The listed bridge debug devices, in listing order; empty: hidraw.
  std::function<std::vector<std::shared_ptr<devices::DebugHidDevice>>()> list_devices;
  // The physical bridge key of a HID path; empty: the system device tree.
  std::function<std::optional<std::string>(const std::string& path)> bridge_key;
  // A new debug connection over a device; empty: DebugConnection.
  std::function<ConnectionPtr(std::shared_ptr<devices::DebugHidDevice>)> make_connection;
};

class BridgeServiceTransport : public std::enable_shared_from_this<BridgeServiceTransport>, public BadgelinkBridge {
 public:
  static constexpr double CONNECTED_LAST_GOOD_SEC = 15.0;

  static std::shared_ptr<BridgeServiceTransport> create(std::weak_ptr<bridge::BridgeService> bridge_service,
                                                        TransportDeps deps = {});
  // Releases this transport's hold on the exclusive gate.
  ~BridgeServiceTransport();
  BridgeServiceTransport(const BridgeServiceTransport&) = delete;
  BridgeServiceTransport& operator=(const BridgeServiceTransport&) = delete;

  // ---- bridge view
  RouteSlots _routes() const;
  std::vector<BridgeViewEntry> _bridges() const;
  BridgeViewEntry _primary() const;  // BridgeError "no connected bridge available"
  bool available() const;
  std::optional<std::string> served_bridge_id() const;
  std::pair<std::shared_ptr<devices::DebugHidDevice>, std::optional<std::string>> badgelink_bridge() const override;
  std::vector<HeardBadge> snapshot() const;
  ConnInfo conn_info() const;
  ConnectionPtr _fresh_bridge_conn() const;
  ConnInfo _fresh_conn_info() const;

  // ---- lease
  void acquire_lease();
  void release();
  bool lease_held() const;

  // ---- connected badges
  ConnectedPtr _read_connected();
  ConnectedPtr connected_macs_fresh();
  ConnectedPtr connected_macs();
  void _badgelink_links_changed(const ConnectedPtr& prev, const ConnectedPtr& cur);

  // ---- slots
  bool holds_primary(const std::string& mac);
  bool free_primary_slot(const std::string& keep_mac, double settle_sec = 3.0);
  void _disconnect_all(double settle_sec = 12.0);
  bool disconnect_all_fresh(double settle_sec = 3.0, const std::optional<std::string>& keep_mac = std::nullopt);
  bool disconnect_badge(const std::string& mac, double settle_sec = 3.0);

  // ---- force connect
  void cancel_force_connect(const std::string& mac);
  std::optional<int> bump_card_identity();
  void force_connect_fast(const std::string& mac);
  void connect_exclusive(const std::string& mac, double timeout = 40.0);

  // ---- discovery
  TargetBadge find_target_badge(const std::set<std::int64_t>& target_hws, double timeout = 9.0,
                                const std::optional<std::string>& expect_mac = std::nullopt);
  TargetBadge _find_via_ctap_proxy(const std::set<std::int64_t>& target_hws,
                                   const std::optional<std::string>& expect_mac,
                                   double timeout = CTAP_PROXY_TIMEOUT_SEC);

 private:
  BridgeServiceTransport(std::weak_ptr<bridge::BridgeService> bridge_service, TransportDeps deps);

  struct LastGood {
    ConnectedPtr map;      // none: nothing cached
    double at_mono = 0.0;  // monotonic seconds of that read
  };

  bridge::QuietLayers quiet_layers() const;
  bridge::MgmtChannel& mgmt() const;
  devices::RouteList list_routes(const bridge::MgmtHidDevice& dev, double timeout) const;
  void disconnect_slot(const bridge::MgmtHidDevice& dev, std::int64_t route_id) const;
  std::optional<std::string> badge_info_cbor(const bridge::MgmtHidDevice& dev, std::string_view mac) const;
  core::Sleeper& sleeper() const;
  double mono() const;
  void sleep_s(double seconds) const;
  // A connection-info read that fails on a short reply (first reads and re-reads).
  devices::BridgeConnInfo read_slots(bool fresh) const;
  std::optional<std::string> primary_bridge_key() const;

  std::weak_ptr<bridge::BridgeService> bs_;
  TransportDeps deps_;
  const core::Clock& clock_;
  std::atomic<std::shared_ptr<const LastGood>> last_good_;
};

// ---- module values

// The transport whose connected-badge read succeeded last; none at first.
std::shared_ptr<BridgeServiceTransport> latest_bridge_transport();
// The badge link's links_changed(transport, prev, cur); empty until it registers.
using LinksChanged = std::function<void(const std::shared_ptr<BridgeServiceTransport>&, const ConnectedPtr& prev,
                                        const ConnectedPtr& cur)>;
void set_badgelink_links_changed(LinksChanged fn);
// The fleet library's CTAP badge search; empty until it registers.
void set_find_connected_badge(FindConnectedBadge fn);

// ---- pure pieces (also used by the fuzz target)

// The heard badges of one monitor's cache, copied under the monitor's mutex.
// Throws std::range_error for a time that is NaN or infinite.
std::vector<HeardBadge> heard_badges_of(const bridge::BridgeAdvertisementMonitor& monitor);
// The same, appended to `out` (on a throw, `out` keeps the records made so far).
void append_heard_badges(const bridge::BridgeAdvertisementMonitor& monitor, std::vector<HeardBadge>& out);
// The connected-badge map of a route list.
ConnectedBadges connected_from_routes(const std::vector<devices::RouteInfo>& routes);
// The connected-badge map of a connection-info record.
ConnectedBadges connected_from_conn_info(const devices::BridgeConnInfo& info);
// A tunnel device-information map: (serial, hw, fw) when usable for `target_hws`.
struct TunnelIdentity {
  std::string serial;
  std::optional<std::int64_t> hw_version;
  std::string fw_version;
};
std::optional<TunnelIdentity> tunnel_identity(const core::cbor::Value& info, const std::set<std::int64_t>& target_hws);
// The "primary" (0) or "secondary" (1) slot of a record.
const devices::ConnSlot& conn_slot(const devices::BridgeConnInfo& info, int index);
// ":" and "-" removed, upper-cased.
std::string mac_key(std::string_view mac);
// The route's mac (either byte order) or its serial equals `want` (a mac_key).
bool route_matches_expected(const devices::RouteInfo& route, const std::string& serial, const std::string& want);
// "Kind('message')" of a failure.
std::string failure_repr(const std::exception& e);

}  // namespace talvenor::badge
