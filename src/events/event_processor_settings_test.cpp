/*
 * Drives EventProcessorSettings through its intake call, _apply_effective_settings, and its re-run
 * call, reapply_settings, and checks which consumers each one reaches. The consumers are fakes
 * that count their calls. They sit in slots that stay empty until a test fills them, so a test can
 * run with all, some or none connected. The held document lives in process-wide caches, which the
 * fixture resets before and after each test. Time comes from a fake clock, so the spacing of
 * registry repairs is exact, and log lines and standard output are captured for comparison.
 */
#include "events/event_processor_settings.h"

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "settings/local_overrides.h"
#include "platform/registry_fake.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace talvenor::events {
namespace {

namespace cache = settings::settings_cache;
namespace registry = settings::registry_settings;
using core::logging::DEBUG;
using core::logging::INFO;
using core::logging::WARNING;

Json J(const char* text) { return Json::parse(text); }

struct FakeMqtt : SettingsMqttClient {
  int resyncs = 0;
  std::vector<std::string> statuses;
  bool is_enabled = true;
  bool fail = false;
  // The call is counted before the throw, so a failing resync still shows up in resyncs.
  // set_status does the reverse and throws before it records, so statuses holds successful calls
  // only.
  void resync_settings_subscription() override {
    ++resyncs;
    if (fail) throw std::runtime_error("resync broke");
  }
  bool enabled() override { return is_enabled; }
  void set_status(std::string_view status) override {
    if (fail) throw std::runtime_error("connect broke");
    statuses.emplace_back(status);
  }
};

struct FakeMonitor : SettingsWakeable {
  std::atomic<int> wakes{0};
  void wake() override { ++wakes; }
};

// The bridge's own wake event and the wake of its update monitor are counted in separate objects.
// A test can therefore tell a bridge that was signalled from one whose monitor alone was woken.
struct FakeBridge : SettingsBridgeService {
  int events = 0;
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  bool set_settings_wake_event() override {
    ++events;
    return true;
  }
  std::shared_ptr<SettingsWakeable> update_monitor() override { return monitor; }
};

struct FakeSupervisor : SettingsCpSupervisor {
  int on_settings_calls = 0;
  int repairs = 0;
  bool running = true;
  std::string on_settings() override {
    ++on_settings_calls;
    return "reconfigured";
  }
  int repair_registry() override {
    ++repairs;
    return 0;
  }
  bool server_running() override { return running; }
};

class EventProcessorSettingsTest : public ::testing::Test {
 protected:
  EventProcessorSettingsTest() {
    // The options refer back to the fixture: the clock by address, and the two callbacks through
    // this. Because allowed_ is read at call time, a test can switch cloud sync off after the
    // object has been built.
    EventProcessorSettings::Options o;
    o.clock = &clock_;
    o.allowed = [this] { return allowed_; };
    o.write_stdout = [this](std::string_view line) { stdout_.emplace_back(line); };
    eps_ = std::make_unique<EventProcessorSettings>(o);
  }
  void SetUp() override {
    cache::reset_for_tests();
    registry::reset_for_tests();
    settings::local_overrides::reset_for_tests();
  }
  // Resetting again on the way out keeps a document stored by the last test of this fixture from
  // reaching other suites in the same process.
  void TearDown() override { SetUp(); }

  void connect_all() {
    eps_->mqtt.set(mqtt_);
    eps_->_bridge_service.set(bridge_);
    eps_->_msi_monitor.set(msi_);
    eps_->_cp_server_supervisor.set(supervisor_);
  }
  std::vector<std::string> at(int level) const { return cap_.handler().messages_at(level); }
  bool logged(std::string_view text) const { return cap_.contains(text); }

