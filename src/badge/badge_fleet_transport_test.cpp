#include "badge/badge_fleet_transport.h"
#include "badge/badge_fleet_transport_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge_advertisement_monitor.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badge {
namespace {

using namespace std::chrono_literals;
namespace cbor = core::cbor;

constexpr const char* MAC_A = "AA:BB:CC:DD:EE:01";
constexpr const char* MAC_B = "AA:BB:CC:DD:EE:02";

std::string mac_bytes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A connected 30-byte slot record for a MAC text.
std::string slot_rec(const std::string& mac, std::uint16_t handle = 0x20) {
  std::string r(1, '\1');
  r.push_back('\1');
  const std::string b = mac_bytes(mac);
  r.append(b.rbegin(), b.rend());
  r.push_back(static_cast<char>(-40));
  r.push_back(static_cast<char>(handle & 0xFF));
  r.push_back(static_cast<char>(handle >> 8));
  r.resize(devices::CONN_SLOT_SIZE, '\0');
  return r;
}

using TestMonitor = FakeCacheMonitor;

// Bridges on the virtual bus held by a real bridge service; the management
// channel speaks to their virtual management bridges; a slot drop clears the
// debug fake's slot record (or not, when sticky).
struct Rig {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  platform::hid::VirtualHidBus bus;
  std::vector<std::unique_ptr<devices::HidDebugFake>> fakes;
  // One open handle per bridge, shared by the held and the fresh connections (every
  // open handle gets its own copy of each reply, so two would see each other's).
  std::vector<std::shared_ptr<devices::DebugHidDevice>> devs;
  std::vector<ConnectionPtr> conns;
  std::vector<std::shared_ptr<TestMonitor>> monitors;
  bridge::MgmtChannel channel{{.backend = &bus, .clock = &clock, .sleeper = &sleeper}};
  std::shared_ptr<bridge::BridgeService> service = std::make_shared<bridge::BridgeService>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> drops;  // (path, route id)
  bool sticky = false;
  bool drop_fails = false;
  bool unlisted = false;
  std::vector<devices::RouteInfo> routes;
  bool routes_fail = false;
  std::map<std::string, std::string> info_cbor;  // raw mac -> CBOR

  devices::HidDebugFake& add_bridge(const std::string& id, const std::string& device_id, bool with_monitor = true) {
    fakes.push_back(std::make_unique<devices::HidDebugFake>(bus));
    devs.push_back(fakes.back()->open());
    auto conn = std::make_shared<devices::DebugConnection>(devs.back());
    conns.push_back(conn);
    bridge::BridgeEntry e;
    e.connection = conn;
    e.info = bridge::Json{{"device_id", device_id}};
    service->connected_bridges.put(id, std::make_shared<const bridge::BridgeEntry>(e));
    if (with_monitor) {
      monitors.push_back(std::make_shared<TestMonitor>(conn));
      service->advertisement_monitors.put(id, monitors.back());
    }
    return *fakes.back();
  }

  int index_of(const std::string& path) const {
    for (std::size_t i = 0; i < fakes.size(); ++i)
      if (fakes[i]->path() == path) return static_cast<int>(i);
    return -1;
  }

  TransportDeps deps(bool fake_routes = true) {
    TransportDeps d;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.mgmt = &channel;
    d.list_devices = [this] {
      if (unlisted) return std::vector<std::shared_ptr<devices::DebugHidDevice>>{};
      return devs;
    };
    d.bridge_key = [this](const std::string& path) -> std::optional<std::string> {
      const int i = index_of(path);
      if (i < 0) return std::nullopt;
      return "USB\\KEY" + std::to_string(i);
    };
    d.disconnect_slot = [this](const bridge::MgmtHidDevice& dev, std::int64_t route, double) {
      if (drop_fails) throw devices::MgmtHidError("drop refused");
      std::lock_guard lock(mu);
      drops.emplace_back(dev.descriptor().path, route);
      if (!sticky) fakes[static_cast<std::size_t>(index_of(dev.descriptor().path))]->set_slot(
                       static_cast<int>(route - devices::ROUTE_SLOT_PRIMARY + 1), "");
    };
    if (fake_routes) {
      d.list_routes = [this](const bridge::MgmtHidDevice&, double) -> devices::RouteList {
        if (routes_fail) throw devices::MgmtHidError("no route list");
        return std::make_shared<const std::vector<devices::RouteInfo>>(routes);
      };
    }
    d.get_badge_talvenor_info_cbor = [this](const bridge::MgmtHidDevice&, std::string_view mac,
                                            double) -> std::optional<std::string> {
      const auto it = info_cbor.find(std::string(mac));
      if (it == info_cbor.end()) throw devices::MgmtHidError("no info");
      return it->second;
    };
    return d;
  }

