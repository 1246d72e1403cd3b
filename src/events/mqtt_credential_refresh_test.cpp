// The MQTT credential refresh and its thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "machine/minted_token.h"
#include "settings/settings_cache.h"

namespace talvenor::events {
namespace {

using testing::FakeConsole;
using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

// Waits (real time, polling) until `done` holds; false when it never does.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RefreshTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  void SetUp() override { rig.proofs = obj(R"([{"cert_type": "self-signed", "jwt": "p.r.f"}])"); }
};

TEST_F(RefreshTest, OneRefreshOutcomes) {
  struct Case {
    const char* name;
    std::function<void(PipelineRig&)> setup;
    bool result;
    const char* log;  // expected text, or nullptr
    std::size_t requests;
  };
  const Case cases[] = {
      {"cloud sync off", [](PipelineRig& r) { r.allowed = false; }, false, "JWT refresh skipped: cloud sync is off", 0},
      {"no machine id", [](PipelineRig& r) { r.machine_info.erase("machine_id"); }, false, nullptr, 0},
      {"no base URL", [](PipelineRig& r) { r.base_url = ""; }, false, nullptr, 0},
      {"no proofs", [](PipelineRig& r) { r.proofs = Json::array(); }, false,
       "JWT refresh skipped: no auth proofs available", 0},
      {"refused", [](PipelineRig& r) { r.console.answer("/durer-mqtt-token", {401, std::string(300, 'x')}); }, false,
       "JWT refresh HTTP 401: ", 1},
      {"no settings", [](PipelineRig& r) { r.console.answer("/durer-mqtt-token", {200, ""}); }, false,
       "JWT refresh response missing effective_settings", 1},
      {"not JSON", [](PipelineRig& r) { r.console.answer("/durer-mqtt-token", {200, "<html>"}); }, false,
       "JWT refresh error: ", 1},
      {"transport error", [](PipelineRig& r) { r.console.answer("/durer-mqtt-token", {0, "", true}); }, false,
       "JWT refresh error: connection refused", 1},
      {"success",
       [](PipelineRig& r) {
         r.console.answer("/durer-mqtt-token",
                          {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"jwt_token": "SECRET"}}},
                                    "expires_at": "2030-01-01"})"});
       },
       true, "JWT refresh succeeded; expires_at=2030-01-01", 1},
  };
  for (const Case& c : cases) {
    PipelineRig local;
    local.proofs = rig.proofs;
    c.setup(local);
    core::logging::ScopedCapture lc{std::string(EVENT_PROCESSOR_LOGGER)};
    auto hub = local.make_hub();
    EXPECT_EQ(hub->_refresh_mqtt_jwt_once(), c.result) << c.name;
    if (c.log) {
      EXPECT_TRUE(lc.contains(c.log)) << c.name;
    }
    const auto requests = local.console.requests_to("/durer-mqtt-token");
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].url, "https://qdm.test/api/machines/m1/durer-mqtt-token");
      EXPECT_EQ(requests[0].body, obj(R"({"auth_proofs": [{"cert_type": "self-signed", "jwt": "p.r.f"}]})"));
      EXPECT_EQ(requests[0].timeout, 15.0);
    }
    for (const std::string& line : lc.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    if (c.result) {
      const auto held = settings::settings_cache::get_qdm_settings();
      ASSERT_TRUE(held);
      EXPECT_EQ(held->to_json()["machine_settings"]["mqtt"]["jwt_token"], "SECRET");
    }
  }
}

