// The service control commands: diagnostics, refresh_settings,
// set_log_level, check_firmware and restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

using testing::FakeMqttClient;
using testing::PipelineRig;
using namespace std::chrono_literals;
namespace logging = core::logging;

constexpr std::int64_t kNow = 1760000000;

Json obj(std::string_view text) { return Json::parse(text); }

// Every logger's level as it was, put back afterwards: the commands change
// process-wide levels.
class SavedLevels {
 public:
  SavedLevels() {
    root_ = logging::root_logger().level();
    for (const std::string& n : logging::logger_names()) levels_[n] = logging::get_logger(n).level();
  }
  ~SavedLevels() {
    logging::root_logger().set_level(root_);
    for (const std::string& n : logging::logger_names()) {
      const auto it = levels_.find(n);
      logging::get_logger(n).set_level(it == levels_.end() ? logging::NOTSET : it->second);
    }
  }

 private:
  int root_;
  std::map<std::string, int> levels_;
};

// A bridge service and an installer monitor as the supervisor attaches them.
struct Bridge : PipelineBridgeService, StoppableComponent, ConnectedBridgesView {
  std::vector<std::string>* order = nullptr;
  std::size_t count = 0;
  bool fail_stop = false;
  bool set_settings_wake_event() override { return true; }
  std::shared_ptr<SettingsWakeable> update_monitor() override { return nullptr; }
  std::optional<bool> should_harvest_advertisements() override { return std::nullopt; }
  void stop() override {
    order->push_back("bridge");
    if (fail_stop) throw std::runtime_error("boom");
  }
  std::size_t connected_bridges_count() override { return count; }
};
struct PlainBridge : PipelineBridgeService {
  bool set_settings_wake_event() override { return true; }
  std::shared_ptr<SettingsWakeable> update_monitor() override { return nullptr; }
  std::optional<bool> should_harvest_advertisements() override { return std::nullopt; }
};
struct Monitor : SettingsWakeable, StoppableComponent, UpdateCheckingComponent {
  std::vector<std::string>* order = nullptr;
  std::string check_error;
  int checks = 0;
  void wake() override {}
  void stop() override { order->push_back("monitor"); }
  void check_new_version() override {
    ++checks;
    if (!check_error.empty()) throw std::runtime_error(check_error);
  }
};
struct WakeOnly : SettingsWakeable {
  void wake() override {}
};

class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::root_logger().set_level(logging::INFO);
    rig.set_time(static_cast<double>(kNow) + 0.4);
    hub = rig.make_hub();
    client = rig.last_mqtt();
  }
  void TearDown() override {
    if (hub) hub->shutdown(10.0);
  }
  Json run(const Json& command) {
    const std::size_t before = client->diagnostics().size();
    hub->_handle_mqtt_command(command);
    const std::vector<Json> acks = client->diagnostics();
    EXPECT_EQ(acks.size(), before + 1) << command.dump();
    return acks.size() > before ? acks.back() : Json();
  }
  // Advances the fake clock once exactly `waiters` of the hub's threads wait
  // on it (a replaced timer has ended, so its wait is not counted).
  void advance(std::chrono::duration<double> d, std::size_t waiters = 1) {
    ASSERT_TRUE(eventually([&] {
      return hub->owned_thread_count() == waiters && rig.clock.waiter_count() == waiters;
    }));
    rig.clock.advance(std::chrono::duration_cast<core::Clock::Duration>(d));
  }
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  SavedLevels saved;
  PipelineRig rig;
  logging::ScopedCapture cap{""};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
};

// ---------------------------------------------------------------- set_log_level

