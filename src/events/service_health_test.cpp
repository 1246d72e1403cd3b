// The health record and the service's lifecycle events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/logging_fake.h"
#include "diagnostics/diagnostics.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "settings/settings_cache.h"

namespace talvenor::events {
namespace {

using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

// Constant readings let the record's figures be compared exactly, without depending on the machine
// that runs the test.
struct FixedSampler : ProcessSampler {
  // The extra 5000 bytes make the size about 3.0048 MB, so a record that skipped the rounding
  // would not equal 3.0.
  double rss_bytes() override { return 3.0 * 1024 * 1024 + 5000; }  // rounds to 3.0
  double cpu_percent() override { return 12.5; }
  std::int64_t thread_count() override { return 7; }
};

// GoogleTest builds a new fixture for each test, so stored rows, the fake clock and captured
// messages do not carry over. The capture is declared after the rig and is therefore destroyed
// before it.
class HealthTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  // Starts from the rig's own dependencies and swaps in the fixed sampler. Tests that need another
  // engine, folder or sleeper change the returned copy before making the hub, because the hub is
  // built from it.
  Dependencies deps() {
    Dependencies d = rig.dependencies();
    d.make_process_sampler = [] { return std::make_unique<FixedSampler>(); };
    return d;
  }
};

TEST_F(HealthTest, RecordKeysInOrder) {
  auto hub = rig.make_hub(deps());
  // The half second checks that uptime is reported in whole seconds: 42.5 s gives 42. The service
  // start time checked below must not move with this advance.
  rig.clock.advance(std::chrono::milliseconds(42500));
  rig.last_mqtt()->transport = "tcp";
  const Json h = hub->get_service_health_info();
  std::vector<std::string> keys;
  for (auto& [k, v] : h.items()) keys.push_back(k);
  // Comparing whole vectors catches a missing, extra or moved key. The expected order is not
  // alphabetical, so Json has to keep insertion order for this to pass.
  EXPECT_EQ(keys, (std::vector<std::string>{"uptime_seconds", "memory_usage_mb", "cpu_percent", "thread_count",
                                            "durer_version", "service_start_time", "data_dir_size_mb",
                                            "mqtt_transport", "database_status", "total_events_in_db"}));
  EXPECT_EQ(h["uptime_seconds"], 42);
  EXPECT_EQ(h["memory_usage_mb"], 3.0);
  EXPECT_EQ(h["thread_count"], 7);
  EXPECT_EQ(h["service_start_time"], 1760000000.0);
  EXPECT_EQ(h["database_status"], "connected");
}

TEST_F(HealthTest, FallbackRecordWithoutProcessHandle) {
  Dependencies d = rig.dependencies();
  // With no sampler factory the full record cannot be built, and the hub answers with the uptime
  // and an error text instead of throwing.
  d.make_process_sampler = nullptr;
  auto hub = rig.make_hub(d);
  const Json h = hub->get_service_health_info();
  EXPECT_EQ(h.size(), 2u);
  EXPECT_TRUE(h.contains("uptime_seconds"));
  EXPECT_TRUE(h.contains("error"));
  EXPECT_TRUE(cap.contains("Error collecting service health info: "));
  // The heartbeat event still reads the uptime of the fallback record.
  hub->generate_service_heartbeat_event();
  // The clock has not moved since the hub was made, hence 0 seconds. The event is stored although
  // the full record failed.
  EXPECT_EQ((*rig.rows().at(0).data)["event"]["message"], "Service heartbeat - running for 0 seconds");
}

TEST_F(HealthTest, DatabaseFailureIsReportedInsideTheRecord) {
  TempDatabase unmigrated(false);
  Dependencies d = deps();
  // The hub gets a plain pointer to this engine, so the database is declared before the hub and
  // outlives it.
  d.engine = &unmigrated.engine();
  auto hub = rig.make_hub(d);
  const Json h = hub->get_service_health_info();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. The rest of the message is left open.
  EXPECT_EQ(h["database_status"].get<std::string>().rfind("error: ", 0), 0u);
  EXPECT_EQ(h["total_events_in_db"], 0);
  // A failing query must not reduce the record to the two-key fallback: the other figures stay,
  // and the event count becomes 0.
  EXPECT_TRUE(h.contains("data_dir_size_mb"));
}

TEST_F(HealthTest, DataFolderSizeIsCachedForFiveMinutes) {
  const auto dir = rig.db.dir() / "sizes";
  Dependencies d = deps();
  d.program_data_dir = [dir] { return dir; };
  auto hub = rig.make_hub(d);
  EXPECT_EQ(hub->_get_data_dir_size_mb(), 0.0);  // missing folder
  std::filesystem::create_directories(dir / "sub");
  // The temporary stream closes at the end of this statement, so the 524288 bytes are on disk
  // before the next reading. Placing the file in a subfolder shows that the size is summed through
  // nested folders.
  std::ofstream(dir / "sub" / "f", std::ios::binary) << std::string(1048576 / 2, 'x');
  // At 299 s the zero measured for the missing folder is still served, though the file now exists.
  // One second more reaches 300 s, and the folder is measured again: 524288 / 1048576 = 0.5.
  rig.clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(hub->_get_data_dir_size_mb(), 0.0);
  rig.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(hub->_get_data_dir_size_mb(), 0.5);
  EXPECT_EQ(diagnostics::_dir_size_mb(dir / "sub" / "f"), 0.0);  // not a folder
}

TEST_F(HealthTest, IntervalsAreMeasuredOnTheMonotonicClock) {
  const auto dir = rig.db.dir() / "sizes";
  Dependencies d = deps();
  d.program_data_dir = [dir] { return dir; };
  auto hub = rig.make_hub(d);
  // This heartbeat and the size reading after it start both intervals at the same moment, before
  // the wall clock is moved.
  hub->generate_service_heartbeat_event();
  EXPECT_EQ(hub->_get_data_dir_size_mb(), 0.0);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f", std::ios::binary) << std::string(1048576 / 2, 'x');

  // Set forward a day: neither the size nor the heartbeat is due yet.
  const double start = rig.clock.time();
  // Only the wall clock jumps here. Measured on it, 86400 s would exceed both the 300 s cache life
  // and the 3600 s heartbeat interval, and both checks below would fail.
  rig.set_time(start + 86400.0);
  EXPECT_EQ(hub->_get_data_dir_size_mb(), 0.0);
  hub->generate_service_heartbeat_event();
  EXPECT_EQ(rig.rows().size(), 1u);

  // Set back two days, then let an hour pass: both are due, and the uptime
  // is the hour that passed.
  rig.set_time(start - 86400.0);
  // Advancing moves both clocks. The wall clock now reads 82800 s before the start, so an interval
  // taken from it would be negative and nothing would be due, while the monotonic clock shows 3600
  // s.
  rig.clock.advance(std::chrono::seconds(3600));
  EXPECT_EQ(hub->_get_data_dir_size_mb(), 0.5);
  EXPECT_EQ(hub->get_service_health_info()["uptime_seconds"], 3600);
  hub->generate_service_heartbeat_event();
  ASSERT_EQ(rig.rows().size(), 2u);
  const Json beat = *rig.rows().at(0).data;  // oldest first: stamped a day before the first
  EXPECT_EQ(beat["event"]["change"], "SERVICE_HEARTBEAT");
  EXPECT_EQ(beat["event"]["timestamp"], static_cast<std::int64_t>(start - 86400.0 + 3600));
  // The heartbeat's interval is monotonic, but the time it reports is wall time, including the
  // step back.
  EXPECT_EQ(hub->last_heartbeat_time(), start - 86400.0 + 3600);
}

TEST_F(HealthTest, HeartbeatEventIsHourly) {
  auto hub = rig.make_hub(deps());
  hub->generate_service_heartbeat_event();
  EXPECT_EQ(rig.rows().size(), 1u);
  // The first heartbeat is due at once. The next is held back at 3599.9 s and released at exactly
  // 3600 s, so the limit itself counts as due.
  rig.clock.advance(std::chrono::milliseconds(3599900));
  hub->generate_service_heartbeat_event();
  EXPECT_EQ(rig.rows().size(), 1u);
  rig.clock.advance(std::chrono::milliseconds(100));
  hub->generate_service_heartbeat_event();
  ASSERT_EQ(rig.rows().size(), 2u);
  const Json data = *rig.rows().at(1).data;
  EXPECT_EQ(data["event"]["change"], "SERVICE_HEARTBEAT");
  EXPECT_EQ(hub->state_snapshot()["service_state"]["state"]["last_event"], "heartbeat");
}

// Runs the forced push of SERVICE_STARTED through its outcomes. Each row prepares a rig, names a
// message that must be logged and says whether the hub must end up with a different MQTT client.
TEST_F(HealthTest, ForcedPushOutcomes) {
  struct Case {
    const char* name;
    std::function<void(PipelineRig&)> setup;
    const char* log;
    bool client_replaced;
  };
  const Case cases[] = {
      {"cloud sync off", [](PipelineRig& r) { r.allowed = false; },
       "Cloud sync is off: SERVICE_STARTED kept local, not pushed to QDM", false},
      {"no endpoint", [](PipelineRig& r) { r.base_url = ""; }, "No endpoint URL available for service start event push",
       false},
      {"404", [](PipelineRig& r) { r.console.answer("/push_event/", {404, "{}"}); },
       "Failed to push SERVICE_STARTED event: 404", false},
      {"null settings", [](PipelineRig& r) { r.console.answer("/push_event/", {200, R"({"effective_settings": null})"}); },
       "No effective_settings in SERVICE_STARTED response", false},
      {"not JSON", [](PipelineRig& r) { r.console.answer("/push_event/", {200, "<html>"}); },
       "Error processing SERVICE_STARTED response: ", false},
      {"connection error", [](PipelineRig& r) { r.console.answer("/push_event/", {0, "", true}); },
       "Error force pushing SERVICE_STARTED event: connection refused", false},
      {"settings naming the broker already in use",
       [](PipelineRig& r) {
         // The cache and the answer name the same broker, while the answer also carries an extra
         // key. The client is kept, so the decision rests on the broker settings and not on the
         // settings as a whole.
         settings::settings_cache::set_effective_settings(obj(R"({"machine_settings": {"mqtt": {"host": "b.test"}}})"));
         r.console.answer("/push_event/",
                          {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"host": "b.test"}}, "a": {}}})"});
       },
       "MQTT broker settings unchanged; the connection is kept", false},
      {"settings without a broker, as before", [](PipelineRig& r) { r.console.answer("/push_event/", {200, R"({"effective_settings": {"a": {}}})"}); },
       "MQTT broker settings unchanged; the connection is kept", false},
      {"settings naming another broker",
       [](PipelineRig& r) {
         // The cache starts at b.test and the forced push answers c.test, a real change of broker,
         // so the client has to be replaced.
         settings::settings_cache::set_effective_settings(obj(R"({"machine_settings": {"mqtt": {"host": "b.test"}}})"));
         // The event's own upload, before the forced push, is answered without settings.
         r.console.answer_once("/push_event/", {200, "{}"});
         r.console.answer("/push_event/",
                          {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"host": "c.test"}}}})"});
       },
       "MQTT client initialized with new settings", true},
  };
  for (const Case& c : cases) {
    // A rig and a log capture per case keep rows, answers and messages of one case from satisfying
    // the checks of the next.
    PipelineRig local;
    // The setup runs before the hub is made, so the hub already starts with the case's settings
    // and answers.
    c.setup(local);
    core::logging::ScopedCapture lc{std::string(EVENT_PROCESSOR_LOGGER)};
    auto hub = local.make_hub();
    const auto first = hub->mqtt();
    hub->generate_service_started_event();
    EXPECT_TRUE(lc.contains(c.log)) << c.name;
    EXPECT_EQ(hub->mqtt() != first, c.client_replaced) << c.name;
    EXPECT_EQ(local.rows().size(), 1u) << c.name;  // SERVICE_STARTED is stored in every case
    if (!c.client_replaced) {
      EXPECT_TRUE(local.mqtt_clients[0]->closes().empty()) << c.name;
    }
    if (c.client_replaced) {
      // Exactly one close is expected on the old client, made with the argument false.
      EXPECT_EQ(local.mqtt_clients[0]->closes(), std::vector<bool>{false}) << c.name;
      // Connected at once, not at its first use a minute later.
      EXPECT_EQ(local.last_mqtt()->statuses(), std::vector<std::string>{"online"}) << c.name;
      // The event's own upload goes to the same path first, so the last request is the forced
      // push.
      const auto push = local.console.requests_to("/push_event/").back();
      EXPECT_EQ(push.body["event_type"], "service");
      EXPECT_EQ(push.body["event"]["change"], "SERVICE_STARTED");
      EXPECT_EQ(push.timeout, 10.0);
    }
  }
}

