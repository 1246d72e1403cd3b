#include "ui/durer_service_control.h"

#include "ui/durer_asks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::ui {
namespace {

// A service whose queries follow a script; the last state repeats.
class ScriptedService final : public ServiceControl {
 public:
  explicit ScriptedService(std::deque<std::string> states) : states_(std::move(states)) {}
  std::string query() override {
    ++queries;
    if (query_error) throw std::runtime_error(*query_error);
    std::string s = states_.front();
    if (states_.size() > 1) states_.pop_front();
    return s;
  }
  void stop() override {
    ++stops;
    if (stop_error) throw platform::ServiceControlError(*stop_error, 5);
  }
  void start() override {
    ++starts;
    if (start_error) throw platform::ServiceControlError(*start_error, 5);
  }
  int queries = 0, stops = 0, starts = 0;
  std::optional<std::string> query_error, stop_error, start_error;

 private:
  std::deque<std::string> states_;
};

// A fake monotonic clock that the sleeper advances.
struct FakeTime {
  double now = 100.0;
  std::vector<double> sleeps;
  std::vector<std::string> progress;
  ServiceWaitOptions options(std::optional<double> timeout = std::nullopt) {
    return {.progress = [this](const std::string& t) { progress.push_back(t); },
            .timeout = timeout,
            .clock = [this] { return now; },
            .sleep = [this](double s) {
              sleeps.push_back(s);
              now += s;
            }};
  }
};

TEST(ServiceStateNamesTest, CodesAndUnitStates) {
  EXPECT_EQ(_service_state_name(1), "STOPPED");
  EXPECT_EQ(_service_state_name(4), "RUNNING");
  EXPECT_EQ(_service_state_name(7), "PAUSED");
  EXPECT_EQ(_service_state_name(0), "UNKNOWN");
  EXPECT_EQ(_service_state_name(8), "UNKNOWN");
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"loaded", "inactive", "STOPPED"},      {"loaded", "failed", "STOPPED"},
      {"loaded", "activating", "START_PENDING"}, {"loaded", "deactivating", "STOP_PENDING"},
      {"loaded", "active", "RUNNING"},        {"loaded", "reloading", "RUNNING"},
      {"not-found", "inactive", "NOT_INSTALLED"}, {"loaded", "maintenance", "UNKNOWN"},
  };
  for (const auto& [load, active, want] : cases) EXPECT_EQ(unit_state_name(load, active), want) << active;
}

TEST(WaitForStateTest, QueriesAtLeastOnceAndOnceAfterTheLastSleep) {
  FakeTime t;
  ScriptedService svc({"STOPPED", "START_PENDING", "RUNNING"});
  auto o = t.options();
  EXPECT_EQ(_wait_for_state(svc, "RUNNING", t.now + 10, o.clock, o.sleep), "RUNNING");
  EXPECT_EQ(svc.queries, 3);
  EXPECT_EQ(t.sleeps, (std::vector<double>{1.0, 1.0}));

  ScriptedService past({"STOPPED"});
  EXPECT_EQ(_wait_for_state(past, "RUNNING", t.now - 1, o.clock, o.sleep), "STOPPED");
  EXPECT_EQ(past.queries, 1);

  ScriptedService unknown({"UNKNOWN"});
  t.sleeps.clear();
  EXPECT_EQ(_wait_for_state(unknown, "UNKNOWN_NOT", t.now + 2.5, o.clock, o.sleep), "UNKNOWN");
  EXPECT_EQ(t.sleeps.size(), 3u);  // ends only at the deadline
}

TEST(StartServiceTest, AClosingWindowEndsTheWaitForTheServiceAtOnce) {
  ScriptedService scm({"STOPPED", "START_PENDING"});
  auto waits = std::make_shared<WindowWaits>();
  ServiceWaitOptions o;
  o.sleep = [waits](double s) { waits->sleep(s); };
  ServiceResult result;
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] { result = start_durer_service(scm, o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its wait of a poll
  waits->cancel();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result, (ServiceResult{false, "Could not start the Talvenor agent: the window closed"}));
}