TEST_F(ServiceCommandsTest, LevelMemberOverEveryKind) {
  struct Case {
    const char* payload;
    std::optional<std::string> level;  // none: refused
  };
  const Case cases[] = {
      {R"({"level": "debug"})", "DEBUG"},
      {R"({"level": "Warning"})", "WARNING"},
      {R"({"level": "ERROR"})", "ERROR"},
      {R"({"level": "\u0131nfo"})", "INFO"},  // str.upper() maps the dotless i
      {R"({"level": "CRITICAL"})", std::nullopt},
      {R"({"level": "TRACE"})", std::nullopt},
      {R"({"level": " INFO"})", std::nullopt},
      {R"({"level": ""})", std::nullopt},
      {R"({"level": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"level": 10})", std::nullopt},
      {R"({"level": true})", std::nullopt},
      {R"({"level": ["DEBUG"]})", std::nullopt},
      {R"({"level": {"DEBUG": 1}})", std::nullopt},
  };
  for (const Case& c : cases) {
    logging::root_logger().set_level(logging::INFO);
    Json payload = obj(c.payload);
    payload["command"] = "set_log_level";
    payload["request_id"] = "L";
    payload["duration_minutes"] = nullptr;
    const Json ack = run(payload);
    if (c.level) {
      EXPECT_EQ(ack, Json({{"request_id", "L"}, {"command", "set_log_level"}, {"status", "ok"},
                           {"timestamp", kNow}, {"level", *c.level}, {"reverts_at", nullptr}}))
          << c.payload;
      EXPECT_EQ(logging::root_logger().level(), *logging::level_from_name(*c.level)) << c.payload;
    } else {
      EXPECT_EQ(ack, Json({{"request_id", "L"}, {"command", "set_log_level"}, {"status", "error"},
                           {"timestamp", kNow},
                           {"message", "Invalid level. Must be one of ['DEBUG', 'INFO', 'WARNING', 'ERROR']"}}))
          << c.payload;
      EXPECT_EQ(logging::root_logger().level(), logging::INFO) << c.payload;  // nothing changed
    }
  }
}

TEST_F(ServiceCommandsTest, DurationMemberOverEveryKindIsCheckedBeforeAnythingChanges) {
  struct Case {
    const char* duration;  // nullptr: member missing
    const char* reverts_at;  // JSON text; nullptr: refused
    std::string error;
  };
  const Case cases[] = {
      {nullptr, "1760001800", ""},
      {"30", "1760001800", ""},
      {"0.5", "1760000030.0", ""},
      {"1e-3", "1760000000.06", ""},
      {"0", "null", ""},
      {"-5", "null", ""},
      {"-1e308", "null", ""},
      {"null", "null", ""},
      {"\"30\"", nullptr, "duration_minutes must be a number, not str"},
      {"true", nullptr, "duration_minutes must be a number, not bool"},
      {"[30]", nullptr, "duration_minutes must be a number, not list"},
      {"{\"m\": 30}", nullptr, "duration_minutes must be a number, not dict"},
      {"1e300", nullptr, "duration_minutes too large: 1e+300"},
      {"18446744073709551615", nullptr, "duration_minutes too large: 18446744073709551615"},
      {"153722868", nullptr, "duration_minutes too large: 153722868"},
      {"153722867", "10983372020", ""},  // the longest whole-minute wait the timer holds
  };
  for (const Case& c : cases) {
    logging::root_logger().set_level(logging::INFO);
    Json payload = obj(R"({"command": "set_log_level", "request_id": "D", "level": "ERROR"})");
    if (c.duration) payload["duration_minutes"] = obj(c.duration);
    const Json ack = run(payload);
    const std::string shown = c.duration ? c.duration : "(missing)";
    if (c.reverts_at) {
      EXPECT_EQ(ack["status"], "ok") << shown;
      EXPECT_EQ(ack["reverts_at"].dump(), obj(c.reverts_at).dump()) << shown;
      EXPECT_EQ(core::pytext::dumps_compact(ack["reverts_at"]), c.reverts_at) << shown;
      EXPECT_EQ(logging::root_logger().level(), logging::ERROR) << shown;
      EXPECT_EQ(hub->log_level_revert_pending(), std::string(c.reverts_at) != "null") << shown;
    } else {
      EXPECT_EQ(ack["status"], "error") << shown;
      EXPECT_EQ(ack.value("message", Json()), c.error) << shown;
      EXPECT_EQ(logging::root_logger().level(), logging::INFO) << shown;  // unchanged
      EXPECT_FALSE(hub->log_level_revert_pending()) << shown;
    }
    hub->_revert();  // no revert left over for the next case
  }
  EXPECT_TRUE(cap.contains("set_log_level failed: duration_minutes must be a number, not str"));
}