  platform::TempRegistry hive_{true};
  core::FakeClock clock_;
  bool allowed_ = true;
  std::vector<std::string> stdout_;
  std::unique_ptr<EventProcessorSettings> eps_;
  std::shared_ptr<FakeMqtt> mqtt_ = std::make_shared<FakeMqtt>();
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::shared_ptr<FakeMonitor> msi_ = std::make_shared<FakeMonitor>();
  std::shared_ptr<FakeSupervisor> supervisor_ = std::make_shared<FakeSupervisor>();
  // It is mutable because at() and logged() are const and still have to reach into the capture.
  mutable core::logging::ScopedCapture cap_{""};
};

// One key sits in each counted section, which gives the bridge_keys=1, machine_keys=1 and
// credprov_keys=1 seen in the expected log lines. The whole mqtt block counts as a single machine
// key. The token is 8 characters long, the length that the printed block reports in its place.
const char* kFull = R"({"version": 3, "hash": "h1",
  "bridge_settings": {"fido_bridge_enabled": true},
  "fw_policy": {"mode": "latest"},
  "durer_update_policy": {"mode": "hold"},
  "credential_provider": {"credprov_enabled": true},
  "machine_settings": {"mqtt": {"host": "broker", "port": 8883, "tls": true, "jwt_token": "SECRET-A"}}})";

TEST_F(EventProcessorSettingsTest, EmptySlotsAreSkipped) {
  EXPECT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  eps_->reapply_settings("registry settings changed");
  // With no supervisor in its slot no repair runs, and so no repair time is recorded.
  EXPECT_FALSE(eps_->cp_registry_repaired_at());
  EXPECT_TRUE(at(core::logging::ERROR).empty());
}

TEST_F(EventProcessorSettingsTest, FirstDocumentIsStoredAndWakesEveryConsumer) {
  connect_all();
  EXPECT_TRUE(eps_->_apply_effective_settings(J(kFull), "rest:push_event"));
  EXPECT_EQ(cache::get_qdm_settings()->to_json(), J(kFull));
  EXPECT_EQ(mqtt_->resyncs, 1);
  EXPECT_EQ(mqtt_->statuses, std::vector<std::string>{"online"});
  EXPECT_EQ(bridge_->events, 1);
  EXPECT_EQ(bridge_->monitor->wakes, 1);
  EXPECT_EQ(msi_->wakes, 1);
  EXPECT_EQ(supervisor_->on_settings_calls, 1);
  EXPECT_TRUE(logged("settings applied source=rest:push_event version=3 hash=h1 material=True"));
  EXPECT_TRUE(logged("Effective settings: bridge_override=False, machine_override=False, bridge_keys=1 "
                     "(fido_bridge_enabled), machine_keys=1, credprov_keys=1 (credprov_enabled)"));
}

// A repeated document returns false and leaves the consumers alone, except for a registry repair
// at most every 600 seconds. The trace is: a repair at 600 s, a skip 599 s later, and a second
// repair one second after that, so the limit itself already counts as due.
TEST_F(EventProcessorSettingsTest, SameDocumentTwiceIsIdenticalAndOnlyRepairs) {
  connect_all();
  ASSERT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  cap_.clear();
  clock_.advance(std::chrono::seconds(600));
  EXPECT_FALSE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  EXPECT_EQ(at(DEBUG), std::vector<std::string>{"settings unchanged source=mqtt"});
  EXPECT_EQ(mqtt_->resyncs, 1);
  EXPECT_EQ(bridge_->events, 1);
  EXPECT_EQ(supervisor_->repairs, 1);
  clock_.advance(std::chrono::seconds(599));
  // Clearing here ties the "skipped" line below to the call made at 599 seconds.
  cap_.clear();
  eps_->_apply_effective_settings(J(kFull), "mqtt");
  EXPECT_EQ(supervisor_->repairs, 1);
  EXPECT_TRUE(logged("cp_registry: drift repair skipped, last one 599s ago"));
  clock_.advance(std::chrono::seconds(1));
  eps_->_apply_effective_settings(J(kFull), "mqtt");
  EXPECT_EQ(supervisor_->repairs, 2);
}

// A new token has to be stored and has to reach the MQTT client, hence the second resync and
// second status. It is not material, so the bridge and the supervisor's reconfiguration stay at
// one call. The supervisor gets a registry repair instead. That repair runs without the clock
// moving, so the first apply did not start the 600 second interval.
TEST_F(EventProcessorSettingsTest, CredentialOnlyChangeIsStoredButNotMaterial) {
  connect_all();
  ASSERT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  Json next = J(kFull);
  next["machine_settings"]["mqtt"]["jwt_token"] = "SECRET-B";
  EXPECT_TRUE(eps_->_apply_effective_settings(next, "rest:durer_mqtt_token"));
  EXPECT_TRUE(logged("material=False"));
  EXPECT_EQ(mqtt_->resyncs, 2);
  EXPECT_EQ(mqtt_->statuses.size(), 2u);
  EXPECT_EQ(bridge_->events, 1);
  EXPECT_EQ(supervisor_->on_settings_calls, 1);
  EXPECT_EQ(supervisor_->repairs, 1);
}

