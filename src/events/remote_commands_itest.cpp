// Console commands against a real mosquitto: commands published with
// mosquitto_pub, acknowledgements read with mosquitto_sub, byte for byte as
// python3's json.dumps writes them; a command that outlasts the keep-alive
// does not cost the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "cloud/usb_power.h"
#include "cloud/usb_power_fake.h"
#include "core/process.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;

constexpr const char* kPrefix = "cmdtest";

class CommandsMosquitto : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  // A hub whose MQTT client is a real DurerMqtt on the broker's plain port.
  std::unique_ptr<EventProcessor> make_hub(const std::string& machine_id, int keepalive_sec) {
    block_ = {{"host", "127.0.0.1"},
              {"port", broker_->plain_port()},
              {"username", Mosquitto::USERNAME},
              {"password", Mosquitto::PASSWORD},
              {"topic_prefix", kPrefix},
              {"transport", "tcp"},
              {"keepalive_sec", keepalive_sec}};
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block_);
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");  // connects and subscribes to the commands topic
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub->mqtt()->connected());
    EXPECT_TRUE(broker_->wait_for_log("machines/" + machine_id + "/commands"));
    return hub;
  }
  static std::string topic(const std::string& machine_id, const std::string& leaf) {
    return std::string(kPrefix) + "/machines/" + machine_id + "/" + leaf;
  }
  // mosquitto_sub on `t` for `count` messages, started before the caller
  // publishes anything.
  static std::future<std::string> subscribe(const std::string& t, int count, int timeout_sec) {
    auto f = std::async(std::launch::async, [t, count, timeout_sec] { return broker_->subscribe_once(t, count, timeout_sec); });
    std::this_thread::sleep_for(400ms);  // the subscription is in place
    return f;
  }
  // The payloads of `mosquitto_sub -v` output lines ("<topic> <payload>").
  static std::vector<std::string> payloads(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      // mosquitto_sub's own notes ("Timed out") are not messages.
      const auto space = line.find(' ');
      if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) out.push_back(line.substr(space + 1));
    }
    return out;
  }

  testing::PipelineRig rig;
  Json block_;
};

TEST_F(CommandsMosquitto, AcknowledgementBytesEqualPythonsCompactDump) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  auto hub = make_hub("m-bytes", 30);
  auto acks = subscribe(topic("m-bytes", "diagnostics"), 1, 10);
  ASSERT_EQ(broker_->publish(topic("m-bytes", "commands"),
                             R"({"command": "caf\u00e9\u2014x", "request_id": "req-\u2014-1"})", false, 1),
            0);
  const std::vector<std::string> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 1u);
  const core::ProcessResult python = core::run_process(
      {"python3", "-c",
       "import json,sys; a=json.loads(sys.argv[1]); "
       "assert a['message'] == 'Unknown command: caf\\u00e9\\u2014x', a; "
       "sys.stdout.write(json.dumps(a, separators=(',', ':')))",
       got[0]},
      10s);
  ASSERT_TRUE(python.ok()) << python.output;
  EXPECT_EQ(got[0], python.output);
  EXPECT_NE(got[0].find(R"("request_id":"req-\u2014-1","command":"caf\u00e9\u2014x","status":"error")"),
            std::string::npos)
      << got[0];
  hub->shutdown(10.0);
}

// The installer monitor's update check, made slow by a powercfg run.
struct SlowMonitor : SettingsWakeable, UpdateCheckingComponent {
  void wake() override {}
  void check_new_version() override { cloud::usb_power::query_usb_selective_suspend(); }
};

TEST_F(CommandsMosquitto, ACommandLongerThanTheKeepAliveKeepsTheConnectionAndTheOrder) {
  cloud::usb_power::testing::FakePowercfg powercfg;
  powercfg.set_values(1, 1);
  powercfg.set_sleep("query", 6.0);  // well past 1.5 x the 1 s keep-alive
  auto hub = make_hub("m-keep", 1);
  hub->set_msi_monitor(std::make_shared<SlowMonitor>());
  auto status = subscribe(topic("m-keep", "status"), 2, 10);
  auto acks = subscribe(topic("m-keep", "diagnostics"), 2, 15);
  ASSERT_EQ(broker_->publish(topic("m-keep", "commands"), R"({"command": "check_firmware", "request_id": "slow"})"), 0);
  ASSERT_EQ(broker_->publish(topic("m-keep", "commands"), R"({"command": "diagnostics", "request_id": "behind"})"), 0);
  const std::vector<std::string> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 2u);
  const Json first = Json::parse(got[0]);
  const Json second = Json::parse(got[1]);
  EXPECT_EQ(first["request_id"], "slow");
  EXPECT_EQ(first["durer_update_checked"], true);
  EXPECT_EQ(second["request_id"], "behind");
  EXPECT_EQ(second["message"], "module not available");
  EXPECT_EQ(powercfg.calls().size(), 1u);

  // Only the retained "online": no "offline" will, no dropped session.
  EXPECT_EQ(payloads(status.get()), std::vector<std::string>{"online"});
  EXPECT_EQ(broker_->log().find("exceeded timeout"), std::string::npos);
  EXPECT_TRUE(hub->mqtt()->connected());
  hub->shutdown(10.0);
}

TEST_F(CommandsMosquitto, RestartAnswersThenTheNewConnectionAnswersTheNextCommand) {
  auto hub = make_hub("m-restart", 30);
  const EventMqttClientPtr first = hub->mqtt();
  auto acks = subscribe(topic("m-restart", "diagnostics"), 2, 15);
  auto status = subscribe(topic("m-restart", "status"), 3, 12);
  ASSERT_EQ(broker_->publish(topic("m-restart", "commands"), R"({"command": "restart", "request_id": "r1"})"), 0);
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));  // the restart worker's pause
  rig.clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 500 && !hub->exit_flag(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hub->exit_flag());
  ASSERT_NE(hub->mqtt(), first);
  hub->mqtt()->set_status("online");  // the new client connects on first use
  for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hub->mqtt()->connected());
  std::this_thread::sleep_for(200ms);  // its commands subscription is in place
  ASSERT_EQ(broker_->publish(topic("m-restart", "commands"), R"({"command": "nope", "request_id": "r2"})"), 0);
  const std::vector<std::string> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Json::parse(got[0])["request_id"], "r1");
  EXPECT_EQ(Json::parse(got[0])["message"], "Restarting internal services");
  EXPECT_EQ(Json::parse(got[1])["request_id"], "r2");
  // The old session said "offline" as it closed, the new one "online".
  EXPECT_EQ(payloads(status.get()), (std::vector<std::string>{"online", "offline", "online"}));
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::events