TEST_F(ServiceCommandsTest, TheLevelReachesTheAgentsLoggersOnlyAndComesBackAfterTheDuration) {
  logging::Logger& prefixed = logging::get_logger("durer_v2.probe");
  logging::Logger& inner = logging::get_logger("vendor.talvenor_durer_probe");
  logging::Logger& own = logging::get_logger("talvenor_durer.probe");
  logging::Logger& other = logging::get_logger("unrelated.probe");
  other.set_level(logging::WARNING);
  const Json ack = run(obj(R"({"command": "set_log_level", "level": "debug", "duration_minutes": 2})"));
  EXPECT_EQ(ack["reverts_at"], kNow + 120);
  for (logging::Logger* l : {&logging::root_logger(), &prefixed, &inner, &own}) EXPECT_EQ(l->level(), logging::DEBUG);
  EXPECT_EQ(other.level(), logging::WARNING);
  EXPECT_TRUE(cap.contains("Log level set to DEBUG via MQTT (duration=2m)"));

  advance(std::chrono::seconds(119));
  EXPECT_EQ(logging::root_logger().level(), logging::DEBUG);
  advance(std::chrono::seconds(1));
  // The timer's thread logs the revert once every logger has its level back.
  ASSERT_TRUE(eventually([&] { return cap.contains("Log level reverted to INFO"); }));
  for (logging::Logger* l : {&logging::root_logger(), &prefixed, &inner, &own}) EXPECT_EQ(l->level(), logging::INFO);
  EXPECT_EQ(other.level(), logging::WARNING);
  EXPECT_FALSE(hub->log_level_revert_pending());
}

TEST_F(ServiceCommandsTest, OverlappingCommandsRevertToTheLevelBeforeTheFirstOnce) {
  run(obj(R"({"command": "set_log_level", "level": "DEBUG", "duration_minutes": 30})"));
  run(obj(R"({"command": "set_log_level", "level": "WARNING", "duration_minutes": 10})"));
  EXPECT_EQ(logging::root_logger().level(), logging::WARNING);
  advance(std::chrono::minutes(10));
  ASSERT_TRUE(eventually([] { return logging::root_logger().level() == logging::INFO; }));
  EXPECT_FALSE(hub->log_level_revert_pending());
  // The first command's timer is gone: nothing changes at its time.
  logging::root_logger().set_level(logging::ERROR);
  rig.clock.advance(std::chrono::minutes(30));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logging::root_logger().level(), logging::ERROR);
}

TEST_F(ServiceCommandsTest, ACommandWithoutDurationCancelsThePendingRevert) {
  run(obj(R"({"command": "set_log_level", "level": "DEBUG", "duration_minutes": 5})"));
  EXPECT_TRUE(hub->log_level_revert_pending());
  run(obj(R"({"command": "set_log_level", "level": "ERROR", "duration_minutes": 0})"));
  EXPECT_FALSE(hub->log_level_revert_pending());
  rig.clock.advance(std::chrono::minutes(10));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logging::root_logger().level(), logging::ERROR);
  // A later temporary command returns to the level it found.
  run(obj(R"({"command": "set_log_level", "level": "DEBUG", "duration_minutes": 1})"));
  advance(std::chrono::minutes(1));
  ASSERT_TRUE(eventually([] { return logging::root_logger().level() == logging::ERROR; }));
}

