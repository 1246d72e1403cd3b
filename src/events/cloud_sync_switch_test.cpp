// The pipeline's side of the cloud-sync switch.
#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "core/sqlite_db_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "settings/settings_cache.h"

namespace talvenor::events {
namespace {

using testing::PipelineRig;

TEST(JoinUrl, Rules) {
  struct Case {
    std::string_view base, path, expected;
  };
  const Case cases[] = {
      {"a/", "/b", "a/b"},
      {"a//", "//b/", "a/b/"},
      {"a", "b", "a/b"},
      {"", "/push_event/", "/push_event/"},
      {"https://h/api", "/machines/m1/durer-mqtt-token", "https://h/api/machines/m1/durer-mqtt-token"},
  };
  for (const Case& c : cases) EXPECT_EQ(EventProcessor::_join_url(c.base, c.path), c.expected) << c.base << c.path;
}

class SwitchTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};

  std::size_t count_messages(std::string_view prefix) {
    std::size_t n = 0;
    for (const std::string& m : cap.messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  void add_rows(EventProcessor& hub, int n) {
    for (int i = 0; i < n; ++i) hub.add_event(Json::parse(R"({"change": "SERVICE_HEARTBEAT"})"), "service",
                                             Json::object(), Json::object());
  }
};

TEST_F(SwitchTest, ConfigurationIsLoggedOncePerChangeAndEndpointsOnce) {
  auto hub = rig.make_hub();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hub->_should_send_events());
  EXPECT_EQ(count_messages("CloudSync Configuration:"), 1u);
  EXPECT_TRUE(cap.contains("Event push endpoints: single=https://qdm.test/api/push_event/, "
                           "batch=https://qdm.test/api/push_events/"));
  rig.allowed = false;
  rig.cloud_sync_enabled = false;
  EXPECT_FALSE(hub->_should_send_events());
  rig.allowed = true;
  rig.cloud_sync_enabled = true;
  EXPECT_TRUE(hub->_should_send_events());
  EXPECT_EQ(count_messages("CloudSync Configuration:"), 3u);
  EXPECT_EQ(count_messages("Cloud Sync is DISABLED"), 1u);
  EXPECT_EQ(count_messages("Event push endpoints:"), 1u);
  EXPECT_TRUE(cap.contains("  Enabled: True (from default value)"));
}

TEST_F(SwitchTest, EmptyUrlShowsTheNullFallbackBase) {
  rig.base_url = "";
  auto hub = rig.make_hub();
  hub->_update_cloud_sync_config();
  EXPECT_TRUE(cap.contains("Event push base endpoint: None"));
  EXPECT_TRUE(cap.contains("Event push endpoints: single=/push_event/, batch=/push_events/"));
}

TEST_F(SwitchTest, LoggedPushAddressIsTheOneUploadsUse) {
  Dependencies d = rig.dependencies();
  d.get_cloud_sync_url = [] { return std::string("https://qdm.talvenor.invalid"); };
  d.base_url_source = [] { return std::string("environment TALVENOR_API_BASE_URL"); };
  auto hub = rig.make_hub(d);
  rig.console.answer("/push_event/", {200, "{}"});
  hub->add_event(Json::parse(R"({"change": "SERVICE_HEARTBEAT"})"), "service", Json::object(), Json::object());
  EXPECT_TRUE(cap.contains("Event push base endpoint: https://qdm.test/api"));
  EXPECT_FALSE(cap.contains("Event push base endpoint: https://qdm.talvenor.invalid"));
  EXPECT_TRUE(cap.contains("Console in use: https://qdm.test/api (from environment TALVENOR_API_BASE_URL)"));
  ASSERT_FALSE(rig.console.requests_to("/push_event/").empty());
  EXPECT_EQ(rig.console.requests_to("/push_event/")[0].url, "https://qdm.test/api/push_event/");
}

TEST_F(SwitchTest, FailedConfigurationReadAnswersFalse) {
  Dependencies d = rig.dependencies();
  d.get_config_summary = []() -> settings::ConfigSummary { throw std::runtime_error("registry gone"); };
  auto hub = rig.make_hub(d);
  EXPECT_FALSE(hub->_should_send_events());
  EXPECT_TRUE(cap.contains("Error updating CloudSync configuration: registry gone"));
  EXPECT_EQ(hub->_cloud_sync_enabled(), std::optional<bool>(false));
  EXPECT_FALSE(hub->_cloud_sync_url().has_value());
}

TEST_F(SwitchTest, TurningOffWithholdsWaitingRowsDropsSettingsAndRecreatesTheClientSilently) {
  auto hub = rig.make_hub();
  add_rows(*hub, 7);
  ASSERT_EQ(rig.count(SentState::Unsent), 7);
  ASSERT_EQ(hub->recent_events().size(), 7u);
  settings::settings_cache::set_effective_settings(Json::parse(R"({"machine_settings": {"x": 1}})"));
  const auto first = rig.last_mqtt();

  rig.allowed = false;
  rig.said_off = true;
  ASSERT_TRUE(rig.gate_listener);
  rig.gate_listener(false);

  EXPECT_EQ(rig.count(SentState::Withheld), 7);
  EXPECT_TRUE(cap.contains("Cloud sync is off: 7 unsent event(s) withheld; they will not be uploaded"));
  EXPECT_TRUE(hub->recent_events().empty());
  EXPECT_EQ(first->closes(), std::vector<bool>{true});
  EXPECT_NE(hub->mqtt(), first);
  EXPECT_EQ(rig.drops, 1);
  EXPECT_FALSE(settings::settings_cache::get_qdm_settings());
  EXPECT_TRUE(cap.contains("reapply_settings(cloud sync turned off)"));
  // Later housekeeping passes find nothing more.
  cap.clear();
  EXPECT_EQ(hub->_cloud_sync_off_housekeeping(), 0);
  EXPECT_FALSE(cap.contains("withheld"));
}

TEST_F(SwitchTest, UnreadableSwitchKeepsWaitingRowsForLater) {
  auto hub = rig.make_hub();
  add_rows(*hub, 3);
  rig.allowed = false;
  rig.said_off = false;  // off only because the switch cannot be read
  rig.gate_listener(false);
  EXPECT_EQ(rig.count(SentState::Unsent), 3);
  EXPECT_EQ(hub->_cloud_sync_off_housekeeping(), 0);
}

TEST_F(SwitchTest, OffFollowedByOnKeepsConsoleSettingsAndPushesServiceStarted) {
  auto hub = rig.make_hub();
  settings::settings_cache::set_effective_settings(Json::parse(R"({"machine_settings": {"x": 1}})"));
  rig.said_off = true;
  rig.allowed = true;  // already back on when the OFF handling reaches its check
  rig.gate_listener(false);
  EXPECT_EQ(rig.drops, 0);
  EXPECT_TRUE(settings::settings_cache::get_qdm_settings());

  rig.console.answer("/push_event/", {200, R"({"effective_settings": {"machine_settings": {"y": 2}}})"});
  rig.gate_listener(true);
  const auto pushes = rig.console.requests_to("/push_event/");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].body["event"]["change"], "SERVICE_STARTED");
  EXPECT_EQ(pushes[0].body["event"]["message"], "Cloud sync enabled");
  EXPECT_EQ(pushes[0].timeout, 10.0);
  EXPECT_TRUE(rig.rows().empty());  // the record is not stored
  EXPECT_EQ(settings::settings_cache::get_qdm_settings()->to_json(),
            Json::parse(R"({"machine_settings": {"y": 2}})"));
}

