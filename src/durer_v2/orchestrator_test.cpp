/*
 * Exercises the Orchestrator against scripted services, with its collaborators replaced through
 * OrchestratorOptions. The fixture fills those options with recording lambdas, fake clocks and a
 * temporary directory, and the tests then judge a run by captured log records and by the journal
 * the services write. Tests that need time to pass run the orchestrator on a second thread and
 * move the fake clock one health check at a time with tick(). The order there is start_run, then
 * ticks, then stop, then join_run, and results of the whole run are read after the join. Tests
 * that request the stop up front or race it call run() directly on their own thread.
 */
#include "durer_v2/orchestrator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/processes_fake.h"

namespace talvenor::durer_v2 {
namespace {

using namespace std::chrono_literals;
using core::structlog::Value;

// Calls of every scripted service, in the order they happened.
struct Journal {
  // Services add entries from the run's thread while a test may be reading, so both methods take
  // this lock.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Hands out a copy, so a test can loop over the calls without holding the lock while the run
  // goes on adding.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A service whose start, stop, health and cause of death the test sets. The switches are atomics
// or guarded by a mutex because tests flip them while the run's thread reads them.
class ScriptedService : public Service {
 public:
  enum class Health { not_offered, healthy, dead, throws };
  ScriptedService(std::string name, Journal& journal, Health health = Health::not_offered)
      : name_(std::move(name)), journal_(journal), health_(health) {}

  void start(const ServiceContext& ctx) override {
    journal_.add("start:" + name_);
    // The call and its context are recorded before the possible throw, so a failed start still
    // shows in the journal.
    last_ctx = ctx;
    if (start_throws.load()) throw std::runtime_error("start failed: " + name_);
  }
  void stop() override {
    journal_.add("stop:" + name_);
    if (stop_throws.load()) throw std::runtime_error("stop failed: " + name_);
  }
  std::exception_ptr last_failure() override {
    std::lock_guard lock(failure_mu);
    return failure;
  }
  void died_of(std::exception_ptr e) {
    std::lock_guard lock(failure_mu);
    failure = std::move(e);
  }
  // The orchestrator's health check reads these answers as the tests show: no answer and true give
  // "ok", while false and a thrown exception both give "DEAD".
  std::optional<bool> is_healthy() override {
    switch (health_.load()) {
      case Health::not_offered: return std::nullopt;
      case Health::healthy: return true;
      case Health::dead: return false;
      case Health::throws: throw std::runtime_error("check failed");
    }
    // Reached only by a value outside the enumerators; without it control could run off the end of
    // a function that must return.
    return std::nullopt;
  }

  std::string name_;
  // A reference to the fixture's journal, which outlives the services because the fixture is
  // destroyed after the test body.
  Journal& journal_;
  std::atomic<Health> health_;
  std::atomic<bool> start_throws{false};
  std::atomic<bool> stop_throws{false};
  // Written in start() with no lock. The one test that reads it calls run() on its own thread, so
  // the two never overlap.
  ServiceContext last_ctx;
  std::mutex failure_mu;
  std::exception_ptr failure;  // what its work ended with
};

// The same devices on every scan.
class FixedDevices final : public devices::Enumeration {
 public:
  explicit FixedDevices(std::vector<devices::DevicePtr> devices) : devices_(std::move(devices)) {}
  // Each scan gets a copy of the list, but its entries point to the same device objects.
  std::vector<devices::DevicePtr> _enumerate_devices(devices::DeviceManager&) override { return devices_; }
  std::vector<devices::DevicePtr> _attach_cached_badge_settings(std::vector<devices::DevicePtr> d) override {
    return d;
  }
  void _set_bridge_computer_name(const devices::TalvenorDevice&) override {}