  std::shared_ptr<BridgeServiceTransport> transport(bool fake_routes = true) {
    return BridgeServiceTransport::create(service, deps(fake_routes));
  }
};

devices::RouteInfo route(int slot, const std::string& raw_mac, bool connected = true, const std::string& name = "",
                         std::uint32_t caps = 0) {
  devices::RouteInfo r;
  r.slot_id = static_cast<std::uint8_t>(slot);
  r.mac = raw_mac;
  r.connected = connected;
  r.name = name;
  r.badge_tunnel_caps = caps;
  r.badge_caps_received = caps != 0;
  return r;
}

// ---------------------------------------------------------------- bridge view

TEST(TransportView, NoTableOrGoneServiceReadsAsNoBridge) {
  Rig rig;
  auto t = rig.transport();
  EXPECT_FALSE(t->available());
  EXPECT_TRUE(t->snapshot().empty());
  EXPECT_EQ(t->served_bridge_id(), std::nullopt);
  EXPECT_THROW(
      {
        try {
          t->conn_info();
        } catch (const BridgeError& e) {
          EXPECT_STREQ(e.what(), "no connected bridge available");
          throw;
        }
      },
      BridgeError);
  EXPECT_THROW(t->badgelink_bridge(), BridgeError);
  rig.add_bridge("A", "ab12");
  EXPECT_TRUE(t->available());
  rig.service.reset();  // the transport holds the service weakly
  EXPECT_FALSE(t->available());
  EXPECT_EQ(t->served_bridge_id(), std::nullopt);
}

TEST(TransportView, FirstConnectedBridgeIsPrimaryAndAloneNamesTheServedBridge) {
  Rig rig;
  bridge::BridgeEntry gone;
  gone.info = bridge::Json{{"device_id", "ZZ"}};
  rig.service->connected_bridges.put("X", std::make_shared<const bridge::BridgeEntry>(gone));
  rig.add_bridge("A", "  ab12cd ");
  rig.add_bridge("B", "EF34");
  auto t = rig.transport();
  EXPECT_EQ(t->_primary().id, "A");
  EXPECT_EQ(t->served_bridge_id(), "AB12CD");
  EXPECT_EQ(t->badgelink_bridge().second, "AB12CD");
  ASSERT_EQ(t->_bridges().size(), 2u);
  for (const std::string v : {"   ", ""}) {
    Rig r2;
    r2.add_bridge("A", v);
    r2.add_bridge("B", "EF34");
    EXPECT_EQ(r2.transport()->served_bridge_id(), std::nullopt) << "'" << v << "'";
  }
}

TEST(TransportView, SnapshotListsBadgePayloadsPerBridgeInOrder) {
  Rig rig;
  rig.add_bridge("A", "a");
  rig.add_bridge("B", "b");
  rig.add_bridge("C", "c", /*with_monitor=*/false);
  rig.monitors[0]->hear("k1", MAC_A, 403, -60, 1700000000.5, "XQ-1");
  rig.monitors[0]->hear("k2", "", 401, std::nullopt, std::nullopt, "");
  {
    std::lock_guard lock(rig.monitors[0]->mon->mu_);
    rig.monitors[0]->mon->adv_cache["nopayload"].advertisements.push_back({-50, 1.0, MAC_B});
  }
  rig.monitors[1]->hear("k1", MAC_A, 403, -70, 5.0);
  const std::vector<HeardBadge> s = rig.transport()->snapshot();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (HeardBadge{MAC_A, 403, "2.0.206", -60, "XQ-1", 1700000000.5}));
  EXPECT_EQ(s[1], (HeardBadge{"11:22:33:44:55:66", 401, "2.0.206", -127, "", 0.0}));
  EXPECT_EQ(s[2].rssi, -70);
}

TEST(TransportView, SnapshotFailsOnATimeThatIsNotANumber) {
  Rig rig;
  rig.add_bridge("A", "a");
  rig.monitors[0]->hear("k1", MAC_A, 403, -60, std::numeric_limits<double>::quiet_NaN());
  EXPECT_THROW(rig.transport()->snapshot(), std::range_error);
}

