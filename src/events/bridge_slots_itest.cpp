// End to end: slot lists read through the management channel from two
// virtual bridges on the HID bus (one with the slot list, one whose firmware
// has routes only) go through the slot store and the pipeline's production
// publisher to a real mosquitto, where mosquitto_sub reads them as
// "bridge_slots" events.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_mgmt_v2_fake.h"
#include "bridge/bridge_slots.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
using cloud::mqtt::testing::run_tool;
using talvenor::testing::hex_bytes;
namespace slots = bridge::bridge_slots;

std::shared_ptr<devices::VirtualBadge> badge(std::string_view mac_hex, std::int64_t rssi) {
  return std::make_shared<devices::VirtualBadge>(
      devices::VirtualBadgeFields{.mac = hex_bytes(mac_hex), .rssi_dbm = rssi, .latency_ms = 0});
}

// One slot pass of a bridge's monitor: the slot list, and the routes from
// the first empty slot list on.
struct SlotReader {
  bridge::MgmtChannel& channel;
  std::shared_ptr<devices::DebugHidDevice> device;
  bool no_slot_list = false;

  slots::SlotEntries read() {
    if (!no_slot_list) {
      const std::vector<devices::SlotInfo> list = channel.list_slots(*device, 2.0);
      if (!list.empty()) return slots::slot_dicts(list);
      no_slot_list = true;
    }
    return slots::route_dicts(*channel.list_routes(*device, 2.0));
  }
};

class BridgeSlotsEndToEnd : public cloud::mqtt::testing::MosquittoSuite {
 protected:
  void SetUp() override {
    MosquittoSuite::SetUp();
    slots::set_publisher({});
    slots::reset();
  }
  void TearDown() override {
    slots::set_publisher({});
    slots::reset();
  }
};

TEST_F(BridgeSlotsEndToEnd, SlotChangesReachTheBrokerAsBridgeSlotsEvents) {
  testing::PipelineRig rig;
  const Json block = {{"host", "127.0.0.1"},        {"port", broker_->plain_port()}, {"tls", false},
                      {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "talv"},
                      {"transport", "tcp"}};
  Dependencies d = rig.dependencies();
  d.set_bridge_slots_publisher = Dependencies::production().set_bridge_slots_publisher;
  ASSERT_TRUE(d.set_bridge_slots_publisher);
  d.make_mqtt = testing::durer_mqtt_factory(block);
  auto hub = rig.make_hub(d);
  hub->mqtt()->set_status("online");
  for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hub->mqtt()->connected());

  // Bridge A has the slot list and an extended slot; bridge B is older
  // firmware with routes only. Both sit on one HID bus.
  bridge::VirtualBridgeRig rig_a;
  bridge::VirtualBridgeRig rig_b(rig_a.shared_bus(), devices::VirtualBridgeOptions{.extended_slots = 0});
  bridge::MgmtChannelOptions options;
  options.backend = &rig_a.bus();
  bridge::MgmtChannel channel(std::move(options));
  SlotReader reader_a{channel, rig_a.device()};
  SlotReader reader_b{channel, rig_b.device()};
  ASSERT_TRUE(channel.enable_extended_slots(*reader_a.device, 3));
  auto a1 = badge("a1 a1 a1 a1 a1 01", -40);
  rig_a.bridge->attach_badge(a1, 1);
  rig_a.bridge->attach_badge(badge("a3 a3 a3 a3 a3 03", -55), 3);
  rig_b.bridge->attach_badge(badge("b1 b1 b1 b1 b1 01", -60), 1);
  rig_b.bridge->attach_badge(badge("b2 b2 b2 b2 b2 02", -61), 2);

  std::string captured;
  std::thread sub([&] {
    captured = run_tool({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
                         Mosquitto::USERNAME, "-P", Mosquitto::PASSWORD, "-t", "talv/machines/m1/events", "-C", "5",
                         "-W", "15"},
                        20s);
  });
  EXPECT_TRUE(broker_->wait_for_log("talv/machines/m1/events (QoS", 10s));

  // Both bridges seen for the first time.
  EXPECT_TRUE(slots::update("BRIDGE-A", reader_a.read()));
  EXPECT_TRUE(slots::update("BRIDGE-B", reader_b.read()));
  // A new RSSI alone publishes nothing, though the store takes it.
  a1->set_rssi_dbm(-71);
  EXPECT_FALSE(slots::update("BRIDGE-A", reader_a.read()));
  EXPECT_EQ(slots::snapshot()[0].second[0].rssi, -71);
  // A badge leaves bridge B.
  rig_b.bridge->detach_badge(2);
  // The channel keeps a route snapshot for a few seconds.
  slots::SlotEntries b_now = reader_b.read();
  for (auto end = std::chrono::steady_clock::now() + 8s; b_now.size() != 1 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    b_now = reader_b.read();
  }
  EXPECT_TRUE(slots::update("BRIDGE-B", b_now));
  // The USB pseudo-bridge, then bridge A's monitor stops.
  EXPECT_TRUE(slots::usb_update({hex_bytes("c0 c0 c0 c0 c0 01")}));
  EXPECT_TRUE(slots::forget("BRIDGE-A"));
  sub.join();

  std::vector<Json> events;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;  // mosquitto_sub's own notes
    const Json message = Json::parse(line);
    ASSERT_EQ(message["event_type"], "bridge_slots") << line;
    events.push_back(message["event"]);
  }
  ASSERT_EQ(events.size(), 5u) << captured;
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], static_cast<int>(i + 1));

  EXPECT_EQ(events[0]["bridges"].dump(),
            R"({"BRIDGE-A":[{"slot":0,"kind":"primary","state":"up","mac":"A1A1A1A1A101","rssi":-40,"badgelink":false},)"
            R"({"slot":2,"kind":"extended","state":"up","mac":"A3A3A3A3A303","rssi":-55,"badgelink":false}]})");
  EXPECT_EQ(events[1]["bridges"]["BRIDGE-B"].dump(),
            R"([{"slot":0,"kind":"primary","state":"up","mac":"B1B1B1B1B101","rssi":null,"badgelink":false},)"
            R"({"slot":1,"kind":"secondary","state":"up","mac":"B2B2B2B2B202","rssi":null,"badgelink":false}])");
  // The event after the RSSI-only pass carries the new reading.
  EXPECT_EQ(events[2]["bridges"]["BRIDGE-A"][0]["rssi"], -71);
  EXPECT_EQ(events[2]["bridges"]["BRIDGE-B"].size(), 1u);
  EXPECT_EQ(events[3]["bridges"]["USB"][0]["kind"], "usb");
  EXPECT_FALSE(events[3].contains("gone"));
  EXPECT_EQ(events[4]["gone"], Json::array({"BRIDGE-A"}));
  EXPECT_FALSE(events[4]["bridges"].contains("BRIDGE-A"));
  EXPECT_TRUE(events[4]["bridges"].contains("BRIDGE-B"));

  EXPECT_TRUE(reader_b.no_slot_list);
  EXPECT_FALSE(reader_a.no_slot_list);
  channel.shutdown();
}

}  // namespace
}  // namespace talvenor::events