TEST_F(SwitchTest, OffWithoutClientClosesNothing) {
  rig.mqtt_facility = false;
  auto hub = rig.make_hub();
  rig.allowed = false;
  rig.gate_listener(false);
  EXPECT_EQ(hub->mqtt(), nullptr);
  EXPECT_TRUE(rig.mqtt_clients.empty());
}

TEST_F(SwitchTest, WithholdingFailureIsLoggedAndCountsZero) {
  TempDatabase unmigrated(false);
  Dependencies d = rig.dependencies();
  auto hub = rig.make_hub(d);
  Dependencies broken = rig.dependencies();
  broken.engine = &unmigrated.engine();
  auto broken_hub = rig.make_hub(broken);
  EXPECT_EQ(broken_hub->_withhold_unsent_events(), 0);
  EXPECT_TRUE(cap.contains("withholding unsent events failed"));
  EXPECT_EQ(hub->_withhold_unsent_events(), 0);  // nothing waiting: no line
}

// Cloud sync off with rows waiting and a full disk: the loop's housekeeping
// tries to withhold them each cycle, and says the refusal once an outage.
TEST(SwitchFullDisk, AWithholdingAFullDiskRefusesIsSaidOnceAnOutage) {
  core::testing::FullDisk disk;  // before the rig's database opens
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  auto hub = rig.make_hub();
  for (int i = 0; i < 2; ++i)
    hub->add_event(Json{{"change", "SERVICE_HEARTBEAT"}}, "service", Json::object(), Json::object());
  rig.said_off = true;
  const auto refusals = [&] {
    std::size_t n = 0;
    for (const std::string& m : cap.messages()) n += m.starts_with("withholding unsent events failed");
    return n;
  };
  disk.fill(rig.db.dir());
  for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(hub->_cloud_sync_off_housekeeping(), 0);
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(rig.count(SentState::Unsent), 2);
  disk.free();
  EXPECT_EQ(hub->_cloud_sync_off_housekeeping(), 2);
  EXPECT_EQ(rig.count(SentState::Withheld), 2);
  hub->add_event(Json{{"change", "SERVICE_HEARTBEAT"}}, "service", Json::object(), Json::object());
  disk.fill(rig.db.dir());
  rig.said_off = true;
  EXPECT_EQ(hub->_cloud_sync_off_housekeeping(), 0);
  EXPECT_EQ(refusals(), 2u);  // a new outage is said again
}

TEST_F(SwitchTest, HousekeepingWhileAllowedDoesNotTouchTheDatabase) {
  auto hub = rig.make_hub();
  add_rows(*hub, 2);
  rig.said_off = false;
  EXPECT_EQ(hub->_cloud_sync_off_housekeeping(), 0);
  EXPECT_EQ(rig.count(SentState::Unsent), 2);
}

}  // namespace
}  // namespace talvenor::events