TEST(TransportView, ConnInfoParsesTheHeldConnectionsReply) {
  Rig rig;
  rig.add_bridge("A", "a").set_slot(2, slot_rec(MAC_A, 0x31));
  const ConnInfo info = rig.transport()->conn_info();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->primary.connected);
  EXPECT_EQ(info->secondary.mac_address, MAC_A);
  EXPECT_EQ(info->secondary.conn_handle, 0x31);
  EXPECT_EQ(info->total_connected, 1);
}

// Mend: the fresh connection goes to the bridge that _primary picks.
TEST(TransportView, FreshConnectionFollowsThePrimaryBridgeKey) {
  Rig rig;
  rig.add_bridge("A", "a");
  rig.add_bridge("B", "b");
  // B listed first on the bus walk: reverse the listing.
  TransportDeps d = rig.deps();
  d.list_devices = [&rig] {
    return std::vector<std::shared_ptr<devices::DebugHidDevice>>{rig.fakes[1]->open(), rig.fakes[0]->open()};
  };
  auto t = BridgeServiceTransport::create(rig.service, d);
  EXPECT_EQ(t->_fresh_bridge_conn()->hid_device()->descriptor().path, rig.fakes[0]->path());
  // The primary bridge's key is not listed: the re-enumeration error.
  d.list_devices = [&rig] { return std::vector<std::shared_ptr<devices::DebugHidDevice>>{rig.fakes[1]->open()}; };
  auto t2 = BridgeServiceTransport::create(rig.service, d);
  try {
    t2->_fresh_bridge_conn();
    FAIL();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "no bridge HID device found (re-enum in flight)");
  }
  // No connected bridge: the first listed device.
  Rig none;
  none.add_bridge("A", "a");
  none.service->connected_bridges.clear();
  EXPECT_EQ(none.transport()->_fresh_bridge_conn()->hid_device()->descriptor().path, none.fakes[0]->path());
  none.unlisted = true;
  EXPECT_THROW(none.transport()->_fresh_conn_info(), BridgeError);
}

// ---------------------------------------------------------------- lease

TEST(TransportLease, OverlappingLeasesQuietUntilTheLastRelease) {
  Rig rig;
  rig.add_bridge("A", "a");
  rig.add_bridge("B", "b");
  rig.monitors[0]->fail_pause = true;
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t1 = rig.transport();
  auto t2 = rig.transport();
  t1->acquire_lease();
  EXPECT_TRUE(cap.contains("monitor pause failed for A"));
  EXPECT_TRUE(rig.service->exclusive_active());
  EXPECT_TRUE(rig.channel.bridge_exclusive_active());
  EXPECT_FALSE(rig.monitors[0]->paused);
  EXPECT_TRUE(rig.monitors[1]->paused);
  t2->acquire_lease();
  t2->acquire_lease();  // renews; still one hold
  EXPECT_EQ(bridge::ExclusiveGate::instance().holders(), 2u);
  t1->release();
  EXPECT_TRUE(rig.service->exclusive_active());
  EXPECT_TRUE(rig.channel.bridge_exclusive_active());
  EXPECT_TRUE(rig.monitors[1]->paused);
  t1->release();  // no hold: nothing
  EXPECT_TRUE(rig.service->exclusive_active());
  t2.reset();  // destroying a holder releases its hold
  EXPECT_FALSE(rig.service->exclusive_active());
  EXPECT_FALSE(rig.channel.bridge_exclusive_active());
  EXPECT_FALSE(rig.monitors[1]->paused);
  EXPECT_EQ(bridge::ExclusiveGate::instance().holders(), 0u);
}

TEST(TransportLease, UnpluggedBridgeIsDroppedWithoutAResume) {
  Rig rig;
  rig.add_bridge("A", "a");
  auto t = rig.transport();
  t->acquire_lease();
  EXPECT_EQ(bridge::ExclusiveGate::instance().paused_ids(), std::set<std::string>{"A"});
  auto gone = rig.monitors[0];
  rig.service->advertisement_monitors.pop("A");
  t->release();
  EXPECT_TRUE(gone->paused);
  EXPECT_TRUE(bridge::ExclusiveGate::instance().paused_ids().empty());
}

// ---------------------------------------------------------------- connected badges

