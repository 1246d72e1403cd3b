/*
 * Tests the ring monitor at three levels: the pure parsers on hand-built byte strings, the static
 * connection lookup, and the whole service over bridges on a virtual HID bus. The fixture supplies
 * the protocol, a fake clock and an event bus, and most service tests call the connect and
 * disconnect handlers directly. Monitors run on real threads but wait on the fake clock, so a test
 * first waits until a monitor is blocked there and then advances 5 s to let the next cycle run.
 * Results are read from published events, captured log events, the table of serials and the thread
 * count.
 */
#include "durer_v2/devices/ble_monitor.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "devices/protocol/fido_hid_diag.h"
#include "devices/simulated/hid_debug_fake.h"
#include "durer_v2/host/device_services_fake.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::durer_v2 {
namespace {

using devices::DeviceType;
using talvenor::testing::hex_bytes;
using V = std::vector<std::int64_t>;

// An AD structure: length, type, data.
std::string ad(int type, const std::string& data) {
  // The length byte counts the type byte as well as the data, hence the + 1: "BDG" is sent as
  // length 4, type, three characters. Empty data gives length 1. One byte holds the length, so
  // data must stay under 255 bytes.
  return std::string(1, static_cast<char>(data.size() + 1)) + static_cast<char>(type) + data;
}
// A payload reply as the bridge sends it (instruction byte first).
std::string payload_reply(const std::string& payload) {
  // The explicit length 6 keeps the zero bytes of the header; built from the bare literal, the
  // string would end before the first of them. The payload size then appears twice before the
  // payload itself.
  return std::string("\x6F\x01\x05\x00\x00\x00", 6) + static_cast<char>(payload.size()) +
         static_cast<char>(payload.size()) + payload;
}
// One 13-byte ring summary with the RSSI byte given.
std::string summary(int rssi_byte) {
  // The RSSI is byte 8, between eight leading and four trailing bytes, 13 in all. It is read as a
  // signed byte: 0xC4 is 196 - 256 = -60, and 0xB0 is 176 - 256 = -80.
  return hex_bytes("55 44 33 22 11 c3 01 00") + static_cast<char>(rssi_byte) + hex_bytes("25 10 00 00");
}
std::string summaries_reply(const std::vector<std::string>& summaries) {
  // After the six header bytes come the number of summaries and the size of each, 0x0d = 13, which
  // must agree with the length that summary() builds.
  std::string r = std::string("\x6F\x00\x01\x00\x00\x00", 6) + static_cast<char>(summaries.size()) + "\x0d";
  for (auto& s : summaries) r += s;
  return r;
}

// Vectors compare element by element and a proper prefix is the smaller, which decides the short
// versions: {1, 5} passes at its second part, while {1, 4} is below {1, 4, 15}. Parts compare as
// numbers, so 1.10.0 is above 1.4.15.
TEST(BleMonitorVersions, ParseAndThreshold) {
  struct Case {
    std::string text;
    V parsed;
    bool monitored;
  };
  // The odd spellings follow Python's int(): spaces around a part, a plus sign and an underscore
  // between digits are accepted. One bad or empty part turns the whole version into {0, 0, 0},
  // which is below the threshold.
  const Case cases[] = {
      {"1.4.15", {1, 4, 15}, true},
      {"1.4.16", {1, 4, 16}, true},
      {"1.5", {1, 5}, true},
      {"1.10.0", {1, 10, 0}, true},
      {"2", {2}, true},
      {"1.4.15.0", {1, 4, 15, 0}, true},
      {" 1 . 4 .+15", {1, 4, 15}, true},
      {"1_0.4.15", {10, 4, 15}, true},
      {"1.4.14", {1, 4, 14}, false},
      {"1.4", {1, 4}, false},
      {"0.9.99", {0, 9, 99}, false},
      {"", {0, 0, 0}, false},
      {"1.4.15-rc1", {0, 0, 0}, false},
      {"1..4", {0, 0, 0}, false},
      {"v1.4.15", {0, 0, 0}, false},
      {"1.4.", {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_parse_fw_version(c.text), c.parsed) << c.text;
    EXPECT_EQ(!(_parse_fw_version(c.text) < MIN_ADV_FW_VERSION), c.monitored) << c.text;
  }
}

// Runs each reply through both steps, from bytes to advertisements and from advertisement to
// event. The expected vectors fix the number and order of events too, so an empty pair means that
// the reply yields none.
TEST(BleMonitorReplies, RingRepliesBecomeAdvertisementEvents) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::optional<std::string>> badges;
    std::vector<std::int64_t> rssi;
  };
  const Case cases[] = {
      {"summaries", summaries_reply({summary(0xC4), summary(0xB0)}), {std::nullopt, std::nullopt}, {-60, -80}},
      {"complete name", payload_reply(ad(0x01, "\x06") + ad(0x09, "BADGE-123")), {"BADGE-123"}, {0}},
      {"short name only", payload_reply(ad(0x08, "BDG")), {"BDG"}, {0}},
      {"empty complete name", payload_reply(ad(0x09, "") + ad(0x08, "BDG")), {"BDG"}, {0}},
      {"neither", payload_reply(ad(0x01, "\x06")), {std::nullopt}, {0}},
      {"too short", std::string("\x6F\x00", 2), {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<std::string>> badges;
    std::vector<std::int64_t> rssi;
    for (const RingAdvertisement& a : _ring_advertisements(c.reply)) {
      const devices::BleAdvertisementReceived ev = _advertisement_event("BR1", a);
      EXPECT_EQ(ev.bridge_serial, "BR1");
      EXPECT_TRUE(ev.ad_structures.is_object());
      badges.push_back(ev.badge_serial);
      rssi.push_back(ev.rssi);
    }
    EXPECT_EQ(badges, c.badges) << c.name;
    EXPECT_EQ(rssi, c.rssi) << c.name;
  }
}

// Bridges on the virtual HID bus, a service over them, a fake clock.
class BleMonitorTest : public ::testing::Test {
 protected:
  // The protocol uses the real listing and connection classes over the virtual bus. The service
  // gets only a pointer to it, so a test that swaps a factory does so before start(), while no
  // monitor can be calling it.
  BleMonitorTest() {
    protocol.DebugConnection = [](std::shared_ptr<devices::DebugHidDevice> d) {
      return std::make_shared<devices::DebugConnection>(std::move(d));
    };
    protocol.hid_list_devices = [this] { return devices::fido_hid_diag::list_devices(hid, true); };
  }
  // The service goes first, which ends its monitors while the bus they publish to is still
  // running; only then is the bus shut down.
  ~BleMonitorTest() override {
    service.reset();
    host.bus->shutdown(true);
  }
  void start() {
    BleMonitorService::Options o;
    o.protocol = &protocol;
    o.clock = &clock;
    service = std::make_unique<BleMonitorService>(o);
    service->start(host.context());
  }
  // Calls the handler on the test's own thread instead of through the bus, so what the handler
  // logs and changes in the table can be checked as soon as this returns.
  void connect(const std::string& serial, const std::string& path, const std::string& fw = "1.4.15",
               DeviceType type = DeviceType::BRIDGE) {
    service->_on_device_connected(devices::DeviceConnected(make_device(serial, type, fw, path)));
  }
  // Polls for up to 2500 x 2 ms = 5 s of real time. Each thread_count() call also reaps retired
  // threads that have ended, so the polling itself lets the count fall.
  bool wait_threads(std::size_t n) {
    for (int i = 0; i < 2500; ++i) {
      if (service->thread_count() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the log capture, HID bus, protocol and clock must
  // stay declared before the service that uses them.
  core::logging::ScopedCapture cap{BLE_MONITOR_LOGGER};
  platform::hid::VirtualHidBus hid;
  devices::DeviceProtocol protocol;
  core::FakeClock clock;
  DeviceHostFake host;
  std::unique_ptr<BleMonitorService> service;
};

// The ring entries also hold names, yet no badge serial is expected: a summaries reply carries no
// payload, so there is nothing to take a name from.
TEST_F(BleMonitorTest, BridgeRingSummariesArePublishedOnePerSummaryWithTheirRssi) {
  devices::HidDebugFake bridge(hid);
  bridge.add_ring_entry({summary(0xC4), ad(0x09, "BADGE-1")});
  bridge.add_ring_entry({summary(0xB0), ad(0x09, "BADGE-2")});
  BusCollector<devices::BleAdvertisementReceived> seen(*host.bus);
  start();
  connect("BR1", bridge.path());
  ASSERT_TRUE(seen.wait_for(2));
  // The bus hands each event to a worker of its pool, so two may arrive in either order.
  std::vector<std::int64_t> rssi;
  for (const auto& e : seen.get()) {
    EXPECT_EQ(e.bridge_serial, "BR1");
    EXPECT_EQ(e.badge_serial, std::nullopt);
    rssi.push_back(e.rssi);
  }
  std::sort(rssi.begin(), rssi.end());
  EXPECT_EQ(rssi, (std::vector<std::int64_t>{-80, -60}));
  EXPECT_EQ(service->monitored(), std::vector<std::string>{"BR1"});
  auto started = events_named(cap, "ble_adv_monitor_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(field(started[0], "bridge_serial"), "BR1");
  EXPECT_EQ(field(started[0], "service"), "ble_monitor");
}

TEST_F(BleMonitorTest, NoConnectionOutlivesItsCycle) {
  devices::HidDebugFake bridge(hid);
  bridge.add_ring_entry({summary(0xC4), ad(0x09, "BADGE-1")});
  std::mutex mu;
  std::vector<std::weak_ptr<devices::DebugConnection>> made;
  // Records each connection by weak pointer, so the record does not keep it alive and expired()
  // shows whether anyone else does. The lock is needed because monitors call the factory on their
  // own threads.
  protocol.DebugConnection = [&](std::shared_ptr<devices::DebugHidDevice> d) {
    auto conn = std::make_shared<devices::DebugConnection>(std::move(d));
    std::lock_guard lock(mu);
    made.push_back(conn);
    return conn;
  };
  BusCollector<devices::BleAdvertisementReceived> seen(*host.bus);
  start();
  connect("BR1", bridge.path());
  ASSERT_TRUE(seen.wait_for(1));
  // Waiting for the next cycle: the cycle's connection and its exchange thread are gone.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].expired());
  }
  // The next cycle (the ring now empty): the same.
  clock.advance(std::chrono::seconds(5));
  // Seeing the second connection proves that the new cycle has begun. Without this, the wait for a
  // waiter below could be met by the wait that the advance is just ending.
  for (int i = 0; i < 2500; ++i) {
    {
      std::lock_guard lock(mu);
      if (made.size() == 2u) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(clock.wait_for_waiters(1));
  std::lock_guard lock(mu);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[1].expired());
}

// Badges, and a disconnect for a serial without an entry, leave no log event at all. A version
// that does not parse counts as too old and is logged with its original text. A repeated connect
// of a monitored serial starts no second thread.
TEST_F(BleMonitorTest, ConnectEventsThatStartNothing) {
  devices::HidDebugFake bridge(hid);
  start();
  connect("B1", bridge.path(), "1.4.15", DeviceType::BADGE);
  connect("B2", bridge.path(), "1.4.15", DeviceType::BADGE_VIA_BRIDGE);
  service->_on_device_disconnected(devices::DeviceDisconnected("BR9", DeviceType::BRIDGE));
  EXPECT_TRUE(event_names(cap) == std::vector<std::string>{"ble_monitor_started"});
  connect("BR1", bridge.path(), "1.4.15-rc1");
  auto unsupported = events_named(cap, "bridge_adv_unsupported");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(field(unsupported[0], "fw_version"), "1.4.15-rc1");
  EXPECT_EQ(field(unsupported[0], "serial"), "BR1");
  connect("BR1", bridge.path());
  connect("BR1", bridge.path());
  EXPECT_EQ(events_named(cap, "ble_adv_monitor_started").size(), 1u);
  EXPECT_EQ(service->monitored(), std::vector<std::string>{"BR1"});
}

// The clock is never advanced, so both monitors must end in their first cycle and remove their own
// entries, with no disconnect event to do it for them.
TEST_F(BleMonitorTest, EmptyPathOrAbsentDeviceEndsTheMonitorAndItsEntry) {
  start();
  connect("BR1", "");
  connect("BR2", "/dev/hidraw99");
  ASSERT_TRUE(wait_for_event(cap, "bridge_hid_not_found", 2));
  ASSERT_TRUE(wait_threads(0));
  EXPECT_TRUE(service->monitored().empty());
  for (auto& r : events_named(cap, "bridge_hid_not_found")) EXPECT_EQ(r.level, core::logging::DEBUG);
}

TEST_F(BleMonitorTest, PathsMatchExactlyAndUnkeptDevicesAreClosed) {
  devices::HidDebugFake a(hid);
  devices::HidDebugFake b(hid);
  auto conn = BleMonitorService::_get_connection(b.path(), protocol.hid_list_devices, protocol.DebugConnection);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->hid_device()->descriptor().path, b.path());
  // _get_connection hands the connection to its caller, and no monitor is involved here, so the
  // test closes the device itself.
  devices::_close_quiet(conn->hid_device());
  std::string upper = b.path();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Guards the check below: if the path had no lower-case letter, both spellings would be equal
  // and the lookup would rightly succeed.
  ASSERT_NE(upper, b.path());
  EXPECT_FALSE(BleMonitorService::_get_connection(upper, protocol.hid_list_devices, protocol.DebugConnection));
  EXPECT_FALSE(BleMonitorService::_get_connection("", protocol.hid_list_devices, protocol.DebugConnection));
  // A listing that throws must come back as a null connection, not as an exception in the caller.
  auto failing = []() -> devices::fido_hid_diag::DeviceListing {
    return devices::fido_hid_diag::DeviceListing(
        []() -> std::vector<devices::fido_hid::HidDescriptor> { throw std::runtime_error("listing failed"); }, nullptr);
  };
  EXPECT_FALSE(BleMonitorService::_get_connection(b.path(), failing, protocol.DebugConnection));
}

// The disconnect removes the entry at once, but the thread is still blocked on the clock. It ends
// only after the advance wakes it and it finds no device at the path.
TEST_F(BleMonitorTest, UnplugRemovesTheEntryAndTheMonitorEndsWithinOneCycle) {
  devices::HidDebugFake bridge(hid);
  start();
  connect("BR1", bridge.path());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  bridge.unplug();
  service->_on_device_disconnected(devices::DeviceDisconnected("BR1", DeviceType::BRIDGE));
  EXPECT_EQ(events_named(cap, "ble_adv_monitor_stopped").size(), 1u);
  EXPECT_TRUE(service->monitored().empty());
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(wait_for_event(cap, "bridge_hid_not_found"));
  ASSERT_TRUE(wait_threads(0));
}

TEST_F(BleMonitorTest, ReplugWithinOneCycleLeavesOneMonitor) {
  devices::HidDebugFake bridge(hid);
  bridge.add_ring_entry({summary(0xC4), ""});
  BusCollector<devices::BleAdvertisementReceived> seen(*host.bus);
  start();
  connect("BR1", bridge.path());
  ASSERT_TRUE(seen.wait_for(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  service->_on_device_disconnected(devices::DeviceDisconnected("BR1", DeviceType::BRIDGE));
  connect("BR1", bridge.path());
  // The count is certain here because the old monitor is still blocked on a clock that has not
  // moved.
  EXPECT_EQ(service->thread_count(), 2u);  // the old one ends at its next cycle
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::seconds(5));
  }
  // The old thread must end without removing the entry, which by now belongs to the new monitor of
  // the same serial.
  EXPECT_TRUE(wait_threads(1));
  EXPECT_EQ(service->monitored(), std::vector<std::string>{"BR1"});
  service->stop();
  EXPECT_EQ(service->thread_count(), 0u);
}

TEST_F(BleMonitorTest, StopWakesEveryMonitorAndStartMakesItHealthyAgain) {
  devices::HidDebugFake a(hid);
  devices::HidDebugFake b(hid);
  EXPECT_EQ(BleMonitorService().is_healthy(), true);
  start();
  connect("BR1", a.path());
  connect("BR2", b.path());
  ASSERT_TRUE(clock.wait_for_waiters(2));
  const auto t0 = std::chrono::steady_clock::now();
  service->stop();
  // The clock stands still and the limit is below the 3 s join bound, so this passes only if
  // stop() wakes the monitors instead of waiting out the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(service->is_healthy(), false);
  EXPECT_EQ(service->thread_count(), 0u);
  EXPECT_EQ(events_named(cap, "ble_monitor_stopped").size(), 1u);
  service->start(host.context());
  EXPECT_EQ(service->is_healthy(), true);
  // Subscribed twice now: a bus event reaches the handler twice, the table keeps one.
  host.bus->publish(
      std::make_shared<const devices::DeviceConnected>(make_device("BR1", DeviceType::BRIDGE, "1.4.15", a.path())));
  // Two starts came from the first run, and the doubled delivery may add only one, which makes
  // three.
  ASSERT_TRUE(wait_for_event(cap, "ble_adv_monitor_started", 3));
  // The bus is shut down before the final count, so that a second delivery still under way cannot
  // add to it afterwards.
  host.bus->shutdown(true);
  EXPECT_EQ(events_named(cap, "ble_adv_monitor_started").size(), 3u);
  EXPECT_EQ(service->monitored(), std::vector<std::string>{"BR1"});
}

TEST_F(BleMonitorTest, StartStopStressFromTwoThreadsLeavesNoThread) {
  devices::HidDebugFake a(hid);
  start();
  std::atomic<bool> done{false};
  std::thread events([&] {
    while (!done) {
      connect("BR1", a.path());
      service->_on_device_disconnected(devices::DeviceDisconnected("BR1", DeviceType::BRIDGE));
    }
  });
  // Restarts the same object; the fixture's start() would replace the pointer that the event
  // thread is using.
  for (int i = 0; i < 30; ++i) {
    service->stop();
    service->start(host.context());
  }
  done = true;
  // The event thread is joined before the last stop(), so no connect can follow it and the count
  // of 0 is final.
  events.join();
  service->stop();
  EXPECT_EQ(service->thread_count(), 0u);
}

}  // namespace
}  // namespace talvenor::durer_v2