 private:
  const std::vector<devices::DevicePtr> devices_;
};

// Subscribes to device connections in its start and keeps their serials.
// `hold_start`: its start lasts until `hold_for` devices reached it or the
// bound passed, as a slow service whose start outlasts the first scan.
class ListeningService : public Service {
 public:
  // With the default hold_for of 0, start() subscribes and returns at once.
  explicit ListeningService(std::string key, std::size_t hold_for = 0,
                            std::chrono::milliseconds hold_start = std::chrono::milliseconds(0))
      : key_(std::move(key)), hold_for_(hold_for), hold_start_(hold_start) {}
  void start(const ServiceContext& ctx) override {
    // The handler holds its own shared_ptr to the state rather than `this`, so a delivery can
    // still write to valid memory if the service object is already gone.
    ctx.event_bus->subscribe<devices::DeviceConnected>("ListeningService", key_,
                                                       [state = state_](const devices::DeviceConnected& ev) {
                                                         std::lock_guard lock(state->mu);
                                                         state->serials.push_back(ev.device->serial);
                                                         state->cv.notify_all();
                                                       });
    // The result is dropped on purpose: running into the bound only ends the hold, and the test
    // checks the deliveries itself afterwards.
    if (hold_for_ > 0) (void)wait_for(hold_for_, hold_start_);
  }
  void stop() override {}
  // The predicate is tested before sleeping, so deliveries made before the call count too. Returns
  // false if fewer than n serials have arrived when the bound passes.
  bool wait_for(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [&] { return state_->serials.size() >= n; });
  }
  // Sorted because the order of delivery is not under test. Duplicates are kept, so a device
  // delivered twice makes the list longer and fails the comparison.
  std::vector<std::string> serials() const {
    std::lock_guard lock(state_->mu);
    auto out = state_->serials;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> serials;
  };
  const std::string key_;
  const std::size_t hold_for_;
  const std::chrono::milliseconds hold_start_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// GoogleTest builds a fresh fixture for each test, so the journal, steps, clocks and directory
// start out new every time. A test that makes several orchestrators in a loop shares them between
// passes and has to clear them or count relative to what is there.
class OrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorTest() {
    // The process id separates test processes running side by side, and the counter separates
    // fixtures within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("orch_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~OrchestratorTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The lambdas capture the fixture, so it must outlive the orchestrator built from them; tests
  // keep the orchestrator local to the test body for that.
  OrchestratorOptions options() {
    OrchestratorOptions o;
    o.load_config = [this] {
      Config c;
      c.db_dir = dir_.string();
      c.log_level = "DEBUG";
      return c;
    };
    // This and init_db append to the same list, which is how a test can see the order of the two
    // steps.
    o.setup_logging = [this](const std::string& level) { steps.push_back("logging:" + level); };
    o.init_db = [this](const std::string& uri) { steps.push_back("db:" + uri); };
    o.make_device_manager = [this](devices::EventBus& bus) {
      devices::DeviceManagerOptions m;
      // Read when the lambda is called, not when options() is, so a test that wants devices sets
      // enumeration before it constructs the orchestrator.
      m.enumeration = enumeration;
      m.clock = &mgr_clock;  // never advanced: the monitor waits until stopped
      m.sleeper = &mgr_sleeper;
      m.processes = std::make_shared<platform::FakeProcesses>();
      m.window_available = [] { return false; };
      m.forget = [](const std::string&) {};
      return std::make_shared<devices::DeviceManager>(bus, m);
    };
    o.clock = &clock;
    // With no signal listener a run ends only through the test's stop() or an exception.
    o.listen_signals = false;
    return o;
  }

  // The name serves both as registration key and as the suffix of the journal entries. The
  // returned pointer lets the test change the service's behaviour during the run.
  std::shared_ptr<ScriptedService> add(Orchestrator& orch, const std::string& name,
                                       ScriptedService::Health health = ScriptedService::Health::not_offered) {
    auto s = std::make_shared<ScriptedService>(name, journal, health);
    orch.register_service(name, s);
    return s;
  }