TEST(TransportConnected, RoutesGiveBothByteOrdersUnlessTheNameSettlesIt) {
  const std::string raw = mac_bytes("0A:1B:2C:3D:4E:5F");
  struct Case {
    devices::RouteInfo r;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {route(1, raw), {{"0A:1B:2C:3D:4E:5F", "primary"}, {"5F:4E:3D:2C:1B:0A", "primary"}}},
      {route(2, raw, true, "XQ@0a1b2c3d4e5f"), {{"0A:1B:2C:3D:4E:5F", "secondary"}}},
      {route(2, raw, true, "XQ@5F-4E-3D-2C-1B-0A"), {{"5F:4E:3D:2C:1B:0A", "secondary"}}},
      {route(1, raw, true, "xq@0A1B2C3D4E5F"), {{"0A:1B:2C:3D:4E:5F", "primary"}, {"5F:4E:3D:2C:1B:0A", "primary"}}},
      {route(3, raw), {}},
      {route(1, raw.substr(0, 5)), {}},
      {route(1, raw + "x"), {}},
      {route(1, raw, false), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(connected_from_routes({c.r}).items(), c.want) << c.r.name;
}

TEST(TransportConnected, RouteReadThroughTheRealChannelAndTheHandOver) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  b.set_slot(1, slot_rec(MAC_B));  // the record is not read when routes answer
  auto badge = std::make_shared<devices::VirtualBadge>(
      devices::VirtualBadgeFields{.mac = mac_bytes(MAC_A), .name = "XQ@AABBCCDDEE01", .latency_ms = 0});
  b.v2_bridge()->attach_badge(badge, 2);
  auto t = rig.transport(/*fake_routes=*/false);
  std::vector<std::pair<ConnectedPtr, ConnectedPtr>> seen;
  set_badgelink_links_changed([&](const std::shared_ptr<BridgeServiceTransport>& who, const ConnectedPtr& prev,
                                  const ConnectedPtr& cur) {
    EXPECT_EQ(who, t);
    seen.emplace_back(prev, cur);
  });
  const ConnectedPtr cur = t->connected_macs();
  set_badgelink_links_changed({});
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->items(), (std::vector<std::pair<std::string, std::string>>{{MAC_A, "secondary"}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, nullptr);
  EXPECT_EQ(seen[0].second, cur);
  EXPECT_EQ(latest_bridge_transport(), t);
  b.v2_bridge()->stop();
}

// Mends: a short reply is a failed read; the cache ages on the monotonic clock.
TEST(TransportConnected, ShortReplyFailsAndTheCacheAgesOnTheMonotonicClock) {
  Rig rig;
  rig.add_bridge("A", "a").set_slot(1, slot_rec(MAC_A));
  rig.routes_fail = true;
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  ASSERT_EQ(t->connected_macs()->items().size(), 1u);  // from the record
  rig.fakes[0]->unplug();  // now every read fails
  rig.clock.set_time(0.0);  // wall clock set back: no effect on the age
  rig.clock.advance(15s);
  EXPECT_EQ(t->connected_macs()->size(), 1u);  // exactly 15 s: still cached
  rig.clock.advance(1ms);
  EXPECT_TRUE(t->connected_macs()->empty());
  EXPECT_TRUE(cap.contains("connected_macs: reads failing for >15s — reporting nothing connected"));
  EXPECT_EQ(t->connected_macs_fresh(), nullptr);
}

TEST(TransportConnected, ShortConnectionInfoIsAFailedReadNotAnEmptyMap) {
  devices::BridgeConnInfo empty;
  EXPECT_TRUE(connected_from_conn_info(empty).empty());
  Rig rig;
  devices::HidDebugFakeOptions o;
  o.report_size = 32;  // a reply of 32 bytes is too short to hold both slots
  rig.fakes.push_back(std::make_unique<devices::HidDebugFake>(rig.bus, o));
  auto conn = std::make_shared<devices::DebugConnection>(rig.fakes.back()->open());
  bridge::BridgeEntry e;
  e.connection = conn;
  rig.service->connected_bridges.put("A", std::make_shared<const bridge::BridgeEntry>(e));
  rig.routes_fail = true;
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  EXPECT_EQ(t->conn_info(), std::nullopt);  // unchanged: the empty record
  EXPECT_EQ(t->connected_macs_fresh(), nullptr);
  EXPECT_TRUE(cap.contains("short connection-info reply"));
  EXPECT_FALSE(t->holds_primary(MAC_A));
  EXPECT_TRUE(t->free_primary_slot(MAC_A));
  EXPECT_FALSE(t->disconnect_all_fresh(3.0, MAC_A));
  EXPECT_FALSE(t->disconnect_badge(MAC_A));
  EXPECT_TRUE(rig.drops.empty());
}

TEST(TransportConnected, ChangeLineOnlyWhenTheSetOfMacsChanges) {
  Rig rig;
  rig.add_bridge("A", "a");
  rig.routes = {route(1, mac_bytes(MAC_A), true, "XQ@AABBCCDDEE01")};
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  t->connected_macs();
  EXPECT_FALSE(cap.contains("connected_macs: "));
  rig.routes = {route(2, mac_bytes(MAC_A), true, "XQ@AABBCCDDEE01")};
  t->connected_macs();
  EXPECT_FALSE(cap.contains("connected_macs: "));
  rig.routes = {};
  t->connected_macs_fresh();
  t->connected_macs();
  EXPECT_FALSE(cap.contains("connected_macs: "));
  rig.routes = {route(1, mac_bytes(MAC_B), true, "XQ@AABBCCDDEE02")};
  t->connected_macs();
  EXPECT_TRUE(cap.contains("connected_macs: (none) -> ['AA:BB:CC:DD:EE:02']"));
}

// ---------------------------------------------------------------- slots

TEST(TransportSlots, HoldsPrimaryComparesLetterCaseOnly) {
  Rig rig;
  rig.add_bridge("A", "a").set_slot(1, slot_rec(MAC_A));
  auto t = rig.transport();
  EXPECT_TRUE(t->holds_primary("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(t->holds_primary("AABBCCDDEE01"));
  EXPECT_FALSE(t->holds_primary("AA-BB-CC-DD-EE-01"));
  EXPECT_FALSE(t->holds_primary(MAC_B));
}

TEST(TransportSlots, FreePrimarySlotDropsAnotherHolderAndWaits) {
  Rig rig;
  rig.add_bridge("A", "a").set_slot(1, slot_rec(MAC_B));
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  EXPECT_TRUE(t->free_primary_slot(MAC_A));
  ASSERT_EQ(rig.drops.size(), 1u);
  EXPECT_EQ(rig.drops[0].second, devices::ROUTE_SLOT_PRIMARY);
  EXPECT_TRUE(cap.contains("cp_connect: handle 0 freed"));
  // Keeper already there: no drop.
  rig.fakes[0]->set_slot(1, slot_rec(MAC_A));
  EXPECT_TRUE(t->free_primary_slot("aa:bb:cc:dd:ee:01"));
  EXPECT_TRUE(cap.contains("cp_connect: aa:bb:cc:dd:ee:01 already holds handle 0"));
  EXPECT_EQ(rig.drops.size(), 1u);
  // Drop accepted but the slot stays: false after the settle time.
  rig.sticky = true;
  rig.fakes[0]->set_slot(1, slot_rec(MAC_B));
  EXPECT_FALSE(t->free_primary_slot(MAC_A, 0.0));
  EXPECT_TRUE(cap.contains("cp_connect: handle 0 still occupied after 0.0s"));
  rig.drop_fails = true;
  EXPECT_FALSE(t->free_primary_slot(MAC_A));
  EXPECT_TRUE(cap.contains("cp_connect: disconnect of handle 0 failed: MgmtHidError('drop refused')"));
}

TEST(TransportSlots, DisconnectAllDropsPrimaryFirstThenSecondary) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  b.set_slot(1, slot_rec(MAC_A));
  b.set_slot(2, slot_rec(MAC_B));
  auto t = rig.transport();
  t->_disconnect_all();
  ASSERT_EQ(rig.drops.size(), 2u);
  EXPECT_EQ(rig.drops[0].second, devices::ROUTE_SLOT_PRIMARY);
  EXPECT_EQ(rig.drops[1].second, devices::ROUTE_SLOT_SECONDARY);
  EXPECT_LE(rig.sleeper.total_slept(), 1s);  // cleared at the first re-read
}

TEST(TransportSlots, DisconnectAllFreshKeepsTheKeeper) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  b.set_slot(1, slot_rec(MAC_B));
  b.set_slot(2, slot_rec(MAC_A));
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  EXPECT_TRUE(t->disconnect_all_fresh(3.0, MAC_A));
  ASSERT_EQ(rig.drops.size(), 1u);
  EXPECT_EQ(rig.drops[0].second, devices::ROUTE_SLOT_PRIMARY);
  EXPECT_TRUE(cap.contains("cp_connect: clearing slots ['primary'] (holders: ['AA:BB:CC:DD:EE:02'])"));
  EXPECT_TRUE(t->disconnect_all_fresh(3.0, MAC_A));
  EXPECT_TRUE(cap.contains("cp_connect: no BLE slots occupied, nothing to clear"));
}

// ---------------------------------------------------------------- disconnect badge

TEST(TransportDisconnect, DropsTheSlotThatHoldsTheBadge) {
  Rig rig;
  rig.add_bridge("A", "a").set_slot(2, slot_rec(MAC_A));
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  EXPECT_TRUE(t->disconnect_badge("aa:bb:cc:dd:ee:01"));
  ASSERT_EQ(rig.drops.size(), 1u);
  EXPECT_EQ(rig.drops[0].second, devices::ROUTE_SLOT_SECONDARY);
  EXPECT_TRUE(cap.contains("cp_disconnect: aa:bb:cc:dd:ee:01 disconnected"));
  EXPECT_TRUE(t->disconnect_badge("AABBCCDDEE01"));
  EXPECT_TRUE(cap.contains("cp_disconnect: AABBCCDDEE01 is not connected, nothing to do"));
  EXPECT_EQ(rig.drops.size(), 1u);
}

TEST(TransportDisconnect, SameBadgeOnBothSlotsStaysConnected) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  b.set_slot(1, slot_rec(MAC_A));
  b.set_slot(2, slot_rec(MAC_A));
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  EXPECT_FALSE(rig.transport()->disconnect_badge(MAC_A));
  EXPECT_EQ(rig.drops.size(), 1u);
  EXPECT_TRUE(cap.contains("cp_disconnect: AA:BB:CC:DD:EE:01 still connected after 3.0s"));
}

// ---------------------------------------------------------------- force connect

TEST(TransportForceConnect, FastPathClearsOthersThenAsksFor15Seconds) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  b.set_slot(1, slot_rec(MAC_B));
  auto t = rig.transport();
  t->force_connect_fast(MAC_A);
  ASSERT_EQ(rig.drops.size(), 1u);
  const auto fc = b.force_connect();
  ASSERT_TRUE(fc);
  EXPECT_EQ(fc->timeout_ms, 15000);
  EXPECT_EQ(fc->addr_type, 1);
  const std::string want = mac_bytes(MAC_A);
  EXPECT_EQ(fc->mac_le, std::string(want.rbegin(), want.rend()));
  t->cancel_force_connect(MAC_A);
  EXPECT_EQ(b.force_connect()->timeout_ms, 0);
  rig.unlisted = true;
  EXPECT_THROW(t->cancel_force_connect(MAC_A), BridgeError);
  EXPECT_THROW(t->force_connect_fast(MAC_A), BridgeError);
}