// ---------------------------------------------------------------- check_firmware

TEST_F(ServiceCommandsTest, CheckFirmwareReportsWhatIsAttached) {
  std::vector<std::string> order;
  auto monitor = std::make_shared<Monitor>();
  monitor->order = &order;
  auto bridge = std::make_shared<Bridge>();
  bridge->order = &order;
  bridge->count = 3;
  const Json none = run(obj(R"({"command": "check_firmware", "request_id": "F"})"));
  EXPECT_EQ(none, Json({{"request_id", "F"}, {"command", "check_firmware"}, {"status", "ok"}, {"timestamp", kNow}}));
  EXPECT_TRUE(cap.contains("Firmware check triggered via MQTT: {}"));

  hub->set_msi_monitor(monitor);
  hub->set_bridge_service(bridge);
  EXPECT_EQ(run(obj(R"({"command": "check_firmware"})")).dump(),
            R"({"request_id":null,"command":"check_firmware","status":"ok","timestamp":1760000000,)"
            R"("durer_update_checked":true,"bridges_count":3})");
  monitor->check_error = "release channel unreachable";
  const Json failed = run(obj(R"({"command": "check_firmware"})"));
  EXPECT_EQ(failed["status"], "ok");
  EXPECT_EQ(failed["durer_update_error"], "release channel unreachable");
  EXPECT_FALSE(failed.contains("durer_update_checked"));
  EXPECT_EQ(monitor->checks, 2);

  // Components that offer neither the check nor the table.
  hub->set_msi_monitor(std::make_shared<WakeOnly>());
  hub->set_bridge_service(std::make_shared<PlainBridge>());
  const Json plain = run(obj(R"({"command": "check_firmware"})"));
  EXPECT_FALSE(plain.contains("durer_update_checked"));
  EXPECT_FALSE(plain.contains("durer_update_error"));
  EXPECT_EQ(plain["bridges_count"], 0);
}

// A slow check held until the test lets it return; it notes how many run at once.
struct HeldMonitor : SettingsWakeable, UpdateCheckingComponent {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int running = 0;
  int most_at_once = 0;
  int released = 0;
  std::string error;
  void wake() override {}
  bool slow_check() const override { return true; }
  void check_new_version() override {
    std::unique_lock lock(mu);
    const int mine = started++;
    most_at_once = std::max(most_at_once, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released > mine; });
    --running;
    if (!error.empty()) throw std::runtime_error(error);
  }
  void release_one() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
  int started_count() {
    std::lock_guard lock(mu);
    return started;
  }
};