  std::vector<core::logging::Record> events(std::string_view name) const {
    std::vector<core::logging::Record> out;
    for (auto& r : cap.records())
      if (r.event == name) out.push_back(r);
    return out;
  }
  // A missing key gives a default Value instead of an error, so comparing it with a real expected
  // value fails the test.
  static Value field(const core::logging::Record& r, std::string_view key) {
    for (const auto& [k, v] : r.fields)
      if (k == key) return v;
    return Value();
  }

  // Runs `orch` on its own thread; the test drives the fake clock.
  void start_run(Orchestrator& orch) {
    // An exception that leaves a thread's function terminates the process, so it is stored here.
    // Tests look at run_error_ only after join_run(), which makes the write visible to them.
    runner_ = std::thread([&orch, this] {
      try {
        orch.run();
      } catch (...) {
        run_error_ = std::current_exception();
      }
      run_done_ = true;
    });
  }
  // The joinable test makes the call harmless when no run was started or it was already joined.
  void join_run() {
    if (runner_.joinable()) runner_.join();
  }
  // One 15 s wait passes; returns once that health check has been logged.
  void tick() {
    // The clock moves only once the run is waiting on it; an earlier advance could pass without
    // ending any wait.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    const auto before = events("health_check").size();
    clock.advance(std::chrono::seconds(_HEALTH_CHECK_INTERVAL));
    // The check is logged by the run's thread, so this polls in real time: up to 1000 sleeps of 2
    // ms, at least two seconds before giving up.
    for (int i = 0; i < 1000 && events("health_check").size() == before; ++i) std::this_thread::sleep_for(2ms);
    // Exactly one more, so a single interval that set off two checks would fail as well.
    ASSERT_EQ(events("health_check").size(), before + 1);
  }

