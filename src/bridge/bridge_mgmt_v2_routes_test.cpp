// Routes, slots and silent links through the virtual bridge.
#include <gtest/gtest.h>

#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/ble_mac.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
using devices::SlotInfo;
using devices::VirtualBadge;
using devices::VirtualBadgeFields;
using testing::hex_bytes;

const std::string MAC_A = hex_bytes("0A 1B 2C 3D 4E 5F");
const std::string MAC_B = hex_bytes("11 22 33 44 55 66");

std::string reversed(std::string s) { return {s.rbegin(), s.rend()}; }

std::shared_ptr<VirtualBadge> badge(const std::string& mac, std::string name = "VirtualBadge") {
  return std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = mac, .name = std::move(name), .latency_ms = 0});
}

std::vector<std::string> silent_lines(core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const std::string& m : cap.handler().messages_at(core::logging::INFO))
    if (m.find("silent") != std::string::npos) out.push_back(m);
  return out;
}

struct Bridge {
  explicit Bridge(std::int64_t extended_slots = 5)
      : rig(nullptr, {.extended_slots = extended_slots}), device(rig.device()) {}
  VirtualBridgeRig rig;
  std::shared_ptr<devices::DebugHidDevice> device;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  MgmtChannel ch{{.backend = &rig.bus(), .clock = &clock, .sleeper = &sleeper}};
};

TEST(MgmtChannelRoutes, RouteListComesFromTheClientSnapshot) {
  Bridge b;
  b.rig.bridge->attach_badge(badge(MAC_A), 1);
  b.rig.bridge->attach_badge(badge(MAC_B), 2);
  devices::RouteList routes = b.ch.list_routes(*b.device);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].mac, MAC_A);
  EXPECT_EQ((*routes)[1].route_id(), devices::ROUTE_SLOT_SECONDARY);
  EXPECT_EQ(b.ch.list_routes(*b.device), routes);  // the same snapshot object
  EXPECT_EQ(b.rig.requests_of(devices::OP_ROUTE_LIST), 1u);
}

TEST(MgmtChannelRoutes, DisconnectByRouteOrAddressDropsTheSnapshot) {
  platform::hid::VirtualHidBus bus;
  testing::MgmtScriptedDevice dev(bus, [](const testing::MgmtRequest& r) {
    return r.op == devices::OP_ROUTE_LIST ? testing::MgmtReply::ok(std::string(1, '\0'))
                                          : testing::MgmtReply::ok();
  });
  core::FakeClock clock;
  MgmtChannel ch({.backend = &bus, .clock = &clock});
  auto d = listed_device(bus, dev.path());
  ch.list_routes(*d);
  ch.list_routes(*d);
  EXPECT_EQ(dev.request_count(devices::OP_ROUTE_LIST), 1u);
  ch.disconnect_slot(*d, devices::ROUTE_SLOT_PRIMARY);
  ch.list_routes(*d);
  EXPECT_EQ(dev.request_count(devices::OP_ROUTE_LIST), 2u);  // read afresh
  ch.disconnect_slot(*d, MAC_B);
  ch.list_routes(*d);
  EXPECT_EQ(dev.request_count(devices::OP_ROUTE_LIST), 3u);
  std::vector<std::string> sent;
  for (const auto& r : dev.requests())
    if (r.op == devices::OP_DISCONNECT) sent.push_back(r.payload);
  EXPECT_EQ(sent, (std::vector<std::string>{hex_bytes("00 01"), hex_bytes("00 03") + MAC_B}));
}

TEST(MgmtChannelRoutes, VirtualBridgeDropsASlotByRouteOrByAddress) {
  Bridge b;
  b.rig.bridge->attach_badge(badge(MAC_A), 1);
  b.rig.bridge->attach_badge(badge(MAC_B), 2);
  std::vector<std::int64_t> dropped;
  b.rig.bridge->set_on_disconnect([&](std::int64_t slot) { dropped.push_back(slot); });
  b.ch.disconnect_slot(*b.device, MAC_B);
  devices::RouteList routes = b.ch.list_routes(*b.device);
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].mac, MAC_A);
  b.ch.disconnect_slot(*b.device, devices::ROUTE_SLOT_PRIMARY);
  EXPECT_TRUE(b.ch.list_routes(*b.device)->empty());
  EXPECT_EQ(dropped, (std::vector<std::int64_t>{2, 1}));
  // Neither an empty slot nor an unknown address can be dropped.
  EXPECT_THROW(b.ch.disconnect_slot(*b.device, MAC_A), devices::MgmtHidStatusError);
}

