#include "service/monitor_all.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/std_streams.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Duration = core::Clock::Duration;

// Runs until stopped.
struct Steady {
  core::StopSignal stop_signal;
  std::atomic<int> stops{0};
  void run() { stop_signal.wait(); }
  void stop() {
    ++stops;
    stop_signal.request_stop();
  }
};

// Returns (or throws) at once every time it runs.
struct Quitter {
  bool throws = false;
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
  void run() {
    ++runs;
    if (throws) throw std::runtime_error("boom");
  }
  void stop() { ++stops; }
};

// Ignores its stop until released.
struct Hung {
  core::StopSignal release;
  void run() { release.wait(); }
  void stop() {}
};

template <class T>
SupervisedEntry row(const std::string& name, const std::shared_ptr<T>& c) {
  return {name, [c] { c->run(); }, [c] { c->stop(); }};
}

// Advances the fake clock by each pause and records it; before returning it
// waits (real time, bounded) until `settled` holds, so each pass of the loop
// sees threads that have ended as ended.
class SettlingSleeper final : public core::Sleeper {
 public:
  explicit SettlingSleeper(core::FakeClock& clock) : clock_(clock) {}
  bool sleep_for(Duration d) override {
    sleeps.push_back(d);
    if (before) before(d);
    clock_.advance(d);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (settled && !settled() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return false;
  }
  using core::Sleeper::sleep_for;
  std::vector<Duration> sleeps;
  std::function<bool()> settled;
  std::function<void(Duration)> before;

 private:
  core::FakeClock& clock_;
};

class ThreadSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdout_ = std::make_shared<platform::MemoryTextStream>();
    old_stdout_ = platform::std_stream(platform::StdStreamName::Stdout);
    platform::set_std_stream(platform::StdStreamName::Stdout, stdout_);
  }
  void TearDown() override { platform::set_std_stream(platform::StdStreamName::Stdout, old_stdout_); }

  SupervisorOptions options() {
    SupervisorOptions o;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.timing.join_timeout = 50ms;
    o.timing.join_budget = 50ms;
    return o;
  }
  std::string console() const { return stdout_->contents(); }

  core::FakeClock clock_;
  SettlingSleeper sleeper_{clock_};
  core::logging::ScopedCapture capture_{SUPERVISOR_LOGGER};
  std::shared_ptr<platform::MemoryTextStream> stdout_;
  std::shared_ptr<platform::TextStream> old_stdout_;
};

TEST_F(ThreadSupervisorTest, EndedThreadIsRestartedWithPausesAndCrashLoopBackOffUntilOldRestartsAgeOut) {
  auto quitter = std::make_shared<Quitter>();
  ThreadSupervisor sup({row("Quitter", quitter)}, {}, options());
  sleeper_.settled = [&] { return !sup.is_alive("Quitter"); };
  // The only thread keeps ending: the loop goes on restarting it until asked to stop.
  const bool result = sup.supervise([&] { return sup.restart_count("Quitter") >= 7; });

  EXPECT_TRUE(result);
  EXPECT_EQ(quitter->runs.load(), 8);
  const std::vector<Duration> expected = {5s, 1s, 500ms, 1s, 500ms, 1s, 500ms, 1s, 500ms,
                                          30s, 500ms, 30s, 500ms, 1s, 500ms};
  EXPECT_EQ(sleeper_.sleeps, expected);

  const auto criticals = capture_.handler().messages_at(core::logging::CRITICAL);
  ASSERT_EQ(criticals.size(), 2u);
  EXPECT_EQ(criticals[0],
            "THREAD Quitter: CRASH-LOOPING (5 restarts/60s) \xE2\x80\x94 backing off 30s. It exits immediately on "
            "restart; check for a stuck dependency (e.g. a hung EventProcessor leaving exit_flag set).");
  EXPECT_THAT(criticals[1], HasSubstr("(6 restarts/60s)"));
  EXPECT_EQ(capture_.handler().messages_at(core::logging::WARNING).size(), 5u);
  EXPECT_TRUE(capture_.contains("THREAD Quitter: detected stopped thread; restarting"));
  // Heartbeats come at least 10 s apart: at the sixth and seventh pass only.
  std::vector<std::string> heartbeats;
  for (const auto& m : capture_.messages()) {
    if (m.rfind("THREAD HEARTBEAT", 0) == 0) heartbeats.push_back(m);
  }
  EXPECT_THAT(heartbeats, ElementsAre("THREAD HEARTBEAT: {'Quitter': False}", "THREAD HEARTBEAT: {'Quitter': False}"));
  EXPECT_THAT(console(), HasSubstr("Thread Quitter has finished.\n"));
  EXPECT_EQ(quitter->stops.load(), 1);
}

