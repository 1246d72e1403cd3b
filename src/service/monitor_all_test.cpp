/*
 * Tests the supervisor, its thread table and the run() start-up sequence with real threads but a
 * fake clock and captured logs and console streams. Small components such as Steady and Quitter
 * become table rows; the supervisor runs them while SettlingSleeper turns its pauses into clock
 * steps and holds the loop until the threads have reached a known state. The fixtures build on one
 * another: ThreadSupervisorTest owns clock, sleeper and streams, RunStartupTest adds a scratch
 * hive, a pipe folder and fake start-up steps, and RunRegistryTest adds a bridge registry. Sleeper
 * hooks are set before supervise() or run(), and the predicate passed in usually ends the loop.
 * Streams, settings, gates and environment variables are process-wide, so changes to them have to
 * be undone for the next test.
 */
#include "service/monitor_all.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "../../tests/fixtures/scratch.h"
#include "bridge/bridge_device_registry.h"
#include "badge/firmware/badge_fleet_service.h"
#include "badge/link/badge_usb_monitor.h"
#include "bridge/bridge_service.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "durer/web/qcm_integration.h"
#include "events/database_config.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/pipe.h"
#include "devices/upkeep/badge_time_sync.h"
#include "devices/protocol/factory_commands.h"
#include "devices/protocol/fido_hid.h"
#include "devices/pipe/pipe_guard.h"
#include "settings/local_overrides.h"
#include "platform/event_log_fake.h"
#include "platform/registry_fake.h"
#include "platform/session_changes_fake.h"
#include "platform/sessions_fake.h"
#include "platform/std_streams.h"
#include "service/monitor_all_fake.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Duration = core::Clock::Duration;

// Waits (real time, polling) until `done` holds; false when it never does.
bool eventually(const std::function<bool()>& done) {
  // The limit bounds a stuck test rather than timing a passing one. The condition is tried before
  // the deadline is looked at, so one that already holds returns without a pause. It runs on the
  // calling thread while others work, so what it reads must be atomic or locked.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs until stopped.
struct Steady {
  // Public so that a test can end run() without going through stop(), which would raise the count
  // that shows whether the supervisor asked.
  core::StopSignal stop_signal;
  std::atomic<int> stops{0};
  void run() { stop_signal.wait(); }
  void stop() {
    // Counted before the signal, so once run() has returned because of this stop the count already
    // includes it.
    ++stops;
    stop_signal.request_stop();
  }
};

// Returns (or throws) at once every time it runs.
struct Quitter {
  // A plain bool, so it has to be set before the supervisor starts the thread that reads it.
  bool throws = false;
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
  void run() {
    // Counted before the throw, so a crashed run counts the same as one that returned.
    ++runs;
    if (throws) throw std::runtime_error("boom");
  }
  // There is no waiting run() to wake, so counting is enough; the count tells whether a row whose
  // thread has already ended is still asked to stop.
  void stop() { ++stops; }
};

// Ignores its stop until released.
struct Hung {
  // The one way out of run(). A test that starts a Hung has to request this itself, or its thread
  // stays blocked.
  core::StopSignal release;
  void run() { release.wait(); }
  void stop() {}
};

// Wraps a component with run() and stop() as a table row. Both closures hold a share of the
// component, so it lives as long as either of them does. Tests that need a special stop or a
// waiting_for set that field on the returned row before handing it to the supervisor.
template <class T>
SupervisedEntry row(const std::string& name, const std::shared_ptr<T>& c) {
  return {name, [c] { c->run(); }, [c] { c->stop(); }};
}

// Advances the fake clock by each pause and records it; before returning it
// waits (real time, bounded) until `settled` holds, so each pass of the loop
// sees threads that have ended as ended.
class SettlingSleeper final : public core::Sleeper {
 public:
  // Keeps a reference, so the clock has to outlive the sleeper; the fixture declares clock_ before
  // sleeper_ for this.
  explicit SettlingSleeper(core::FakeClock& clock) : clock_(clock) {}
  // The pause is recorded and `before` runs while the clock still shows the old time; then time
  // moves, and the wait comes last. An interrupt raised in `before` is therefore in place when the
  // supervisor gets control back. The false result stands for a pause that ran its course, where
  // StopAwareSleeper returns true for one cut short by a stop.
  bool sleep_for(Duration d) override {
    sleeps.push_back(d);
    if (before) before(d);
    clock_.advance(d);
    // A wait that runs out is not reported here. The loop goes on with the thread in the wrong
    // state, and the test's own expectations show the failure.
    if (settled) eventually(settled);
    return false;
  }
  using core::Sleeper::sleep_for;
  // The full fake lengths in the order asked for. A restart, a back-off and an idle pass pause for
  // different times, so the list shows which way each pass went.
  std::vector<Duration> sleeps;
  // Empty means no waiting. Hooks tend to capture a test's locals by reference, so a hook has to
  // be replaced or cleared before the sleeper is used again once those locals are gone.
  std::function<bool()> settled;
  std::function<void(Duration)> before;

 private:
  core::FakeClock& clock_;
};

// Gives a test what a supervisor touches: time, pauses, its log and standard output. The
// supervisor itself is built in the test body, because its rows, hooks and timing differ from case
// to case.
class ThreadSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdout_ = std::make_shared<platform::MemoryTextStream>();
    // Taken before the swap, so TearDown can put back whatever stream was in place and later tests
    // do not write into this fixture's buffer.
    old_stdout_ = platform::std_stream(platform::StdStreamName::Stdout);
    platform::set_std_stream(platform::StdStreamName::Stdout, stdout_);
  }
  void TearDown() override { platform::set_std_stream(platform::StdStreamName::Stdout, old_stdout_); }

  // Makes a fresh set on each call, so a test can change timing or hooks without affecting another
  // supervisor. The clock and sleeper pointers refer to fixture members and are good for the
  // length of the test.
  SupervisorOptions options() {
    SupervisorOptions o;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    // Bounds only: the threads of these tests end as soon as they are stopped.
    o.timing.join_timeout = 30s;
    o.timing.join_budget = 30s;
    return o;
  }
  // Reads through stdout_ at the time of the call. A test that swaps in a new stream for each case
  // therefore sees that case's output alone.
  std::string console() const { return stdout_->contents(); }

  core::FakeClock clock_;
  SettlingSleeper sleeper_{clock_};
  // As a member it is attached before SetUp and detached after TearDown, so it covers the whole
  // test body, including lines from threads that are still ending.
  core::logging::ScopedCapture capture_{SUPERVISOR_LOGGER};
  std::shared_ptr<platform::MemoryTextStream> stdout_;
  std::shared_ptr<platform::TextStream> old_stdout_;
};

// Follows one row through seven restarts, far enough to see the short pause, the long back-off and
// the return to the short pause. Fake time makes the minute-long restart window pass in an
// instant.
TEST_F(ThreadSupervisorTest, EndedThreadIsRestartedWithPausesAndCrashLoopBackOffUntilOldRestartsAgeOut) {
  auto quitter = std::make_shared<Quitter>();
  ThreadSupervisor sup({row("Quitter", quitter)}, {}, options());
  // The loop looks again only once the restarted thread has ended. Without this a pass could find
  // it still alive, skip the restart and change the list of pauses below.
  sleeper_.settled = [&] { return !sup.is_alive("Quitter"); };
  // The only thread keeps ending: the loop goes on restarting it until asked to stop.
  const bool result = sup.supervise([&] { return sup.restart_count("Quitter") >= 7; });

  EXPECT_TRUE(result);
  // One first start plus seven restarts.
  EXPECT_EQ(quitter->runs.load(), 8);
  // The leading 5 s come before the loop. Each pass then pauses for its restart and for 500 ms, so
  // passes begin at 5, 6.5, 8, 9.5, 11, 41.5 and 72 s. At 11 s the count reaches five restarts
  // within 60 s and at 41.5 s six, so both back off 30 s. At 72 s enough of them are over 60 s old
  // to bring the count back under five, and the pause is 1 s again.
  const std::vector<Duration> expected = {5s, 1s, 500ms, 1s, 500ms, 1s, 500ms, 1s, 500ms,
                                          30s, 500ms, 30s, 500ms, 1s, 500ms};
  EXPECT_EQ(sleeper_.sleeps, expected);

  const auto criticals = capture_.handler().messages_at(core::logging::CRITICAL);
  // The size is asserted first because the lines below index into the list; a shorter list has to
  // end the test here.
  ASSERT_EQ(criticals.size(), 2u);
  EXPECT_EQ(criticals[0],
            "THREAD Quitter: CRASH-LOOPING (5 restarts/60s) \xE2\x80\x94 backing off 30s. It exits immediately on "
            "restart; check for a stuck dependency (e.g. a hung EventProcessor leaving exit_flag set).");
  EXPECT_THAT(criticals[1], HasSubstr("(6 restarts/60s)"));
  // Seven restarts split into two criticals, for the back-offs, and five warnings, for the short
  // pauses. A restart in back-off does not log the ordinary warning as well.
  EXPECT_EQ(capture_.handler().messages_at(core::logging::WARNING).size(), 5u);
  EXPECT_TRUE(capture_.contains("THREAD Quitter: detected stopped thread; restarting"));
  // Heartbeats come at least 10 s apart: at the sixth and seventh pass only.
  std::vector<std::string> heartbeats;
  for (const auto& m : capture_.messages()) {
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix. By the times above, the sixth and seventh passes begin at 41.5 s and 72 s, more than
    // 10 s apart; the five before them span just 6 s.
    if (m.rfind("THREAD HEARTBEAT", 0) == 0) heartbeats.push_back(m);
  }
  EXPECT_THAT(heartbeats, ElementsAre("THREAD HEARTBEAT: {'Quitter': False}", "THREAD HEARTBEAT: {'Quitter': False}"));
  EXPECT_THAT(console(), HasSubstr("Thread Quitter has finished.\n"));
  // The row is asked to stop once, in the final stop phase, although its thread kept ending by
  // itself; restarts do not go through stop().
  EXPECT_EQ(quitter->stops.load(), 1);
}

