// End to end: a bridge's v1 responder hears a badge and a phone; the real
// advertisement monitor reads its ring (payloads fetched, slots read) and
// hands its summaries to a real pipeline whose MQTT client talks to a local
// mosquitto. mosquitto_sub sees the summaries on the advertisement topic at
// QoS 1: the badge only, each sample once across passes.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge_advertisement_monitor.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/http_client.h"
#include "devices/simulated/hid_debug_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
using cloud::mqtt::testing::run_tool;

std::string jwt(const Json& claims) {
  return core::base64url_encode_nopad("{\"alg\":\"none\"}") + "." + core::base64url_encode_nopad(claims.dump()) + ".sig";
}

// A ring summary of the address written most significant byte first.
std::string summary(const std::string& mac, int rssi) {
  std::string raw;
  for (int i = 5; i >= 0; --i) raw.push_back(static_cast<char>(std::stoi(mac.substr(i * 3, 2), nullptr, 16)));
  raw += std::string("\x01\x00", 2);
  raw.push_back(static_cast<char>(rssi & 0xFF));
  raw += std::string("\x25\x10\x00\x00", 4);
  return raw;
}

std::string name_ad(const std::string& name) {
  return std::string(1, static_cast<char>(name.size() + 1)) + '\x09' + name;
}

class BridgeAdvertisementMonitorE2E : public cloud::mqtt::testing::MosquittoSuite {
 protected:
  // A pipeline whose MQTT client is connected to the local broker as me1.
  std::unique_ptr<EventProcessor> connected_hub() {
    const double iat = core::system_clock().time();
    const std::string token = jwt({{"iat", iat}, {"exp", iat + 3600}, {"publ", {"ite/machines/me1/#"}}});
    broker_->add_user("me1", token);
    const Json block = {{"host", "127.0.0.1"},    {"port", broker_->tls_port()}, {"tls", true},
                        {"ca_cert_pem", broker_->pki().ca_pem}, {"jwt_token", token}, {"topic_prefix", "ite"},
                        {"transport", "tcp"}};
    rig.machine_info["machine_id"] = "me1";
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block);
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    return hub;
  }
  // mosquitto_sub on the advertisement topic for five quiet seconds; lines
  // "<qos> <topic> <payload>".
  std::thread subscribe(std::string& captured) {
    // The suite's broker is shared: count this topic's subscriptions so far.
    const std::string needle = "ite/machines/me1/advertisements (QoS";
    const auto subscriptions = [&] {
      const std::string log = broker_->log();
      std::size_t n = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
      return n;
    };
    const std::size_t before = subscriptions();
    std::thread sub([this, &captured] {
      captured = run_tool({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
                           Mosquitto::USERNAME, "-P", Mosquitto::PASSWORD, "-t", "ite/machines/me1/advertisements",
                           "-q", "1", "-v", "-F", "%q %t %p", "-W", "5"},
                          15s);
    });
    // The broker logs the topic as it takes the subscription.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         subscriptions() == before && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    EXPECT_GT(subscriptions(), before) << "mosquitto_sub never subscribed";
    return sub;
  }

  testing::PipelineRig rig;
};