TEST_F(ServiceCommandsTest, SlowCheckFirmwareRunsOnAWorkerOneAtATimeAndAnswersOnceItReturned) {
  auto monitor = std::make_shared<HeldMonitor>();
  auto bridge = std::make_shared<Bridge>();
  std::vector<std::string> order;
  bridge->order = &order;
  bridge->count = 2;
  hub->set_msi_monitor(monitor);
  hub->set_bridge_service(bridge);
  const auto acks = [&] { return client->diagnostics().size(); };

  // Both commands return while the first check is held (the command thread is
  // free); the command behind them is answered at once.
  std::atomic<bool> handled{false};
  std::thread command_thread([&] {
    hub->_handle_mqtt_command(obj(R"({"command": "check_firmware", "request_id": "first"})"));
    hub->_handle_mqtt_command(obj(R"({"command": "check_firmware", "request_id": "second"})"));
    hub->_handle_mqtt_command(obj(R"({"command": "set_log_level", "level": "TRACE", "request_id": "behind"})"));
    handled = true;
  });
  struct Join {
    std::thread& t;
    HeldMonitor& m;
    ~Join() {
      for (int i = 0; i < 2; ++i) m.release_one();
      t.join();
    }
  } join{command_thread, *monitor};
  ASSERT_TRUE(eventually([&] { return handled.load(); }));
  ASSERT_TRUE(eventually([&] { return monitor->started_count() == 1; }));
  ASSERT_EQ(acks(), 1u);
  const Json behind = client->diagnostics().back();
  EXPECT_EQ(behind["request_id"], "behind");
  EXPECT_EQ(behind["command"], "set_log_level");

  // The first answer comes once its check has returned, with the firmware check's results;
  // only then does the second check start.
  monitor->release_one();
  ASSERT_TRUE(eventually([&] { return acks() == 2; }));
  Json first = client->diagnostics().back();
  EXPECT_EQ(first["request_id"], "first");
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["durer_update_checked"], true);
  EXPECT_EQ(first["bridges_count"], 2);
  ASSERT_TRUE(eventually([&] { return monitor->started_count() == 2; }));
  {
    std::lock_guard lock(monitor->mu);
    monitor->error = "release server stalled";
  }
  monitor->release_one();
  ASSERT_TRUE(eventually([&] { return acks() == 3; }));
  const Json second = client->diagnostics().back();
  EXPECT_EQ(second["request_id"], "second");
  EXPECT_EQ(second["status"], "ok");
  EXPECT_EQ(second["durer_update_error"], "release server stalled");
  EXPECT_FALSE(second.contains("durer_update_checked"));
  std::lock_guard lock(monitor->mu);
  EXPECT_EQ(monitor->most_at_once, 1);
}

// The process's threads as the kernel counts them.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Json check_firmware_command(int i) {
  return Json{{"command", "check_firmware"}, {"request_id", "c" + std::to_string(i)}};
}

TEST_F(ServiceCommandsTest, FourHundredSlowChecksKeepOneWorkerAndThosePastTheWaitAreRefused) {
  auto monitor = std::make_shared<HeldMonitor>();
  hub->set_msi_monitor(monitor);
  struct Release {
    HeldMonitor& m;
    ~Release() {
      for (int i = 0; i < 5; ++i) m.release_one();
    }
  } release_at_end{*monitor};
  const std::size_t before = process_threads();
  std::size_t most = before;
  for (int i = 0; i < 400; ++i) {
    hub->_handle_mqtt_command(check_firmware_command(i));
    most = std::max(most, process_threads());
  }
  ASSERT_TRUE(eventually([&] { return monitor->started_count() == 1; }));
  most = std::max(most, process_threads());
  EXPECT_LE(most - before, 1u) << "threads before: " << before;
  RecordProperty("threads_before", static_cast<int>(before));
  RecordProperty("threads_most", static_cast<int>(most));
  EXPECT_EQ(hub->owned_thread_count(), 1u);

  const std::vector<Json> refused = client->diagnostics();
  ASSERT_EQ(refused.size(), 395u);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i], Json({{"request_id", "c" + std::to_string(i + 5)},
                                {"command", "check_firmware"},
                                {"status", "error"},
                                {"timestamp", kNow},
                                {"message", "too many check_firmware commands in progress (1 running, 4 waiting)"}}));
  }
  EXPECT_TRUE(cap.contains("check_firmware refused: too many check_firmware commands in progress"));

  // Those waiting run one after another, in arrival order.
  for (int i = 0; i < 5; ++i) monitor->release_one();
  ASSERT_TRUE(eventually([&] { return client->diagnostics_count() == 400u; }));
  const std::vector<Json> all = client->diagnostics();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(all[395 + i]["request_id"], "c" + std::to_string(i));
    EXPECT_EQ(all[395 + i]["status"], "ok");
  }
  std::lock_guard lock(monitor->mu);
  EXPECT_EQ(monitor->started, 5);
  EXPECT_EQ(monitor->most_at_once, 1);
}

