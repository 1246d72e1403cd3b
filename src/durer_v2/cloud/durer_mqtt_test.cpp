#include "durer_v2/cloud/durer_mqtt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/logging_fake.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::durer_v2 {
namespace {

using Json = nlohmann::ordered_json;

DurerMqtt::Options with_block(std::shared_ptr<Json> block) {
  DurerMqtt::Options o;
  o.machine_settings = [block]() -> std::optional<Json> { return Json::object({{"mqtt", *block}}); };
  o.transport_guard = [](const std::string&) {};
  return o;
}

std::vector<std::string> events_of(const core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) out.push_back(r.event);
  return out;
}

TEST(DurerMqttConfig, BlockConversion) {
  const MqttConfig empty = config_from_block(Json());
  EXPECT_EQ(empty.host, "");
  EXPECT_EQ(empty.port, 1883);
  EXPECT_EQ(empty.keepalive, 60);
  EXPECT_EQ(empty.topic_prefix, "talvenor");
  EXPECT_TRUE(empty.jwt_token.is_null());

  const MqttConfig c = config_from_block(Json::parse(
      R"({"host":" b.invalid ","port":"8883","tls":1,"username":"u","password":"p","jwt_token":"J","keepalive_sec":0,"topic_prefix":""})"));
  EXPECT_EQ(c.host, " b.invalid ");  // not trimmed
  EXPECT_EQ(c.port, 8883);
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.password, "J");  // the JWT wins
  EXPECT_EQ(c.keepalive, 60);
  EXPECT_EQ(c.topic_prefix, "talvenor");
  EXPECT_EQ(config_from_block(Json::parse(R"({"port":0,"password":"p"})")).port, 1883);
  EXPECT_EQ(config_from_block(Json::parse(R"({"port":7.9})")).port, 7);
  // A value with no integer is the conversion error, never a wrapped number.
  for (const char* bad : {R"({"port":"abc"})", R"({"port":1e30})", R"({"keepalive_sec":[1]})",
                          R"({"port":18446744073709551615})"})
    EXPECT_THROW(config_from_block(Json::parse(bad)), std::invalid_argument) << bad;
  // Any entry, the JWT included, makes another configuration.
  EXPECT_FALSE(config_from_block(Json::parse(R"({"jwt_token":"a"})")) ==
               config_from_block(Json::parse(R"({"jwt_token":"b"})")));
}

TEST(DurerMqttTopics, PrefixAndMachineSegment) {
  auto block = std::make_shared<Json>(Json::parse(R"({"topic_prefix":"/a/b//"})"));
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), with_block(block));
  const MqttTopics t = m._topics(m._build_config());
  EXPECT_EQ(t.status, "/a/b/machines/M-1/status");
  EXPECT_EQ(t.events, "/a/b/machines/M-1/events");
  EXPECT_EQ(m.get_advertisement_topic(), "/a/b/machines/M-1/advertisements");
  *block = Json::parse(R"({"topic_prefix":"///"})");
  EXPECT_EQ(m._topics(m._build_config()).status, "/machines/M-1/status");
  EXPECT_EQ(m.get_advertisement_topic(), "");
  EXPECT_FALSE(m.enabled());
  for (const Json& info : {Json(), Json::object(), Json::parse(R"({"machine_id":""})")})
    EXPECT_EQ(DurerMqtt(info).machine_id, "unknown");
}

TEST(DurerMqttConnect, PasswordInClearToARemoteBrokerIsRefusedAndTheConfigurationStays) {
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"broker.invalid","jwt_token":"jwt-secret"})"));
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), with_block(block));
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  EXPECT_TRUE(m.enabled());
  EXPECT_EQ(m._ensure_connected(), false);
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"mqtt_config_changed_reconnecting", "mqtt_connecting",
                                                      "mqtt_connection_error"}));
  EXPECT_FALSE(cap.contains("jwt-secret"));
  EXPECT_TRUE(m.client());  // kept: the next call connects again
  cap.clear();
  m.publish_event(Json::object());
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"mqtt_connecting", "mqtt_connection_error"}));
}

// A bus worker's publish never waits behind a connect in progress.
TEST(DurerMqttConnect, PublishDuringAConnectDropsTheMessage) {
  const int port = cloud::mqtt::testing::free_loopback_port();  // nothing listens there
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1"})"));
  (*block)["port"] = port;
  std::atomic<bool> in_guard{false}, release{false};
  auto o = with_block(block);
  o.transport_guard = [&](const std::string&) {
    in_guard = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  std::thread connecting([&] { m.set_status("online"); });
  while (!in_guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  m.publish_event(Json::object({{"a", 1}}));
  m.publish_to_topic("t/x", Json::object(), 1);
  release = true;
  connecting.join();
  const auto recs = cap.records();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].event, "mqtt_publish_event_error");
  EXPECT_EQ(recs[1].event, "mqtt_publish_to_topic_error");
  EXPECT_TRUE(cap.contains(std::string(MQTT_CONNECT_IN_PROGRESS)));
}

// Behind a connect, a publish drops as before but reads no settings; once
// the connect is over the next publish reads them again and connects.
TEST(DurerMqttConnect, PublishBehindAConnectDropsWithoutReadingTheSettings) {
  const int port = cloud::mqtt::testing::free_loopback_port();  // nothing listens there
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1"})"));
  (*block)["port"] = port;
  std::atomic<int> reads{0};
  std::atomic<bool> in_guard{false}, release{false};
  auto o = with_block(block);
  o.machine_settings = [block, &reads]() -> std::optional<Json> {
    ++reads;
    return Json::object({{"mqtt", *block}});
  };
  o.transport_guard = [&](const std::string&) {
    in_guard = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  std::thread connecting([&] { m.set_status("online"); });
  while (!in_guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  const int before = reads.load();
  m.publish_event(Json::object({{"a", 1}}));
  m.publish_to_topic("t/x", Json::object(), 1);
  EXPECT_EQ(reads.load(), before);
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"mqtt_publish_event_error", "mqtt_publish_to_topic_error"}));
  for (const auto& r : cap.records()) EXPECT_EQ(r.level, core::logging::DEBUG) << r.event;
  EXPECT_TRUE(cap.contains(std::string(MQTT_CONNECT_IN_PROGRESS)));
  release = true;
  connecting.join();

  cap.clear();
  m.publish_event(Json::object({{"a", 2}}));
  EXPECT_EQ(reads.load(), before + 1);
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"mqtt_connecting", "mqtt_connection_error"}));
}

}  // namespace
}  // namespace talvenor::durer_v2