TEST_F(EventProcessorSettingsTest, MqttFailuresAreDebugLinesAndDoNotStopTheRest) {
  connect_all();
  mqtt_->fail = true;
  EXPECT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  EXPECT_TRUE(logged("resync_settings_subscription failed: resync broke"));
  EXPECT_TRUE(logged("MQTT eager-connect failed: connect broke"));
  EXPECT_EQ(bridge_->events, 1);
  mqtt_->fail = false;
  mqtt_->is_enabled = false;
  Json next = J(kFull);
  next["version"] = 4;
  eps_->_apply_effective_settings(next, "mqtt");
  // The list is empty for two reasons: the first connect threw before recording, and the second
  // was skipped because the client reported itself disabled.
  EXPECT_TRUE(mqtt_->statuses.empty());
}

TEST_F(EventProcessorSettingsTest, EmptyOverwriteIsRefused) {
  connect_all();
  ASSERT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  // Emptiness is judged by the sections and not by the document: version 9 does not count as
  // content, and an empty list counts as empty just like an empty object.
  EXPECT_FALSE(eps_->_apply_effective_settings(J(R"({"bridge_settings": {}, "version": 9, "machine_settings": []})"),
                                               "rest:push_events_batch"));
  EXPECT_EQ(at(WARNING), std::vector<std::string>{"Refusing empty effective_settings overwrite "
                                                  "source=rest:push_events_batch (prev bridge_keys=1 machine_keys=1 "
                                                  "credprov_keys=1)"});
  EXPECT_EQ(cache::get_qdm_settings()->to_json(), J(kFull));
  EXPECT_EQ(mqtt_->resyncs, 1);
  EXPECT_EQ(supervisor_->repairs, 0);

  // The held document now has no keys in the three counted sections, so there is nothing for an
  // empty one to wipe out, and the same kind of document that was refused above is accepted.
  cache::set_effective_settings(J(R"({"fw_policy": {"mode": "hold"}})"));
  EXPECT_TRUE(eps_->_apply_effective_settings(J(R"({"version": 9})"), "mqtt"));
}

TEST_F(EventProcessorSettingsTest, CloudSyncOffDropsConsoleDocuments) {
  allowed_ = false;
  EXPECT_FALSE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  EXPECT_EQ(at(INFO), std::vector<std::string>{"QDM settings payload dropped (source=mqtt): cloud sync is off"});
  EXPECT_FALSE(cache::get_qdm_settings());
  // A payload that is not an object is turned away without a second "dropped" line, so the INFO
  // count stays at one.
  EXPECT_FALSE(eps_->_apply_effective_settings(J("[1]"), "mqtt"));
  EXPECT_EQ(at(INFO).size(), 1u);
}

TEST_F(EventProcessorSettingsTest, ReapplyWithNothingHeldWakesBothMonitors) {
  connect_all();
  // With no document held there is nothing to compare or hand out, but both update monitors are
  // still woken so that they look at their situation again. The bridge event and the supervisor
  // are left out.
  eps_->reapply_settings("cloud sync turned off");
  EXPECT_EQ(bridge_->monitor->wakes, 1);
  EXPECT_EQ(msi_->wakes, 1);
  EXPECT_EQ(bridge_->events, 0);
  EXPECT_EQ(supervisor_->on_settings_calls, 0);
  EXPECT_TRUE(logged("reapply_settings(cloud sync turned off): no settings held yet - nothing to converge onto"));
}