TEST_F(ThreadSupervisorTest, ServiceModeReportsRunningOnceWhenAllThreadsLiveThenStopsInOrder) {
  auto a = std::make_shared<Steady>();
  auto b = std::make_shared<Steady>();
  std::vector<std::string> stop_order;
  SupervisedEntry ra = row("A", a), rb = row("B", b);
  ra.stop = [&, a] { stop_order.push_back("A"); a->stop(); };
  rb.stop = [&, b] { stop_order.push_back("B"); b->stop(); };
  StopHooks hooks;
  hooks.stop_qcm_durer = [&] { stop_order.push_back("QCM"); };
  hooks.walkaway_uninstall = [&] { stop_order.push_back("walkaway"); };
  ThreadSupervisor sup({ra, rb}, hooks, options());
  std::vector<std::uint32_t> reports;
  int polls = 0;
  EXPECT_TRUE(sup.supervise([&] { return ++polls > 2; }, [&](std::uint32_t s) { reports.push_back(s); }));

  EXPECT_THAT(reports, ElementsAre(4u));
  EXPECT_THAT(stop_order, ElementsAre("QCM", "A", "B", "walkaway"));
  EXPECT_TRUE(capture_.contains("Thread status after 5 seconds: Alive=['A', 'B'], Dead=[]"));
  const std::string out = console();
  EXPECT_THAT(out, HasSubstr("DEBUG: About to create and start threads\nDEBUG: Created 2 threads: ['A', 'B']\n"
                             "DEBUG: Starting A thread\n"));
  EXPECT_THAT(out, HasSubstr("  Alive threads (2): ['A', 'B']\n  Dead threads (0): []\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Stopping QCM agent...\n"));
  EXPECT_THAT(out, HasSubstr("Threads alive "));
}

TEST_F(ThreadSupervisorTest, ServiceModeWithADeadThreadAtTheCheckReturnsFalseAndStopsNothing) {
  auto steady = std::make_shared<Steady>();
  auto quitter = std::make_shared<Quitter>();
  quitter->throws = true;
  bool reported = false;
  {
    ThreadSupervisor sup({row("Steady", steady), row("Quitter", quitter)}, {}, options());
    sleeper_.settled = [&] { return !sup.is_alive("Quitter"); };
    EXPECT_FALSE(sup.supervise([] { return false; }, [&](std::uint32_t) { reported = true; }));
    steady->stop_signal.request_stop();  // the test's own clean-up; the supervisor stopped nothing
  }
  EXPECT_FALSE(reported);
  EXPECT_EQ(steady->stops.load(), 0);
  EXPECT_EQ(quitter->stops.load(), 0);
  EXPECT_TRUE(capture_.contains("THREAD Quitter: crashed with unhandled exception"));
  EXPECT_TRUE(capture_.contains("boom"));  // the trace of the failure
  EXPECT_TRUE(capture_.contains("Not all threads are alive! Dead threads: ['Quitter']"));
  EXPECT_THAT(console(), HasSubstr("THREAD Quitter: crashed with unhandled exception (see logs)\nTHREAD Quitter: exiting\n"));
}

TEST_F(ThreadSupervisorTest, ConsoleModeSkipsTheCheckAndNeverReturnsFalseForADeadThread) {
  auto quitter = std::make_shared<Quitter>();
  ThreadSupervisor sup({row("Quitter", quitter)}, {}, options());
  sleeper_.settled = [&] { return !sup.is_alive("Quitter"); };
  int polls = 0;
  EXPECT_TRUE(sup.supervise([&] { return ++polls > 1; }));
  EXPECT_FALSE(capture_.contains("Thread status after 5 seconds"));
  EXPECT_EQ(sup.restart_count("Quitter"), 1u);
}

TEST_F(ThreadSupervisorTest, EmptyTableIdlesUntilAStopRequest) {
  ThreadSupervisor sup({}, {}, options());
  int polls = 0;
  EXPECT_TRUE(sup.supervise([&] { return ++polls > 3; }));
  const std::vector<Duration> expected = {5s, 500ms, 500ms, 500ms};
  EXPECT_EQ(sleeper_.sleeps, expected);
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 0 threads: []\n"));
}

