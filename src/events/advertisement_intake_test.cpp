// Advertisement records: published over MQTT only.
#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

struct Harvest : PipelineBridgeService {
  std::optional<bool> answer;
  bool set_settings_wake_event() override { return true; }
  std::shared_ptr<SettingsWakeable> update_monitor() override { return nullptr; }
  std::optional<bool> should_harvest_advertisements() override {
    if (!answer) throw std::runtime_error("no test");
    return answer;
  }
};

struct Stream : AdvStreamHandler {
  bool publish_json = false;
  std::vector<Json> seen;
  bool handle(const Json& summary, EventMqttClient&) override {
    seen.push_back(summary);
    return publish_json;
  }
  void force_keyframe() override {}
};

class AdvertisementTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::shared_ptr<Stream> stream = std::make_shared<Stream>();
  std::shared_ptr<Stream> other = std::make_shared<Stream>();
  std::unique_ptr<EventProcessor> hub(bool with_streams) {
    Dependencies d = rig.dependencies();
    if (with_streams) {
      d.make_adv_stream = [this](auto) { return stream; };
      d.make_adv_other_stream = [this](auto) { return other; };
    }
    return rig.make_hub(d);
  }
};

TEST_F(AdvertisementTest, SummaryGoesToTheStreamAndAsJsonWhenTheStreamSaysSo) {
  auto h = hub(true);
  const Json summary = obj(R"({"event_type": "ble_advertisement_summary", "bridge_device_id": "B1",
                               "device_count": 2, "window": 5})");
  h->event_handler_advertisement(summary);
  EXPECT_EQ(stream->seen, std::vector<Json>{summary});
  EXPECT_TRUE(rig.last_mqtt()->topic_publishes().empty());
  stream->publish_json = true;
  h->event_handler_advertisement(summary);
  const auto pubs = rig.last_mqtt()->topic_publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].qos, 1);
  EXPECT_FALSE(pubs[0].retain);
  EXPECT_EQ(pubs[0].payload["summary"], obj(R"({"bridge_device_id": "B1", "interval_seconds": null,
                                                 "device_count": 2, "devices": [], "connections": null})"));
  EXPECT_EQ(pubs[0].payload["timestamp"], 1760000000.0);
  EXPECT_TRUE(rig.rows().empty());  // never stored
}

TEST_F(AdvertisementTest, HarvestingSwitchGatesSummariesButNotOtherDevices) {
  auto h = hub(false);
  auto service = std::make_shared<Harvest>();
  service->answer = false;
  h->set_bridge_service(service);
  h->event_handler_advertisement(obj(R"({"event_type": "ble_advertisement_summary"})"));
  h->event_handler_advertisement(obj(R"({"event_type": "ble_other_devices", "_private": 1, "rows": []})"));
  const auto pubs = rig.last_mqtt()->topic_publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "talvenor/machines/m1/adv_other");
  EXPECT_EQ(pubs[0].payload, obj(R"({"event_type": "ble_other_devices", "rows": [], "machine_info": {"machine_id": "m1"}})"));
  service->answer.reset();  // a failing test counts as closed
  EXPECT_FALSE(h->_adv_publish_allowed());
  h->set_bridge_service(nullptr);
  EXPECT_TRUE(h->_adv_publish_allowed());
}

TEST_F(AdvertisementTest, SingleAdvertisementOutcomesNeverLeakCredentials) {
  auto h = hub(false);
  rig.last_mqtt()->config = obj(R"({"host": "h", "password": "pw-secret", "jwt_token": "jwt-secret"})");
  h->event_handler_advertisement(obj(R"({"mac_address": "AA:BB", "rssi": -50, "bridge_device_id": "B1"})"));
  auto pubs = rig.last_mqtt()->topic_publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].qos, 0);
  EXPECT_EQ(pubs[0].payload["event_type"], "ble_advertisement");
  EXPECT_TRUE(cap.contains("BLE ADV: AA:BB RSSI=-50dBm name=unknown bridge=B1"));
  rig.last_mqtt()->advertisement_topic.reset();
  h->event_handler_advertisement(obj(R"({"event_type": "ble_advertisement"})"));
  EXPECT_TRUE(cap.contains("MQTT: No advertisement topic available"));
  rig.last_mqtt()->is_enabled = false;
  h->event_handler_advertisement(obj(R"({})"));
  EXPECT_TRUE(cap.contains("MQTT: MQTT client not enabled or not available"));
  EXPECT_TRUE(cap.contains("EVENT: Received BLE advertisement for None from bridge None"));
  for (const std::string& line : rig.lines()) {
    EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("jwt-secret"), std::string::npos) << line;
  }
}

// "Published" only when a connected session took the record; otherwise the
// line says it was dropped (advertisements are live only).
TEST_F(AdvertisementTest, PublishedIsLoggedOnlyWhenAConnectedSessionTookTheRecord) {
  struct Case {
    const char* name;
    const char* record;
    const char* published;  // the log line of a record taken
    const char* dropped;    // the log line of a record not taken
    const char* stdout_published;
  };
  const Case cases[] = {
      {"summary", R"({"event_type": "ble_advertisement_summary", "bridge_device_id": "B1", "device_count": 2})",
       "MQTT: Published BLE advertisement summary to topic talvenor/machines/m1/advertisements for 2 device(s)",
       "MQTT: BLE advertisement summary for 2 device(s) dropped: no connected MQTT session took it",
       "MQTT DEBUG: Published summary to "},
      {"single", R"({"mac_address": "AA:BB", "bridge_device_id": "B1"})",
       "MQTT: Published BLE advertisement to topic talvenor/machines/m1/advertisements for AA:BB from bridge B1",
       "MQTT: BLE advertisement for AA:BB from bridge B1 dropped: no connected MQTT session took it",
       "MQTT DEBUG: Published to "},
  };
  auto h = hub(false);
  const auto mqtt = rig.last_mqtt();
  for (const auto& c : cases) {
    for (const bool connected : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (connected ? " connected" : " not connected"));
      cap.clear();
      const std::size_t lines_before = rig.lines().size();
      mqtt->is_connected = connected;
      h->event_handler_advertisement(obj(c.record));
      EXPECT_EQ(cap.contains(c.published), connected);
      EXPECT_EQ(cap.contains(c.dropped), !connected);
      const auto lines = rig.lines();
      bool said_published = false;
      for (std::size_t i = lines_before; i < lines.size(); ++i)
        said_published = said_published || lines[i].find(c.stdout_published) != std::string::npos;
      EXPECT_EQ(said_published, connected);
    }
  }
}

}  // namespace
}  // namespace talvenor::events