TEST_F(ServiceCommandsTest, AStopWithChecksWaitingEndsWithinItsBoundAndStartsNoneOfThem) {
  auto monitor = std::make_shared<HeldMonitor>();
  hub->set_msi_monitor(monitor);
  for (int i = 0; i < 5; ++i) hub->_handle_mqtt_command(check_firmware_command(i));
  ASSERT_TRUE(eventually([&] { return monitor->started_count() == 1; }));
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::duration took{};
  std::thread stopper([&] {
    const auto t0 = std::chrono::steady_clock::now();
    ended = hub->shutdown(5.0);
    took = std::chrono::steady_clock::now() - t0;
  });
  // The running check ends as the monitor's own stop would end it.
  ASSERT_TRUE(eventually([&] { return hub->request_cancel_token().stop_requested(); }));
  monitor->release_one();
  stopper.join();
  EXPECT_TRUE(ended.load());
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(hub->owned_thread_count(), 0u);
  EXPECT_EQ(monitor->started_count(), 1);
  EXPECT_TRUE(cap.contains("4 queued check_firmware commands not run: the pipeline is stopping"));
  // A command during the stop is answered so.
  const Json late = run(check_firmware_command(9));
  EXPECT_EQ(late["status"], "error");
  EXPECT_EQ(late["message"], "the pipeline is shutting down");
  for (int i = 0; i < 4; ++i) monitor->release_one();
}

// ---------------------------------------------------------------- refresh_settings, diagnostics

TEST_F(ServiceCommandsTest, RefreshSettingsAnswersTheOutcomeOfOneCredentialRequest) {
  rig.proofs = obj(R"([{"kind": "test"}])");
  rig.console.answer_once("/durer-mqtt-token", {200, R"({"effective_settings": {}, "expires_at": 9})"});
  EXPECT_EQ(run(obj(R"({"command": "refresh_settings", "request_id": "S"})")),
            Json({{"request_id", "S"}, {"command", "refresh_settings"}, {"status", "ok"}, {"timestamp", kNow}}));
  EXPECT_TRUE(cap.contains("Settings refreshed via MQTT command (agent-mqtt-token path)"));
  rig.console.answer_once("/durer-mqtt-token", {500, "no"});
  const Json failed = run(obj(R"({"command": "refresh_settings", "request_id": "S2"})"));
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], "Backend refresh failed (see agent log)");
  EXPECT_EQ(rig.console.requests_to("/machines/m1/durer-mqtt-token").size(), 2u);
}

TEST_F(ServiceCommandsTest, DiagnosticsPublishesTheReportOrSaysTheBuilderIsMissing) {
  EXPECT_EQ(run(obj(R"({"command": "diagnostics", "request_id": "G"})")),
            Json({{"request_id", "G"}, {"command", "diagnostics"}, {"status", "error"}, {"timestamp", kNow},
                  {"message", "module not available"}}));

  Dependencies d = rig.dependencies();
  Json seen_id;
  bool fail = false;
  d.collect_diagnostics = [&](EventProcessor&, std::shared_ptr<PipelineBridgeService>, EventMqttClientPtr c,
                              const Json& request_id) {
    if (fail) throw std::runtime_error("probe failed");
    seen_id = request_id;
    EXPECT_NE(c, nullptr);
    return Json{{"request_id", request_id}, {"timestamp", kNow}, {"system", {{"ok", true}}}};
  };
  hub = rig.make_hub(d);
  client = rig.last_mqtt();
  EXPECT_EQ(run(obj(R"({"command": "diagnostics", "request_id": "G2"})")),
            Json({{"request_id", "G2"}, {"timestamp", kNow}, {"system", {{"ok", true}}}}));
  EXPECT_EQ(seen_id, "G2");
  fail = true;  // the dispatcher's guard answers
  EXPECT_EQ(run(obj(R"({"command": "diagnostics", "request_id": "G3"})")),
            Json({{"request_id", "G3"}, {"command", "diagnostics"}, {"status", "error"}, {"timestamp", kNow},
                  {"message", "probe failed"}}));
}

// ---------------------------------------------------------------- restart

