#include "bridge/bridge_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::bridge::bridge_slots {
namespace {

using namespace std::chrono_literals;
using talvenor::testing::hex_bytes;

devices::SlotInfo slot(std::int64_t index, std::int64_t state, std::string_view mac_hex, std::int64_t rssi = -50,
                       std::int64_t caps = 0) {
  devices::SlotInfo s;
  s.index = index;
  s.state = state;
  s.mac = hex_bytes(mac_hex);
  s.rssi_dbm = rssi;
  s.caps = caps;
  return s;
}

devices::RouteInfo route(std::uint8_t slot_id, bool connected, std::string_view mac_hex) {
  devices::RouteInfo r;
  r.slot_id = slot_id;
  r.connected = connected;
  r.mac = hex_bytes(mac_hex);
  r.rssi_dbm = -40;  // not reported for routes
  r.badge_tunnel_caps = 0xFFFF;
  r.badge_caps_received = true;
  return r;
}

SlotEntry entry(std::int64_t n, std::string mac, std::optional<std::int64_t> rssi = -50, std::string state = "up") {
  return SlotEntry{n, std::string(legacy_kind(n)), std::move(state), std::move(mac), rssi, false};
}

// A store on a fake clock whose publisher records every event.
struct Rig {
  core::FakeClock clock;
  SlotStore store{clock};
  std::vector<Json> events;
  bool fail = false;

  Rig() {
    store.set_publisher([this](const Json& e) {
      if (fail) throw std::runtime_error("broker away");
      events.push_back(e);
    });
  }
  // Monotonic seconds of the fake clock (it starts at 1000 s).
  double mono() const { return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count(); }
};

// ---------------------------------------------------------------- conversions

TEST(BridgeSlotsConvert, SlotRecordsKeepConnectingAndUpSortedBySlot) {
  const std::vector<devices::SlotInfo> in = {
      slot(2, devices::SLOT_STATE_UP, "a1 b2 c3 d4 e5 f6", -61, 0x201),
      slot(3, devices::SLOT_STATE_FREE, "00 00 00 00 00 00"),
      slot(0, devices::SLOT_STATE_CONNECTING, "0a 0b 0c 0d 0e 0f", 0, 0x1FF),
      slot(4, 3, "11 11 11 11 11 11"),
      slot(1, devices::SLOT_STATE_UP, "ff ee dd cc bb aa", -70, 0x200),
  };
  const Json got = picture_json({{"B", slot_dicts(in)}})["B"];
  EXPECT_EQ(got.dump(),
            R"([{"slot":0,"kind":"primary","state":"connecting","mac":"0A0B0C0D0E0F","rssi":null,"badgelink":false},)"
            R"({"slot":1,"kind":"secondary","state":"up","mac":"FFEEDDCCBBAA","rssi":-70,"badgelink":true},)"
            R"({"slot":2,"kind":"extended","state":"up","mac":"A1B2C3D4E5F6","rssi":-61,"badgelink":true}])");
}

TEST(BridgeSlotsConvert, EqualSlotsKeepTheirInputOrder) {
  const auto got = slot_dicts({slot(1, 2, "02 00 00 00 00 00"), slot(0, 2, "01 00 00 00 00 00"),
                               slot(1, 2, "03 00 00 00 00 00")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mac, "010000000000");
  EXPECT_EQ(got[1].mac, "020000000000");
  EXPECT_EQ(got[2].mac, "030000000000");
}

TEST(BridgeSlotsConvert, ConnectedRoutesBecomeLegacySlots) {
  const auto got = route_dicts({route(2, true, "aa aa aa aa aa aa"), route(3, false, "bb bb bb bb bb bb"),
                                route(1, true, "cc cc cc cc cc cc")});
  EXPECT_EQ(picture_json({{"B", got}})["B"].dump(),
            R"([{"slot":0,"kind":"primary","state":"up","mac":"CCCCCCCCCCCC","rssi":null,"badgelink":false},)"
            R"({"slot":1,"kind":"secondary","state":"up","mac":"AAAAAAAAAAAA","rssi":null,"badgelink":false}])");
  // A route numbered past the legacy pair, or 0, is still a legacy kind.
  const auto odd = route_dicts({route(5, true, "01 02 03 04 05 06"), route(0, true, "01 02 03 04 05 07")});
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].slot, -1);
  EXPECT_EQ(odd[0].kind, "secondary");
  EXPECT_EQ(odd[1].kind, "secondary");
}