  core::logging::ScopedCapture cap{MAIN_LOGGER};
  std::shared_ptr<devices::Enumeration> enumeration;  // null: a scan finds nothing
  core::FakeClock clock;
  core::FakeClock mgr_clock;
  // Built from mgr_clock, so it must stay declared after it: members are initialised in order of
  // declaration.
  core::FakeSleeper mgr_sleeper{mgr_clock};
  Journal journal;
  std::vector<std::string> steps;
  std::filesystem::path dir_;
  std::thread runner_;
  std::exception_ptr run_error_;
  std::atomic<bool> run_done_{false};
  static inline std::atomic<int> counter_{0};
};

TEST_F(OrchestratorTest, ConstructionLoadsConfigThenLoggingThenDatabaseAndLogsSummary) {
  Orchestrator orch(options());
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], "logging:DEBUG");
  EXPECT_EQ(steps[1], "db:sqlite:///" + (dir_ / "durer_v2.db").string());
  auto init = events("orchestrator_init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(field(init[0], "config_summary"), orch.config()->get_summary());
  EXPECT_EQ(field(init[0], "service"), "orchestrator");
  // Construction only builds the device manager; starting it is left to run().
  EXPECT_FALSE(orch.device_manager()->started());
}

// The first service's start outlasts the first scan (it waits for the scan's
// devices, up to a bound): every service, that one and the later ones alike,
// still hears of each device present at start exactly once.
TEST_F(OrchestratorTest, EveryServiceHearsOfEachFirstScanDeviceOnce) {
  enumeration = std::make_shared<FixedDevices>(std::vector<devices::DevicePtr>{
      std::make_shared<const devices::TalvenorDevice>(
          devices::TalvenorDevice{.serial = "BR0001", .device_type = devices::DeviceType::BRIDGE}),
      std::make_shared<const devices::TalvenorDevice>(
          devices::TalvenorDevice{.serial = "KS0001", .device_type = devices::DeviceType::BADGE})});
  Orchestrator orch(options());
  // The first service holds its start until it has heard of both devices or 500 ms have passed.
  // The bound lets start-up go on even if the scan delivers nothing until the other services have
  // started.
  std::vector<std::shared_ptr<ListeningService>> services = {
      std::make_shared<ListeningService>("slow", 2, 500ms), std::make_shared<ListeningService>("second"),
      std::make_shared<ListeningService>("third")};
  for (std::size_t i = 0; i < services.size(); ++i) orch.register_service("s" + std::to_string(i), services[i]);
  start_run(orch);
  // This proves at least two deliveries per service; that there were no more is checked after the
  // join.
  for (auto& s : services) EXPECT_TRUE(s->wait_for(2, 5s));
  orch.stop();
  join_run();  // the bus is drained: a second delivery would be in by now
  ASSERT_FALSE(run_error_);
  for (std::size_t i = 0; i < services.size(); ++i)
    EXPECT_EQ(services[i]->serials(), (std::vector<std::string>{"BR0001", "KS0001"})) << "service " << i;
}

TEST_F(OrchestratorTest, ConstructionStepErrorsPropagate) {
  auto o = options();
  o.init_db = [](const std::string&) { throw std::runtime_error("db broken"); };
  EXPECT_THROW(Orchestrator{o}, std::runtime_error);
  // The init event is logged after the database step, so a failure there must leave it out.
  EXPECT_TRUE(events("orchestrator_init").empty());
}

TEST_F(OrchestratorTest, StopBeforeRunStartsAllThenShutsDownInReverseWithoutHealthCheck) {
  Orchestrator orch(options());
  auto a = add(orch, "a");
  add(orch, "b");
  add(orch, "c");
  // A stop requested before run() has to be remembered, or the run() below would wait on a clock
  // nobody advances. Both requests are logged, yet they lead to a single shutdown.
  orch.stop();
  orch.stop();
  orch.run();

  EXPECT_EQ(journal.get(), (std::vector<std::string>{"start:a", "start:b", "start:c", "stop:c", "stop:b", "stop:a"}));
  EXPECT_EQ(events("orchestrator_stop_requested").size(), 2u);
  EXPECT_TRUE(events("health_check").empty());
  auto running = events("orchestrator_running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(field(running[0], "services"), Value::array({"a", "b", "c"}));
  EXPECT_EQ(events("service_stopped").size(), 3u);
  EXPECT_EQ(events("orchestrator_shutdown_complete").size(), 1u);
  EXPECT_FALSE(orch.device_manager()->started());
  EXPECT_TRUE(orch.event_bus()->shutting_down());
  // The one context carries the orchestrator's own objects.
  EXPECT_EQ(a->last_ctx.event_bus, orch.event_bus());
  EXPECT_EQ(a->last_ctx.device_manager, orch.device_manager());
  EXPECT_EQ(a->last_ctx.config, orch.config());
  // An event naming a service carries that name, not "orchestrator".
  EXPECT_EQ(field(events("service_started")[1], "service"), "b");
}

TEST_F(OrchestratorTest, NoServicesStillChecksAndStopsManagerAndBus) {
  Orchestrator orch(options());
  start_run(orch);
  tick();
  tick();
  orch.stop();
  join_run();
  EXPECT_FALSE(run_error_);
  EXPECT_EQ(field(events("orchestrator_running")[0], "services"), Value::array());
  auto checks = events("health_check");
  ASSERT_EQ(checks.size(), 2u);
  // With no services the statuses are an empty object, not an empty array or a missing field.
  EXPECT_EQ(field(checks[0], "statuses"), Value::object());
  EXPECT_TRUE(orch.event_bus()->shutting_down());
}

TEST_F(OrchestratorTest, StopDuringWaitEndsRunAtOnce) {
  Orchestrator orch(options());
  // A dead service makes a stray health check visible: it would restart the service and add
  // entries to the journal.
  add(orch, "a", ScriptedService::Health::dead);
  start_run(orch);
  // Once the run waits on the clock its start-up is over, so the stop really falls into the wait.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  orch.stop();  // no fake time passes
  join_run();
  EXPECT_TRUE(events("health_check").empty());
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"start:a", "stop:a"}));
}