TEST_F(HealthTest, FailedClientBuildKeepsTheOldClientOpen) {
  // Each SERVICE_STARTED's own upload is answered without settings, its forced push with a new broker.
  rig.console.answer_once("/push_event/", {200, "{}"});
  rig.console.answer("/push_event/", {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"host": "b.test"}}}})"});
  auto hub = rig.make_hub();
  const auto old = rig.last_mqtt();
  // Set after the hub has its first client, so the failure hits the replacement. The count covers
  // one build; the second round below needs a working factory.
  rig.mqtt_factory_throws = 1;
  hub->generate_service_started_event();
  EXPECT_EQ(hub->mqtt(), old);
  // The old client being still open shows that the new one is built before the old one is closed.
  // In the other order a failed build would leave the hub without a connection.
  EXPECT_TRUE(old->closes().empty());
  EXPECT_TRUE(cap.contains("new MQTT client not built"));
  // A failing close still installs the new client.
  rig.console.answer_once("/push_event/", {200, "{}"});
  // A third broker differs from both the original settings and b.test, so this answer counts as a
  // change whether or not the first round's settings were taken over.
  rig.console.answer("/push_event/", {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"host": "c.test"}}}})"});
  old->throw_on_close = true;
  hub->generate_service_started_event();
  EXPECT_NE(hub->mqtt(), old);
  EXPECT_TRUE(cap.contains("closing the old MQTT client failed"));
}

