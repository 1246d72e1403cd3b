#include "badge/badge_fleet_transport.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_hid_topology.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "platform/device_tree.h"
#include "platform/hid.h"

namespace talvenor::badge {

namespace logging = core::logging;
namespace pytext = core::pytext;

namespace {

logging::Logger& log() { return logging::get_logger(FLEET_TRANSPORT_LOGGER); }

// Module values.
std::atomic<std::shared_ptr<BridgeServiceTransport>> g_latest;
std::mutex g_hooks_mu;  // guards the two hooks below
LinksChanged g_links_changed;
FindConnectedBadge g_find_connected_badge;

const devices::ConnSlot& slot_of(const devices::BridgeConnInfo& info, int index) { return conn_slot(info, index); }

// Two MACs match when equal upper-cased; separators are not normalised.
bool mac_match(std::string_view record_mac, std::string_view mac) {
  return !record_mac.empty() && pytext::upper(record_mac) == pytext::upper(mac);
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += pytext::repr_str(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string failure_repr(const std::exception& e) {
  return bridge::error_class_name(e) + "(" + pytext::repr_str(e.what()) + ")";
}

// ---------------------------------------------------------------- module values

std::shared_ptr<BridgeServiceTransport> latest_bridge_transport() { return g_latest.load(); }

void set_badgelink_links_changed(LinksChanged fn) {
  std::lock_guard lock(g_hooks_mu);
  g_links_changed = std::move(fn);
}

void set_find_connected_badge(FindConnectedBadge fn) {
  std::lock_guard lock(g_hooks_mu);
  g_find_connected_badge = std::move(fn);
}


// ---------------------------------------------------------------- construction

std::shared_ptr<BridgeServiceTransport> BridgeServiceTransport::create(
    std::weak_ptr<bridge::BridgeService> bridge_service, TransportDeps deps) {
  return std::shared_ptr<BridgeServiceTransport>(new BridgeServiceTransport(std::move(bridge_service), std::move(deps)));
}

BridgeServiceTransport::BridgeServiceTransport(std::weak_ptr<bridge::BridgeService> bridge_service, TransportDeps deps)
    : bs_(std::move(bridge_service)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : core::system_clock()),
      last_good_(std::make_shared<const LastGood>()) {}

BridgeServiceTransport::~BridgeServiceTransport() {
  try {
    bridge::ExclusiveGate::instance().release(this, quiet_layers(), log());
  } catch (...) {
    log().log_exception(logging::DEBUG, "lease release on destruction failed");
  }
}

bridge::MgmtChannel& BridgeServiceTransport::mgmt() const { return deps_.mgmt ? *deps_.mgmt : bridge::mgmt_channel(); }
devices::RouteList BridgeServiceTransport::list_routes(const bridge::MgmtHidDevice& dev, double timeout) const {
  return deps_.list_routes ? deps_.list_routes(dev, timeout) : mgmt().list_routes(dev, timeout);
}
void BridgeServiceTransport::disconnect_slot(const bridge::MgmtHidDevice& dev, std::int64_t route_id) const {
  if (deps_.disconnect_slot) return deps_.disconnect_slot(dev, route_id, SLOT_DROP_TIMEOUT_SEC);
  mgmt().disconnect_slot(dev, route_id, SLOT_DROP_TIMEOUT_SEC);
}
std::optional<std::string> BridgeServiceTransport::badge_info_cbor(const bridge::MgmtHidDevice& dev,
                                                                   std::string_view mac) const {
  if (deps_.get_badge_talvenor_info_cbor) return deps_.get_badge_talvenor_info_cbor(dev, mac, DISCOVERY_INFO_TIMEOUT_SEC);
  return mgmt().get_badge_talvenor_info_cbor(dev, mac, DISCOVERY_INFO_TIMEOUT_SEC);
}
core::Sleeper& BridgeServiceTransport::sleeper() const { return deps_.sleeper ? *deps_.sleeper : core::system_sleeper(); }
double BridgeServiceTransport::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}
void BridgeServiceTransport::sleep_s(double seconds) const {
  sleeper().sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
}

// ---------------------------------------------------------------- bridge view

RouteSlots BridgeServiceTransport::_routes() const {
  return RouteSlots{devices::ROUTE_SLOT_PRIMARY, devices::ROUTE_SLOT_SECONDARY};
}

std::vector<BridgeViewEntry> BridgeServiceTransport::_bridges() const {
  std::vector<BridgeViewEntry> out;
  const std::shared_ptr<bridge::BridgeService> bs = bs_.lock();
  if (!bs) return out;
  const auto records = bs->connected_bridges.items();
  const auto monitors = bs->advertisement_monitors.items();
  out.reserve(records.size());
  for (const auto& [id, entry] : records) {
    if (!entry || !entry->connection) continue;
    bridge::AdvMonitorPtr monitor;
    for (const auto& m : monitors)
      if (m.first == id) {
        monitor = m.second;
        break;
      }
    out.push_back(BridgeViewEntry{id, entry->connection, std::move(monitor)});
  }
  return out;
}

BridgeViewEntry BridgeServiceTransport::_primary() const {
  std::vector<BridgeViewEntry> bridges = _bridges();
  if (bridges.empty()) throw BridgeError("no connected bridge available");
  return std::move(bridges.front());
}

bool BridgeServiceTransport::available() const { return !_bridges().empty(); }

std::optional<std::string> BridgeServiceTransport::served_bridge_id() const {
  const std::shared_ptr<bridge::BridgeService> bs = bs_.lock();
  if (!bs) return std::nullopt;
  for (const auto& [id, entry] : bs->connected_bridges.items()) {
    if (!entry || !entry->connection) continue;
    const bridge::Json& info = entry->info;
    if (!info.is_object()) return std::nullopt;
    const auto it = info.find("device_id");
    if (it == info.end() || !bridge::json_truthy(*it)) return std::nullopt;
    const std::string text = it->is_string() ? it->get<std::string>() : pytext::dumps_compact(*it);
    std::string out = pytext::upper(pytext::strip(text));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::pair<std::shared_ptr<devices::DebugHidDevice>, std::optional<std::string>> BridgeServiceTransport::badgelink_bridge()
    const {
  const BridgeViewEntry p = _primary();
  return {p.connection->hid_device(), served_bridge_id()};
}

std::vector<HeardBadge> BridgeServiceTransport::snapshot() const {
  std::vector<HeardBadge> out;
  for (const BridgeViewEntry& b : _bridges()) {
    const auto* holder = dynamic_cast<const bridge::AdvCacheHolder*>(b.monitor.get());
    const bridge::BridgeAdvertisementMonitor* monitor = holder ? holder->cache_monitor() : nullptr;
    if (!monitor) continue;
    append_heard_badges(*monitor, out);
  }
  return out;
}

namespace {
ConnInfo parse_reply(const std::string& reply) {
  if (reply.empty()) return devices::parse_bridge_conn_info(std::string_view());
  return devices::parse_bridge_conn_info(std::string_view(reply).substr(1));
}
}  // namespace

ConnInfo BridgeServiceTransport::conn_info() const {
  const BridgeViewEntry p = _primary();
  return parse_reply(p.connection->get_bridge_conn_info());
}

std::optional<std::string> BridgeServiceTransport::primary_bridge_key() const {
  std::vector<BridgeViewEntry> bridges = _bridges();
  if (bridges.empty()) return std::nullopt;
  const std::shared_ptr<devices::DebugHidDevice> dev = bridges.front().connection->hid_device();
  if (!dev) return std::nullopt;
  const std::string path = dev->descriptor().path;
  if (deps_.bridge_key) return deps_.bridge_key(path);
  platform::DeviceTree& tree = platform::process_device_tree();
  return bridge::bridge_key_for_path(tree, path);
}

ConnectionPtr BridgeServiceTransport::_fresh_bridge_conn() const {
  std::vector<std::shared_ptr<devices::DebugHidDevice>> listed;
  if (deps_.list_devices) {
    listed = deps_.list_devices();
  } else {
    platform::hid::HidBackend& hidraw = platform::hid::process_backend();
    auto listing = devices::list_devices(hidraw);
    while (auto d = listing.next()) listed.emplace_back(std::move(d));
  }
  auto close_others = [&](const std::shared_ptr<devices::DebugHidDevice>& keep) {
    for (const auto& d : listed) {
      if (d == keep || !d) continue;
      try {
        d->close();
      } catch (...) {
      }
    }
  };
  if (listed.empty()) throw BridgeError("no bridge HID device found (re-enum in flight)");
  // The listed device of the bridge that _primary picks; the first listed when
  // no bridge is connected or its key cannot be told.
  std::shared_ptr<devices::DebugHidDevice> pick = listed.front();
  std::optional<std::string> want;
  try {
    want = primary_bridge_key();
  } catch (...) {
    want.reset();
  }
  if (want) {
    pick = nullptr;
    for (const auto& d : listed) {
      if (!d) continue;
      std::optional<std::string> key;
      try {
        key = deps_.bridge_key ? deps_.bridge_key(d->descriptor().path) : [&] {
          platform::DeviceTree& tree = platform::process_device_tree();
          return bridge::bridge_key_for_path(tree, d->descriptor().path);
        }();
      } catch (...) {
        key.reset();
      }
      if (key && *key == *want) {
        pick = d;
        break;
      }
    }
    if (!pick) {
      close_others(nullptr);
      throw BridgeError("no bridge HID device found (re-enum in flight)");
    }
  }
  close_others(pick);
  if (deps_.make_connection) return deps_.make_connection(pick);
  return std::make_shared<devices::DebugConnection>(pick);
}

ConnInfo BridgeServiceTransport::_fresh_conn_info() const {
  const ConnectionPtr conn = _fresh_bridge_conn();
  return parse_reply(conn->get_bridge_conn_info());
}

devices::BridgeConnInfo BridgeServiceTransport::read_slots(bool fresh) const {
  ConnInfo info = fresh ? _fresh_conn_info() : conn_info();
  if (!info) throw BridgeError(std::string(SHORT_CONN_INFO));
  return *info;
}

// ---------------------------------------------------------------- lease

bridge::QuietLayers BridgeServiceTransport::quiet_layers() const {
  return bridge::service_quiet_layers(bs_, mgmt());
}

void BridgeServiceTransport::acquire_lease() { bridge::ExclusiveGate::instance().acquire(this, quiet_layers(), log()); }

void BridgeServiceTransport::release() { bridge::ExclusiveGate::instance().release(this, quiet_layers(), log()); }

bool BridgeServiceTransport::lease_held() const { return bridge::ExclusiveGate::instance().held_by(this); }

// ---------------------------------------------------------------- connected badges

ConnectedPtr BridgeServiceTransport::_read_connected() {
  try {
    const BridgeViewEntry p = _primary();
    const std::shared_ptr<devices::DebugHidDevice> dev = p.connection->hid_device();
    if (!dev) throw BridgeError("no bridge HID device");
    const devices::RouteList routes = list_routes(*dev, ROUTE_READ_TIMEOUT_SEC);
    if (routes) return std::make_shared<const ConnectedBadges>(connected_from_routes(*routes));
  } catch (...) {
    log().log_exception(logging::DEBUG, "connected_macs: v2 route read failed");
  }
  try {
    return std::make_shared<const ConnectedBadges>(connected_from_conn_info(read_slots(false)));
  } catch (...) {
    log().log_exception(logging::DEBUG, "connected_macs: conn_info failed");
    return nullptr;
  }
}

ConnectedPtr BridgeServiceTransport::connected_macs_fresh() {
  ConnectedPtr cur = _read_connected();
  if (!cur) return nullptr;
  last_good_.store(std::make_shared<const LastGood>(LastGood{cur, mono()}));
  return cur;
}

ConnectedPtr BridgeServiceTransport::connected_macs() {
  const double now = mono();
  ConnectedPtr cur = _read_connected();
  const std::shared_ptr<const LastGood> held = last_good_.load();
  const ConnectedPtr prev = held->map;
  if (!cur) {
    if (prev && now - held->at_mono <= CONNECTED_LAST_GOOD_SEC) return prev;
    if (prev && !prev->empty()) {
      log().info("connected_macs: reads failing for >%.0fs — reporting nothing connected", CONNECTED_LAST_GOOD_SEC);
      last_good_.store(std::make_shared<const LastGood>(LastGood{nullptr, held->at_mono}));
    }
    return std::make_shared<const ConnectedBadges>();
  }
  if (prev) {
    const std::vector<std::string> before = prev->sorted_macs();
    const std::vector<std::string> after = cur->sorted_macs();
    if (before != after)
      log().info("connected_macs: %s -> %s", before.empty() ? std::string("(none)") : py_list(before),
                 after.empty() ? std::string("(none)") : py_list(after));
  }
  last_good_.store(std::make_shared<const LastGood>(LastGood{cur, now}));
  _badgelink_links_changed(prev, cur);
  return cur;
}

void BridgeServiceTransport::_badgelink_links_changed(const ConnectedPtr& prev, const ConnectedPtr& cur) {
  std::shared_ptr<BridgeServiceTransport> self = shared_from_this();
  g_latest.store(self);
  LinksChanged fn;
  {
    std::lock_guard lock(g_hooks_mu);
    fn = g_links_changed;
  }
  if (!fn) return;
  try {
    fn(self, prev, cur);
  } catch (...) {
    log().log_exception(logging::DEBUG, "connected_macs: badgelink arrival failed");
  }
}

// ---------------------------------------------------------------- slots

bool BridgeServiceTransport::holds_primary(const std::string& mac) {
  devices::BridgeConnInfo info;
  try {
    info = read_slots(false);
  } catch (...) {
    log().log_exception(logging::DEBUG, "cp_connect: conn_info failed in holds_primary");
    return false;
  }
  if (!info.primary.connected) return false;
  return pytext::upper(info.primary.mac_address) == pytext::upper(mac);
}

bool BridgeServiceTransport::free_primary_slot(const std::string& keep_mac, double settle_sec) {
  devices::BridgeConnInfo info;
  try {
    info = read_slots(false);
  } catch (...) {
    log().log_exception(logging::DEBUG, "cp_connect: conn_info failed before slot free");
    return true;
  }
  if (!info.primary.connected) return true;
  const std::string holder = pytext::upper(info.primary.mac_address);
  if (holder == pytext::upper(keep_mac)) {
    log().info("cp_connect: %s already holds handle 0", keep_mac);
    return true;
  }
  log().info("cp_connect: handle 0 held by %s — dropping it so %s can take it (FIDO proxy only serves handle 0)",
             holder, keep_mac);
  try {
    const BridgeViewEntry p = _primary();
    const auto dev = p.connection->hid_device();
    if (!dev) throw BridgeError("no bridge HID device");
    disconnect_slot(*dev, _routes().primary);
  } catch (const std::exception& e) {
    log().warning("cp_connect: disconnect of handle 0 failed: %s", failure_repr(e));
    return false;
  }
  const double deadline = mono() + settle_sec;
  while (mono() < deadline) {
    sleep_s(_SETTLE_POLL_SEC);
    try {
      if (!read_slots(true).primary.connected) {
        log().info("cp_connect: handle 0 freed");
        return true;
      }
    } catch (...) {
    }
  }
  log().info("cp_connect: handle 0 still occupied after %.1fs", settle_sec);
  return false;
}

void BridgeServiceTransport::_disconnect_all(double settle_sec) {
  devices::BridgeConnInfo info;
  try {
    info = read_slots(false);
  } catch (...) {
    return;
  }
  const RouteSlots routes = _routes();
  bool any_disc = false;
  for (int i = 0; i < 2; ++i) {
    if (!slot_of(info, i).connected) continue;
    try {
      const BridgeViewEntry p = _primary();
      const auto dev = p.connection->hid_device();
      if (!dev) throw BridgeError("no bridge HID device");
      disconnect_slot(*dev, i == 0 ? routes.primary : routes.secondary);
      any_disc = true;
    } catch (const std::exception& e) {
      log().warning("disconnect_slot(%s) failed: %s", SLOT_NAMES[i], e.what());
    }
  }
  if (!any_disc) return;
  const double deadline = mono() + settle_sec;
  while (mono() < deadline) {
    sleep_s(DISCONNECT_ALL_POLL_SEC);
    try {
      if (read_slots(false).total_connected == 0) return;
    } catch (...) {
    }
  }
}

bool BridgeServiceTransport::disconnect_all_fresh(double settle_sec, const std::optional<std::string>& keep_mac) {
  devices::BridgeConnInfo first;
  try {
    first = read_slots(true);
  } catch (const std::exception& e) {
    log().warning("cp_connect: cannot read slots before disconnect (%s) — proceeding without clearing", failure_repr(e));
    return false;
  }
  const std::string keep = keep_mac ? pytext::upper(*keep_mac) : std::string();
  auto others = [&](const devices::BridgeConnInfo& info) {
    std::vector<int> out;
    for (int i = 0; i < 2; ++i) {
      const devices::ConnSlot& s = slot_of(info, i);
      if (!s.connected) continue;
      if (!keep.empty() && pytext::upper(s.mac_address) == keep) continue;
      out.push_back(i);
    }
    return out;
  };
  const std::vector<int> occupied = others(first);
  if (occupied.empty()) {
    log().info("cp_connect: no BLE slots occupied, nothing to clear");
    return true;
  }
  std::vector<std::string> names;
  std::string holders = "[";
  for (const int i : occupied) {
    names.emplace_back(SLOT_NAMES[i]);
    const std::string& m = slot_of(first, i).mac_address;
    if (holders.size() > 1) holders += ", ";
    holders += m.empty() ? std::string("None") : pytext::repr_str(m);
  }
  holders += "]";
  log().info("cp_connect: clearing slots %s (holders: %s)", py_list(names), holders);
  const RouteSlots routes = _routes();
  for (const int i : occupied) {
    try {
      const ConnectionPtr conn = _fresh_bridge_conn();
      const auto dev = conn->hid_device();
      if (!dev) throw BridgeError("no bridge HID device");
      disconnect_slot(*dev, i == 0 ? routes.primary : routes.secondary);
      log().info("cp_connect: disconnect issued for %s slot", SLOT_NAMES[i]);
    } catch (const std::exception& e) {
      log().warning("cp_connect: disconnect of %s failed: %s", SLOT_NAMES[i], failure_repr(e));
    }
  }
  const double deadline = mono() + settle_sec;
  while (mono() < deadline) {
    sleep_s(_SETTLE_POLL_SEC);
    try {
      if (others(read_slots(true)).empty()) {
        log().info("cp_connect: all slots clear");
        return true;
      }
    } catch (...) {
    }
  }
  log().info("cp_connect: slots not fully clear after %.1fs", settle_sec);
  return false;
}

bool BridgeServiceTransport::disconnect_badge(const std::string& mac, double settle_sec) {
  const std::string want = pytext::upper(mac);
  auto holding = [&](const devices::BridgeConnInfo& info) -> int {
    for (int i = 0; i < 2; ++i) {
      const devices::ConnSlot& s = slot_of(info, i);
      if (s.connected && !want.empty() && pytext::upper(s.mac_address) == want) return i;
    }
    return -1;
  };
  devices::BridgeConnInfo first;
  try {
    first = read_slots(true);
  } catch (const std::exception& e) {
    log().warning("cp_disconnect: cannot read slots (%s)", failure_repr(e));
    return false;
  }
  const int slot = holding(first);
  if (slot < 0) {
    log().info("cp_disconnect: %s is not connected, nothing to do", mac);
    return true;
  }
  log().info("cp_disconnect: dropping %s from %s slot", mac, SLOT_NAMES[slot]);
  try {
    const ConnectionPtr conn = _fresh_bridge_conn();
    const auto dev = conn->hid_device();
    if (!dev) throw BridgeError("no bridge HID device");
    disconnect_slot(*dev, slot == 0 ? _routes().primary : _routes().secondary);
  } catch (const std::exception& e) {
    log().warning("cp_disconnect: disconnect_slot(%s) failed: %s", SLOT_NAMES[slot], failure_repr(e));
    return false;
  }
  const double deadline = mono() + settle_sec;
  while (mono() < deadline) {
    sleep_s(DISCONNECT_BADGE_POLL_SEC);
    try {
      if (holding(read_slots(true)) < 0) {
        log().info("cp_disconnect: %s disconnected", mac);
        return true;
      }
    } catch (...) {
    }
  }
  log().info("cp_disconnect: %s still connected after %.1fs", mac, settle_sec);
  return false;
}

// ---------------------------------------------------------------- force connect

void BridgeServiceTransport::cancel_force_connect(const std::string& mac) {
  const ConnectionPtr conn = _fresh_bridge_conn();
  conn->bridge_force_connect(mac, 1, 0);
  log().info("cp_connect: force_connect override cleared for %s", mac);
}

std::optional<int> BridgeServiceTransport::bump_card_identity() {
  const ConnectionPtr conn = _fresh_bridge_conn();
  const std::optional<int> epoch = conn->card_identity(true);
  log().info("cp_card: card identity epoch bumped -> %s", epoch ? std::to_string(*epoch) : std::string("None"));
  return epoch;
}

void BridgeServiceTransport::force_connect_fast(const std::string& mac) {
  disconnect_all_fresh(3.0, mac);
  const ConnectionPtr conn = _fresh_bridge_conn();
  conn->bridge_force_connect(mac, 1, FORCE_CONNECT_FAST_MS);
  log().info("cp_connect: force_connect issued for %s (fast path, all slots cleared first)", mac);
}

void BridgeServiceTransport::connect_exclusive(const std::string& mac, double timeout) {
  _disconnect_all();
  try {
    _fresh_bridge_conn()->bridge_force_connect(mac, 1, FORCE_CONNECT_EXCLUSIVE_MS);
    log().info("DIAG connect %s: force_connect issued (v1, addr_type=1)", mac);
  } catch (const std::exception& e) {
    log().info("DIAG connect %s: force_connect raised: %s", mac, failure_repr(e));
  }
  const double deadline = mono() + timeout;
  int poll = 0;
  while (mono() < deadline) {
    sleep_s(CONNECT_POLL_SEC);
    ++poll;
    if (poll % CONNECT_REISSUE_EVERY == 0) {
      try {
        _fresh_bridge_conn()->bridge_force_connect(mac, 1, FORCE_CONNECT_EXCLUSIVE_MS);
        log().info("DIAG connect %s: re-issued force_connect (poll#%d)", mac, poll);
      } catch (const std::exception& e) {
        log().info("DIAG connect %s: re-issue force_connect raised: %s", mac, failure_repr(e));
      }
    }
    devices::BridgeConnInfo info;
    try {
      info = read_slots(true);
    } catch (const std::exception& e) {
      log().info("DIAG connect %s poll#%d: conn_info raised: %s", mac, poll, failure_repr(e));
      continue;
    }
    try {
      std::string slots = "{";
      for (int i = 0; i < 2; ++i) {
        const devices::ConnSlot& s = slot_of(info, i);
        if (i) slots += ", ";
        slots += pytext::format("'%s': {'connected': %s, 'mac': %s, 'handle': %s}", SLOT_NAMES[i],
                                s.connected ? "True" : "False",
                                s.connected ? pytext::repr_str(s.mac_address) : std::string("None"),
                                s.connected ? std::to_string(s.conn_handle) : std::string("None"));
      }
      slots += "}";
      log().info("DIAG connect %s poll#%d: total=%s slots=%s", mac, poll, std::to_string(info.total_connected), slots);
    } catch (...) {
    }
    for (int i = 0; i < 2; ++i) {
      const devices::ConnSlot& s = slot_of(info, i);
      if (s.connected && mac_match(s.mac_address, mac)) {
        log().info("DIAG connect %s: connected on slot=%s handle=%s", mac, SLOT_NAMES[i], std::to_string(s.conn_handle));
        return;
      }
    }
  }
  throw BridgeError("timed out connecting " + mac);
}

// ---------------------------------------------------------------- discovery

TargetBadge BridgeServiceTransport::find_target_badge(const std::set<std::int64_t>& target_hws, double timeout,
                                                      const std::optional<std::string>& expect_mac) {
  if (!mgmt().is_v2_lib_available()) return {};
  const std::string want = expect_mac ? mac_key(*expect_mac) : std::string();
  const double deadline = mono() + timeout;
  for (bool first = true;; first = false) {
    if (!first && !(mono() < deadline)) return {};
    std::vector<std::shared_ptr<devices::DebugHidDevice>> hids;
    try {
      if (auto dev = _fresh_bridge_conn()->hid_device()) hids.push_back(std::move(dev));
    } catch (...) {
    }
    for (const BridgeViewEntry& b : _bridges())
      if (auto dev = b.connection->hid_device()) hids.push_back(std::move(dev));
    devices::RouteList routes;
    std::shared_ptr<devices::DebugHidDevice> hid;
    for (const auto& d : hids) {
      try {
        routes = list_routes(*d, DISCOVERY_ROUTES_TIMEOUT_SEC);
        hid = d;
        break;
      } catch (...) {
        log().log_exception(logging::INFO, "DIAG find_target_badge: list_routes raised");
      }
    }
    if (hid && routes) {
      try {
        std::string summary = "[";
        for (const devices::RouteInfo& r : *routes) {
          if (summary.size() > 1) summary += ", ";
          summary += pytext::format("(%s, %s, %d)", pytext::format("0x%x", r.route_id()), r.connected ? "True" : "False",
                                    std::int64_t{r.badge_tunnel_caps});
        }
        summary += "]";
        log().info("DIAG find_target_badge: %d route(s) %s", static_cast<std::int64_t>(routes->size()), summary);
      } catch (...) {
      }
      for (const devices::RouteInfo& r : *routes) {
        if (!r.connected || r.badge_tunnel_caps == 0) continue;
        std::optional<TunnelIdentity> id;
        try {
          const std::optional<std::string> raw = badge_info_cbor(*hid, r.mac);
          if (!raw) continue;
          id = tunnel_identity(core::cbor::decode(*raw), target_hws);
        } catch (...) {
          continue;
        }
        if (!id) continue;
        // Only the expected badge counts when the caller names one.
        if (!want.empty() && !route_matches_expected(r, id->serial, want)) continue;
        return TargetBadge{tunnel_sentinel(), id->serial, id->hw_version, id->fw_version};
      }
    }
    TargetBadge proxy = _find_via_ctap_proxy(target_hws, expect_mac, CTAP_PROXY_TIMEOUT_SEC);
    if (proxy.device) return proxy;
    if (!(mono() < deadline)) return {};
    sleep_s(DISCOVERY_PASS_SLEEP_SEC);
  }
}

TargetBadge BridgeServiceTransport::_find_via_ctap_proxy(const std::set<std::int64_t>& target_hws,
                                                         const std::optional<std::string>& expect_mac, double timeout) {
  FindConnectedBadge find;
  {
    std::lock_guard lock(g_hooks_mu);
    find = g_find_connected_badge;
  }
  if (!find) {
    log().debug("ctap-proxy fallback unavailable");
    return {};
  }
  FoundBadge found;
  try {
    found = find(target_hws, timeout);
  } catch (...) {
    log().log_exception(logging::DEBUG, "ctap-proxy fallback raised");
    return {};
  }
  if (!found.device) return {};
  if (expect_mac && !expect_mac->empty()) {
    const std::string want = mac_key(*expect_mac);
    const std::string got = pytext::upper(found.serial.value_or(""));
    if (got != want) {
      log().info("ctap-proxy fallback: handle-0 badge %s != target %s (bystander on slot 0) — rejecting", got, want);
      try {
        found.device->close();
      } catch (...) {
      }
      return {};
    }
  }
  log().info("ctap-proxy fallback resolved badge %s hw=%s fw=%s", found.serial.value_or("None"),
             found.hw_version ? std::to_string(*found.hw_version) : std::string("None"), found.fw_version.value_or("None"));
  return found;
}

}  // namespace talvenor::badge