TEST_F(OrchestratorTest, DeadServiceRestartsThreeTimesThenOnlyLogsTheLimit) {
  Orchestrator orch(options());
  auto ok = add(orch, "plain");
  auto dead = add(orch, "dead", ScriptedService::Health::dead);
  auto broken = add(orch, "broken", ScriptedService::Health::throws);
  start_run(orch);
  // Checks 1 to 3 restart both failing services, check 4 reports the limit, and check 5 shows that
  // it is not reported again.
  for (int i = 0; i < 5; ++i) tick();
  orch.stop();
  join_run();

  auto restarts = events("restarting_dead_service");
  std::vector<std::pair<std::string, int>> dead_attempts;
  for (auto& r : restarts)
    if (field(r, "service") == "dead") dead_attempts.emplace_back("dead", field(r, "attempt").get<int>());
  EXPECT_EQ(dead_attempts, (std::vector<std::pair<std::string, int>>{{"dead", 1}, {"dead", 2}, {"dead", 3}}));
  auto limits = events("service_restart_limit_reached");
  // "dead" at check 4, "broken" likewise (its checks throw): once each, not at every check.
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(field(limits[0], "max_restarts"), 3);
  EXPECT_EQ(field(limits[0], "retry_every_s"), 300);
  EXPECT_EQ(limits[0].level, core::logging::ERROR);
  EXPECT_EQ(orch.restart_count("dead"), 3);
  EXPECT_EQ(orch.restart_count("plain"), 0);

  int dead_starts = 0;
  for (auto& c : journal.get()) dead_starts += c == "start:dead";
  EXPECT_EQ(dead_starts, 4);  // the first start and three restarts
  // The fifth check, past the limit: a service that is no longer restarted at each check is still
  // listed as DEAD.
  auto statuses = field(events("health_check")[4], "statuses");
  EXPECT_EQ(statuses, (Value{{"plain", "ok"}, {"dead", "DEAD"}, {"broken", "DEAD"}}));
}

// Past its three restarts a dead service is not left dead for the run: it is
// started again every five minutes, the limit said once, and once it stays up
// it is healthy again.
TEST_F(OrchestratorTest, PastTheRestartLimitADeadServiceIsTriedAgainAtTheSlowPace) {
  Orchestrator orch(options());
  auto dead = add(orch, "dead", ScriptedService::Health::dead);
  start_run(orch);
  // Counts the first start as well, so three restarts give 4.
  const auto starts = [&] {
    int n = 0;
    for (auto& c : journal.get()) n += c == "start:dead";
    return n;
  };
  for (int i = 0; i < 4; ++i) tick();  // three restarts, then the limit
  EXPECT_EQ(starts(), 4);
  for (int i = 0; i < 19; ++i) tick();  // 285 s of checks: not yet
  EXPECT_EQ(starts(), 4);
  tick();  // 300 s after the limit
  EXPECT_EQ(starts(), 5);
  // Another 20 checks of 15 s make 300 s, which brings exactly one more try.
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(starts(), 6);
  dead->health_ = ScriptedService::Health::healthy;
  for (int i = 0; i < 3; ++i) tick();
  orch.stop();
  join_run();
  EXPECT_EQ(events("service_restart_limit_reached").size(), 1u);
  // Five restarts took place, but the two at the slow pace leave the count at 3.
  EXPECT_EQ(orch.restart_count("dead"), 3);
  EXPECT_EQ(field(events("health_check").back(), "statuses"), (Value{{"dead", "ok"}}));
}