TEST(MgmtChannelRoutes, FailedDisconnectKeepsTheSnapshotAndReachesTheCaller) {
  Bridge b(0);
  b.rig.bridge->attach_badge(badge(MAC_A), 1);
  b.ch.list_routes(*b.device);
  const std::size_t reads = b.rig.requests_of(devices::OP_ROUTE_LIST);
  EXPECT_THROW(b.ch.disconnect_slot(*b.device, hex_bytes("01 02 03")), std::invalid_argument);
  // An empty slot cannot be dropped: the status error reaches the caller.
  EXPECT_THROW(b.ch.disconnect_slot(*b.device, devices::ROUTE_SLOT_SECONDARY), devices::MgmtHidStatusError);
  b.ch.list_routes(*b.device);
  EXPECT_EQ(b.rig.requests_of(devices::OP_ROUTE_LIST), reads);
}

TEST(MgmtChannelRoutes, FirmwareWithoutSlotOperationsDegradesAfterOneExchange) {
  Bridge b(0);
  EXPECT_EQ(b.ch.bridge_slots(*b.device), std::nullopt);
  EXPECT_EQ(b.ch.enable_extended_slots(*b.device), std::nullopt);
  EXPECT_TRUE(b.ch.list_slots(*b.device).empty());
  const std::size_t before = b.rig.requests_of(devices::OP_SLOTS);
  EXPECT_FALSE(b.ch.request_silent(*b.device, MAC_A));
  EXPECT_EQ(b.rig.requests_of(devices::OP_SLOTS), before + 1);
  EXPECT_EQ(b.rig.requests_of(devices::OP_SLOT_LIST), 1u);  // only the list_slots above
  EXPECT_EQ(b.rig.requests_of(devices::OP_FORCE_CONNECT), 0u);
  EXPECT_EQ(b.ch.connect_silent(*b.device, MAC_A), std::nullopt);
  EXPECT_EQ(b.ch.find_silent_slot(*b.device, MAC_A), std::nullopt);
}

TEST(MgmtChannelRoutes, OtherStatusErrorsOfTheSlotQueryReachTheCaller) {
  platform::hid::VirtualHidBus bus;
  testing::MgmtScriptedDevice dev(bus, [](const testing::MgmtRequest& r) {
    return r.op == devices::OP_SLOTS ? testing::MgmtReply::error(devices::STATUS_BUSY)
                                     : testing::MgmtReply::error(devices::STATUS_UNKNOWN_OP);
  });
  core::FakeClock clock;
  MgmtChannel ch({.backend = &bus, .clock = &clock});
  auto d = listed_device(bus, dev.path());
  EXPECT_THROW(ch.bridge_slots(*d), devices::MgmtHidStatusError);
  EXPECT_THROW(ch.request_silent(*d, MAC_A), devices::MgmtHidStatusError);
  EXPECT_TRUE(ch.list_slots(*d).empty());  // the slot list's own UNKNOWN_OP degrades
}

TEST(MgmtChannelRoutes, EnablingAsksForNoMoreThanTheBridgeCanRun) {
  {
    Bridge b;  // 7 slots in all, 2 enabled
    auto st = b.ch.enable_extended_slots(*b.device, 3);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->enabled_total, 3);
    EXPECT_EQ(b.rig.request_payloads(devices::OP_SLOTS).back(), hex_bytes("01 03"));
    const std::size_t n = b.rig.requests_of(devices::OP_SLOTS);
    st = b.ch.enable_extended_slots(*b.device, 2);  // not above what is enabled: query only
    EXPECT_EQ(st->enabled_total, 3);
    EXPECT_EQ(b.rig.requests_of(devices::OP_SLOTS), n + 1);
    st = b.ch.enable_extended_slots(*b.device, 40);
    EXPECT_EQ(b.rig.request_payloads(devices::OP_SLOTS).back(), hex_bytes("01 07"));
    EXPECT_EQ(st->enabled_total, 7);
    EXPECT_EQ(st->max_total, 7);
    st = b.ch.enable_extended_slots(*b.device);  // all enabled: the query is the answer
    EXPECT_EQ(b.rig.requests_of(devices::OP_SLOTS), n + 4);
    EXPECT_TRUE(st->extended());
  }
}