// Walks the good path of service mode and pins the full stop order with its hooks. Since later
// stops may rely on earlier ones having been sent, moving a hook in the supervisor has to be a
// conscious change to the list below.
TEST_F(ThreadSupervisorTest, ServiceModeReportsRunningOnceWhenAllThreadsLiveThenStopsInOrder) {
  auto a = std::make_shared<Steady>();
  auto b = std::make_shared<Steady>();
  std::vector<std::string> stop_order;
  SupervisedEntry ra = row("A", a), rb = row("B", b);
  // Replaces the stop that row() made, adding a note of the order. The closure holds its own share
  // of the component, while the list is borrowed and has to outlive the supervisor.
  ra.stop = [&, a] { stop_order.push_back("A"); a->stop(); };
  rb.stop = [&, b] { stop_order.push_back("B"); b->stop(); };
  StopHooks hooks;
  hooks.stop_qcm_durer = [&] { stop_order.push_back("QCM"); };
  hooks.walkaway_uninstall = [&] { stop_order.push_back("walkaway"); };
  hooks.stop_entra_probe = [&] { stop_order.push_back("entra-probe"); };
  ThreadSupervisor sup({ra, rb}, hooks, options());
  // The threads' own start lines come before the check's lines, not among them.
  sleeper_.settled = [&] {
    const std::string out = console();
    return out.find("THREAD A: starting\n") != std::string::npos && out.find("THREAD B: starting\n") != std::string::npos;
  };
  std::vector<std::uint32_t> reports;
  int polls = 0;
  // The third poll asks for the stop, so the loop makes two passes first. Handing in a status
  // function is what turns on service mode with its start check; the console tests leave it out.
  EXPECT_TRUE(sup.supervise([&] { return ++polls > 2; }, [&](std::uint32_t s) { reports.push_back(s); }));

  // One entry although the loop went round more than once: the report belongs to the start check,
  // not to the passes.
  EXPECT_THAT(reports, ElementsAre(4u));
  // The QCM agent goes before the rows, the rows follow in table order, and the walk-away lock and
  // the probe come after them.
  EXPECT_THAT(stop_order, ElementsAre("QCM", "A", "B", "walkaway", "entra-probe"));
  EXPECT_TRUE(capture_.contains("Thread status after 5 seconds: Alive=['A', 'B'], Dead=[]"));
  const std::string out = console();
  EXPECT_THAT(out, HasSubstr("DEBUG: About to create and start threads\nDEBUG: Created 2 threads: ['A', 'B']\n"
                             "DEBUG: Starting A thread\n"));
  EXPECT_THAT(out, HasSubstr("  Alive threads (2): ['A', 'B']\n  Dead threads (0): []\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Stopping QCM agent...\n"));
  EXPECT_THAT(out, HasSubstr("Threads alive "));
}

// A thread that is dead at the start check makes supervise() give up at once: no report, no loop,
// no stop calls. The threads still running are then left to the caller, here the test.
TEST_F(ThreadSupervisorTest, ServiceModeWithADeadThreadAtTheCheckReturnsFalseAndStopsNothing) {
  auto steady = std::make_shared<Steady>();
  auto quitter = std::make_shared<Quitter>();
  quitter->throws = true;
  bool reported = false;
  {
    ThreadSupervisor sup({row("Steady", steady), row("Quitter", quitter)}, {}, options());
    // Makes sure the crash is over when the check looks. Steady is left out of the condition
    // because it has to stay alive.
    sleeper_.settled = [&] { return !sup.is_alive("Quitter"); };
    EXPECT_FALSE(sup.supervise([] { return false; }, [&](std::uint32_t) { reported = true; }));
    steady->stop_signal.request_stop();  // the test's own clean-up; the supervisor stopped nothing
    ASSERT_TRUE(eventually([&] { return !sup.is_alive("Steady"); }));
  }
  EXPECT_FALSE(reported);
  // Read after the supervisor has been destroyed, so a stop sent by its destructor would be
  // counted too. The test ended Steady through its signal, which leaves this count alone.
  EXPECT_EQ(steady->stops.load(), 0);
  EXPECT_EQ(quitter->stops.load(), 0);
  EXPECT_TRUE(capture_.contains("THREAD Quitter: crashed with unhandled exception"));
  EXPECT_TRUE(capture_.contains("boom"));  // the trace of the failure
  EXPECT_TRUE(capture_.contains("Not all threads are alive! Dead threads: ['Quitter']"));
  EXPECT_THAT(console(), HasSubstr("THREAD Quitter: crashed with unhandled exception (see logs)\nTHREAD Quitter: exiting\n"));
}

// A thread alive at the check but waiting for what it cannot put right (the
// reader pipe's refused folder) is said there, as an ERROR, and the service
// still reports running: the rest of it serves.
TEST_F(ThreadSupervisorTest, ServiceModeSaysAtTheCheckWhatALiveThreadWaitsFor) {
  auto a = std::make_shared<Steady>();
  auto b = std::make_shared<Steady>();
  SupervisedEntry ra = row("A", a), rb = row("B", b);
  // An empty optional means there is nothing to wait for. A has the callback set but must produce
  // no line, which the last expectation checks.
  ra.waiting_for = [] { return std::optional<std::string>(); };
  rb.waiting_for = [] { return std::optional<std::string>("the pipe folder: refusing folder owned by uid 65534"); };
  ThreadSupervisor sup({ra, rb}, {}, options());
  // Both have to be alive at the check; a row seen dead there would make supervise() return false
  // before anything about waiting mattered.
  sleeper_.settled = [&] { return sup.is_alive("A") && sup.is_alive("B"); };
  std::vector<std::uint32_t> reports;
  int polls = 0;
  EXPECT_TRUE(sup.supervise([&] { return ++polls > 1; }, [&](std::uint32_t s) { reports.push_back(s); }));
  EXPECT_THAT(reports, ElementsAre(4u));
  const auto errors = capture_.handler().messages_at(core::logging::ERROR);
  // The exact list shows that the line comes once, from the check, and is not repeated by the pass
  // of the loop that follows.
  EXPECT_THAT(errors, ElementsAre("Thread B is alive but waits for the pipe folder: refusing folder owned by uid 65534"));
  EXPECT_THAT(console(), HasSubstr("ERROR: Thread B is alive but waits for the pipe folder: refusing folder owned by uid 65534\n"));
  EXPECT_THAT(console(), Not(HasSubstr("Thread A is alive but")));
}

