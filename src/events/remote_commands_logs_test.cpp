// collect_logs: the request table and the worker's early answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

namespace fs = std::filesystem;
using testing::FakeMqttClient;
using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

TEST(CollectLogsRequestTable, KeysOfEveryKind) {
  using Words = std::optional<std::vector<std::string>>;
  struct Case {
    const char* payload;
    Words include;
    std::optional<std::string> requested_by;
    int hours;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, std::nullopt, 24},
      {R"({"include": ["logs", 5, "event_logs", null, ["x"]]})", Words{{"logs", "event_logs"}}, std::nullopt, 24},
      {R"({"include": "logs"})", std::nullopt, std::nullopt, 24},
      {R"({"include": []})", Words{std::vector<std::string>{}}, std::nullopt, 24},
      {R"({"include": [1, true]})", Words{std::vector<std::string>{}}, std::nullopt, 24},
      {R"({"requested_by": ""})", std::nullopt, std::string(""), 24},
      {R"({"requested_by": 7})", std::nullopt, std::nullopt, 24},
      {R"({"event_log_hours": 0})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": -5})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": 500})", std::nullopt, std::nullopt, 168},
      {R"({"event_log_hours": 2.9})", std::nullopt, std::nullopt, 2},
      {R"({"event_log_hours": -0.5})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": 1e300})", std::nullopt, std::nullopt, 168},
      {R"({"event_log_hours": 18446744073709551615})", std::nullopt, std::nullopt, 168},
      {R"({"event_log_hours": -9223372036854775808})", std::nullopt, std::nullopt, 1},
      {R"({"event_log_hours": true})", std::nullopt, std::nullopt, 24},
      {R"({"event_log_hours": "48"})", std::nullopt, std::nullopt, 24},
      {R"({"event_log_hours": null})", std::nullopt, std::nullopt, 24},
  };
  for (const auto& c : cases) {
    const CollectLogsRequest r = _collect_logs_request(obj(c.payload));
    EXPECT_EQ(r.include, c.include) << c.payload;
    EXPECT_EQ(r.requested_by, c.requested_by) << c.payload;
    EXPECT_EQ(r.event_log_hours, c.hours) << c.payload;
  }
}

class CollectLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.set_time(1760000000.5);
    hub = rig.make_hub();
    client = rig.last_mqtt();
  }
  std::vector<fs::path> temp_bundles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("talvenor-logs-")) out.push_back(e.path());
    }
    return out;
  }
  talvenor::testing::TempDir tmp{"collect-logs-tmp"};
  talvenor::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
};

TEST_F(CollectLogsTest, CloudSyncOffAtTheWorkerSendsNothing) {
  rig.allowed = false;
  hub->_collect_logs_worker(_collect_logs_request(obj("{}")), "r1");
  EXPECT_TRUE(client->diagnostics().empty());
  EXPECT_TRUE(temp_bundles().empty());
  EXPECT_TRUE(cap.contains("collect_logs ignored: cloud sync is off"));
}

TEST_F(CollectLogsTest, NoTokenGivesTheFixedMessageAndNoFile) {
  rig.token.reset();
  hub->_collect_logs_worker(_collect_logs_request(obj("{}")), "r2");
  const auto acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "error");
  EXPECT_EQ(acks[0]["request_id"], "r2");
  EXPECT_EQ(acks[0]["command"], "collect_logs");
  EXPECT_EQ(acks[0]["message"],
            "durer has no auth token (unenrolled or token not yet minted); cannot authenticate POST "
            "/api/log_bundles/reserve");
  EXPECT_TRUE(temp_bundles().empty());
}

}  // namespace
}  // namespace talvenor::events