TEST(TransportForceConnect, ExclusiveConnectPollsUntilTheBadgeTakesASlot) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  b.attach_on_force_connect(5);
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  t->connect_exclusive("aa:bb:cc:dd:ee:01");
  EXPECT_TRUE(cap.contains("DIAG connect aa:bb:cc:dd:ee:01: connected on slot=primary handle=16"));
  EXPECT_TRUE(cap.contains("re-issued force_connect (poll#5)"));
  EXPECT_EQ(b.force_connect_count(), 2);
  EXPECT_EQ(b.force_connect()->timeout_ms, 60000);
}

TEST(TransportForceConnect, ExclusiveConnectTimesOutWithTheCallersMac) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  b.attach_on_force_connect(0);  // connects, but the separator-less MAC never matches
  auto t = rig.transport();
  try {
    t->connect_exclusive("AABBCCDDEE01", 10.0);
    FAIL();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "timed out connecting AABBCCDDEE01");
  }
  b.attach_on_force_connect(std::nullopt);
  try {
    t->connect_exclusive(MAC_B, 0.0);
    FAIL();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "timed out connecting AA:BB:CC:DD:EE:02");
  }
}

TEST(TransportForceConnect, BumpCountsTheEpoch) {
  Rig rig;
  devices::HidDebugFake& b = rig.add_bridge("A", "a");
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  EXPECT_EQ(t->bump_card_identity(), std::nullopt);
  EXPECT_TRUE(cap.contains("cp_card: card identity epoch bumped -> None"));
  b.set_card_identity(7);
  EXPECT_EQ(t->bump_card_identity(), 8);
  EXPECT_EQ(t->bump_card_identity(), 9);
}

