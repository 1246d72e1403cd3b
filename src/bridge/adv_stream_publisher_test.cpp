#include "bridge/adv_stream_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "bridge/adv_stream_codec_detail.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::bridge::adv_stream_publisher {
namespace {

using namespace std::chrono_literals;

class FakeStreamClient : public StreamMqttClient {
 public:
  bool has_ops = true;
  std::optional<bool> granted = true;
  std::optional<std::string> topic = "p/adv/m1";
  bool accept = true;
  std::vector<std::pair<std::string, std::string>> sent;

  bool has_stream_operations() override { return has_ops; }
  std::optional<bool> adv_stream_granted() override { return granted; }
  std::optional<bool> adv_other_stream_granted() override { return granted; }
  std::optional<std::string> get_adv_stream_topic() override { return topic; }
  std::optional<std::string> get_adv_other_stream_topic() override { return topic; }
  bool publish_bytes(const std::string& t, const std::string& payload, int qos) override {
    EXPECT_EQ(qos, 1);
    if (accept) sent.emplace_back(t, payload);
    return accept;
  }
};

TEST(AdvStreamPublisherResolve, FormatsAndIntervals) {
  const std::vector<std::pair<Json, std::string>> formats = {
      {" COMPACT ", "compact"}, {"Both", "both"}, {"legacy", "legacy"}, {"fast", "legacy"},
      {"", "legacy"},           {nullptr, "legacy"}, {1, "legacy"}};
  for (const auto& [v, want] : formats) EXPECT_EQ(resolve_format(v), want) << v;
  const std::vector<std::pair<Json, double>> intervals = {
      {true, 5.0}, {"10", 5.0}, {std::nan(""), 5.0}, {-5, 0.0}, {1000, 300.0}, {INFINITY, 300.0},
      {-INFINITY, 0.0}, {7, 7.0}};
  for (const auto& [v, want] : intervals) EXPECT_EQ(resolve_keyframe_interval(v), want) << v;
  EXPECT_EQ(resolve_keyframe_interval("x", 900.0), 900.0);  // the default is not clamped
}

struct PublisherFixture : ::testing::Test {
  core::FakeClock clock;
  Json settings = {{"adv_stream_format", "compact"}, {"adv_keyframe_interval_sec", 5}};
  int getter_calls = 0;
  bool getter_throws = false;
  std::uint16_t next_sid = 100;
  FakeStreamClient mqtt;
  AdvStreamPublisher pub{Options{.settings_getter =
                                     [this]() -> std::optional<Json> {
                                       ++getter_calls;
                                       if (getter_throws) throw std::runtime_error("settings cache gone");
                                       return settings;
                                     },
                                 .clock = &clock,
                                 .random_sid = [this] { return next_sid++; }}};

