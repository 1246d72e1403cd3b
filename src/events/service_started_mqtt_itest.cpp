// The start-up answer against a real mosquitto: an answer repeating the
// broker settings in force leaves the connection as it is, one naming other
// broker settings reconnects at once; either way a console command sent
// right after is executed and the retained status says "online".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;

constexpr const char* kPrefix = "starttest";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class StartUpAnswerMosquitto : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  Json settings(int keepalive_sec) const {
    return {{"machine_settings",
             {{"mqtt",
               {{"host", "127.0.0.1"},
                {"port", broker_->plain_port()},
                {"username", Mosquitto::USERNAME},
                {"password", Mosquitto::PASSWORD},
                {"topic_prefix", kPrefix},
                {"transport", "tcp"},
                {"keepalive_sec", keepalive_sec}}}}}};
  }
  // A hub whose client reads the settings cache as the shipped one does,
  // connected with its commands subscription as before the start-up push.
  std::unique_ptr<EventProcessor> connected_hub(const std::string& machine_id) {
    settings::settings_cache::set_effective_settings(settings(30));
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory_over(
        [] { return settings::settings_cache::get_effective_machine_settings(); });
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");
    EXPECT_TRUE(eventually([&] { return hub->mqtt()->connected(); }));
    EXPECT_TRUE(broker_->wait_for_log("machines/" + machine_id + "/commands (QoS", 10s));
    return hub;
  }
  // Connections the broker took from clients of this machine.
  static std::size_t connections(const std::string& machine_id) {
    const std::string log = broker_->log();
    std::size_t n = 0;
    for (auto at = log.find("New client connected"); at != std::string::npos;
         at = log.find("New client connected", at + 1)) {
      const auto end = log.find('\n', at);
      if (log.substr(at, end - at).find(machine_id) != std::string::npos) ++n;
    }
    return n;
  }
  static std::string topic(const std::string& machine_id, const std::string& leaf) {
    return std::string(kPrefix) + "/machines/" + machine_id + "/" + leaf;
  }
  // Publishes one command and returns what arrived on the diagnostics topic.
  static std::string acknowledgement_of(const std::string& machine_id, const std::string& request_id) {
    auto acks = std::async(std::launch::async,
                           [t = topic(machine_id, "diagnostics")] { return broker_->subscribe_once(t, 1, 10); });
    EXPECT_TRUE(broker_->wait_for_log(topic(machine_id, "diagnostics") + " (QoS", 10s));
    const Json command = {{"command", "fleet_sweep_status"}, {"request_id", request_id}};
    EXPECT_EQ(broker_->publish(topic(machine_id, "commands"), command.dump(), false, 1), 0);
    return acks.get();
  }

  testing::PipelineRig rig;
};

TEST_F(StartUpAnswerMosquitto, AnswerRepeatingTheBrokerSettingsKeepsTheConnection) {
  auto hub = connected_hub("m-same");
  const EventMqttClientPtr first = hub->mqtt();
  ASSERT_EQ(connections("m-same"), 1u);
  rig.console.answer("/push_event/", {200, Json{{"effective_settings", settings(30)}}.dump()});
  hub->generate_service_started_event();
  EXPECT_EQ(hub->mqtt(), first);
  EXPECT_TRUE(hub->mqtt()->connected());
  const std::string ack = acknowledgement_of("m-same", "same-1");
  EXPECT_NE(ack.find(R"("request_id":"same-1")"), std::string::npos) << ack;
  EXPECT_EQ(connections("m-same"), 1u);  // the broker saw no second connection
  hub->shutdown(10.0);
}

TEST_F(StartUpAnswerMosquitto, AnswerNamingOtherBrokerSettingsReconnectsAtOnce) {
  auto hub = connected_hub("m-other");
  const EventMqttClientPtr first = hub->mqtt();
  // The event's own upload is answered without settings, the forced push with others.
  rig.console.answer_once("/push_event/", {200, "{}"});
  rig.console.answer("/push_event/", {200, Json{{"effective_settings", settings(45)}}.dump()});
  hub->generate_service_started_event();
  ASSERT_NE(hub->mqtt(), first);
  // Connected before anything else uses it: no minute offline.
  EXPECT_TRUE(eventually([&] { return hub->mqtt()->connected(); }, 5s));
  EXPECT_GE(connections("m-other"), 2u);
  // The old client's close retains "offline"; the new one's "online" follows.
  std::string status;
  EXPECT_TRUE(eventually([&] {
    status = broker_->subscribe_once(topic("m-other", "status"), 1, 2);
    return status.find(topic("m-other", "status") + " online") != std::string::npos;
  }, 5s)) << status;
  const std::string ack = acknowledgement_of("m-other", "other-1");
  EXPECT_NE(ack.find(R"("request_id":"other-1")"), std::string::npos) << ack;
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::events