TEST_F(HealthTest, ServiceHandlersAndFirmwareAndWebAuthn) {
  auto hub = rig.make_hub();
  hub->event_handler_service(obj(R"({"status": "x"})"), obj(R"({"change": "CUSTOM"})"));
  EXPECT_FALSE(cap.contains("Service event: CUSTOM"));
  EXPECT_EQ(hub->state_snapshot()["service_state"]["state"], obj(R"({"status": "x"})"));

  // A null event must be tolerated. Row counts in this test are running totals across the
  // handlers.
  hub->event_handler_webauthn(Json::object(), Json());
  EXPECT_EQ(rig.rows().size(), 1u);
  hub->event_handler_webauthn(Json::object(), obj(R"({"change": "ASSERTION"})"));
  EXPECT_TRUE(cap.contains("WebAuthN event: ASSERTION error="));
  EXPECT_EQ(hub->state_snapshot()["webauthn_state"]["state"], Json::object());

  // An array and a string are valid JSON but not objects. Neither may throw, and the total of two
  // rows leaves room for just one row from the three calls since the last count.
  hub->event_handler_firmware_update(obj("[1]"));
  hub->event_handler_firmware_update(obj("\"text\""));
  EXPECT_EQ(rig.rows().size(), 2u);
  // No current version is given, so the log line prints None in its place.
  hub->event_handler_firmware_update(obj(R"({"bridge_id": "B1", "target_version": "2.0", "result": "ok"})"));
  EXPECT_TRUE(cap.contains("Firmware update: bridge=B1 None -> 2.0 result=ok"));
  EXPECT_EQ(rig.rows().size(), 3u);
  std::size_t typed = 0;
  // The empty default lets events without a type pass as non-matches, and each comparison adds 0
  // or 1.
  for (const Json& e : rig.last_mqtt()->events()) typed += e.value("event_type", "") == "firmware_update";
  EXPECT_EQ(typed, 2u);  // intake's live form and the handler's own publication
}