TEST(BridgeSlotsConvert, ComparableLeavesOutRssiAndBadgelink) {
  SlotEntries a = {entry(0, "AA", -40)};
  SlotEntries b = {entry(0, "AA", std::nullopt)};
  b[0].badgelink = true;
  EXPECT_EQ(_comparable(a), _comparable(b));
  EXPECT_EQ(_comparable(a), (std::vector<ComparableEntry>{{0, "primary", "up", "AA"}}));
}

// ---------------------------------------------------------------- store

TEST(BridgeSlotsStore, FirstUpdatePublishesTheBridgeEvenEmpty) {
  Rig r;
  EXPECT_TRUE(r.store.update("BR-1", {}));
  ASSERT_EQ(r.events.size(), 1u);
  // Key order, no "gone", whole seconds of the wall clock (2024-01-01).
  EXPECT_EQ(r.events[0].dump(), R"({"bridges":{"BR-1":[]},"seq":1,"timestamp":1704067200})");
}

TEST(BridgeSlotsStore, RssiOnlyChangesWaitForTheRefreshInterval) {
  Rig r;
  const double t0 = r.mono();
  ASSERT_TRUE(r.store.update("BR-1", {entry(0, "AA", -40)}, t0));
  // New RSSI and badge-link: stored, not published.
  SlotEntries rssi_only = {entry(0, "AA", -77)};
  rssi_only[0].badgelink = true;
  EXPECT_FALSE(r.store.update("BR-1", rssi_only, t0 + 59.9));
  EXPECT_EQ(r.store.snapshot(), (Picture{{"BR-1", rssi_only}}));
  // Exactly REFRESH_SEC after the last publish is stale.
  EXPECT_TRUE(r.store.update("BR-1", rssi_only, t0 + 60.0));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1]["bridges"]["BR-1"][0]["rssi"], -77);
  EXPECT_EQ(r.events[1]["seq"], 2);
}

TEST(BridgeSlotsStore, WhatCountsAsAChange) {
  struct Case {
    const char* what;
    SlotEntries next;
    bool publishes;
  };
  const SlotEntries base = {entry(0, "AA"), entry(1, "BB")};
  SlotEntries reordered = {entry(1, "BB"), entry(0, "AA")};
  SlotEntries kind = base;
  kind[1].kind = "extended";
  const Case cases[] = {
      {"same", base, false},
      {"state", {entry(0, "AA", -50, "connecting"), entry(1, "BB")}, true},
      {"mac", {entry(0, "AA"), entry(1, "BC")}, true},
      {"slot", {entry(0, "AA"), entry(2, "BB")}, true},
      {"kind", kind, true},
      {"order", reordered, true},
      {"shorter", {entry(0, "AA")}, true},
      {"longer", {entry(0, "AA"), entry(1, "BB"), entry(2, "CC")}, true},
  };
  for (const Case& c : cases) {
    Rig r;
    const double t0 = r.mono();
    ASSERT_TRUE(r.store.update("BR", base, t0));
    EXPECT_EQ(r.store.update("BR", c.next, t0 + 1), c.publishes) << c.what;
  }
}

TEST(BridgeSlotsStore, UsbPseudoBridgeFollowsListOrder) {
  Rig r;
  const double t0 = r.mono();
  const std::string a = hex_bytes("01 02 03 04 05 06"), b = hex_bytes("aa bb cc dd ee ff");
  ASSERT_TRUE(r.store.usb_update({a, b}, t0));
  EXPECT_EQ(r.events[0]["bridges"]["USB"].dump(),
            R"([{"slot":0,"kind":"usb","state":"up","mac":"010203040506","rssi":null,"badgelink":false},)"
            R"({"slot":1,"kind":"usb","state":"up","mac":"AABBCCDDEEFF","rssi":null,"badgelink":false}])");
  EXPECT_FALSE(r.store.usb_update({a, b}, t0 + 1));
  EXPECT_TRUE(r.store.usb_update({b, a}, t0 + 2));
  EXPECT_TRUE(r.store.usb_update({}, t0 + 3));
  EXPECT_EQ(r.events.back()["bridges"]["USB"], Json::array());
}

TEST(BridgeSlotsStore, ForgetPublishesGoneAtOnce) {
  Rig r;
  const double t0 = r.mono();
  ASSERT_TRUE(r.store.update("A", {entry(0, "AA")}, t0));
  ASSERT_TRUE(r.store.update("B", {}, t0));
  EXPECT_FALSE(r.store.forget("nobody", t0 + 0.5));
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_TRUE(r.store.forget("A", t0 + 1));
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[2]["bridges"].dump(), R"({"B":[]})");
  EXPECT_EQ(r.events[2]["gone"], Json::array({"A"}));
  EXPECT_EQ(r.events[2]["seq"], 3);
  EXPECT_FALSE(r.events[1].contains("gone"));
  // Forgotten bridges come back as new.
  EXPECT_TRUE(r.store.update("A", {entry(0, "AA")}, t0 + 2));
  EXPECT_EQ(r.events[3]["bridges"].begin().key(), "B");  // A re-entered last
}