TEST(StartServiceTest, Outcomes) {
  {
    FakeTime t;
    ScriptedService svc({"RUNNING"});
    EXPECT_EQ(start_durer_service(svc, t.options()), (ServiceResult{true, "The Talvenor agent is running."}));
    EXPECT_EQ(svc.queries, 2);
    EXPECT_EQ(svc.starts, 1);
    EXPECT_TRUE(t.sleeps.empty());
    EXPECT_EQ(t.progress, (std::vector<std::string>{"Starting the Talvenor agent..."}));
  }
  {
    FakeTime t;
    ScriptedService svc({"NOT_INSTALLED"});
    EXPECT_EQ(start_durer_service(svc, t.options()),
              (ServiceResult{false, "The Talvenor agent service is not installed on this PC."}));
    EXPECT_TRUE(t.progress.empty());
    EXPECT_EQ(svc.starts, 0);
  }
  {
    FakeTime t;
    ScriptedService svc({"STOPPED", "START_PENDING"});
    EXPECT_EQ(start_durer_service(svc, t.options(90.7)),
              (ServiceResult{false, "The Talvenor agent did not start within 90 seconds (it is START_PENDING). Check "
                                    "services.msc and the Windows event log."}));
  }
  {
    FakeTime t;
    ScriptedService svc({"STOPPED"});
    EXPECT_EQ(start_durer_service(svc, t.options()).second.find("within 60 seconds") != std::string::npos, true);
  }
  {
    FakeTime t;
    ScriptedService svc({"STOPPED"});
    svc.start_error = "Access denied (error 5)";
    EXPECT_EQ(start_durer_service(svc, t.options()),
              (ServiceResult{false, "Could not start the Talvenor agent: Access denied (error 5)"}));
  }
  {
    FakeTime t;
    ScriptedService svc({"STOPPED"});
    svc.query_error = "the service manager cannot be asked";
    EXPECT_EQ(start_durer_service(svc, t.options()).second,
              "Could not start the Talvenor agent: the service manager cannot be asked");
  }
  {
    ScriptedService svc({"STOPPED"});
    ServiceWaitOptions o;
    o.progress = [](const std::string&) { throw std::runtime_error("window gone"); };
    EXPECT_EQ(start_durer_service(svc, o), (ServiceResult{false, "Could not start the Talvenor agent: window gone"}));
  }
}

TEST(RestartServiceTest, Outcomes) {
  const std::string rp(RESTART_PROGRESS);
  {
    FakeTime t;
    ScriptedService svc({"RUNNING", "STOP_PENDING", "STOPPED", "START_PENDING", "RUNNING"});
    EXPECT_EQ(restart_durer_service(svc, t.options()), (ServiceResult{true, "The Talvenor agent restarted."}));
    EXPECT_EQ(svc.stops, 1);
    EXPECT_EQ(svc.starts, 1);
    EXPECT_EQ(t.progress, (std::vector<std::string>{rp, rp + " (starting)"}));
  }
  {
    FakeTime t;
    ScriptedService svc({"STOPPED", "RUNNING"});
    EXPECT_TRUE(restart_durer_service(svc, t.options()).first);
    EXPECT_EQ(svc.stops, 0);
    EXPECT_EQ(t.progress, (std::vector<std::string>{rp, rp + " (starting)"}));
  }
  {
    FakeTime t;
    ScriptedService svc({"NOT_INSTALLED"});
    EXPECT_EQ(restart_durer_service(svc, t.options()).second, "The Talvenor agent service is not installed on this PC.");
    EXPECT_TRUE(t.progress.empty());
  }
  {
    FakeTime t;
    ScriptedService svc({"RUNNING", "STOP_PENDING"});
    EXPECT_EQ(restart_durer_service(svc, t.options()).second,
              "The Talvenor agent did not stop within 120 seconds - it is stuck in STOP_PENDING. The new address is "
              "saved and takes effect when the agent next starts; restart the PC, or end TalvenorDurerService.exe in "
              "Task Manager and start the service again.");
    EXPECT_EQ(svc.starts, 0);
  }
  {
    // The stop uses up the shared deadline: the start wait queries once, no sleep.
    FakeTime t;
    std::deque<std::string> states{"RUNNING"};
    for (int i = 0; i < 5; ++i) states.push_back("STOP_PENDING");
    states.push_back("STOPPED");
    states.push_back("START_PENDING");
    ScriptedService svc(states);
    auto o = t.options(5.0);
    const ServiceResult r = restart_durer_service(svc, o);
    EXPECT_EQ(r, (ServiceResult{false, "The Talvenor agent did not come back within 5 seconds (it is START_PENDING). "
                                       "Check services.msc and the Windows event log."}));
    EXPECT_EQ(t.sleeps.size(), 5u);
  }
  {
    FakeTime t;
    ScriptedService svc({"RUNNING"});
    svc.stop_error = "Interactive authentication required. (error 5)";
    EXPECT_EQ(restart_durer_service(svc, t.options()).second,
              "Could not restart the Talvenor agent: Interactive authentication required. (error 5)");
  }
  {
    ScriptedService svc({"STOPPED"});
    ServiceWaitOptions o;
    o.progress = [](const std::string&) { throw std::runtime_error("gone"); };
    EXPECT_EQ(restart_durer_service(svc, o).second, "Could not restart the Talvenor agent: gone");
  }
}

}  // namespace
}  // namespace talvenor::ui