// A service dead for a fault of the machine (no descriptor, memory, task or
// space) is restarted after a pause that doubles from one check up to four
// minutes, whatever its count: a shortage that outlasts three quick restarts
// costs a wait, not the service. Any other cause keeps the three restarts.
TEST_F(OrchestratorTest, ADeathForAFaultOfTheMachineIsRestartedAfterTheDoublingPauseWhateverTheCount) {
  struct Case {
    const char* name;
    std::exception_ptr cause;
  };
  // The last entry is a plain runtime_error, so the shortage can only be recognised from the
  // system's error text in its message.
  const Case cases[] = {
      {"no descriptor", std::make_exception_ptr(std::system_error(EMFILE, std::generic_category(), "accept"))},
      {"no task", std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "thread"))},
      {"no memory", std::make_exception_ptr(std::bad_alloc())},
      {"a message naming the shortage",
       std::make_exception_ptr(std::runtime_error("cannot list the CA folder /x: " + std::string(std::strerror(EMFILE))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass has joined its run, so no other thread is using the journal when it is
    // cleared without its lock.
    journal.calls.clear();
    cap.clear();
    Orchestrator orch(options());
    auto s = add(orch, "short", ScriptedService::Health::dead);
    s->died_of(c.cause);
    start_run(orch);
    std::vector<int> restarted_at;  // the checks (of 15 s) that restarted it
    // Check 1 restarts at once, then pauses of 1, 2, 4, 8 and 16 checks lead to 2, 4, 8, 16 and
    // 32. A further 16 would lead to check 48, past the 40 made here. Counting after tick() relies
    // on a restart being logged before the health_check record of the same check.
    for (int check = 1; check <= 40; ++check) {
      const auto before = events("restarting_dead_service").size();
      tick();
      if (events("restarting_dead_service").size() > before) restarted_at.push_back(check);
    }
    // Pauses of 15, 30, 60, 120, 240 and 240 s after each restart.
    EXPECT_EQ(restarted_at, (std::vector<int>{1, 2, 4, 8, 16, 32}));
    // Restarts for a machine fault do not use up the three allowed ones.
    EXPECT_EQ(orch.restart_count("short"), 0);
    EXPECT_TRUE(events("service_restart_limit_reached").empty());
    ASSERT_FALSE(events("restarting_dead_service").empty());
    EXPECT_EQ(events("restarting_dead_service")[0].level, core::logging::WARNING);
    // Once the machine has room again the service stays up and the pause starts afresh.
    s->health_ = ScriptedService::Health::healthy;
    tick();
    s->health_ = ScriptedService::Health::dead;
    // This is check 42. Under the old pause the next restart would come at check 48, so a restart
    // now shows that the healthy check reset it.
    const auto before = events("restarting_dead_service").size();
    tick();
    EXPECT_EQ(events("restarting_dead_service").size(), before + 1);
    orch.stop();
    join_run();
    run_done_ = false;
  }
  // The same death for another cause: three restarts, then the limit.
  journal.calls.clear();
  cap.clear();
  Orchestrator orch(options());
  auto s = add(orch, "broken", ScriptedService::Health::dead);
  // The same exception type as the last case above, so only the message tells the two causes
  // apart.
  s->died_of(std::make_exception_ptr(std::runtime_error("no such table: event")));
  start_run(orch);
  for (int i = 0; i < 5; ++i) tick();
  orch.stop();
  join_run();
  EXPECT_EQ(orch.restart_count("broken"), 3);
  EXPECT_EQ(events("service_restart_limit_reached").size(), 1u);
}

TEST_F(OrchestratorTest, FailedRestartIsRetriedWithTheSameAttemptAndNotCounted) {
  Orchestrator orch(options());
  auto s = add(orch, "flaky", ScriptedService::Health::dead);
  s->stop_throws = true;  // ignored during a restart
  start_run(orch);
  // The first start must succeed, so start_throws is set only after start-up has reached its first
  // wait.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  s->start_throws = true;
  for (int i = 0; i < 4; ++i) tick();
  s->start_throws = false;
  s->stop_throws = false;
  orch.stop();
  join_run();
  // A failed restart does not raise the count, so each of the four checks announces attempt 1 and
  // the limit is never reached.
  for (auto& r : events("restarting_dead_service")) EXPECT_EQ(field(r, "attempt"), 1);
  EXPECT_EQ(events("service_restart_failed").size(), 4u);
  EXPECT_FALSE(events("service_restart_failed")[0].exc_text.empty());
  EXPECT_TRUE(events("service_restart_limit_reached").empty());
  EXPECT_EQ(orch.restart_count("flaky"), 0);
}

TEST_F(OrchestratorTest, FailedFirstStartStaysListedCheckedAndStopped) {
  Orchestrator orch(options());
  auto a = add(orch, "a", ScriptedService::Health::healthy);
  a->start_throws = true;
  auto b = add(orch, "b");
  b->stop_throws = true;
  add(orch, "c");
  start_run(orch);
  tick();
  orch.stop();
  join_run();
  EXPECT_FALSE(run_error_);
  auto errors = events("service_start_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(field(errors[0], "service"), "a");
  EXPECT_NE(errors[0].exc_text.find("start failed: a"), std::string::npos);
  EXPECT_EQ(field(events("orchestrator_running")[0], "services"), Value::array({"a", "b", "c"}));
  // "a" is ok although its start threw: the status comes from the service's own health answer, not
  // from the outcome of its start.
  EXPECT_EQ(field(events("health_check")[0], "statuses"), (Value{{"a", "ok"}, {"b", "ok"}, {"c", "ok"}}));
  auto stop_errors = events("service_stop_error");
  ASSERT_EQ(stop_errors.size(), 1u);
  EXPECT_EQ(field(stop_errors[0], "service"), "b");
  auto calls = journal.get();
  // Only the last three calls matter here. "b" throws in its stop, and "a" must still be stopped
  // after it.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"stop:c", "stop:b", "stop:a"}));
  EXPECT_EQ(events("orchestrator_shutdown_complete").size(), 1u);
}

TEST_F(OrchestratorTest, ReRegistrationReplacesInPlaceAndKeepsTheRestartCount) {
  Orchestrator orch(options());
  add(orch, "a");
  auto b1 = add(orch, "b", ScriptedService::Health::dead);
  add(orch, "c");
  start_run(orch);
  tick();
  orch.stop();
  join_run();
  ASSERT_EQ(orch.restart_count("b"), 1);
  auto b2 = std::make_shared<ScriptedService>("b2", journal);
  orch.register_service("b", b2);
  // The replacement keeps the middle place instead of moving to the end, and with it the position
  // in start and stop order.
  EXPECT_EQ(orch.service_names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(orch.service("b"), b2);
  EXPECT_EQ(orch.restart_count("b"), 1);
  // Three first registrations and the replacement, which is logged like any other.
  EXPECT_EQ(events("service_registered").size(), 4u);
}

TEST_F(OrchestratorTest, SignalListenerThatCannotBeMadeEndsRunBeforeAnythingStarts) {
  auto o = options();
  o.listen_signals = true;
  o.make_signal_listener = [](platform::StopSignalListener::Handler) -> std::unique_ptr<platform::StopSignalListener> {
    throw std::system_error(EMFILE, std::generic_category(), "signalfd");
  };
  // Construction succeeds: the listener is made in run(), before the device manager and the
  // services are started.
  Orchestrator orch(o);
  add(orch, "a");
  EXPECT_THROW(orch.run(), std::system_error);
  EXPECT_TRUE(journal.get().empty());
  EXPECT_FALSE(orch.device_manager()->started());
}

TEST_F(OrchestratorTest, StopRacingRunAlwaysEndsWithOneShutdown) {
  // Twenty passes let the stop land before, during or after start-up. A lost request would leave
  // run() waiting, since nothing advances the clock here.
  for (int i = 0; i < 20; ++i) {
    cap.clear();
    Orchestrator orch(options());
    add(orch, "a");
    std::thread stopper([&] { orch.stop(); });
    orch.run();
    stopper.join();
    EXPECT_EQ(events("orchestrator_shutdown_complete").size(), 1u);
  }
}

// Start-up is over once the first health check has run: the hook comes then, once, and
// never for a run stopped before it.
TEST_F(OrchestratorTest, OnRunningComesOnceAfterTheFirstHealthCheck) {
  struct Case {
    const char* name;
    int ticks;
    int calls;
  };
  const std::vector<Case> cases = {{"stopped before the first check", 0, 0},
                                   {"one check", 1, 1},
                                   {"three checks", 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the orchestrator, whose hook refers to them, so they outlive it. Atomic
    // because the hook may write them while the test thread is ticking.
    std::atomic<int> calls{0};
    std::atomic<std::size_t> checks_seen{0};
    OrchestratorOptions o = options();
    o.on_running = [&] {
      checks_seen = events("health_check").size();
      ++calls;
    };
    // The capture is not cleared between cases, so counts are relative. The third case begins with
    // one check already recorded and its hook must see two.
    const std::size_t checks_before = events("health_check").size();
    Orchestrator orch(std::move(o));
    add(orch, "a");
    start_run(orch);
    for (int i = 0; i < c.ticks; ++i) tick();
    if (c.ticks == 0) {
      // Without a tick, this wait makes sure the stop comes after start-up rather than before it.
      ASSERT_TRUE(clock.wait_for_waiters(1));
    }
    orch.stop();
    join_run();
    EXPECT_FALSE(run_error_);
    // tick() returns on the log record, which may come before the hook has been called, so the
    // count is read only after the join.
    EXPECT_EQ(calls.load(), c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(checks_seen.load(), checks_before + 1);
    }
  }
}

// A live service that waits for what it cannot put right (its pipe folder a
// former account left) is said so at the health check instead of "ok", and is
// not restarted for it; once it serves it is "ok" again, and a dead one is
// DEAD whatever it waits for.
TEST_F(OrchestratorTest, AHealthCheckSaysWhatALiveServiceWaitsFor) {
  // Adds a changeable reason for waiting to the scripted service; it is locked because the test
  // resets it while the run may be asking for it.
  struct Waiting : ScriptedService {
    using ScriptedService::ScriptedService;
    std::optional<std::string> waiting_for() override {
      std::lock_guard lock(mu);
      return why;
    }
    std::mutex mu;  // guards why
    std::optional<std::string> why;
  };
  Orchestrator orch(options());
  auto pipe = std::make_shared<Waiting>("named_pipe", journal, ScriptedService::Health::healthy);
  auto dead = std::make_shared<Waiting>("dead", journal, ScriptedService::Health::dead);
  pipe->why = "the pipe folder: refusing folder owned by uid 65534";
  dead->why = "anything";
  orch.register_service("named_pipe", pipe);
  orch.register_service("dead", dead);
  start_run(orch);
  tick();
  {
    std::lock_guard lock(pipe->mu);
    pipe->why.reset();
  }
  tick();
  orch.stop();
  join_run();
  const auto checks = events("health_check");
  ASSERT_EQ(checks.size(), 2u);
  // The service's text follows "waiting for " unchanged. The dead service has a reason set too,
  // but DEAD takes precedence.
  EXPECT_EQ(field(checks[0], "statuses"),
            (Value{{"named_pipe", "waiting for the pipe folder: refusing folder owned by uid 65534"}, {"dead", "DEAD"}}));
  EXPECT_EQ(field(checks[1], "statuses"), (Value{{"named_pipe", "ok"}, {"dead", "DEAD"}}));
  EXPECT_EQ(orch.restart_count("named_pipe"), 0);
}

}  // namespace
}  // namespace talvenor::durer_v2