TEST_F(EventProcessorSettingsTest, ReapplyWakesEachUpdateMonitorExactlyOnce) {
  connect_all();
  cache::set_effective_settings(J(R"({"bridge_settings": {"a": 1}})"));
  eps_->reapply_settings("local override by ann");
  EXPECT_TRUE(logged("reapply_settings(local override by ann): re-stating every section"));
  EXPECT_EQ(bridge_->events, 1);
  EXPECT_EQ(bridge_->monitor->wakes, 1);
  EXPECT_EQ(msi_->wakes, 1);
  EXPECT_EQ(supervisor_->on_settings_calls, 0);

  // Two policy sections are present and both concern the monitors, yet each monitor goes from 1
  // wake to 2 and not to 3. An empty credential_provider object still counts as a present section
  // and reaches the supervisor.
  cache::set_effective_settings(J(R"({"fw_policy": {"mode": "hold"}, "durer_update_policy": {"mode": "latest"},
                                      "credential_provider": {}})"));
  eps_->reapply_settings("registry settings changed");
  EXPECT_EQ(bridge_->monitor->wakes, 2);
  EXPECT_EQ(msi_->wakes, 2);
  EXPECT_EQ(supervisor_->on_settings_calls, 1);
}

TEST_F(EventProcessorSettingsTest, ProviderSectionDroppedKeepsTheLogonService) {
  connect_all();
  ASSERT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  Json next = J(kFull);
  next.erase("credential_provider");
  // This value is what the log line reports as server=False. A missing section does not call the
  // supervisor, so on_settings_calls stays at the 1 from the first document.
  supervisor_->running = false;
  EXPECT_TRUE(eps_->_apply_effective_settings(next, "mqtt"));
  EXPECT_EQ(supervisor_->on_settings_calls, 1);
  // The three escapes are the UTF-8 bytes of a dash. The space after the last one matters: a hex
  // digit placed directly behind it would be read as part of the escape.
  EXPECT_TRUE(logged("settings arrival carried no credential_provider section \xE2\x80\x94 keeping the logon-screen "
                     "service as it is (server=False)"));
}

TEST_F(EventProcessorSettingsTest, BadgeHintsAloneMakeTheSupervisorConverge) {
  connect_all();
  ASSERT_TRUE(eps_->_apply_effective_settings(J(R"({"bridge_settings": {"x": 1}, "logon_badge_hints": {"a": 1}})"), "m"));
  EXPECT_EQ(supervisor_->on_settings_calls, 1);
  // Only the hint value differs from the document before, from 1 to 2, and that alone is enough
  // for another supervisor call.
  ASSERT_TRUE(eps_->_apply_effective_settings(J(R"({"bridge_settings": {"x": 1}, "logon_badge_hints": {"a": 2}})"), "m"));
  EXPECT_EQ(supervisor_->on_settings_calls, 2);
  // Hints inside machine_settings win over those at the top level. If machine_settings has none,
  // the top-level ones are used, and a value that is not an object gives null.
  EXPECT_EQ(EventProcessorSettings::_legacy_cp_hints(J(R"({"machine_settings": {"logon_badge_hints": {"b": 1}},
                                                           "logon_badge_hints": {"a": 1}})")),
            J(R"({"b": 1})"));
  EXPECT_EQ(EventProcessorSettings::_legacy_cp_hints(J(R"({"machine_settings": {}, "logon_badge_hints": {"a": 1}})")),
            J(R"({"a": 1})"));
  EXPECT_EQ(EventProcessorSettings::_legacy_cp_hints(J(R"({"logon_badge_hints": [1]})")), Json());
}

TEST_F(EventProcessorSettingsTest, WithoutABridgeServiceOnlyTheInstallerMonitorWakes) {
  eps_->_msi_monitor.set(msi_);
  EXPECT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  EXPECT_EQ(msi_->wakes, 1);
  // bridge_ exists but was not put into its slot, so both of its counters stay at zero while the
  // installer monitor, which was, gets its wake.
  EXPECT_EQ(bridge_->events, 0);
  EXPECT_EQ(bridge_->monitor->wakes, 0);
}

// The time of the last repair is swapped atomically: threads that race into
// the drift repair within one interval run it once.
TEST_F(EventProcessorSettingsTest, ConcurrentDriftRepairsRunOncePerInterval) {
  connect_all();
  const Json eff = J(R"({"credential_provider": {"credprov_enabled": true}})");
  std::vector<std::thread> threads;
  // Eight threads make 50 calls each, 400 in all, at a fake time that stands still. They all fall
  // into one interval, so a single repair is expected.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) eps_->_cp_registry_drift_repair(eff);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(supervisor_->repairs, 1);
  ASSERT_TRUE(eps_->cp_registry_repaired_at());
  clock_.advance(std::chrono::seconds(600));
  eps_->_cp_registry_drift_repair(eff);
  EXPECT_EQ(supervisor_->repairs, 2);
  eps_->_cp_registry_drift_repair(J(R"({"credential_provider": "x"})"));
  EXPECT_EQ(supervisor_->repairs, 2);
}