// ---------------------------------------------------------------- discovery

std::string info_map(cbor::Value serial, cbor::Value hw, std::optional<std::string> fw = "2.0.206") {
  cbor::Map m;
  m.emplace_back(cbor::Value(1), std::move(serial));
  m.emplace_back(cbor::Value(4), std::move(hw));
  if (fw) m.emplace_back(cbor::Value(2), cbor::Value(std::string_view(*fw)));
  return cbor::encode(cbor::Value(std::move(m)));
}

class ProxyDevice final : public BadgeDevice {
 public:
  void close() override { closed = true; }
  bool closed = false;
};

TEST(TransportDiscovery, TunnelMapFieldsAndTargetVersions) {
  const std::set<std::int64_t> any;
  EXPECT_EQ(tunnel_identity(cbor::decode(info_map(cbor::Value::bytes("SN-001"), cbor::Value(3))), any)->serial, "SN-001");
  EXPECT_EQ(tunnel_identity(cbor::decode(info_map(cbor::Value("SN"), cbor::Value("3"))), {5})->hw_version, std::nullopt);
  EXPECT_EQ(tunnel_identity(cbor::decode(info_map(cbor::Value("SN"), cbor::Value(true))), {5})->hw_version, std::nullopt);
  EXPECT_FALSE(tunnel_identity(cbor::decode(info_map(cbor::Value("SN"), cbor::Value(5))), {3}));
  EXPECT_FALSE(tunnel_identity(cbor::decode(info_map(cbor::Value(""), cbor::Value(5))), any));
  EXPECT_EQ(tunnel_identity(cbor::decode(info_map(cbor::Value("SN"), cbor::Value(5), std::nullopt)), any)->fw_version, "");
  EXPECT_EQ(tunnel_identity(cbor::decode(info_map(cbor::Value::bytes("S\xff"), cbor::Value(5))), any)->serial,
            "S\xef\xbf\xbd");
  EXPECT_FALSE(tunnel_identity(cbor::Value("not a map"), any));
}