TEST_F(ThreadSupervisorTest, FailingStopsAreLoggedAndTheRestStillStopAndJoin) {
  auto a = std::make_shared<Steady>();
  auto b = std::make_shared<Steady>();
  SupervisedEntry ra = row("A", a);
  ra.stop = [a] {
    a->stop();
    throw std::runtime_error("A refuses");
  };
  StopHooks hooks;
  hooks.stop_qcm_durer = [] { throw std::runtime_error("qcm refuses"); };
  hooks.walkaway_uninstall = [] { throw std::runtime_error("walkaway refuses"); };
  ThreadSupervisor sup({ra, row("B", b)}, hooks, options());
  EXPECT_FALSE(sup.supervise([] { return true; }));

  EXPECT_EQ(b->stops.load(), 1);
  EXPECT_TRUE(capture_.contains("stop of QCM agent failed"));
  EXPECT_TRUE(capture_.contains("stop of A failed"));
  EXPECT_TRUE(capture_.contains("A refuses"));
  EXPECT_THAT(capture_.handler().messages_at(core::logging::DEBUG), ElementsAre("walk-away lock stop failed"));
  EXPECT_THAT(console(), HasSubstr("Threads alive "));  // the join phase ran
}

TEST_F(ThreadSupervisorTest, ThreadThatIgnoresItsStopIsLeftAfterTheJoinTimeout) {
  auto hung = std::make_shared<Hung>();
  {
    ThreadSupervisor sup({row("Hung", hung)}, {}, options());
    EXPECT_TRUE(sup.supervise([] { return true; }));
  }
  hung->release.request_stop();
  EXPECT_THAT(console(), HasSubstr("Joining thread Hung\n"));
  EXPECT_THAT(console(), HasSubstr("Thread Hung not stopped after timeout\n"));
}

TEST_F(ThreadSupervisorTest, InterruptInTheLoopIsAStopAndBeforeTheLoopLeavesWithKeyboardInterrupt) {
  {
    auto a = std::make_shared<Steady>();
    ConsoleInterrupt interrupt;
    auto o = options();
    o.interrupt = &interrupt;
    ThreadSupervisor sup({row("A", a)}, {}, o);
    int pauses = 0;
    sleeper_.before = [&](Duration) {
      if (++pauses == 3) interrupt.raise();  // during the main loop
    };
    EXPECT_TRUE(sup.supervise([] { return false; }));
    EXPECT_EQ(a->stops.load(), 1);
  }
  {
    auto a = std::make_shared<Steady>();
    ConsoleInterrupt interrupt;
    auto o = options();
    o.interrupt = &interrupt;
    ThreadSupervisor sup({row("A", a)}, {}, o);
    sleeper_.before = [&](Duration) { interrupt.raise(); };  // during the start check
    EXPECT_THROW(sup.supervise([] { return false; }, [](std::uint32_t) {}), KeyboardInterrupt);
    EXPECT_EQ(a->stops.load(), 0);
    a->stop();
  }
}

TEST_F(ThreadSupervisorTest, FailureInsideTheLoopRunsTheStopStepsAndPassesOn) {
  auto a = std::make_shared<Steady>();
  ThreadSupervisor sup({row("A", a)}, {}, options());
  EXPECT_THROW(sup.supervise([]() -> bool { throw std::logic_error("predicate broke"); }), std::logic_error);
  EXPECT_EQ(a->stops.load(), 1);
}

// ---------------------------------------------------------------- thread table

class RecordingWorker final : public EnrollmentWorker {
 public:
  void run_worker() override {
    ++runs;
    stop_signal.wait();
  }
  void stop() override { stop_signal.request_stop(); }
  std::atomic<int> runs{0};
  core::StopSignal stop_signal;
};

TEST(BuildThreadTableTest, RowsReadTheCurrentComponentWhenCalled) {
  auto components = std::make_shared<Components>();
  EXPECT_TRUE(build_thread_table(components).empty());

  auto first = std::make_shared<RecordingWorker>();
  components->enrollmentService.store(
      std::make_shared<EnrollmentServiceAdapter>([first] { return std::shared_ptr<EnrollmentWorker>(first); }));
  auto table = build_thread_table(components);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "EnrollmentService");

  // Replacing the component after the table was made: the row runs the new one.
  auto second = std::make_shared<RecordingWorker>();
  components->enrollmentService.store(
      std::make_shared<EnrollmentServiceAdapter>([second] { return std::shared_ptr<EnrollmentWorker>(second); }));
  std::thread t(table[0].target);
  while (second->runs.load() == 0) std::this_thread::sleep_for(1ms);
  table[0].stop();
  t.join();
  EXPECT_EQ(first->runs.load(), 0);
  EXPECT_EQ(second->runs.load(), 1);
}

}  // namespace
}  // namespace talvenor::service