TEST_F(EventProcessorSettingsTest, SettingsWithoutJwt) {
  const Json doc = J(kFull);
  const Json stripped = _settings_without_jwt(doc);
  EXPECT_FALSE(stripped["machine_settings"]["mqtt"].contains("jwt_token"));
  // The token must still be in the source document, because the function returns a stripped copy
  // and leaves its argument as it was.
  EXPECT_EQ(doc["machine_settings"]["mqtt"]["jwt_token"], "SECRET-A");
  EXPECT_EQ(_settings_without_jwt(J(R"({"machine_settings": "x"})")), J(R"({"machine_settings": "x"})"));
}

TEST_F(EventProcessorSettingsTest, MqttBlockGoesToTheLogAndStandardOutputWithoutTheToken) {
  ASSERT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  const std::vector<std::string> expected = {
      std::string(80, '='),
      "MQTT SETTINGS RECEIVED FROM SERVER:",
      "  Host:         broker",
      "  Port:         8883",
      "  TLS:          True",
      "  Topic Prefix: N/A",
      "  Username:     N/A",
      "  JWT Token:    present (8 characters)",
      "  Keepalive:    N/A seconds",
      std::string(80, '='),
  };
  EXPECT_EQ(stdout_, expected);
  stdout_.clear();
  // Without an mqtt block the banner is left out and the one-line summary goes to standard output.
  // The keys arrive as b, a and are listed as a,b, and a section without keys is shown as a dash.
  ASSERT_TRUE(eps_->_apply_effective_settings(J(R"({"fw_policy": {"mode": "hold"}, "bridge_settings": {"b": 1, "a": 2}})"), "m"));
  ASSERT_EQ(stdout_.size(), 1u);
  EXPECT_EQ(stdout_[0], "Effective settings: bridge_override=False, machine_override=False, bridge_keys=2 (a,b), "
                        "machine_keys=0, credprov_keys=0 (-)");
}

// The broker credential, whether it comes from the console or from a
// registry document, never reaches a log line or the console copy.
TEST_F(EventProcessorSettingsTest, TokenNeverReachesALogLine) {
  connect_all();
  // The registry document brings one key that must be ignored, the token, and one that must be
  // honoured, settings_push. The effective settings checked further down show both outcomes side
  // by side.
  hive_->create_key(platform::HKLM, registry::LOCAL_KEY)
      .set_value(registry::VALUE_NAME,
                 platform::RegistryValue::sz(
                     R"({"machine_settings": {"mqtt": {"jwt_token": "REGISTRY-TOKEN-123", "settings_push": true}}})"));
  registry::refresh();
  ASSERT_TRUE(eps_->_apply_effective_settings(J(kFull), "mqtt"));
  Json next = J(kFull);
  next["machine_settings"]["mqtt"]["jwt_token"] = "";
  ASSERT_TRUE(eps_->_apply_effective_settings(next, "rest:get_effective"));  // carried forward
  eps_->reapply_settings("registry settings changed");
  registry::Watcher watcher(nullptr, 60, clock_);
  watcher.poll_once();
  const Json effective = cache::get_effective_settings_json();
  EXPECT_EQ(effective["machine_settings"]["mqtt"]["jwt_token"], "SECRET-A");
  EXPECT_EQ(effective["machine_settings"]["mqtt"]["settings_push"], true);

  // Without this check the loop below would pass on an empty capture and prove nothing.
  ASSERT_FALSE(cap_.lines().empty());
  for (const std::string& line : cap_.lines()) {
    EXPECT_EQ(line.find("SECRET-A"), std::string::npos) << line;
    EXPECT_EQ(line.find("REGISTRY-TOKEN"), std::string::npos) << line;
  }
  for (const std::string& line : stdout_) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  EXPECT_TRUE(logged("machine_settings.mqtt: jwt_token cannot be set here"));
}

}  // namespace
}  // namespace talvenor::events