TEST_F(ServiceCommandsTest, RestartAnswersFirstThenStopsReplacesTheClientAndEndsTheRunLoop) {
  std::vector<std::string> order;
  auto monitor = std::make_shared<Monitor>();
  monitor->order = &order;
  auto bridge = std::make_shared<Bridge>();
  bridge->order = &order;
  bridge->fail_stop = true;
  hub->set_msi_monitor(monitor);
  hub->set_bridge_service(bridge);
  const auto first = client;

  EXPECT_EQ(run(obj(R"({"command": "restart", "request_id": "R"})")),
            Json({{"request_id", "R"}, {"command", "restart"}, {"status", "ok"}, {"timestamp", kNow},
                  {"message", "Restarting internal services"}}));
  EXPECT_TRUE(order.empty());  // nothing before the pause
  EXPECT_TRUE(first->closes().empty());
  advance(std::chrono::milliseconds(999));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(order.empty());
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return hub->exit_flag(); }));
  // The restart's thread logs its closing line just after raising the flag.
  ASSERT_TRUE(eventually([&] {
    return cap.contains("Durer internal restart complete \u2014 threads will be restarted by main loop");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"bridge", "monitor"}));
  EXPECT_TRUE(cap.contains("Restart: error stopping _bridge_service: boom"));
  EXPECT_EQ(first->closes(), std::vector<bool>{false});
  ASSERT_EQ(rig.mqtt_clients.size(), 2u);
  EXPECT_EQ(hub->mqtt(), rig.mqtt_clients[1]);
  EXPECT_TRUE(cap.contains("Restart: MQTT client re-created"));
  EXPECT_TRUE(cap.contains("Durer internal restart complete \u2014 threads will be restarted by main loop"));

  // Acknowledgements go out on the new client.
  hub->_handle_mqtt_command(obj(R"({"command": "nope"})"));
  EXPECT_EQ(rig.mqtt_clients[1]->diagnostics().size(), 1u);
}

TEST_F(ServiceCommandsTest, RestartWhoseNewClientCannotBeBuiltKeepsTheOldOneOpen) {
  const auto first = client;
  run(obj(R"({"command": "restart"})"));
  rig.mqtt_factory_throws = 1;
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return hub->exit_flag(); }));
  EXPECT_TRUE(first->closes().empty());
  EXPECT_EQ(hub->mqtt(), first);
  EXPECT_TRUE(cap.contains("Restart: failed to re-create MQTT: mqtt client cannot be built"));
  hub->_handle_mqtt_command(obj(R"({"command": "nope"})"));
  EXPECT_EQ(first->diagnostics().size(), 2u);  // commands are still answered
}

TEST_F(ServiceCommandsTest, RestartWithoutAClientOrDuringShutdown) {
  PipelineRig bare;
  bare.mqtt_facility = false;
  auto without = bare.make_hub();
  without->_handle_mqtt_command(obj(R"({"command": "restart"})"));
  ASSERT_TRUE(bare.clock.wait_for_waiters(1));
  bare.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return without->exit_flag(); }));
  EXPECT_TRUE(bare.mqtt_clients.empty());
  EXPECT_EQ(without->mqtt(), nullptr);

  // Shutdown during the pause: the worker ends and restarts nothing.
  run(obj(R"({"command": "restart"})"));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_TRUE(hub->shutdown(5.0));
  EXPECT_FALSE(hub->exit_flag());
  EXPECT_TRUE(client->closes().empty());
  hub->_handle_mqtt_command(obj(R"({"command": "restart", "request_id": "late"})"));
  const std::vector<Json> acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 3u);  // ok, then the failure as a second answer
  EXPECT_EQ(acks[1]["status"], "ok");
  EXPECT_EQ(acks[2]["status"], "error");
  EXPECT_EQ(acks[2]["message"], "the pipeline is shutting down");
}

}  // namespace
}  // namespace talvenor::events