TEST_F(BridgeAdvertisementMonitorE2E, SummariesReachTheBrokerWithTheBadgeOnlyAndEachSampleOnce) {
  auto hub = connected_hub();
  ASSERT_TRUE(hub->mqtt()->connected());
  std::string captured;
  std::thread sub = subscribe(captured);

  // The bridge: a badge, a phone, and a badge in the primary slot.
  core::FakeClock clock;
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake bridge(bus);
  auto conn = std::make_shared<devices::DebugConnection>(bridge.open());
  const std::string badge_mac = "C1:22:33:44:55:66";
  const std::string phone_mac = "5D:10:20:30:40:50";
  bridge::AdvMonitorDeps deps;
  deps.clock = &clock;
  bridge::BridgeAdvertisementMonitor mon(
      conn, "BRIDGE-A", [&](const Json& event) { hub->event_handler_advertisement(event); }, nullptr, nullptr, true,
      deps);

  int badge_ads = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (int k = 0; k < 2 - pass; ++k) {
      bridge.add_ring_entry({summary(badge_mac, -50 - pass - k), name_ad("XQ@C12233445566")});
      bridge.add_ring_entry({summary(phone_mac, -60), name_ad("Phone")});
      ++badge_ads;
      clock.advance(100ms);
    }
    mon._read_advertisements();
    clock.advance(1s);
    mon._show_cache_statistics();
  }
  sub.join();

  std::set<std::pair<double, int>> samples;
  int messages = 0;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("1 ite/", 0) != 0) continue;  // QoS 1 messages on our topic; mosquitto_sub's notes are not
    const auto sp = line.find(' ', 2);
    ASSERT_NE(sp, std::string::npos);
    EXPECT_EQ(line.substr(2, sp - 2), "ite/machines/me1/advertisements");
    const Json msg = Json::parse(line.substr(sp + 1));
    ASSERT_EQ(msg["event_type"], "ble_advertisement_summary");
    const Json& s = msg["summary"];
    EXPECT_EQ(s["bridge_device_id"], "BRIDGE-A");
    ASSERT_EQ(s["device_count"], 1);
    const Json& dev = s["devices"][0];
    EXPECT_EQ(dev["device_identifier"], "C12233445566");
    EXPECT_EQ(dev["mac_addresses"], Json::array({badge_mac}));
    for (const auto& smp : dev["samples"])
      EXPECT_TRUE(samples.emplace(smp[0].get<double>(), smp[1].get<int>()).second) << "sample sent twice";
    ++messages;
  }
  EXPECT_EQ(messages, 3) << captured.substr(0, 600);
  EXPECT_EQ(static_cast<int>(samples.size()), badge_ads);
}

TEST_F(BridgeAdvertisementMonitorE2E, SilenceIsReportedUnhealthyAndDataBackHealthyAtQosZero) {
  auto hub = connected_hub();
  ASSERT_TRUE(hub->mqtt()->connected());
  std::string captured;
  std::thread sub = subscribe(captured);

  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake bridge(bus);
  auto conn = std::make_shared<devices::DebugConnection>(bridge.open());
  bridge::AdvMonitorDeps deps;
  deps.clock = &clock;
  deps.sleeper = &sleeper;
  bridge::BridgeAdvertisementMonitor mon(
      conn, "BRIDGE-A", [&](const Json& event) { hub->event_handler_advertisement(event); }, nullptr, nullptr, true,
      deps);
  // A minute without advertisements, then a badge is heard again.
  clock.advance(61s);
  mon._no_data_step(false);
  EXPECT_FALSE(mon.connection_healthy.load());
  bridge.add_ring_entry({summary("C1:22:33:44:55:66", -50), name_ad("XQ@C12233445566")});
  mon._read_advertisements();
  mon._no_data_step(true);
  EXPECT_TRUE(mon.connection_healthy.load());
  sub.join();

  std::vector<std::pair<std::string, std::string>> statuses;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0 ite/machines/me1/advertisements ", 0) != 0) continue;  // health events go at QoS 0
    const Json msg = Json::parse(line.substr(line.find(' ', 2) + 1));
    ASSERT_EQ(msg["event_type"], "ble_advertisement");
    const Json& ev = msg["event"];
    ASSERT_EQ(ev["event_type"], "ble_monitor_status");
    EXPECT_EQ(ev["bridge_device_id"], "BRIDGE-A");
    statuses.emplace_back(ev["status"].get<std::string>(), ev["reason"].get<std::string>());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"unhealthy", "NO_DATA_TIMEOUT"},
                                                                      {"healthy", "ADS_RESUMED"}};
  EXPECT_EQ(statuses, expected) << captured.substr(0, 800);
}

}  // namespace
}  // namespace talvenor::events