// The process CPU counter of a sampler under test: moves only when told.
TEST(SelfProcessSamplerTest, CpuPercentOverTheTimeSinceTheLastFullReading) {
  core::FakeClock clock;
  double cpu = 0.0;
  // The sampler reads the counter through a reference, so the variable is declared first and
  // outlives it.
  auto sampler = make_self_process_sampler(clock, [&cpu] { return cpu; });
  struct Step {
    const char* what;
    double wall_s;  // time since the step before
    double cpu_s;   // CPU time used meanwhile
    double percent;
  };
  // A reading under a second after the last full one repeats the old figure and does not restart
  // the window. Without that, the third step would report 0.000004 / 0.000005 = 80%. After the
  // half-second step, 0.5 s of CPU over the whole second gives 50%, and 4 s over 2 s gives 200%.
  const Step steps[] = {
      {"first reading", 0, 0, 0.0},
      {"an idle minute", 60, 0.06, 0.1},
      {"a second reading in the same pass repeats the figure", 0.000005, 0.000004, 0.1},
      {"the next minute still counts from the last full reading", 60, 0.6, 1.0},
      {"half a second is too short a window", 0.5, 0.5, 1.0},
      {"a second after the last full reading counts both halves", 0.5, 0, 50.0},
      {"two busy cores are not divided by the processors", 2, 4, 200.0},
  };
  for (const Step& s : steps) {
    clock.advance(std::chrono::duration<double>(s.wall_s));
    cpu += s.cpu_s;
    // The near-exact comparison also depends on rounding: the fourth step's window holds 0.600004
    // s of CPU over 60.000005 s, about 1.000007%, and must come out as 1.0.
    EXPECT_DOUBLE_EQ(sampler->cpu_percent(), s.percent) << s.what;
  }
}