// What runs once start-up is over (the shipped entry hands start-up's pages back there) comes
// after the check's report and before the loop's first poll, once; never after a failed check.
TEST_F(ThreadSupervisorTest, OnRunningComesOnceAfterTheStartCheckAndBeforeTheLoop) {
  struct Case {
    const char* name;
    bool service_mode;
    bool thread_dies;
    std::vector<std::string> events;
  };
  // The expected events are the whole sequence, so an extra or missing call fails as well as a
  // wrong order. The empty list of the last case means not even the predicate was asked.
  const std::vector<Case> cases = {
      {"service mode", true, false, {"report", "running", "poll", "poll"}},
      {"console mode", false, false, {"running", "poll", "poll"}},
      {"dead thread at the check", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steady = std::make_shared<Steady>();
    auto quitter = std::make_shared<Quitter>();
    quitter->throws = true;
    std::vector<std::string> events;
    // Copied options with a hook of their own for each case, because the hook refers to this
    // round's event list.
    SupervisorOptions o = options();
    o.on_running = [&] { events.push_back("running"); };
    std::vector<SupervisedEntry> rows{row("Steady", steady)};
    if (c.thread_dies) rows.push_back(row("Quitter", quitter));
    {
      ThreadSupervisor sup(rows, {}, o);
      // With no dying thread the condition holds at once; otherwise the check waits until the
      // Quitter has ended.
      sleeper_.settled = [&] { return !c.thread_dies || !sup.is_alive("Quitter"); };
      int polls = 0;
      const ServiceStatusFn report = [&](std::uint32_t) { events.push_back("report"); };
      // The second poll returns true, which gives the two "poll" entries. An empty status function
      // selects console mode, so that case has no "report" but still gets its "running".
      const bool done = sup.supervise(
          [&] {
            events.push_back("poll");
            return ++polls > 1;
          },
          c.service_mode ? report : ServiceStatusFn{});
      EXPECT_EQ(done, !c.thread_dies);
      // After a failed check Steady is still running, and it has to end before the supervisor goes
      // out of scope. In the other two cases the ordinary stop has already ended it.
      if (c.thread_dies) {
        steady->stop_signal.request_stop();  // the supervisor stopped nothing
        ASSERT_TRUE(eventually([&] { return !sup.is_alive("Steady"); }));
      }
    }
    EXPECT_EQ(events, c.events);
  }
}

// Shows that trimming follows an interval of loop time and not the number of passes. A pass takes
// 500 ms of fake time here, so 60 s is reached after 120 passes.
TEST_F(ThreadSupervisorTest, TheLoopGivesTheHeapBackOnceAnInterval) {
  auto steady = std::make_shared<Steady>();
  SupervisorOptions o = options();
  o.timing.heap_trim = 60s;
  std::vector<Duration> trims;  // loop time of each trim
  // Set when the loop is about to begin, so that pauses before it do not shift the measured times.
  Duration loop_start{};
  o.on_running = [&] { loop_start = clock_.monotonic().time_since_epoch(); };
  o.give_back_heap = [&] { trims.push_back(clock_.monotonic().time_since_epoch() - loop_start); };
  ThreadSupervisor sup({row("Steady", steady)}, {}, o);
  // Stopping at 150 s leaves room for the trims at 60 s and 120 s and ends well before a third
  // would be due at 180 s. A trim on each pass, or one counted from process start, would give
  // another list.
  EXPECT_TRUE(sup.supervise([&] { return clock_.monotonic().time_since_epoch() - loop_start >= 150s; }));
  EXPECT_EQ(trims, (std::vector<Duration>{60s, 120s}));
}

// The same dying row that fails a service-mode start is simply restarted here. The first poll lets
// one pass through, which restarts it once, and the second poll ends the loop with true.
TEST_F(ThreadSupervisorTest, ConsoleModeSkipsTheCheckAndNeverReturnsFalseForADeadThread) {
  auto quitter = std::make_shared<Quitter>();
  ThreadSupervisor sup({row("Quitter", quitter)}, {}, options());
  sleeper_.settled = [&] { return !sup.is_alive("Quitter"); };
  int polls = 0;
  EXPECT_TRUE(sup.supervise([&] { return ++polls > 1; }));
  EXPECT_FALSE(capture_.contains("Thread status after 5 seconds"));
  EXPECT_EQ(sup.restart_count("Quitter"), 1u);
}

// With no rows there is nothing to restart or join, yet supervise() must not return early. The
// fourth poll stops it, so three idle passes of 500 ms follow the opening 5 s.
TEST_F(ThreadSupervisorTest, EmptyTableIdlesUntilAStopRequest) {
  ThreadSupervisor sup({}, {}, options());
  int polls = 0;
  EXPECT_TRUE(sup.supervise([&] { return ++polls > 3; }));
  const std::vector<Duration> expected = {5s, 500ms, 500ms, 500ms};
  EXPECT_EQ(sleeper_.sleeps, expected);
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 0 threads: []\n"));
}

// A stop that throws must not cut the sequence short, or the threads behind it would never be told
// to end. The failure is remembered and turns the result to false after everything else has run.
TEST_F(ThreadSupervisorTest, FailingStopsAreLoggedAndTheRestStillStopAndJoin) {
  auto a = std::make_shared<Steady>();
  auto b = std::make_shared<Steady>();
  SupervisedEntry ra = row("A", a);
  ra.stop = [a] {
    // The real stop comes before the throw. Otherwise thread A would go on running and the join
    // would use up its 30 s limit.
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
  // The walk-away failure is logged at DEBUG, unlike the two above, and the exact list shows it is
  // the one message at that level.
  EXPECT_THAT(capture_.handler().messages_at(core::logging::DEBUG), ElementsAre("walk-away lock stop failed"));
  EXPECT_THAT(console(), HasSubstr("Threads alive "));  // the join phase ran
}

// A thread that does not end costs the supervisor at most the join limit. It is then let go, and
// supervise() still returns true: a late thread is not counted as a failed stop.
TEST_F(ThreadSupervisorTest, ThreadThatIgnoresItsStopIsLeftAfterTheJoinTimeout) {
  auto hung = std::make_shared<Hung>();
  {
    auto o = options();
    // Real waiting time, so it is kept short. The usual 30 s would be spent in full here, because
    // this thread does not end within the limit.
    o.timing.join_timeout = 50ms;
    o.timing.join_budget = 50ms;
    // Starts empty so that the comparison with false also fails when the hook was never called.
    std::optional<bool> joined;
    StopHooks hooks;
    // Tells the owner whether it may close what the threads use. With false, a thread is still
    // running and may still write.
    hooks.after_join = [&](bool every_thread_joined) { joined = every_thread_joined; };
    ThreadSupervisor sup({row("Hung", hung)}, hooks, o);
    EXPECT_TRUE(sup.supervise([] { return true; }));
    EXPECT_EQ(joined, false) << "what the thread still writes to must stay open";
  }  // lets the thread go
  // Done after the supervisor is gone, which shows that its destructor does not wait for a thread
  // it has let go.
  hung->release.request_stop();
  // The let-go thread still ends its run; wait for its last line before the test ends.
  EXPECT_TRUE(eventually([&] { return console().find("THREAD Hung: exiting\n") != std::string::npos; }));
  EXPECT_THAT(console(), HasSubstr("Joining thread Hung\n"));
  EXPECT_THAT(console(), HasSubstr("Thread Hung not stopped after timeout\n"));
}

// One signal, two outcomes. In the loop an interrupt counts as a normal stop request, with stops
// and a true result. During the start check it leaves supervise() as an exception and no row is
// stopped.
TEST_F(ThreadSupervisorTest, InterruptInTheLoopIsAStopAndBeforeTheLoopLeavesWithKeyboardInterrupt) {
  {
    auto a = std::make_shared<Steady>();
    ConsoleInterrupt interrupt;
    auto o = options();
    o.interrupt = &interrupt;
    ThreadSupervisor sup({row("A", a)}, {}, o);
    int pauses = 0;
    sleeper_.before = [&](Duration) {
      // The first pause is the 5 s before the loop and the next two are idle passes, so the third
      // falls in the loop's second pass. The predicate stays false, which leaves the interrupt as
      // the thing that ends the loop.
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
    // Replaces the hook of the block above, whose captured locals no longer exist; it has to be
    // set before this supervisor runs. It fires at the first pause, which in service mode belongs
    // to the start check.
    sleeper_.before = [&](Duration) { interrupt.raise(); };  // during the start check
    EXPECT_THROW(sup.supervise([] { return false; }, [](std::uint32_t) {}), KeyboardInterrupt);
    EXPECT_EQ(a->stops.load(), 0);
    // The count has been checked by now, so the test may use the ordinary stop to end the thread
    // that the supervisor left running.
    a->stop();
    ASSERT_TRUE(eventually([&] { return !sup.is_alive("A"); }));
  }
}

TEST_F(ThreadSupervisorTest, FailureInsideTheLoopRunsTheStopStepsAndPassesOn) {
  auto a = std::make_shared<Steady>();
  ThreadSupervisor sup({row("A", a)}, {}, options());
  // The lambda names its bool result because a body that only throws would otherwise be deduced as
  // void. The exception passes through supervise() with its type kept, after the rows have been
  // asked to stop.
  EXPECT_THROW(sup.supervise([]() -> bool { throw std::logic_error("predicate broke"); }), std::logic_error);
  EXPECT_EQ(a->stops.load(), 1);
  // No join phase after a failure: the thread ends on its own.
  EXPECT_TRUE(eventually([&] { return !sup.is_alive("A"); }));
}

// ---------------------------------------------------------------- thread table

class RecordingWorker final : public EnrollmentWorker {
 public:
  // Blocks until stop(), as a worker in the service would, and counts its starts so a test can
  // tell which of two workers a row reached.
  void run_worker() override {
    ++runs;
    stop_signal.wait();
  }
  void stop() override { stop_signal.request_stop(); }
  std::atomic<int> runs{0};
  core::StopSignal stop_signal;
};

// A row must look up its component at call time, not at build time, so that a component replaced
// later is the one run and stopped. An empty set of components gives an empty table.
TEST(BuildThreadTableTest, RowsReadTheCurrentComponentWhenCalled) {
  auto components = std::make_shared<Components>();
  EXPECT_TRUE(build_thread_table(components).empty());

  auto first = std::make_shared<RecordingWorker>();
  components->enrollmentService.store(
      std::make_shared<EnrollmentServiceAdapter>([first] { return std::shared_ptr<EnrollmentWorker>(first); }));
  auto table = build_thread_table(components);
  // Asserted, because the lines below index the first row.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "EnrollmentService");

  // Replacing the component after the table was made: the row runs the new one.
  auto second = std::make_shared<RecordingWorker>();
  components->enrollmentService.store(
      std::make_shared<EnrollmentServiceAdapter>([second] { return std::shared_ptr<EnrollmentWorker>(second); }));
  // Had the row kept the first adapter, the first worker would run instead and the wait below
  // would not end.
  std::thread t(table[0].target);
  while (second->runs.load() == 0) std::this_thread::sleep_for(1ms);
  // The stop has to find the replacement as well: sent to the first worker, it would leave the
  // thread blocked and the join would hang. The wait above makes sure the run has begun.
  table[0].stop();
  t.join();
  EXPECT_EQ(first->runs.load(), 0);
  EXPECT_EQ(second->runs.load(), 1);
}

// ---------------------------------------------------------------- the event pipeline

// The pipeline's one-second cycle steps: each returns as soon as the pipeline
// was asked to stop (real time, polled), so its thread ends promptly without
// the test waiting real seconds.
class StopAwareSleeper final : public core::Sleeper {
 public:
  // The requested length is ignored. A cycle step lasts until the pipeline is asked to stop, with
  // 5 s of real time as a limit, after which false lets the pipeline go on with another cycle.
  bool sleep_for(Duration) override {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
      // The pointer is null until the test has built the pipeline; a pause asked for before then
      // waits without looking at a flag.
      if (const auto* hub = pipeline.load(); hub && hub->exit_flag()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  using core::Sleeper::sleep_for;
  // Filled in after construction, because the pipeline's dependencies need the sleeper before the
  // pipeline exists. Atomic, since the pipeline's threads may be pausing on it at that time.
  std::atomic<const events::EventProcessor*> pipeline{nullptr};
};

// Stands in for the component that a pipeline wakes when settings are applied again. The count is
// atomic because the wake arrives on the watcher's thread while the test polls it.
class CountingWakeable final : public events::SettingsWakeable {
 public:
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

// Wraps a worker whose type the test keeps in hand. The factory gives out the same worker each
// time it is asked, so the test's pointer and the row's refer to one object.
template <class W>
std::shared_ptr<EnrollmentServiceAdapter> adapter_over(const std::shared_ptr<W>& worker) {
  return std::make_shared<EnrollmentServiceAdapter>([worker] { return std::shared_ptr<EnrollmentWorker>(worker); });
}

// Runs until stopped; tells the test when its stop comes.
class OrderedWorker final : public EnrollmentWorker {
 public:
  explicit OrderedWorker(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}
  void run_worker() override {
    ++runs;
    stop_signal_.wait();
  }
  void stop() override {
    // The note is taken before the signal, so the recorded order is that of the stop requests and
    // not of the threads ending. The callback runs on whichever thread calls stop().
    on_stop_();
    stop_signal_.request_stop();
  }
  std::atomic<int> runs{0};

 private:
  std::function<void()> on_stop_;
  core::StopSignal stop_signal_;
};

// Version two and version one of the device registry exclude each other in the table. With the
// switch on, the adapter's row closes the table and both older monitors are left out although
// their slots are filled; with it off the reverse holds.
TEST(BuildThreadTableTest, DeviceRegistryAdapterRowIsLastOnlyWithVersionTwo) {
  auto components = std::make_shared<Components>();
  components->enrollmentService.store(adapter_over(std::make_shared<RecordingWorker>()));
  components->deviceRegistryMonitor.store(std::make_shared<bridge::BridgeDeviceRegistryMonitor>());
  testing::FakeUnifiedDevices devices;
  components->unifiedDeviceMonitor.store(devices.make(nullptr, nullptr));
  // The environment lookup answers "0" to whatever name is asked, which keeps the test independent
  // of the real environment and makes the adapter idle instead of looking for devices.
  components->deviceRegistryV2Adapter.store(std::make_shared<devices::DeviceRegistryV2Adapter>(
      nullptr, nullptr,
      devices::DeviceRegistryV2AdapterOptions{.env = [](const char*) { return std::optional<std::string>("0"); }}));
  // Builds a new table on each call, because a table fixes its set of rows when it is made;
  // changing the flag does not alter one that already exists.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& row : build_thread_table(components)) out.push_back(row.name);
    return out;
  };
  EXPECT_THAT(names(), ElementsAre("EnrollmentService", "DeviceRegistryV2Adapter"));
  components->use_v2_registry.store(false);
  EXPECT_THAT(names(), ElementsAre("EnrollmentService", "UnifiedDeviceMonitor", "BridgeDeviceRegistryMonitor"));

  // The row runs the adapter until its stop (switched off here: it idles).
  components->use_v2_registry.store(true);
  auto table = build_thread_table(components);
  std::thread t(table.back().target);
  // May come before the new thread has entered the target. The row has to end in that order too,
  // or the join below would hang.
  table.back().stop();
  t.join();
}

// Row order is also start and stop order, so the pipeline's place in front of its neighbours is a
// contract. The table is rebuilt after each filled slot to show that a new row does not disturb
// those before it.
TEST(BuildThreadTableTest, EventProcessorRowComesBeforeEnrollmentService) {
  events::testing::PipelineRig rig;
  auto components = std::make_shared<Components>();
  components->eventProcessor.store(std::shared_ptr<events::EventProcessor>(rig.make_hub()));
  std::vector<std::string> names;
  for (const auto& row : build_thread_table(components)) names.push_back(row.name);
  EXPECT_THAT(names, ElementsAre("EventProcessor"));

  components->enrollmentService.store(adapter_over(std::make_shared<RecordingWorker>()));
  names.clear();
  for (const auto& row : build_thread_table(components)) names.push_back(row.name);
  EXPECT_THAT(names, ElementsAre("EventProcessor", "EnrollmentService"));

  // The fleet updater's row follows, and its stop ends its loop.
  auto fleet = badge::FleetUpdaterService::create(badge::FleetHost{});
  components->fleetUpdater.store(fleet);
  names.clear();
  const auto table = build_thread_table(components);
  for (const auto& row : table) names.push_back(row.name);
  EXPECT_THAT(names, ElementsAre("EventProcessor", "EnrollmentService", "FleetUpdater"));
  // Attached before the row is stopped and run, since the line to look for is written during those
  // two calls.
  core::logging::ScopedCapture cap(badge::FLEET_SERVICE_LOGGER);
  // Stopped first and then run on the test's own thread. If the updater dropped a stop that came
  // before its run, the next line would block the test.
  table[2].stop();
  table[2].target();  // returns at once after its stop
  EXPECT_TRUE(cap.contains("FleetUpdaterService stopped"));
}

// Puts a real event pipeline under the supervisor and checks the stop order through what the
// pipeline itself announces, not through a replaced stop function.
TEST_F(ThreadSupervisorTest, PipelineRunsSupervisedAndStopsBeforeTheEnrollmentService) {
  events::testing::PipelineRig rig;
  rig.allowed.store(false);  // cloud sync off: everything stays local
  // Declared before the pipeline that points to it, so it is destroyed after it.
  StopAwareSleeper cycle_sleeper;
  events::Dependencies deps = rig.dependencies();
  deps.sleeper = &cycle_sleeper;
  auto hub = std::shared_ptr<events::EventProcessor>(rig.make_hub(std::move(deps)));
  // From here on the cycle steps can see the stop flag. Without this they would run to their 5 s
  // limit and the join, bounded to 5 s as well, could miss the thread.
  cycle_sleeper.pipeline.store(hub.get());

  // The listener and the worker's callback may run on different threads, so the shared order list
  // needs a lock.
  std::mutex order_mu;
  std::vector<std::string> stop_order;
  std::atomic<bool> started{false};
  hub->register_event_listener([&](const events::Json& event, const std::string& type, const events::Json&,
                                   const events::Json&) {
    // The listener hears other events too, so it checks the type and the shape before reading a
    // field that may not be there.
    if (type != "service" || !event.is_object() || !event.contains("change")) return;
    if (event["change"] == "SERVICE_STARTED") started.store(true);
    if (event["change"] == "SERVICE_STOPPING") {
      std::lock_guard lock(order_mu);
      stop_order.push_back("EventProcessor");
    }
  });
  auto worker = std::make_shared<OrderedWorker>([&] {
    std::lock_guard lock(order_mu);
    stop_order.push_back("EnrollmentService");
  });

  auto components = std::make_shared<Components>();
  components->eventProcessor.store(hub);
  components->enrollmentService.store(adapter_over(worker));
  auto o = options();
  o.timing.join_timeout = 5s;  // bounded; the pipeline ends within milliseconds of its stop
  o.timing.join_budget = 5s;
  {
    ThreadSupervisor sup(build_thread_table(components), {}, o);
    // Serves both as the sleeper's condition and as the stop predicate: nothing is stopped until
    // the pipeline has announced its start and the worker runs. An earlier stop could leave the
    // order list incomplete.
    const auto ready = [&] { return started.load() && worker->runs.load() > 0; };
    sleeper_.settled = ready;
    EXPECT_TRUE(sup.supervise([&] { return ready(); }));
    // Both threads were joined within their limits, so neither is left using the rig when its rows
    // are read below.
    EXPECT_FALSE(sup.is_alive("EventProcessor"));
    EXPECT_FALSE(sup.is_alive("EnrollmentService"));
  }

  EXPECT_THAT(stop_order, ElementsAre("EventProcessor", "EnrollmentService"));
  EXPECT_TRUE(hub->exit_flag());
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 2 threads: ['EventProcessor', 'EnrollmentService']\n"
                                   "DEBUG: Starting EventProcessor thread\n"));
  // Both service events are stored in the pipeline's database.
  std::string stored;
  // The rows are joined into one text because the test asks whether both events were stored, not
  // in which row. Rows without data are passed over.
  for (const auto& row : rig.rows())
    if (row.data) stored += row.data->dump();
  EXPECT_THAT(stored, HasSubstr("SERVICE_STARTED"));
  EXPECT_THAT(stored, HasSubstr("SERVICE_STOPPING"));
}

// ---------------------------------------------------------------- run(): the start-up sequence

// run() with every step that acts on the machine replaced by a fake that
// writes a marker line to the captured console, so the console shows the
// steps and run()'s own lines in the order they happened.
class RunStartupTest : public ThreadSupervisorTest {
 protected:
  // The base part goes first so that standard output is captured before anything else; TearDown
  // undoes the steps in the opposite order and calls the base part last.
  void SetUp() override {
    ThreadSupervisorTest::SetUp();
    stderr_ = std::make_shared<platform::MemoryTextStream>();
    old_stderr_ = platform::std_stream(platform::StdStreamName::Stderr);
    platform::set_std_stream(platform::StdStreamName::Stderr, stderr_);
    // Settings caches outlive a test. They are cleared on both sides so that neither an earlier
    // test's values nor this scratch hive's leak across.
    settings::registry_settings::reset_for_tests();
    // The control pipe run() starts binds in a scratch pipe folder.
    ::chmod(pipes_.path().c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", pipes_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TALVENOR_PIPE_DIR");
    settings::registry_settings::reset_for_tests();
    platform::set_std_stream(platform::StdStreamName::Stderr, old_stderr_);
    ThreadSupervisorTest::TearDown();
  }

  // Builds options in which the optional components come back empty, so their rows are missing and
  // the enrollment service is the one thread left. A test replaces the steps it is about and keeps
  // the rest. Call it again for a second run(), since the options are moved into the first.
  RunOptions fakes() {
    RunOptions o;
    o.supervisor = options();
    // The inner closure copies the text, because the parameter is gone by the time run() calls the
    // step.
    const auto mark = [](std::string line) { return [line] { platform::print_stdout("[" + line + "]"); }; };
    o.steps.harden = mark("harden");
    o.steps.upgrade_db = mark("upgrade_db");
    o.steps.setup_logging = [](int level) { platform::print_stdout("[setup_logging " + std::to_string(level) + "]"); };
    o.steps.log_gate_state = mark("log_gate_state");
    o.steps.start_watchdog = mark("start_watchdog");
    o.steps.make_named_pipe = [] { return std::shared_ptr<devices::named_pipe::Server>(); };
    o.steps.make_device_registry_v2_adapter = [](const std::shared_ptr<events::EventProcessor>&,
                                                 const std::shared_ptr<devices::named_pipe::Server>&) {
      return std::shared_ptr<devices::DeviceRegistryV2Adapter>();
    };
    o.steps.make_unified_device_monitor = [](const std::shared_ptr<events::EventProcessor>&,
                                             const std::shared_ptr<devices::named_pipe::Server>&) {
      return std::shared_ptr<monitors::monitor_unified::UnifiedDeviceMonitor>();
    };
    o.steps.make_event_processor = [] {
      // Prints its marker although it returns nothing, so the place of the pipeline in the
      // sequence can still be checked.
      platform::print_stdout("[EventProcessor]");
      return std::shared_ptr<events::EventProcessor>();
    };
    o.steps.install_walkaway = [](const std::shared_ptr<Components>&) {};
    o.steps.start_qcm_durer = [](std::function<bool()>) {
      platform::print_stdout("[start_qcm_durer]");
      return std::shared_ptr<durer::QCMDurerService>();
    };
    return o;
  }

  // A registry of its own for the test, so settings read or written during run() stay in a scratch
  // hive.
  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir pipes_{"talvenor-pipes"};
  std::shared_ptr<platform::MemoryTextStream> stderr_;
  std::shared_ptr<platform::TextStream> old_stderr_;
};

// The predicate is true at the first poll, so this is a complete start and stop with nothing in
// between. The expected text is a prefix without gaps: a new line or a step moved within the
// start-up breaks it.
TEST_F(RunStartupTest, StepsAndConsoleLinesComeInOrderThenTheSupervisorRunsUntilStopped) {
  EXPECT_TRUE(run([] { return true; }, {}, fakes()));
  EXPECT_THAT(console(), ::testing::StartsWith("[harden]\n"
                                               "DEBUG: monitor_all run() function called - VERY FIRST LINE\n"
                                               "[upgrade_db]\n"
                                               "DEBUG: upgrade_db() completed\n"
                                               "[setup_logging 20]\n"
                                               "DEBUG: setup_logging() completed\n"
                                               "[log_gate_state]\n"
                                               "[start_watchdog]\n"
                                               "DEBUG: logger.info() called\n"
                                               "[EventProcessor]\n"
                                               "DEBUG: About to create bridge service\n"
                                               "DEBUG: Starting QCM agent...\n"
                                               "[start_qcm_durer]\n"
                                               "DEBUG: QCM agent started: False\n"
                                               "DEBUG: About to create and start threads\n"
                                               "DEBUG: Created 1 threads: ['EnrollmentService']\n"));
  EXPECT_THAT(console(), HasSubstr("Threads alive "));
  EXPECT_TRUE(capture_.contains("DEBUG: monitor_all run() function called"));
  EXPECT_EQ(stderr_->contents(), "");
}

// The agent's start is not optional in the way the other components are: an empty result is
// reported as not started and the service goes on, but an exception leaves run().
TEST_F(RunStartupTest, QcmAgentStartsAfterTheControlPipeAndItsFailureEndsTheStartUp) {
  RunOptions o = fakes();
  std::function<bool()> handed;
  o.steps.start_qcm_durer = [&handed](std::function<bool()> should_stop) {
    handed = std::move(should_stop);
    platform::print_stdout("[start_qcm_durer]");
    return std::shared_ptr<durer::QCMDurerService>();
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  EXPECT_THAT(console(), HasSubstr("DEBUG: Starting QCM agent...\n[start_qcm_durer]\nDEBUG: QCM agent started: False\n"));
  ASSERT_TRUE(handed);
  // Called after run() has returned, which works because the step received its own function
  // object. It gives true because the predicate passed to run() does.
  EXPECT_TRUE(handed());  // the supervisor's own predicate
  EXPECT_TRUE(capture_.contains("QCM agent started: False"));

  RunOptions failing = fakes();
  failing.steps.start_qcm_durer = [](std::function<bool()>) -> std::shared_ptr<durer::QCMDurerService> {
    throw std::runtime_error("no agent");
  };
  EXPECT_THROW(run([] { return true; }, {}, std::move(failing)), std::runtime_error);
}

// The sink is an extra: the step throws, the failure becomes a log line, and the threads are still
// created and stopped with a true result.
TEST_F(RunStartupTest, PresenceLockSinkGetsThePipelineAndAFailureOnlyLogs) {
  RunOptions o = fakes();
  std::vector<bool> got;
  o.steps.install_presence_lock_sink = [&](const std::shared_ptr<events::EventProcessor>& ep) {
    // Noted before the throw, so the list proves that the step was called once and with what.
    got.push_back(ep == nullptr);
    throw std::runtime_error("no sink today");
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  EXPECT_EQ(got, std::vector<bool>{true});  // the fakes' pipeline is empty
  EXPECT_TRUE(capture_.contains("walk-away lock events unavailable"));
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 1 threads"));
}

TEST_F(RunStartupTest, LogonUiRecyclerStartsWithThePipelineAndAFailureOnlyLogs) {
  RunOptions o = fakes();
  // Weak, so that watching the recycler does not keep it alive; an expired pointer after run()
  // shows that the components let their share go.
  std::weak_ptr<logon::logonui_recycler::LogonUiRecycler> built;
  o.steps.make_logonui_recycler = [&](const std::shared_ptr<events::EventProcessor>& ep) {
    EXPECT_EQ(ep, nullptr);  // the fakes' pipeline
    logon::logonui_recycler::Collaborators c;
    // An empty object is enough for a recycler that is started and dropped at once; no real
    // session is looked at.
    c.snapshot = [] { return logon::logonui_recycler::Json::object(); };
    auto recycler = std::make_shared<logon::logonui_recycler::LogonUiRecycler>(logon::logonui_recycler::View{}, c);
    built = recycler;
    return recycler;
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  EXPECT_TRUE(built.expired());  // dropped with the components, its thread joined
  EXPECT_FALSE(capture_.contains("LogonUiRecycler failed to start"));

  RunOptions failing = fakes();
  // The result type is written out because a body that only throws has none to deduce.
  failing.steps.make_logonui_recycler = [](const std::shared_ptr<events::EventProcessor>&)
      -> std::shared_ptr<logon::logonui_recycler::LogonUiRecycler> { throw std::runtime_error("no recycler today"); };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(failing)));
  EXPECT_TRUE(capture_.contains("LogonUiRecycler failed to start; continuing without it"));
}

// A component that reads the hive on its way out (as the registry watcher's poll, the
// control pipe and the logon pipe server may) goes before the hive closes: a stopped
// service leaves no write-ahead log beside the hive.
TEST_F(RunStartupTest, TheHiveClosesAfterTheComponentsThatStillReadItOnTheirWayOut) {
  const std::filesystem::path wal = hive_.path().string() + "-wal";
  std::atomic<bool> read_on_the_way_out{false};
  RunOptions o = fakes();
  // The custom deleter stands between the last release and the destructor, which is where a
  // component's final read of the hive would happen. If the hive had been closed before that
  // moment, this read would open it again and leave the log file behind.
  o.steps.make_logonui_recycler = [&](const std::shared_ptr<events::EventProcessor>&) {
    logon::logonui_recycler::Collaborators c;
    c.snapshot = [] { return logon::logonui_recycler::Json::object(); };
    return std::shared_ptr<logon::logonui_recycler::LogonUiRecycler>(
        new logon::logonui_recycler::LogonUiRecycler(logon::logonui_recycler::View{}, c),
        [&](logon::logonui_recycler::LogonUiRecycler* recycler) {
          (void)platform::default_registry()->change_token();
          read_on_the_way_out = true;
          delete recycler;
        });
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  // Checked first, because a missing log file proves nothing unless the late read took place.
  ASSERT_TRUE(read_on_the_way_out.load());
  EXPECT_FALSE(std::filesystem::exists(wal)) << "the hive was left open after the stop";
}

TEST_F(RunStartupTest, TheBadgeHintSupervisorAsksItsBuilderWhenTheSettingsEnableHints) {
  core::logging::ScopedCapture sup("talvenor_durer.cp_server_supervisor");
  // Puts the enabling value straight into the settings cache, so the supervisor finds it at
  // start-up. The cache is process-wide and is reset right after run().
  settings::settings_cache::set_effective_settings(events::Json{{"credential_provider", {{"credprov_enabled", true}}}});
  RunOptions o = fakes();
  int builds = 0;
  o.steps.build_cp_server = [&](const std::shared_ptr<Components>& c) -> std::shared_ptr<logon::CpBridgeServer> {
    EXPECT_TRUE(c);
    ++builds;
    return nullptr;  // no server on this computer
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  settings::settings_cache::reset_for_tests();
  // One attempt and no loop of retries: with no server to be had, the supervisor waits for the
  // next arrival of settings. An empty result is not treated as a failed start, as the last
  // expectation shows.
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(sup.contains("cp_supervisor: enabled but no server could be built - will retry on the next settings arrival"));
  EXPECT_FALSE(capture_.contains("CP badge-hint supervisor failed to start"));
}

TEST_F(RunStartupTest, WalkAwayLockIsInstalledAndUninstalledByTheOrderedStop) {
  core::logging::ScopedCapture walkaway("talvenor_durer.walkaway_lock");
  RunOptions real = fakes();
  // An empty step makes run() fall back to its own installation, which is what this part is about;
  // the fakes otherwise put a no-op here.
  real.steps.install_walkaway = nullptr;  // the real install
  EXPECT_TRUE(run([] { return true; }, {}, std::move(real)));
  EXPECT_TRUE(walkaway.contains("walkaway: watching Windows security-key sign-ins with a badge on USB"));
  // The snapshot is null once nothing is installed. A lock left in place would carry over into
  // later tests, since it is process-wide.
  EXPECT_TRUE(logon::walkaway_lock::snapshot().is_null());  // the ordered stop uninstalled it

  RunOptions failing = fakes();
  failing.steps.install_walkaway = [](const std::shared_ptr<Components>&) { throw std::runtime_error("no lock"); };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(failing)));
  EXPECT_TRUE(capture_.contains("walk-away lock unavailable"));
}

// The plain run() comes first for its side effect: it connects the badge time push to the gate
// that the factory commands use. The rest swaps in a test gate and watches a push go through it.
TEST_F(RunStartupTest, BadgeTimePushWaitsOnTheKeyStorageCommandsFidoGate) {
  EXPECT_TRUE(run([] { return true; }, {}, fakes()));
  // A sign-in that never ends, with a gate that gives up at once on a fake clock.
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  std::atomic<int> probes{0};
  // The comma expression counts the question and answers that a sign-in is in progress. With a
  // limit of 0.0 the gate gives up at once, logs that, and the push goes ahead.
  devices::factory_commands::set_fido_gate([&probes] { return ++probes, true; }, 0.0,
                                           devices::FidoGateOptions{&clock, &sleeper});
  // The gate refers to locals of this test. Declared after them, this guard is destroyed before
  // them and takes the gate out again, even when the test leaves early.
  struct Reset {
    ~Reset() {
      devices::factory_commands::set_fido_gate({});
      devices::badge_time_sync::instance().set_wait_gate({});
    }
  } reset;
  platform::hid::VirtualHidBus bus;
  talvenor::testing::CtaphidAuthenticator badge(bus);
  // Answers the one command the push needs and gives an empty list of actions for others. The
  // length is passed because the reply contains a zero byte, at which a plain C string would end.
  badge.set_script([](const talvenor::testing::CtaphidRequest& r) {
    if (r.cmd != devices::fido_hid::CTAPHID::MSG) return std::vector<talvenor::testing::CtaphidAction>{};
    return std::vector<talvenor::testing::CtaphidAction>{talvenor::testing::CtaphidAction::answer(std::string("\x90\x00", 2))};
  });
  auto device = devices::fido_hid::open_device(bus, badge.path());
  core::logging::ScopedCapture gate(devices::factory_commands::LOGGER);
  // Forced, so that the push is made whatever the sync object remembers from earlier. It succeeds
  // although the gate reported a sign-in: the gate delays a push but does not refuse it.
  EXPECT_TRUE(devices::badge_time_sync::instance().sync_badge_time(*device, "", {.force = true}));
  EXPECT_GE(probes.load(), 1);
  EXPECT_TRUE(gate.contains("factory_commands.badge_time_sync: FIDO op still in progress"));
}

TEST_F(RunStartupTest, TheOrderedStopStopsTheUsbBadgeMonitor) {
  platform::hid::VirtualHidBus bus;  // no badge plugged in
  // With this share held the monitor is not destroyed at the end of run(), so its silence
  // afterwards has to come from an explicit stop.
  std::shared_ptr<badge::BadgeUsbMonitor> kept;  // held past run(), as a late user might
  std::atomic<int> ticks{0};
  RunOptions o = fakes();
  o.steps.make_badge_usb_monitor = [&](std::function<void(const std::string&, const badge::DirectBadgeRecord&)> on_event,
                                       std::function<void()> on_tick) {
    kept = std::make_shared<badge::BadgeUsbMonitor>(
        std::move(on_event), 0.005,
        [&ticks, on_tick = std::move(on_tick)] {
          ++ticks;
          on_tick();
        },
        badge::BadgeUsbMonitorOptions{&bus});
    return kept;
  };
  // Stops once the monitor has ticked.
  EXPECT_TRUE(run([&] { return ticks.load() > 0; }, {}, std::move(o)));
  ASSERT_TRUE(kept);
  // Taken after run() has returned. At a poll interval of 5 ms a running monitor would add about
  // ten ticks in the 50 ms that follow.
  const int at_stop = ticks.load();
  std::this_thread::sleep_for(50ms);  // ten polls, were it still running
  EXPECT_EQ(ticks.load(), at_stop);
}

// The table tells an operator which parts of the service are connected and why others are not. The
// test checks the rows handed to the hook and then the same facts in the log.
TEST_F(RunStartupTest, CollaboratorTableIsLoggedOnceAndSaysWhatIsMissingAndWhy) {
  RunOptions o = fakes();
  std::vector<CollaboratorRow> rows;
  int tables = 0;
  o.on_collaborators = [&](const std::vector<CollaboratorRow>& r) {
    rows = r;
    ++tables;
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  ASSERT_EQ(tables, 1);
  // Returns an empty optional for a name that is not in the table, so a renamed row fails with
  // that name and not as a wrong value.
  const auto row = [&](std::string_view name) -> std::optional<CollaboratorRow> {
    for (const auto& r : rows)
      if (r.name == name) return r;
    return std::nullopt;
  };
  // Without a pipeline (the fakes build none), what needs one says so.
  struct Case {
    const char* name;
    bool bound;
    const char* why;
  };
  // Reasons follow the chain of needs: no pipeline means no bridge service, and no bridge service
  // means no bridge transport. A bound row has an empty reason.
  const Case cases[] = {
      {"EventProcessor", false, "not built"},
      {"UserMonitor", false, "no event pipeline"},
      {"BridgeService", false, "no event pipeline"},
      {"badge link bridge transport", false, "no bridge service"},
      {"badge time push FIDO gate", false, "no sign-in monitor"},
      {"badge link console client", true, ""},
      {"control pipe", true, ""},
      {"walk-away lock", true, ""},
      {"QCM agent", false, "not started"},
      {"bridge update notifications", false,
       "a root service has no user desktop to show them on; they are only logged"},
  };
  for (const Case& c : cases) {
    const auto r = row(c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->bound, c.bound) << c.name;
    EXPECT_EQ(r->why, c.why) << c.name;
  }
  // The log carries the same table, once, before the threads start.
  std::size_t heads = 0;
  // Counts heading lines by their prefix, whose plural form and colon keep the single-row lines
  // out of the count.
  for (const auto& m : capture_.messages()) heads += m.rfind("COLLABORATORS: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(heads, 1u);
  EXPECT_TRUE(capture_.contains("COLLABORATOR badge link console client: bound"));
  EXPECT_TRUE(capture_.contains("COLLABORATOR UserMonitor: unavailable (no event pipeline)"));
}

// The sign-in monitor's settings are process-wide, so they can be looked at from inside the
// predicate while run() is active and again after it. They must be filled in during the service
// and empty afterwards.
TEST_F(RunStartupTest, SignInMonitorGetsTheServedBadgesAndTheNameCacheWhileTheServiceRuns) {
  bool seen = false;
  // Starts as true so that the final check for false passes only if the cache was there and turned
  // the record down.
  bool provider_set = false, cache_set = false, recorded = true;
  logon::monitor_webauthn::Json served;
  EXPECT_TRUE(run(
      [&] {
        // The first poll does the inspection and returns false, the second ends the loop; without
        // the flag the inspection would repeat and the loop would not end.
        if (seen) return true;
        seen = true;
        const auto [enabled, cache, provider] = logon::monitor_webauthn::detail::identity_settings();
        (void)enabled;
        provider_set = static_cast<bool>(provider);
        cache_set = cache != nullptr;
        if (provider) served = provider();
        // No logon pipe server runs (the settings ask for none): nothing to record into.
        if (cache) recorded = cache->record_credential_identity("AA:BB:CC:DD:EE:01", "fido", "Ada", "Ada L.");
        return false;
      },
      {}, fakes()));
  EXPECT_TRUE(provider_set);
  EXPECT_TRUE(cache_set);
  EXPECT_EQ(served, logon::monitor_webauthn::Json::object());  // no bridge service: no badge
  EXPECT_FALSE(recorded);
  // Let go with the service.
  const auto [enabled, cache, provider] = logon::monitor_webauthn::detail::identity_settings();
  (void)enabled;
  // A provider or cache left behind would refer to components that went away with run().
  EXPECT_FALSE(provider);
  EXPECT_EQ(cache, nullptr);
}

// The monitor is built on fake session sources and kept by the test, so its state can be read
// after run() has dropped its own share.
TEST_F(RunStartupTest, UserMonitorIsTheFirstRowAndStopsFirst) {
  platform::sessions::FakeSessionApi api;
  platform::session_changes::FakeSessionChanges changes;
  std::shared_ptr<logon::monitor_users_async::UserMonitor> monitor;
  std::atomic<int> reports{0};
  RunOptions o = fakes();
  o.steps.make_user_monitor = [&](const std::shared_ptr<events::EventProcessor>& ep) {
    EXPECT_EQ(ep, nullptr);  // the fakes' pipeline
    logon::monitor_users_async::UserMonitor::Deps deps;
    deps.sources.api = &api;
    deps.subscribe = changes.subscriber();
    monitor = std::make_shared<logon::monitor_users_async::UserMonitor>(
        [&](const events::Json&, const events::Json&) { ++reports; }, std::move(deps));
    return monitor;
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 2 threads: ['UserMonitor', 'EnrollmentService']\n"
                                   "DEBUG: Starting UserMonitor thread\n"));
  ASSERT_TRUE(monitor);
  // The flag shows that the monitor was asked to stop; the empty count below shows that its run
  // then came to an end and cleaned up.
  EXPECT_TRUE(monitor->exit_flag());
  EXPECT_EQ(changes.open_sources(), 0);  // its run ended and let the subscription go
}

// A client connects while the service runs and stays connected across the stop. That way one
// connection sees both the greeting and the goodbye.
TEST_F(RunStartupTest, NamedPipeRowServesClientsAndSaysStoppingInTheOrderedStop) {
  std::shared_ptr<devices::named_pipe::Server> server;
  RunOptions o = fakes();
  o.steps.make_named_pipe = [&] {
    devices::named_pipe::Server::Options so;
    so.path = pipes_.path() / "reader_event_pipe";
    so.print = [](std::string_view) {};
    so.machine_info = [] { return events::Json{{"machine_id", "m-1"}}; };
    server = std::make_shared<devices::named_pipe::Server>(std::move(so));
    return server;
  };
  std::unique_ptr<platform::pipe::Connection> client;
  std::vector<std::uint8_t> buf;
  // Cuts the frame to the bytes read, since the buffer is reused, and takes the text after the 17
  // characters of the key and opening quote. In {"message_type": "HELLO" the key is found at 1,
  // the value starts at 18 and the closing quote is at 23, so the length is 23 - 1 - 17 = 5. A
  // frame without the key gives an empty string.
  const auto type_of = [&buf](const platform::pipe::Connection::ReadResult& r) {
    const std::string frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
    const auto at = frame.find("\"message_type\": \"");
    return at == std::string::npos ? std::string() : frame.substr(at + 17, frame.find('"', at + 17) - at - 17);
  };
  std::string first;
  EXPECT_TRUE(run(
      [&] {
        // The pipe is opened on the server's own thread, so early polls may find it not yet
        // listening; they return false and the loop comes round again.
        if (!server || !server->pipe_listening()) return false;
        if (!client) {
          client = platform::pipe::connect(pipes_.path() / "reader_event_pipe", 2000ms, 1024 * 1024);
          first = type_of(client->read(2000ms, buf));
        }
        return true;
      },
      {}, std::move(o)));
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 2 threads: ['NamedPipe', 'EnrollmentService']\n"));
  EXPECT_EQ(first, "HELLO");
  ASSERT_TRUE(client);
  // Read after run() has ended: the message was sent during the stop and is still waiting in the
  // client's end of the connection.
  EXPECT_EQ(type_of(client->read(2000ms, buf)), "STOPPING");
  EXPECT_FALSE(server->server_running());
}

// The collaborator table and the start check say what each pipe does: bound,
// or waiting for a pipe folder a former account of the service left (the
// control pipe no longer given up for the run while said bound).
TEST_F(RunStartupTest, PipesSayAtStartWhetherTheyAreBoundOrWhatTheyWaitFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another account needs root";
  const std::string control(local::control_pipe::PIPE_NAME);
  const std::string reader = "Reader-event pipe " + std::string(devices::named_pipe::PIPE_NAME);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a refused pipe folder" : "a sound pipe folder");
    // Both rounds share one log capture, and the first round's "is bound" lines would spoil the
    // check for their absence in the second.
    capture_.clear();
    // Ownership is what decides here. The same folder belongs to root in the first round and to
    // uid 65534 in the second, and nothing else about it changes.
    ASSERT_EQ(::chown(pipes_.path().c_str(), refused ? 65534 : 0, refused ? 65534 : 0), 0);
    std::shared_ptr<devices::named_pipe::Server> server;
    RunOptions o = fakes();
    o.steps.make_named_pipe = [&] {
      devices::named_pipe::Server::Options so;
      so.path = pipes_.path() / "reader_event_pipe";
      so.print = [](std::string_view) {};
      server = std::make_shared<devices::named_pipe::Server>(std::move(so));
      return server;
    };
    std::vector<CollaboratorRow> rows;
    o.on_collaborators = [&](const std::vector<CollaboratorRow>& r) { rows = r; };
    // The start check comes once the reader pipe has tried its name.
    sleeper_.settled = [&] { return server && (server->is_bound() || server->waiting_for()); };
    // The status function does nothing, but its presence turns on the start check, which writes
    // the lines about the pipes.
    EXPECT_TRUE(run([] { return true; }, [](std::uint32_t) {}, std::move(o)));
    // The condition refers to this round's server pointer, which is about to go out of scope.
    sleeper_.settled = nullptr;
    std::optional<CollaboratorRow> row;
    for (const auto& r : rows)
      if (r.name == "control pipe") row = r;
    ASSERT_TRUE(row);
    const auto errors = capture_.handler().messages_at(core::logging::ERROR);
    // Gives the first error that begins with the text, or an empty string, which then fails the
    // search for the reason.
    const auto said = [&](const std::string& head) {
      for (const auto& e : errors)
        if (e.rfind(head, 0) == 0) return e;
      return std::string();
    };
    if (!refused) {
      EXPECT_TRUE(row->bound) << row->why;
      EXPECT_TRUE(capture_.contains("Control pipe " + control + " is bound"));
      EXPECT_TRUE(capture_.contains(reader + " is bound"));
      EXPECT_THAT(errors, Not(Contains(HasSubstr(" pipe "))));
      // The rest of the loop body is for the refused folder.
      continue;
    }
    EXPECT_FALSE(row->bound);
    EXPECT_THAT(row->why, StartsWith("waits for the pipe folder: "));
    EXPECT_THAT(row->why, HasSubstr("refusing folder owned by uid 65534"));
    EXPECT_THAT(said("Control pipe " + control + " is alive but waits for the pipe folder: "),
                HasSubstr("refusing folder owned by uid 65534"));
    EXPECT_THAT(said(reader + " is alive but waits for the pipe folder: "),
                HasSubstr("refusing folder owned by uid 65534"));
    EXPECT_FALSE(capture_.contains("Control pipe " + control + " is bound"));
  }
  // Hands the scratch folder back to root, so its state does not depend on which round came last.
  ASSERT_EQ(::chown(pipes_.path().c_str(), 0, 0), 0);
}

// Follows a report from the pipe guard through the reporter that run() installs and into the
// database of a real pipeline, where it has to appear as a service event.
TEST_F(RunStartupTest, PipeSquatterReportsBecomeServiceEventsOfThePipeline) {
  events::testing::PipelineRig rig;
  RunOptions o = fakes();
  o.steps.make_event_processor = [&] { return std::shared_ptr<events::EventProcessor>(rig.make_hub()); };
  // A name of its own per run: the guard's rate limit lives as long as the process.
  static int runs = 0;
  const std::string pipe = "\\\\.\\pipe\\TalvenorDurerCP-test-" + std::to_string(++runs);
  bool pipeline_looped = false;
  EXPECT_TRUE(run(
      [&] {
        // The pipeline's run clears its stop flag on entry: a stop sent before
        // its loop began would be lost and leave the thread using the rig.
        pipeline_looped = eventually([&] { return !rig.lines().empty(); });
        devices::pipe_guard::report_squatter(pipe,
                                             "credential provider",
                                             {{"pid", 4242}, {"image", "/usr/bin/python3"}, {"account", nullptr}});
        return true;
      },
      {}, std::move(o)));
  // Checked after run(), because a wait that timed out inside the predicate would otherwise pass
  // unnoticed and make the stored rows depend on timing.
  EXPECT_TRUE(pipeline_looped);
  // The reporter is process-wide and run() leaves it in place; it is cleared so that later reports
  // do not reach for this test's pipeline.
  devices::pipe_guard::set_reporter(nullptr);
  std::string stored;
  for (const auto& row : rig.rows())
    if (row.data) stored += row.data->dump();
  // The texts have no spaces around the colons because they are matched against the compact dump.
  // The reported pid is stored under server_pid and the role text under pipe_role.
  EXPECT_THAT(stored, HasSubstr("\"change\":\"PIPE_SQUATTED\""));
  EXPECT_THAT(stored, HasSubstr("\"server_pid\":4242"));
  EXPECT_THAT(stored, HasSubstr("\"pipe_role\":\"credential provider\""));
}

TEST_F(RunStartupTest, WebAuthNMonitorRunsSupervisedAndClosesItsSubscriptionsAtStop) {
  auto log = std::make_shared<platform::event_log::FakeEventLog>();
  std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor;
  RunOptions o = fakes();
  o.steps.make_webauthn_monitor = [&](const std::shared_ptr<events::EventProcessor>& ep) {
    EXPECT_EQ(ep, nullptr);  // the fakes' pipeline
    logon::monitor_webauthn::Collaborators c;
    c.event_log = log;
    monitor = std::make_shared<logon::monitor_webauthn::WebAuthNMonitor>(logon::monitor_webauthn::EventHandler{}, c);
    return monitor;
  };
  // Holds the stop back until the monitor has opened its four subscriptions, so the check that
  // they are closed again has something to show.
  EXPECT_TRUE(run([&] { return log->open_count() == 4; }, {}, std::move(o)));
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 2 threads: ['WebAuthNMonitor', 'EnrollmentService']\n"));
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->exit_flag());
  // Four calls in total mean that none was opened a second time, and an open count of zero means
  // that each of the four was closed.
  EXPECT_EQ(log->subscribe_calls(), 4u);
  EXPECT_EQ(log->open_count(), 0u);
}

TEST_F(RunStartupTest, BridgeServiceRunsSupervisedAfterThePipelineAndStopsInOrder) {
  std::shared_ptr<bridge::BridgeService> service;
  RunOptions o = fakes();
  o.steps.make_bridge_service = [&](const std::shared_ptr<events::EventProcessor>& ep) {
    EXPECT_EQ(ep, nullptr);  // the fakes' pipeline
    bridge::BridgeServiceDeps d;
    d.list_devices = [] { return bridge::RegistryDevices{}; };
    d.registry_add_listener = [](const bridge::RegistryListener&) {};
    d.registry_remove_listener = [](const bridge::RegistryListener&) {};
    d.disable_legacy_name_service = [] {};
    d.computer_name = [] { return std::string("PC-1"); };
    d.list_ctap_descriptors = [] { return std::vector<devices::fido_hid::HidDescriptor>{}; };
    // A machine without power events must not prevent the service from running: the watcher still
    // counts as started, and the predicate below depends on that.
    d.open_power_events = []() -> std::unique_ptr<platform::PowerEventSource> {
      throw platform::PowerEventError("no bus here");
    };
    d.console = [](const std::string&) {};
    bridge::BridgeServiceOptions opts;
    // Turned off so that no radio is needed; the console and log lines below repeat the setting as
    // False.
    opts.enable_advertisement_monitoring = false;
    service = std::make_shared<bridge::BridgeService>(opts, d);
    return service;
  };
  // The pointer is filled in during start-up, and the service gets to its power watcher on its own
  // thread, so both are looked at before the stop is asked for.
  EXPECT_TRUE(run([&] { return service && service->power_watcher_started(); }, {}, std::move(o)));
  EXPECT_THAT(console(), HasSubstr("DEBUG: About to create bridge service\n"
                                   "DEBUG: Bridge service created successfully with advertisement monitoring: False\n"));
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 2 threads: ['BridgeService', 'EnrollmentService']\n"));
  EXPECT_TRUE(capture_.contains("Bridge service created with advertisement monitoring: False"));
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->stop_requested());
}

// These two steps are the ones whose failure ends the start-up with false instead of an exception
// or a log line. Later steps must not run, as they would work without a database or a log.
TEST_F(RunStartupTest, DatabaseOrLoggingFailureReturnsFalseWithItsLineAndTraceAndBuildsNothing) {
  struct Case {
    const char* failing;
    const char* console;
  };
  // Kept in a named string because the case table stores a pointer to its text, which has to stay
  // valid through the loop.
  const std::string upgrade_failed = "[harden]\nDEBUG: monitor_all run() function called - VERY FIRST LINE\n"
                                     "ERROR: upgrade_db() failed: cannot upgrade the database " +
                                     events::db_path().string() + ": disk gone\n";
  const Case cases[] = {
      {"upgrade_db", upgrade_failed.c_str()},
      {"setup_logging",
       "[harden]\nDEBUG: monitor_all run() function called - VERY FIRST LINE\n[upgrade_db]\n"
       "DEBUG: upgrade_db() completed\nERROR: setup_logging() failed: disk gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // New streams for each case, so that the whole console text can be compared. TearDown still
    // restores the originals, which were saved in SetUp.
    stdout_ = std::make_shared<platform::MemoryTextStream>();
    platform::set_std_stream(platform::StdStreamName::Stdout, stdout_);
    stderr_ = std::make_shared<platform::MemoryTextStream>();
    platform::set_std_stream(platform::StdStreamName::Stderr, stderr_);
    RunOptions o = fakes();
    const auto fail = [] { throw std::runtime_error("disk gone"); };
    if (std::string(c.failing) == "upgrade_db") {
      o.steps.upgrade_db = fail;
    } else {
      o.steps.setup_logging = [fail](int) { fail(); };
    }
    bool polled = false;
    // The assignment in the predicate is also its result: if the supervisor did run, the loop
    // would end at once and leave the mark behind.
    EXPECT_FALSE(run([&] { return polled = true; }, {}, std::move(o)));
    // Equality, not a prefix, so a component built after the failure would show up through its
    // marker. The failing upgrade has no marker of its own, because the step that prints it was
    // replaced.
    EXPECT_EQ(console(), c.console);
    EXPECT_THAT(stderr_->contents(), HasSubstr("disk gone"));  // the trace
    EXPECT_FALSE(polled) << "the supervisor never ran";
  }
}

// ---------------------------------------------------------------- bridge device registry

TEST_F(ThreadSupervisorTest, OrderedStopEndsWithTheBridgeRegistryEvenWhenAStopFails) {
  auto a = std::make_shared<Steady>();
  std::vector<std::string> stop_order;
  SupervisedEntry ra = row("A", a);
  ra.stop = [&, a] {
    stop_order.push_back("A");
    a->stop();
    throw std::runtime_error("A refuses");
  };
  StopHooks hooks;
  hooks.walkaway_uninstall = [&] { stop_order.push_back("walkaway"); };
  hooks.stop_bridge_registry = [&] {
    stop_order.push_back("registry");
    throw std::runtime_error("registry refuses");
  };
  ThreadSupervisor sup({ra}, hooks, options());
  EXPECT_FALSE(sup.supervise([] { return true; }));
  EXPECT_THAT(stop_order, ElementsAre("A", "walkaway", "registry"));
  EXPECT_TRUE(capture_.contains("stop of bridge device registry failed"));
}

// The monitor's stop throws to show that the steps behind it still run. The hook after the join
// comes at the very end and is told that the threads were joined, which selects the shorter text.
TEST_F(ThreadSupervisorTest, UsbBadgeMonitorStopsAfterTheRowsAndBeforeTheLiveSessionsShutDown) {
  auto a = std::make_shared<Steady>();
  std::vector<std::string> order;
  SupervisedEntry ra = row("A", a);
  ra.stop = [&, a] {
    order.push_back("A");
    a->stop();
  };
  StopHooks hooks;
  hooks.stop_badge_usb_monitor = [&] {
    order.push_back("usb");
    throw std::runtime_error("usb refuses");
  };
  hooks.stop_bridge_registry = [&] { order.push_back("registry"); };
  hooks.after_join = [&](bool joined) { order.push_back(joined ? "live sessions" : "live sessions, a thread left"); };
  ThreadSupervisor sup({ra}, hooks, options());
  EXPECT_FALSE(sup.supervise([] { return true; }));  // the failed stop is reported
  EXPECT_THAT(order, ElementsAre("A", "usb", "registry", "live sessions"));
  EXPECT_TRUE(capture_.contains("stop of BadgeUsbMonitor failed"));
}

// Sets TALVENOR_DEVICE_REGISTRY_V2 for one scope.
class RegistrySwitch {
 public:
  explicit RegistrySwitch(const char* value) {
    // Copied into a string at once, because the text getenv points to may change with the setenv
    // that follows. Staying empty records that the variable was not set.
    if (const char* old = ::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~RegistrySwitch() {
    // Puts back the old value, or removes the variable if there was none before. An unset variable
    // and an empty one are kept apart.
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "TALVENOR_DEVICE_REGISTRY_V2";
  std::optional<std::string> old_;
};

// Off is the special case: a small set of words, compared without regard to case or surrounding
// spaces, so " OFF " counts as "off". Unset, empty and unknown values such as "2" leave version
// two on.
TEST(DeviceRegistrySwitch, OnUnlessSetToAnOffWord) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"1", true},     {"yes", true},
                                                {"2", true},     {"", true},      {"0", false},
                                                {"false", false}, {" OFF ", false}, {"No", false}};
  for (const auto& [value, on] : cases) {
    RegistrySwitch sw(value);
    EXPECT_EQ(_device_registry_v2_enabled(), on) << (value ? value : "(unset)");
  }
}

// A filled slot is not enough for a row: with the version-two switch in its default position the
// monitor is built but stays out of the table.
TEST(BuildThreadTableTest, BridgeRegistryMonitorRowOnlyWithRegistryV2Off) {
  auto components = std::make_shared<Components>();
  components->enrollmentService.store(adapter_over(std::make_shared<RecordingWorker>()));
  bridge::BridgeDeviceRegistry registry(bridge::BridgeDeviceRegistryOptions{
      2.0, [] { return bridge::RegistryDevices{}; }, nullptr, [] { return false; }, nullptr});
  components->deviceRegistryMonitor.store(std::make_shared<bridge::BridgeDeviceRegistryMonitor>(2.0, &registry));
  std::vector<std::string> names;
  for (const auto& r : build_thread_table(components)) names.push_back(r.name);
  EXPECT_THAT(names, ElementsAre("EnrollmentService"));

  components->use_v2_registry.store(false);
  names.clear();
  for (const auto& r : build_thread_table(components)) names.push_back(r.name);
  EXPECT_THAT(names, ElementsAre("EnrollmentService", "BridgeDeviceRegistryMonitor"));
}

// Adds a bridge registry and a unified monitor that live in the fixture, so a test can look at
// them after run() has ended. Counters tell building, stopping and running apart.
class RunRegistryTest : public RunStartupTest {
 protected:
  RunOptions with_registry() {
    RunOptions o = fakes();
    o.steps.make_device_registry_monitor = [this] {
      ++built_;
      monitor_ = std::make_shared<bridge::BridgeDeviceRegistryMonitor>(2.0, &registry_);
      return monitor_;
    };
    // Counts the call and then really stops the registry, so a test can check both that the step
    // came once and that nothing is left running.
    o.steps.stop_bridge_registry = [this] {
      ++registry_stops_;
      registry_.stop();
    };
    o.steps.make_unified_device_monitor = [this](const std::shared_ptr<events::EventProcessor>&,
                                                 const std::shared_ptr<devices::named_pipe::Server>& pipe) {
      ++unified_built_;
      unified_ = devices_.make([this](const events::Json&, const events::Json&) { ++unified_notices_; }, pipe);
      return unified_;
    };
    return o;
  }
  testing::FakeUnifiedDevices devices_;
  std::shared_ptr<monitors::monitor_unified::UnifiedDeviceMonitor> unified_;
  int unified_built_ = 0;
  std::atomic<int> unified_notices_{0};
  // Declared before monitor_, which holds a pointer to it, so the monitor's share is released
  // first. It lists no devices and reads time from the fixture's clock.
  bridge::BridgeDeviceRegistry registry_{bridge::BridgeDeviceRegistryOptions{
      2.0, [] { return bridge::RegistryDevices{}; }, nullptr, [] { return false; }, &clock_}};
  std::shared_ptr<bridge::BridgeDeviceRegistryMonitor> monitor_;
  int built_ = 0;
  int registry_stops_ = 0;
  core::logging::ScopedCapture registry_log_{bridge::BRIDGE_DEVICE_REGISTRY_LOGGER, core::logging::INFO};
};

// Building and running are separate decisions. With the variable unset both monitors are built
// once, neither gets a thread, and the registry is still stopped although it was never started.
TEST_F(RunRegistryTest, WithRegistryV2TheMonitorIsBuiltButNotRunAndTheRegistryStillStopsLast) {
  RegistrySwitch sw(nullptr);
  EXPECT_TRUE(run([] { return true; }, {}, with_registry()));
  EXPECT_EQ(built_, 1);
  EXPECT_EQ(unified_built_, 1);  // built, never run
  // Evidence that the unified monitor was built but its run was not entered.
  EXPECT_FALSE(unified_->hwnd.has_value());
  EXPECT_EQ(registry_stops_, 1);
  EXPECT_FALSE(registry_.is_running());
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 1 threads: ['EnrollmentService']\n"));
  EXPECT_TRUE(capture_.contains("Device registry: v2 adapter active (default). UnifiedDeviceMonitor + "
                                "BridgeDeviceRegistryMonitor disabled. Set TALVENOR_DEVICE_REGISTRY_V2=0 to opt out."));
  EXPECT_FALSE(registry_log_.contains("BridgeDeviceRegistry started"));
}

// The unified monitor asks about sign-ins through a small view and not through the sign-in monitor
// itself. The view has to answer while that monitor exists and after it is gone.
TEST_F(RunRegistryTest, UnifiedMonitorGetsTheSignInMonitorsFidoViewWithBothQueries) {
  RegistrySwitch sw(nullptr);
  auto log = std::make_shared<platform::event_log::FakeEventLog>();
  std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor;
  RunOptions o = with_registry();
  o.steps.make_webauthn_monitor = [&](const std::shared_ptr<events::EventProcessor>&) {
    logon::monitor_webauthn::Collaborators c;
    c.event_log = log;
    monitor = std::make_shared<logon::monitor_webauthn::WebAuthNMonitor>(logon::monitor_webauthn::EventHandler{}, c);
    return monitor;
  };
  EXPECT_TRUE(run([] { return true; }, {}, std::move(o)));
  ASSERT_TRUE(unified_);
  const auto view = unified_->_webauthn_monitor;
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->is_fido_in_progress());
  EXPECT_EQ(view->is_fido_recently_active(2.0), std::optional<bool>(false));
  // The view holds the sign-in monitor weakly.
  std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> weak = monitor;
  // The test held the last share, as run() has dropped its components, so the monitor goes away
  // here. The view then answers with false and not with an empty optional.
  monitor.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(view->is_fido_recently_active(2.0), std::optional<bool>(false));
}

TEST_F(RunRegistryTest, OptedOutTheMonitorRunsOnItsThreadAndStopsLastThenTheRegistry) {
  // A leading space and mixed case, so the trimming and the case rule are tried through run() and
  // not just on the helper.
  RegistrySwitch sw(" Off");
  std::atomic<bool> polled{false};
  RunOptions o = with_registry();
  // Stop once the monitor runs and the registry has made its first pass.
  const auto ready = [&] { return registry_log_.contains("BRIDGE_REGISTRY STATE") || registry_.is_running(); };
  EXPECT_TRUE(run(
      [&] {
        polled = true;
        // Waits in real time for a thread that does not depend on the fake clock's passes. If the
        // wait runs out it returns false, and the supervisor polls again.
        return eventually(ready);
      },
      {}, std::move(o)));
  EXPECT_TRUE(polled.load());
  EXPECT_THAT(console(), HasSubstr("DEBUG: Created 3 threads: ['EnrollmentService', 'UnifiedDeviceMonitor', "
                                   "'BridgeDeviceRegistryMonitor']\n"));
  EXPECT_THAT(console(), HasSubstr("THREAD BridgeDeviceRegistryMonitor: exiting\n"));
  // The monitor ran and its stop ended it within the join.
  EXPECT_THAT(console(), HasSubstr("THREAD UnifiedDeviceMonitor: exiting\n"));
  EXPECT_THAT(console(), ::testing::Not(HasSubstr("Thread UnifiedDeviceMonitor not stopped after timeout")));
  EXPECT_TRUE(capture_.contains("Device registry: v1 monitors active via TALVENOR_DEVICE_REGISTRY_V2=0 opt-out."));
  EXPECT_TRUE(registry_log_.contains("BridgeDeviceRegistry started"));
  EXPECT_EQ(registry_stops_, 1);
  EXPECT_FALSE(registry_.is_running());
  // A listener left behind would be called later on a monitor that no longer exists.
  EXPECT_EQ(registry_.listener_count(), 0u);  // the monitor let its log listener go
}

// ---------------------------------------------------------------- registry settings watcher

class RegistrySettingsWatcherWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    // The settings code takes its time from the rig's clock, the same one the watcher sleeps on.
    // TearDown has to remove the pointer, because the clock dies with the fixture.
    settings::registry_settings::set_clock_for_tests(&rig_.clock);
  }
  void TearDown() override {
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::set_clock_for_tests(nullptr);
  }
  // Writes the settings text where the watcher looks for local changes. This alone wakes nothing;
  // the change is noticed at the next poll.
  void put_local(std::string_view text) {
    hive_->create_key(platform::HKLM, settings::registry_settings::LOCAL_KEY)
        .set_value(settings::registry_settings::VALUE_NAME, platform::RegistryValue::sz(text));
  }
  // Makes a pipeline with its own wake counter, so a test with two pipelines can tell which one
  // the settings were applied to.
  std::shared_ptr<events::EventProcessor> hub_with(const std::shared_ptr<CountingWakeable>& msi) {
    auto hub = std::shared_ptr<events::EventProcessor>(rig_.make_hub());
    hub->set_msi_monitor(msi);
    return hub;
  }
  platform::TempRegistry hive_{true};
  events::testing::PipelineRig rig_;
  core::logging::ScopedCapture capture_{"talvenor_durer"};
};