TEST(MgmtChannelRoutes, SilentLinkIsRequestedPendingThenHeldInEitherByteOrder) {
  Bridge b;
  core::logging::ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  b.rig.bridge->attach_badge(badge(MAC_B), 1);  // up on a legacy slot: never a silent link
  EXPECT_EQ(b.ch.find_silent_slot(*b.device, MAC_B), std::nullopt);

  EXPECT_TRUE(b.ch.request_silent(*b.device, MAC_A, 1));
  EXPECT_EQ(b.rig.request_payloads(devices::OP_FORCE_CONNECT),
            (std::vector<std::string>{MAC_A + hex_bytes("01 02")}));
  const std::optional<SlotInfo> pending = b.ch.find_silent_request(*b.device, reversed(MAC_A));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, devices::SLOT_STATE_CONNECTING);
  EXPECT_TRUE(pending->extended());
  EXPECT_EQ(b.ch.find_silent_slot(*b.device, MAC_A), std::nullopt);

  b.rig.bridge->complete_pending_connect(badge(MAC_A));
  const std::optional<SlotInfo> held = b.ch.find_silent_slot(*b.device, reversed(MAC_A));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->index, pending->index);
  // Already held: true, no second force-connect.
  EXPECT_TRUE(b.ch.request_silent(*b.device, MAC_A));
  EXPECT_EQ(b.rig.requests_of(devices::OP_FORCE_CONNECT), 1u);
  EXPECT_EQ(b.ch.connect_silent(*b.device, MAC_A), held);
  EXPECT_TRUE(silent_lines(cap).empty());
}

TEST(MgmtChannelRoutes, RefusedSilentLinkIsLoggedAndAnswersFalse) {
  Bridge b(1);  // one extended slot
  core::logging::ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  EXPECT_TRUE(b.ch.request_silent(*b.device, MAC_B));  // takes the only slot
  EXPECT_FALSE(b.ch.request_silent(*b.device, MAC_A));
  EXPECT_EQ(silent_lines(cap),
            (std::vector<std::string>{"bridge refused the silent link to 0a1b2c3d4e5f: mgmt-hid op=0x23 "
                                      "failed: status=0x06 (BUSY)"}));
  EXPECT_THROW(b.ch.request_silent(*b.device, "short"), std::invalid_argument);
}

TEST(MgmtChannelRoutes, ConnectSilentWaitsOnTheMonotonicClock) {
  Bridge b;
  // Nothing completes the connect: polls every 0.3 s until the wait ends.
  EXPECT_EQ(b.ch.connect_silent(*b.device, MAC_A, {.wait = 1.0}), std::nullopt);
  EXPECT_EQ(b.sleeper.sleeps().size(), 4u);
  // A wait of 0 reads nothing after an accepted request.
  const std::size_t lists = b.rig.requests_of(devices::OP_SLOT_LIST);
  EXPECT_EQ(b.ch.connect_silent(*b.device, MAC_B, {.wait = 0}), std::nullopt);
  EXPECT_EQ(b.rig.requests_of(devices::OP_SLOT_LIST), lists + 2);  // before, and in the request
}

TEST(MgmtChannelRoutes, ConnInfoInTheVersionOneShape) {
  Bridge b;
  nlohmann::ordered_json info = b.ch.read_conn_info_v1_shape(*b.device);
  EXPECT_EQ(info.dump(),
            R"({"proto_version":1,"total_connected":0,"force_target_active":false,)"
            R"("primary":{"connected":false},"secondary":{"connected":false}})");

  auto a = badge(MAC_A, "");
  b.rig.bridge->attach_badge(a, 1);
  b.rig.bridge->attach_badge(badge(MAC_B, "ZR_665544332211"), 2);
  b.ch.get_client_for(*b.device)->invalidate_caches();
  info = b.ch.read_conn_info_v1_shape(*b.device);
  EXPECT_EQ(info["total_connected"], 2);
  const nlohmann::ordered_json& p = info["primary"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "addr_type", "mac_address", "rssi", "conn_handle",
                                            "connected_for_ms", "name", "device_id", "mac_address_natural",
                                            "mac_orientation"}));
  EXPECT_EQ(p["mac_address"], "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(p["name"], "");
  EXPECT_EQ(p["rssi"], -45);
  const devices::BleIdentity id =
      devices::resolve_ble_identity(devices::MacArg::bytes(MAC_A), std::string_view(""), 1);
  EXPECT_EQ(p["mac_orientation"], id.orientation);
  EXPECT_EQ(info["secondary"]["device_id"], "665544332211");
  EXPECT_EQ(info["secondary"]["mac_orientation"], "name");

  a->set_connected(false);
  b.ch.get_client_for(*b.device)->invalidate_caches();
  info = b.ch.read_conn_info_v1_shape(*b.device);
  EXPECT_EQ(info["primary"].dump(), R"({"connected":false})");
  EXPECT_EQ(info["total_connected"], 1);
}

}  // namespace
}  // namespace talvenor::bridge