TEST_F(HealthTest, ResourceLineOfAnIdlePassReportsAnIdleProcess) {
  // Every reading costs the reading thread 40 us of CPU over 50 us, as on a
  // real machine; nothing else uses CPU. The pass takes the health record of
  // the MQTT heartbeat, then the RESOURCE line, microseconds apart.
  std::atomic<double> cpu{0.0};
  testing::GatedSleeper gate{rig.clock};
  Dependencies d = deps();
  d.sleeper = &gate;
  d.make_process_sampler = [this, &cpu] {
    return make_self_process_sampler(rig.clock, [this, &cpu] {
      // Two such readings back to back would show 40 us over 50 us, or 80%, if the sampler
      // measured between neighbouring calls. Over a full second the same cost is 0.004%, which
      // rounds to 0.0.
      rig.clock.advance(std::chrono::microseconds(50));
      cpu.store(cpu.load() + 0.00004);
      return cpu.load();
    });
  };
  auto hub = rig.make_hub(d);
  // The loop blocks its caller, so it gets a thread of its own while the test drives its waits
  // through the gate.
  std::thread runner([&] { hub->run(); });
  ASSERT_TRUE(gate.wait_until_blocked());
  // Lets one cycle's wait steps through, so another pass runs with a long window behind it. The
  // second wait for the block ensures that pass has finished.
  gate.grant(CYCLE_WAIT_STEPS);
  ASSERT_TRUE(gate.wait_until_blocked());
  // Stop is requested before the gate opens, so the released loop finds the request on waking.
  // Joining before the checks means nothing is still logging or publishing.
  hub->stop();
  gate.open();
  runner.join();

  std::vector<std::string> resource;
  for (const std::string& m : cap.messages())
    if (m.rfind("RESOURCE: ", 0) == 0) resource.push_back(m);
  // Without this check the loop below would pass on an empty list. The heartbeat flag further down
  // serves the same purpose for the published events.
  ASSERT_FALSE(resource.empty());
  for (const std::string& line : resource) EXPECT_EQ(line.rfind("RESOURCE: cpu=0.0% ", 0), 0u) << line;
  bool heartbeat = false;
  for (const Json& e : rig.last_mqtt()->events()) {
    if (e.value("event_type", "") != "heartbeat") continue;
    heartbeat = true;
    EXPECT_EQ(e["event"]["cpu_percent"], 0.0) << e.dump();
  }
  EXPECT_TRUE(heartbeat);
}

}  // namespace
}  // namespace talvenor::events
