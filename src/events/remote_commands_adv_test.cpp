// The other-devices window command over a private policy (fake clock, fake
// bridge settings) and a stream publisher that records its key frames.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/adv_other.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"

namespace talvenor::events {
namespace {

Json obj(std::string_view text) { return Json::parse(text); }

struct KeyframeStream : AdvStreamHandler {
  int keyframes = 0;
  bool fail = false;
  bool handle(const Json&, EventMqttClient&) override { return false; }
  void force_keyframe() override {
    ++keyframes;
    if (fail) throw std::runtime_error("publisher gone");
  }
};

class AdvOtherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dependencies d = rig.dependencies();
    d.adv_other_open_window = [this](const Json& s, const Json& n, const Json& data) {
      return policy.open_window(s, n, data);
    };
    d.adv_other_state = [this] { return policy.state(); };
    d.make_adv_other_stream = [this](std::function<std::optional<Json>()>) { return stream; };
    hub = rig.make_hub(d);
    client = rig.last_mqtt();
  }
  Json ack(const Json& command) { return testing::ack_of(*hub, *client, command); }
  Json window(const Json& fields) {
    Json command = fields;
    command["command"] = "adv_other_window";
    return ack(command);
  }

  core::FakeClock clock;
  std::optional<Json> settings;  // the bridge settings section
  bridge::adv_other::OtherDevicesPolicy policy{[this] { return settings; }, &clock};
  std::shared_ptr<KeyframeStream> stream = std::make_shared<KeyframeStream>();
  testing::PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<testing::FakeMqttClient> client;
};

TEST_F(AdvOtherWindowTest, OpensReportsAndClosesWithKeyFramesEachTime) {
  Json a = window(obj(R"({"seconds": 3600, "name_regex": "  ^Tag  "})"));
  ASSERT_EQ(a["status"], "ok") << a.dump();
  EXPECT_EQ(a["active"], true);
  EXPECT_EQ(a["source"], "window");
  EXPECT_EQ(a["name_regex"], "^Tag");  // trimmed
  EXPECT_EQ(a["data_regex"], "");
  EXPECT_TRUE(a["window_until"].is_number());
  EXPECT_TRUE(cap.contains("adv_other_window: seconds=3600 -> active=True source=window name_regex='^Tag' data_regex=''"));
  EXPECT_EQ(stream->keyframes, 1);

  // Report only: the open window stays and the streams still restart.
  a = window(Json::object());
  EXPECT_EQ(a["source"], "window");
  EXPECT_EQ(stream->keyframes, 2);

  // Half a second later a half-second window has run out.
  a = window(obj(R"({"seconds": 0.5})"));
  EXPECT_EQ(a["active"], true);
  clock.advance(std::chrono::milliseconds(600));
  a = window(Json::object());
  EXPECT_EQ(a["active"], false);
  EXPECT_EQ(a["source"], nullptr);

  // Closing with the settings switched on falls back to the setting.
  settings = obj(R"({"adv_report_other": true, "adv_other_name_regex": "^X"})");
  a = window(obj(R"({"seconds": 0})"));
  EXPECT_EQ(a["active"], true);
  EXPECT_EQ(a["source"], "setting");
  EXPECT_EQ(a["window_until"], nullptr);
  EXPECT_EQ(stream->keyframes, 5);

  // A publisher that fails does not fail the command.
  stream->fail = true;
  EXPECT_EQ(window(Json::object())["status"], "ok");
}

TEST_F(AdvOtherWindowTest, RefusalsChangeNothingAndRestartNoStream) {
  ASSERT_EQ(window(obj(R"({"seconds": 60})"))["status"], "ok");
  const int keyframes = stream->keyframes;
  const std::string long_pattern(201, 'a');
  struct Case {
    Json fields;
    std::string message;
  } cases[] = {
      {obj(R"({"seconds": null})"), "seconds must be a number"},
      {obj(R"({"seconds": "60"})"), "seconds must be a number"},
      {obj(R"({"seconds": true})"), "seconds must be a number"},
      {obj(R"({"seconds": -1})"), "seconds must be between 0 and 3600"},
      {obj(R"({"seconds": 3600.5})"), "seconds must be between 0 and 3600"},
      {obj(R"({"seconds": 0, "name_regex": 5})"), "name_regex must be a string"},
      {Json{{"seconds", 10}, {"data_regex", long_pattern}}, "data_regex is longer than 200 characters"},
  };
  for (const Case& c : cases) {
    const Json a = window(c.fields);
    EXPECT_EQ(a["status"], "error") << c.fields.dump();
    EXPECT_EQ(a["message"], c.message) << c.fields.dump();
  }
  const Json bad = window(obj(R"({"seconds": 10, "name_regex": "("})"));
  EXPECT_EQ(bad["message"].get<std::string>().rfind("name_regex is not a valid regular expression: ", 0), 0u);
  // The window opened first is still there, untouched; no stream restarted.
  const Json a = window(Json::object());
  EXPECT_EQ(a["source"], "window");
  EXPECT_EQ(stream->keyframes, keyframes + 1);
  EXPECT_EQ(window(Json{{"seconds", 10}, {"data_regex", std::string(200, 'a')}})["status"], "ok");
}

}  // namespace
}  // namespace talvenor::events
