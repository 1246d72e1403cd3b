// The production hooks of the advertisement streams and the other-devices policy.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/adv_other.h"
#include "events/event_processor.h"
#include "logon/presence/walkaway_lock_watch.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

class StreamingMqttClient : public testing::FakeMqttClient {
 public:
  bool has_stream_operations() override { return true; }
  std::optional<bool> adv_stream_granted() override { return true; }
  std::optional<bool> adv_other_stream_granted() override { return other_granted; }
  std::optional<std::string> get_adv_stream_topic() override { return std::string("t/adv/m1"); }
  std::optional<std::string> get_adv_other_stream_topic() override { return std::string("t/adv_other/m1"); }
  bool publish_bytes(const std::string& topic, const std::string& payload, int qos) override {
    frames.push_back({topic, payload, qos});
    return true;
  }
  struct Frame {
    std::string topic, payload;
    int qos;
  };
  std::vector<Frame> frames;
  std::optional<bool> other_granted = true;
};

std::function<std::optional<Json>()> settings_of(Json s) {
  return [s] { return std::optional<Json>(s); };
}

TEST(AdvStreamWiring, PublishersSendFramesOrFallBackToJson) {
  const Dependencies d = Dependencies::production();
  ASSERT_TRUE(d.make_adv_stream && d.make_adv_other_stream && d.adv_other_to_stream_summary &&
              d.set_adv_other_settings_source);
  const Json compact = {{"adv_stream_format", "compact"}};
  const auto badges = d.make_adv_stream(settings_of(compact));
  const Json summary = {{"timestamp", 10.0}, {"bridge_device_id", "B1"}, {"devices", Json::array()}};
  testing::FakeMqttClient plain;  // has no stream operations
  EXPECT_TRUE(badges->handle(summary, plain));
  StreamingMqttClient streaming;
  EXPECT_FALSE(badges->handle(summary, streaming));
  ASSERT_EQ(streaming.frames.size(), 1u);
  EXPECT_EQ(streaming.frames[0].topic, "t/adv/m1");
  EXPECT_EQ(streaming.frames[0].qos, 1);
  EXPECT_EQ(static_cast<unsigned char>(streaming.frames[0].payload[0]), 0x11);

  // The other-devices publisher asks its own grant and uses its own topic.
  const auto others = d.make_adv_other_stream(settings_of(compact));
  const Json frame = {{"event_type", "ble_other_devices"}, {"timestamp", 10.0}, {"bridge_device_id", "B1"},
                      {"devices", Json::array()}};
  const Json other_summary = d.adv_other_to_stream_summary(frame);
  EXPECT_EQ(other_summary["interval_seconds"], 2.0);
  streaming.other_granted = false;
  EXPECT_TRUE(others->handle(other_summary, streaming));
  streaming.other_granted = true;
  EXPECT_FALSE(others->handle(other_summary, streaming));
  EXPECT_EQ(streaming.frames.back().topic, "t/adv_other/m1");
}

TEST(AdvStreamWiring, SettingsSourceReachesThePolicy) {
  const Dependencies d = Dependencies::production();
  d.set_adv_other_settings_source(settings_of({{"adv_report_other", "yes"}}));
  EXPECT_TRUE(bridge::adv_other::policy().active());
  d.set_adv_other_settings_source(settings_of(Json::object()));
  EXPECT_FALSE(bridge::adv_other::policy().active());
  bridge::adv_other::policy().set_settings_source({});
  bridge::adv_other::policy().reset_for_testing();
}

TEST(WalkAwayWiring, FidoSignInsReachTheWalkAwayLockWhenInstalled) {
  const Dependencies d = Dependencies::production();
  ASSERT_TRUE(d.note_session_fido_logon);
  // Nothing installed: the notice is dropped.
  d.note_session_fido_logon(Json(3), Json{{"auth_method", "fido"}, {"transaction_id", "tx"}}, nullptr);
  EXPECT_TRUE(logon::walkaway_lock::snapshot().is_null());

  // Installed without a sign-in monitor: the notice is armed and declined.
  logon::walkaway_lock::install({});
  d.note_session_fido_logon(Json(3), Json{{"auth_method", "fido"}, {"transaction_id", "tx"}}, nullptr);
  Json refusals;
  // The notice is judged on the lock's own thread: a loaded machine may take a while.
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < give_up;) {
    refusals = logon::walkaway_lock::snapshot()["refusals"];
    if (!refusals.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  logon::walkaway_lock::uninstall();
  EXPECT_EQ(refusals, (Json{{"no_monitor", 1}}));
}

TEST(LogonUiWiring, HealthRecordSamplesTheMachine) {
  const Dependencies d = Dependencies::production();
  ASSERT_TRUE(d.logonui_snapshot);
  const Json report = d.logonui_snapshot();
  ASSERT_TRUE(report.contains("count")) << report.dump();
  EXPECT_TRUE(report["procs"].is_array());
  EXPECT_LE(report["procs"].size(), 4u);
}

}  // namespace
}  // namespace talvenor::events