// Mend: with an expected MAC only that badge's route counts.
TEST(TransportDiscovery, TunnelPathTakesOnlyTheExpectedBadge) {
  Rig rig;
  rig.add_bridge("A", "a");
  const std::string raw_a = mac_bytes(MAC_A), raw_b = mac_bytes(MAC_B);
  rig.routes = {route(1, raw_b, true, "", 0x3), route(2, std::string(raw_a.rbegin(), raw_a.rend()), true, "", 0x3),
                route(1, raw_a, true, "", 0)};
  rig.info_cbor[raw_b] = info_map(cbor::Value("SN-B"), cbor::Value(3));
  rig.info_cbor[std::string(raw_a.rbegin(), raw_a.rend())] = info_map(cbor::Value("SN-A"), cbor::Value(3));
  auto t = rig.transport();
  TargetBadge any = t->find_target_badge({3});
  EXPECT_EQ(any.device, tunnel_sentinel());
  EXPECT_EQ(any.serial, "SN-B");
  TargetBadge want = t->find_target_badge({3}, 9.0, "aa-bb-cc-dd-ee-01");
  EXPECT_EQ(want.device, tunnel_sentinel());
  EXPECT_EQ(want.serial, "SN-A");
  EXPECT_EQ(want.hw_version, 3);
  EXPECT_EQ(want.fw_version, "2.0.206");
}

TEST(TransportDiscovery, ProxyPathRejectsABystanderAndGivesUpAtTheDeadline) {
  Rig rig;
  rig.add_bridge("A", "a");
  core::logging::ScopedCapture cap(FLEET_TRANSPORT_LOGGER);
  auto t = rig.transport();
  EXPECT_FALSE(t->find_target_badge({3}, 0.0).device);
  EXPECT_TRUE(cap.contains("ctap-proxy fallback unavailable"));
  std::vector<std::shared_ptr<ProxyDevice>> made;
  std::string serial = "AABBCCDDEE02";
  set_find_connected_badge([&](const std::set<std::int64_t>&, double timeout) {
    EXPECT_EQ(timeout, 3.0);
    made.push_back(std::make_shared<ProxyDevice>());
    return FoundBadge{made.back(), serial, 3, "2.0.1"};
  });
  EXPECT_FALSE(t->find_target_badge({3}, 0.0, "aa:bb:cc:dd:ee:01").device);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_TRUE(cap.contains("handle-0 badge AABBCCDDEE02 != target AABBCCDDEE01 (bystander on slot 0) — rejecting"));
  serial = "AABBCCDDEE01";
  const TargetBadge got = t->find_target_badge({3}, 9.0, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(got.device, made.back());
  EXPECT_FALSE(made.back()->closed);
  set_find_connected_badge({});
  // Without the channel's library neither path is tried.
  bridge::MgmtChannel no_lib({.v2_lib_available = false});
  TransportDeps d = rig.deps();
  d.mgmt = &no_lib;
  EXPECT_FALSE(BridgeServiceTransport::create(rig.service, d)->find_target_badge({}, 9.0).device);
}

}  // namespace
}  // namespace talvenor::badge