TEST_F(RegistrySettingsWatcherWiringTest, ChangeAfterTheDefaultIntervalReappliesOnTheCurrentPipeline) {
  auto components = std::make_shared<Components>();
  auto first_msi = std::make_shared<CountingWakeable>();
  components->eventProcessor.store(hub_with(first_msi));

  auto watcher = make_registry_settings_watcher(components, rig_.clock);
  EXPECT_EQ(watcher->interval(), 60.0);
  components->registrySettingsWatcher.store(watcher);
  ASSERT_TRUE(watcher->start());
  // Time may be advanced only once the watcher's thread is asleep on the fake clock; a step made
  // earlier would pass before its wait began.
  ASSERT_TRUE(rig_.clock.wait_for_waiters(1));

  // The pipeline is replaced after the watcher was built: the callback reads
  // the slot when it runs.
  auto msi = std::make_shared<CountingWakeable>();
  components->eventProcessor.store(hub_with(msi));

  put_local(R"({"credential_provider": {"badge_hints": true}})");
  // One second short of the 60 s interval. The thread must be waiting again, and no wake may have
  // come although the change has already been written.
  rig_.clock.advance(59s);
  ASSERT_TRUE(rig_.clock.wait_for_waiters(1));
  EXPECT_EQ(msi->wakes.load(), 0);
  // Completes the interval: 59 s + 1 s = 60 s. The poll sees the change and wakes the pipeline
  // stored second, not the one present when the watcher was built.
  rig_.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return msi->wakes.load() > 0; }));
  EXPECT_EQ(first_msi->wakes.load(), 0);
  // Polled, because the wake and the log line are separate steps on the watcher's thread and the
  // wake may be seen first.
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : capture_.messages())
      if (m.rfind("reapply_settings(registry settings changed)", 0) == 0) return true;
    return false;
  }));

  // Without a pipeline a change is seen and nothing is called.
  components->eventProcessor.store(nullptr);
  // The background poll has to be over and asleep again. Otherwise it could pick up the next
  // change before the test's own poll does, or wake the counter after it was read.
  ASSERT_TRUE(rig_.clock.wait_for_waiters(1));
  put_local(R"({"credential_provider": {"badge_hints": false}})");
  const int wakes = msi->wakes.load();
  // Runs a poll on the test's thread, so no interval has to pass. True means the change was seen;
  // the unchanged count shows that an empty slot is left alone.
  EXPECT_TRUE(watcher->poll_once());
  EXPECT_EQ(msi->wakes.load(), wakes);

  watcher->stop();
  EXPECT_FALSE(watcher->is_healthy());
}

// The components hold the watcher and its callback needs the components. Were that a shared
// reference, the two would keep each other alive; the expired pointer shows that it is weak.
TEST(RegistrySettingsWatcherWiring, WatcherHeldInTheComponentsDoesNotKeepThemAlive) {
  auto components = std::make_shared<Components>();
  std::weak_ptr<Components> weak = components;
  components->registrySettingsWatcher.store(make_registry_settings_watcher(components));
  components.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace talvenor::service