TEST_F(RefreshTest, LoopWaitsSixtySecondsThenTheIntervalAndWakesForEnrolment) {
  rig.machine_settings = obj(R"({"mqtt": {"event_ingestion": true}})");
  rig.console.answer("/durer-mqtt-token", {200, R"({"effective_settings": {"machine_settings": {"k": 1}}})"});
  auto hub = rig.make_hub();
  rig.last_mqtt()->is_enabled = false;
  ASSERT_TRUE(hub->_ensure_jwt_refresh_thread());
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_EQ(rig.console.requests().size(), 0u);
  rig.clock.advance(std::chrono::seconds(1));
  // After the first refresh the thread waits again, on the long interval.
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_TRUE(eventually([&] { return rig.console.requests().size() >= 1; }));
  EXPECT_EQ(rig.console.requests().size(), 1u);
  rig.clock.advance(std::chrono::seconds(1499));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_EQ(rig.console.requests().size(), 1u);

  // Enrolment: refresh at once even when MQTT is not in use.
  rig.machine_settings = Json::object();
  ASSERT_TRUE(rig.enrolled_listener);
  rig.enrolled_listener();
  EXPECT_TRUE(eventually([&] { return rig.console.requests().size() >= 2; }));
  EXPECT_EQ(rig.console.requests().size(), 2u);
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_TRUE(cap.contains("JWT refresh now: this PC was just enrolled"));

  // A second ensure returns the running thread; stop ends it at once.
  EXPECT_TRUE(hub->_ensure_jwt_refresh_thread());
  hub->stop();
  EXPECT_TRUE(eventually([&] { return !hub->jwt_refresh_thread_alive(); }));
  EXPECT_TRUE(cap.contains("JWT refresh loop stopped"));
  EXPECT_TRUE(hub->exit_flag());
}

TEST_F(RefreshTest, IdleLoopRefreshesNothing) {
  auto hub = rig.make_hub();
  rig.last_mqtt()->is_enabled = false;
  hub->_ensure_jwt_refresh_thread();
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_TRUE(rig.console.requests().empty());
  EXPECT_TRUE(cap.contains("JWT refresh loop started (interval=1500s)"));
  hub->shutdown();
  EXPECT_FALSE(hub->jwt_refresh_thread_alive());
  EXPECT_FALSE(hub->_ensure_jwt_refresh_thread());  // nothing starts after shutdown
}

TEST_F(RefreshTest, BrokerRefusalRunsTheRefreshOnAnOwnedThread) {
  // The MQTT client asks for a fresh credential through its
  // auth_failure_handler, on a thread the hub starts and joins.
  MqttHandlers handlers;
  Dependencies::StartThread start;
  Dependencies d = rig.dependencies();
  d.make_mqtt = [&](const Json&, MqttHandlers h, Dependencies::StartThread s) -> EventMqttClientPtr {
    handlers = std::move(h);
    start = std::move(s);
    return std::make_shared<testing::FakeMqttClient>();
  };
  rig.console.answer("/durer-mqtt-token", {200, R"({"effective_settings": {"machine_settings": {"k": 2}}})"});
  auto hub = rig.make_hub(d);
  ASSERT_TRUE(handlers.auth_failure_handler);
  EXPECT_TRUE(handlers.command_handler);  // the hub's own entries, which queue
  EXPECT_TRUE(handlers.settings_handler);
  start("mqtt-cred-refresh", handlers.auth_failure_handler);
  hub->shutdown();
  EXPECT_EQ(rig.console.requests_to("/durer-mqtt-token").size(), 1u);
  EXPECT_EQ(hub->owned_thread_count(), 0u);
}

TEST_F(RefreshTest, EnrolmentReachesAHubBuiltWhereAnEarlierOneLived) {
  // The process-wide holder keeps listeners for good and ignores a key it
  // already holds; a later hub must still be told.
  machine::MintedToken token;
  Dependencies d = rig.dependencies();
  d.on_enrolled = [&token](std::string key, std::function<void()> fn) { token.on_enrolled(std::move(key), std::move(fn)); };
  rig.console.answer("/durer-mqtt-token", {200, R"({"effective_settings": {"machine_settings": {"k": 3}}})"});
  std::optional<EventProcessor> slot;  // one storage: the second hub has the first one's address
  slot.emplace(d);
  ASSERT_TRUE(slot->_ensure_jwt_refresh_thread());
  slot.reset();
  slot.emplace(d);
  ASSERT_TRUE(slot->_ensure_jwt_refresh_thread());
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  token.notify_enrolled();
  EXPECT_TRUE(eventually([&] { return rig.console.requests_to("/durer-mqtt-token").size() >= 1; }));
  EXPECT_TRUE(cap.contains("JWT refresh now: this PC was just enrolled"));
  slot.reset();
}

}  // namespace
}  // namespace talvenor::events