TEST(BridgeSlotsStore, NoPublisherStoresButSendsNothing) {
  core::FakeClock clock;
  SlotStore store(clock);
  EXPECT_FALSE(store.update("A", {entry(0, "AA")}));
  EXPECT_FALSE(store.usb_update({"\x01\x02\x03\x04\x05\x06"}));
  EXPECT_FALSE(store.forget("A"));
  EXPECT_EQ(store.snapshot().size(), 1u);
  std::vector<Json> events;
  store.set_publisher([&](const Json& e) { events.push_back(e); });
  // Unchanged, but nothing was ever sent: stale.
  EXPECT_TRUE(store.usb_update({"\x01\x02\x03\x04\x05\x06"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["seq"], 1);
  store.set_publisher({});
  EXPECT_FALSE(store.update("B", {}));
  EXPECT_EQ(events.size(), 1u);
}

TEST(BridgeSlotsStore, FailedPublishUsesASequenceNumberAndKeepsTheLastSuccess) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_slots");
  Rig r;
  const double t0 = r.mono();
  ASSERT_TRUE(r.store.update("A", {}, t0));
  r.fail = true;
  EXPECT_FALSE(r.store.update("B", {}, t0 + 10));
  EXPECT_TRUE(cap.contains("bridge slots: not published"));
  EXPECT_TRUE(cap.contains("broker away"));
  EXPECT_EQ(r.store.snapshot().size(), 2u);  // the store keeps the new state
  r.fail = false;
  // Nothing changed since the failure and the last success is 59 s old.
  EXPECT_FALSE(r.store.update("B", {}, t0 + 59));
  EXPECT_TRUE(r.store.update("B", {}, t0 + 60));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1]["seq"], 3);
}

TEST(BridgeSlotsStore, ResetStartsTheSequenceAgainAndKeepsThePublisher) {
  Rig r;
  const double t0 = r.mono();
  ASSERT_TRUE(r.store.update("A", {entry(0, "AA")}, t0));
  ASSERT_TRUE(r.store.update("B", {}, t0));
  r.store.reset();
  EXPECT_TRUE(r.store.snapshot().empty());
  EXPECT_TRUE(r.store.update("A", {entry(0, "AA")}, t0 + 1));
  EXPECT_EQ(r.events.back().dump(),
            R"({"bridges":{"A":[{"slot":0,"kind":"primary","state":"up","mac":"AA","rssi":-50,"badgelink":false}]},)"
            R"("seq":1,"timestamp":1704067200})");
}

TEST(BridgeSlotsStore, MonotonicClockDecidesStalenessWhenNowIsNotGiven) {
  Rig r;
  ASSERT_TRUE(r.store.update("A", {}));
  r.clock.set_time(0);  // a wall-clock jump changes nothing
  EXPECT_FALSE(r.store.update("A", {}));
  r.clock.advance(60s);
  EXPECT_TRUE(r.store.update("A", {}));
  EXPECT_EQ(r.events.back()["timestamp"], 60);
}

TEST(BridgeSlotsStore, ConcurrentUpdatesPublishInSequenceWithWholePictures) {
  Rig r;
  constexpr int THREADS = 4, ROUNDS = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&r, t] {
      const std::string id = "BR-" + std::to_string(t);
      for (int i = 0; i < ROUNDS; ++i) r.store.update(id, {entry(0, std::to_string(i))});
      r.store.forget(id);
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(r.events.size(), static_cast<std::size_t>(THREADS * (ROUNDS + 1)));
  for (std::size_t i = 0; i < r.events.size(); ++i) EXPECT_EQ(r.events[i]["seq"], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(r.events.back()["bridges"], Json::object());
  EXPECT_TRUE(r.store.snapshot().empty());
}

TEST(BridgeSlotsStore, ProcessWideOperationsShareOneStore) {
  std::vector<Json> events;
  reset();
  set_publisher([&](const Json& e) { events.push_back(e); });
  EXPECT_TRUE(update("PW", {}));
  EXPECT_EQ(snapshot(), (Picture{{"PW", {}}}));
  EXPECT_TRUE(forget("PW"));
  set_publisher({});
  reset();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["gone"], Json::array({"PW"}));
}

}  // namespace
}  // namespace talvenor::bridge::bridge_slots