namespace talvenor::badge {
namespace {

// Device-information maps as a second CBOR encoder writes them.
TEST(TransportBadInput, DeviceInfoMapsFromCbor2) {
  if (!testing::python3_available()) GTEST_SKIP() << "no python3";
  const std::string script =
      "import cbor2,sys\n"
      "deep = 'x'\n"
      "for _ in range(300): deep = [deep]\n"
      "maps = [{1: b'SN-001', 4: 3, 2: '2.0.206'}, {1: 'SN', 4: True}, {1: 'SN', 4: 3.0},\n"
      "        {'1': 'SN', 4: 3}, {1: 'SN', 4: 2**70}, {1: 'SN', 9: deep}, {(1, 2): 'x', 1: b'\\xff\\xfe'}]\n"
      "for m in maps: print(cbor2.dumps(m).hex())\n";
  std::string out;
  try {
    out = testing::shell_output("/usr/bin/python3 -c " + testing::shell_quote(script));
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  std::vector<std::optional<TunnelIdentity>> got;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    const std::string hex = out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    try {
      got.push_back(tunnel_identity(cbor::decode(bytes), {3}));
    } catch (const std::exception&) {
      got.push_back(std::nullopt);  // undecodable: the route is skipped
    }
  }
  ASSERT_EQ(got.size(), 7u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->serial, "SN-001");
  EXPECT_EQ(got[0]->hw_version, 3);
  EXPECT_EQ(got[0]->fw_version, "2.0.206");
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->hw_version, std::nullopt);  // a boolean is not a version
  ASSERT_TRUE(got[2]);
  EXPECT_EQ(got[2]->hw_version, std::nullopt);
  EXPECT_FALSE(got[3]);  // text key: no serial
  ASSERT_TRUE(got[4]);
  EXPECT_EQ(got[4]->hw_version, std::nullopt);  // a big number is no integer here
  if (got[5]) { EXPECT_EQ(got[5]->serial, "SN"); }  // too deep either fails to decode or is ignored
  ASSERT_TRUE(got[6]);
  EXPECT_EQ(got[6]->serial, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TransportBadInput, RouteNamesAndAddressesOfAnySize) {
  const std::string raw = mac_bytes(MAC_A);
  for (std::size_t n = 0; n < 256; ++n) {
    std::string mac;
    for (std::size_t i = 0; i < n; ++i) mac.push_back(static_cast<char>(i));
    const ConnectedBadges m = connected_from_routes({route(1, mac, true, std::string(65536, '\xff'))});
    EXPECT_EQ(m.size(), n == 6 ? 2u : 0u) << n;
    EXPECT_EQ(route_matches_expected(route(1, mac), "", "050403020100"), n == 6) << n;
  }
  const ConnectedBadges named = connected_from_routes({route(2, raw, true, "XQ@\xc3\x28" + std::string(65536, 'A'))});
  EXPECT_EQ(named.size(), 2u);
  for (const std::string text : {"", ":", "--", "zz:zz", "aa:bb:cc:dd:ee:01:ff", "\xff\xfe"})
    EXPECT_FALSE(route_matches_expected(route(1, raw), "", mac_key(text))) << text;
  EXPECT_TRUE(route_matches_expected(route(1, std::string(raw.rbegin(), raw.rend())), "", mac_key("aa-bb-cc-dd-ee-01")));
  EXPECT_TRUE(route_matches_expected(route(1, "x"), "sn-1", "SN-1"));
}

// Two bridges: the slot drop and the re-reads address the primary bridge.
TEST(TransportSlots, TwoBridgesClearAndReadThePrimaryOnly) {
  Rig rig;
  rig.add_bridge("A", "a").set_slot(1, slot_rec(MAC_B));
  rig.add_bridge("B", "b").set_slot(1, slot_rec(MAC_B));
  TransportDeps d = rig.deps();
  d.list_devices = [&rig] {  // the other bridge listed first
    return std::vector<std::shared_ptr<devices::DebugHidDevice>>{rig.devs[1], rig.devs[0]};
  };
  auto t = BridgeServiceTransport::create(rig.service, d);
  EXPECT_TRUE(t->disconnect_badge(MAC_B));
  ASSERT_EQ(rig.drops.size(), 1u);
  EXPECT_EQ(rig.drops[0].first, rig.fakes[0]->path());
  EXPECT_TRUE(rig.fakes[1]->force_connect() == std::nullopt);
  t->force_connect_fast(MAC_A);
  EXPECT_TRUE(rig.fakes[0]->force_connect());
  EXPECT_FALSE(rig.fakes[1]->force_connect());
}

}  // namespace
}  // namespace talvenor::badge