  static Json summary(const char* bridge, double ts, int rssi = -50) {
    return {{"timestamp", ts},
            {"bridge_device_id", bridge},
            {"devices", {{{"device_identifier", "AA:BB:CC:DD:EE:01"}, {"rssi_last", rssi}, {"last_ts", 0.5}}}}};
  }
};

TEST_F(PublisherFixture, CompactAndBothAndSilence) {
  EXPECT_FALSE(pub.handle(summary("b1", 1.0), &mqtt));
  ASSERT_EQ(mqtt.sent.size(), 1u);
  EXPECT_EQ(mqtt.sent[0].first, "p/adv/m1");
  EXPECT_EQ(static_cast<unsigned char>(mqtt.sent[0].second[0]), 0x11);
  EXPECT_FALSE(pub.handle(summary("b1", 2.0), &mqtt));  // nothing new
  Json snap = pub.snapshot();
  EXPECT_EQ(snap["summaries_with_nothing_new"], 1);
  EXPECT_EQ(snap["frames_published"], 1);
  EXPECT_EQ(snap["bytes_published"], mqtt.sent[0].second.size());
  EXPECT_EQ(snap["streams"]["b1"]["sid"], 100);
  settings["adv_stream_format"] = "both";
  clock.advance(2s);
  EXPECT_TRUE(pub.handle(summary("b1", 3.0, -60), &mqtt));
  EXPECT_EQ(mqtt.sent.size(), 2u);
}

TEST_F(PublisherFixture, SettingsAreCachedForTwoSeconds) {
  pub.handle(summary("b1", 1.0), &mqtt);
  clock.advance(1900ms);
  pub.handle(summary("b1", 2.0), &mqtt);
  EXPECT_EQ(getter_calls, 1);
  clock.advance(100ms);
  pub.handle(summary("b1", 3.0), &mqtt);
  EXPECT_EQ(getter_calls, 2);
  // A failing getter gives "legacy" for two seconds without a log line.
  core::logging::ScopedCapture cap("talvenor_durer.adv_stream_publisher");
  getter_throws = true;
  clock.advance(2s);
  EXPECT_TRUE(pub.handle(summary("b1", 4.0), &mqtt));
  EXPECT_EQ(pub.snapshot()["active_format"], "legacy");
  EXPECT_TRUE(pub.snapshot()["streams"].empty());
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST_F(PublisherFixture, FallBacksAndTheirReasons) {
  core::logging::ScopedCapture cap("talvenor_durer.adv_stream_publisher");
  struct Case {
    std::function<void(FakeStreamClient&)> setup;
    bool null_client;
    const char* reason;
  };
  const Case cases[] = {
      {[](FakeStreamClient&) {}, true, "mqtt client cannot publish frames"},
      {[](FakeStreamClient& c) { c.has_ops = false; }, false, "mqtt client cannot publish frames"},
      {[](FakeStreamClient& c) { c.granted = std::nullopt; }, false, "mqtt not connected"},
      {[](FakeStreamClient& c) { c.granted = false; }, false, "topic not granted to this session"},
      {[](FakeStreamClient& c) { c.topic = ""; }, false, "no stream topic"},
  };
  for (const auto& c : cases) {
    FakeStreamClient client;
    ASSERT_FALSE(pub.handle(summary("b1", 1.0), &client));  // a stream exists
    c.setup(client);
    EXPECT_TRUE(pub.handle(summary("b1", 2.0), c.null_client ? nullptr : &client));
    const Json snap = pub.snapshot();
    EXPECT_EQ(snap["fallback_reason"], c.reason);
    EXPECT_EQ(snap["active_format"], "legacy");
    EXPECT_TRUE(snap["streams"].empty());
  }
  EXPECT_EQ(cap.records().size(), 1u);  // only the grant warning
  // Again within 300 s: no second warning; after it, one more.
  mqtt.granted = false;
  pub.handle(summary("b1", 3.0), &mqtt);
  EXPECT_EQ(cap.records().size(), 1u);
  clock.advance(300s);
  pub.handle(summary("b1", 4.0), &mqtt);
  EXPECT_EQ(cap.records().size(), 2u);
}

TEST_F(PublisherFixture, RefusedFrameForcesAKeyframeAndNewStreamsAvoidRetiredIds) {
  ASSERT_FALSE(pub.handle(summary("b1", 1.0), &mqtt));
  mqtt.accept = false;
  EXPECT_TRUE(pub.handle(summary("b1", 2.0, -70), &mqtt));
  Json snap = pub.snapshot();
  EXPECT_EQ(snap["fallback_reason"], "frame not accepted by the mqtt session");
  EXPECT_EQ(snap["active_format"], "compact");
  EXPECT_EQ(snap["frames_published"], 1);
  mqtt.accept = true;
  EXPECT_FALSE(pub.handle(summary("b1", 3.0, -71), &mqtt));
  EXPECT_EQ(static_cast<unsigned char>(mqtt.sent.back().second[0]), 0x11);
  // After a fall-back the next stream gets an id that was not retired.
  mqtt.granted = std::nullopt;
  pub.handle(summary("b1", 4.0), &mqtt);
  mqtt.granted = true;
  next_sid = 100;  // the draw hits the retired id first
  pub.handle(summary("b1", 5.0), &mqtt);
  EXPECT_EQ(pub.snapshot()["streams"]["b1"]["sid"], 101);
}

TEST_F(PublisherFixture, IdleStreamsRetireAfter120Seconds) {
  pub.handle(summary("b1", 1.0), &mqtt);
  Json null_id = summary("x", 1.0);
  null_id["bridge_device_id"] = nullptr;
  pub.handle(null_id, &mqtt);
  Json none = summary("x", 1.0);
  none.erase("bridge_device_id");
  pub.handle(none, &mqtt);
  EXPECT_EQ(pub.snapshot()["streams"].size(), 2u);  // "b1" and "None"
  EXPECT_TRUE(pub.snapshot()["streams"].contains("None"));
  clock.advance(120s);
  pub.handle(summary("b2", 1.0), &mqtt);
  EXPECT_EQ(pub.snapshot()["streams"].size(), 3u);
  clock.advance(1ms);
  pub.handle(summary("b2", 2.0), &mqtt);
  EXPECT_EQ(pub.snapshot()["streams"].size(), 1u);
}

TEST_F(PublisherFixture, EncodeFailureRetiresOnlyThatBridge) {
  core::logging::ScopedCapture cap("talvenor_durer.adv_stream_publisher");
  pub.handle(summary("ok", 1.0), &mqtt);
  EXPECT_TRUE(pub.handle(summary("bad", 1e300), &mqtt));
  const Json snap = pub.snapshot();
  EXPECT_EQ(snap["encode_failures"], 1);
  EXPECT_EQ(snap["fallback_reason"], "encode failed");
  EXPECT_EQ(snap["active_format"], "compact");
  EXPECT_EQ(snap["streams"].size(), 1u);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_NE(cap.messages()[0].find("could not encode a summary of bridge bad (AdvStreamError: "), std::string::npos);
}

TEST(AdvStreamPublisherSnapshot, BeforeAnySummary) {
  AdvStreamPublisher pub(Options{.keyframe_default = 30.0, .name = "adv_other stream"});
  EXPECT_EQ(pub.snapshot().dump(),
            R"({"requested_format":"legacy","active_format":"legacy","fallback_reason":null,"keyframe_interval_sec":30.0,"frames_published":0,"bytes_published":0,"summaries_with_nothing_new":0,"encode_failures":0,"streams":{}})");
  // No settings getter: legacy, JSON only.
  FakeStreamClient c;
  EXPECT_TRUE(pub.handle(Json::object(), &c));
  EXPECT_TRUE(c.sent.empty());
}

}  // namespace
}  // namespace talvenor::bridge::adv_stream_publisher
