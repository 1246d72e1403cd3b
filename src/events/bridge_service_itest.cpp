// End to end: two version 1 bridges on the virtual HID bus, found through the
// real bridge device registry, read and configured by the bridge service over
// their debug channels, and reported through the pipeline to a real
// mosquitto, where mosquitto_sub reads the "bridge" events: CONNECTED with
// FIRST_RUN, SETTINGS_APPLIED after new thresholds arrive, DISCONNECTED when
// one is unplugged, and FIRST_RUN again after the PC wakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_device_registry.h"
#include "bridge/bridge_service.h"
#include "bridge/bridge_service_fake.h"
#include "devices/protocol/hid_debug.h"
#include "devices/simulated/hid_debug_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/hid_fake.h"
#include "platform/power_events_fake.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
using cloud::mqtt::testing::run_tool;

class BridgeServiceEndToEnd : public cloud::mqtt::testing::MosquittoSuite {};

TEST_F(BridgeServiceEndToEnd, BridgesAreReportedConfiguredLostAndRediscoveredAfterWake) {
  testing::PipelineRig rig;
  const Json block = {{"host", "127.0.0.1"},        {"port", broker_->plain_port()}, {"tls", false},
                      {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "talv"},
                      {"transport", "tcp"}};
  Dependencies d = rig.dependencies();
  d.make_mqtt = testing::durer_mqtt_factory(block);
  // Shared ownership is needed because the service's event handler below holds the hub through a
  // weak pointer.
  std::shared_ptr<EventProcessor> hub(rig.make_hub(d));
  hub->mqtt()->set_status("online");
  // Waits at most 500 times 10 ms, about 5 s, for the connection to the broker.
  for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hub->mqtt()->connected());

  platform::hid::VirtualHidBus bus;
  devices::HidDebugFakeOptions v1;
  v1.v2_bridge = false;
  devices::HidDebugFake bridge_a(bus, v1);
  devices::HidDebugFake bridge_b(bus, v1);
  bridge_a.set_device_info(bridge::testing::v1_info_cbor("BRIDGE-A", "1.4.15"));
  bridge_b.set_device_info(bridge::testing::v1_info_cbor("BRIDGE-B", "1.4.14"));
  // Thresholds are stored as magnitudes of negative dBm values: 0x46 is 70, 0x5a is 90 and 0x32 is
  // 50.
  const std::string thresholds = std::string("\x01\x01\x46\x5a\x32", 5);  // on, on, -70, -90, -50 dBm
  bridge_a.set_settings_v1(thresholds);
  bridge_b.set_settings_v1(thresholds);

  bridge::BridgeDeviceRegistryOptions ro;
  ro.poll_interval = 0.05;
  ro.backend = &bus;
  bridge::BridgeDeviceRegistry registry(ro);
  registry.start();
  // Both bridges are held before the service starts, as when the registry
  // monitor ran first: the service adopts them through its own enumeration.
  for (int i = 0; i < 500 && registry.get_state().count < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registry.get_state().count, 2u);

  // Guards `desired`, which the test writes while the service's thread reads it through
  // settings_callback. It stays empty until the new thresholds are pushed.
  std::mutex desired_mu;
  std::optional<Json> desired;
  auto power = std::make_shared<platform::FakePowerEvents>();
  bridge::testing::QuickSleeper sleeper(20ms);
  bridge::BridgeServiceDeps deps = bridge::testing::registry_deps(registry, sleeper);
  std::mutex console_mu;
  std::vector<std::string> console;
  deps.console = [&](const std::string& line) {
    std::lock_guard lock(console_mu);
    console.push_back(line);
  };
  // Compares whole lines, so a message with altered wording would make the wait below time out.
  const auto console_has = [&](const std::string& line) {
    std::lock_guard lock(console_mu);
    return std::find(console.begin(), console.end(), line) != console.end();
  };
  deps.open_power_events = [power] { return platform::forwarding_source(power); };
  bridge::BridgeServiceOptions o;
  o.enable_advertisement_monitoring = false;
  std::weak_ptr<EventProcessor> weak = hub;
  o.event_handler = [weak](const Json& state, const Json& event) {
    if (auto h = weak.lock()) h->event_handler_bridge(state, event);
  };
  o.settings_callback = [&](const std::optional<std::string>&) {
    std::lock_guard lock(desired_mu);
    return desired;
  };
  // Declared after everything its callbacks capture by reference, so it is destroyed before them.
  bridge::BridgeService service(o, deps);

  // Written by the subscriber thread only, and read after that thread has been joined, so it needs
  // no lock.
  std::string captured;
  std::thread sub([&] {
    // With -W 8 mosquitto_sub exits after 8 seconds, so every phase up to the rediscovery has to
    // be published within that window. The 15 s limit on the tool lies above it.
    captured = run_tool({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
                         Mosquitto::USERNAME, "-P", Mosquitto::PASSWORD, "-t", "talv/machines/m1/events", "-W", "8"},
                        15s);
  });
  // The service must not start before the broker has logged the subscription, or the first
  // CONNECTED events could go out with nobody listening.
  ASSERT_TRUE(broker_->wait_for_log("talv/machines/m1/events (QoS", 10s));

  std::thread loop([&] { service.run(); });
  // Polls every 10 ms and tries the predicate once more after the limit, so a condition met during
  // the last sleep still counts.
  const auto wait_for = [](auto pred, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  };
  // The table can be full while the first pass is still running, so first_run() must have cleared
  // as well.
  ASSERT_TRUE(wait_for([&] { return service.connected_bridges.size() == 2 && !service.first_run(); }, 5s));
  EXPECT_EQ(bridge_a.computer_name(), "E2E-PC");

  // New thresholds arrive: the next tick starts within about a second.
  const auto pushed = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(desired_mu);
    // Set before the wake call below, so the pass it triggers already reads the new values.
    desired = Json{{"rssi_connect_threshold", -55}, {"rssi_fastconnect_threshold", -45}};
  }
  service.set_settings_wake_event();
  ASSERT_TRUE(wait_for(
      [&] {
        // substr(2, 3) skips the two on/off bytes. -55 becomes 0x37 and -45 becomes 0x2d, while
        // the middle threshold, which was not sent, keeps its 0x5a (-90).
        return bridge_a.settings_v1().substr(2, 3) == std::string("\x37\x5a\x2d", 3) &&
               bridge_b.settings_v1().substr(2, 3) == std::string("\x37\x5a\x2d", 3);
      },
      3s));
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, 1500ms);

  // Both bridges' SETTINGS_APPLIED events are recorded before B goes away.
  const auto recorded = [&](const std::string& reason) {
    int n = 0;
    for (const Event& r : rig.rows())
      if (r.data && r.data->value("event_type", "") == "bridge" && r.data->dump().find(reason) != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return recorded("SETTINGS_APPLIED") == 2; }, 5s));

  // Bridge B goes away.
  std::this_thread::sleep_for(300ms);
  bridge_b.unplug();
  ASSERT_TRUE(wait_for([&] { return service.connected_bridges.size() == 1; }, 3s));

  ASSERT_TRUE(wait_for([&] { return recorded("DEVICE_DISCONNECTED") == 1; }, 5s));

  // The PC wakes: everything is forgotten and found again.
  std::this_thread::sleep_for(300ms);
  power->push({platform::POWER_EVENT_RESUMED});
  // This line has to be awaited first: before the reset, first_run() is already false and one
  // bridge is connected, so the next wait would pass at once without proving any rediscovery.
  ASSERT_TRUE(wait_for([&] { return console_has("BRIDGE: soft reset complete; next tick will rediscover bridges"); }, 3s));
  ASSERT_TRUE(wait_for([&] { return !service.first_run() && service.connected_bridges.size() == 1; }, 3s));

  // Returns once mosquitto_sub has reached its time limit, after which the captured text is
  // complete. The service is then stopped before its thread is joined, and the registry it draws
  // on is stopped last.
  sub.join();
  service.stop();
  loop.join();
  registry.stop();

  std::vector<Json> events;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    // Keeps only lines that start a JSON object, so other output of the tool is not parsed.
    if (line.empty() || line[0] != '{') continue;
    const Json message = Json::parse(line);
    // Each event goes out twice: the canonical record and the plain one.
    if (message.value("event_type", "") == "bridge" && !message.contains("schema_version"))
      events.push_back(message["event"]);
  }
  // Each event is reduced to id, change and reasons, as in
  // "BRIDGE-B:DISCONNECTED:DEVICE_DISCONNECTED". Several reasons are joined with "+", so an
  // unexpected extra one makes the comparison fail.
  std::vector<std::string> seen;
  for (const auto& e : events) {
    std::string reasons;
    for (const auto& r : e["reason"]) reasons += (reasons.empty() ? "" : "+") + r.get<std::string>();
    seen.push_back(e["device_id"].get<std::string>() + ":" + e["change"].get<std::string>() + ":" + reasons);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"BRIDGE-A:CONNECTED:FIRST_RUN", "BRIDGE-B:CONNECTED:FIRST_RUN",
                                            "BRIDGE-A:CONNECTED:SETTINGS_APPLIED",
                                            "BRIDGE-B:CONNECTED:SETTINGS_APPLIED", "BRIDGE-B:DISCONNECTED:DEVICE_DISCONNECTED",
                                            "BRIDGE-A:CONNECTED:FIRST_RUN"}))
      << captured;
  // The comparison above does not end the test when it fails, so the length is checked before
  // events[2], the SETTINGS_APPLIED event of bridge A, is read.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2]["settings"]["rssi_connect_threshold"], -55);
  EXPECT_EQ(events[2]["settings"]["rssi_fastconnect_threshold"], -45);
}

}  // namespace
}  // namespace talvenor::events
