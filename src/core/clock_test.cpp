/*
 * Checks the real and fake clocks, the stop signal and the sleepers built on them. Tests with a
 * fake clock start a thread that waits, use wait_for_waiters() to be sure it has blocked, and then
 * advance time or request a stop. Joining the thread before reading its final result orders the
 * two threads. Real-time tests use wide bounds, so a slow machine does not fail them.
 */
#include "core/clock.h"
#include "core/clock_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace talvenor::core {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, MonotonicNeverGoesBackAndWallIsNearSystemTime) {
  auto& c = system_clock();
  auto a = c.monotonic();
  auto b = c.monotonic();
  EXPECT_LE(a, b);
  auto diff = c.now() - std::chrono::system_clock::now();
  // The two clocks are read at different moments, so the check allows a gap instead of asking for
  // equality.
  EXPECT_LT(std::chrono::abs(diff), 5s);
  EXPECT_NEAR(c.time(), std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 5.0);
}

TEST(FakeClock, AdvanceMovesBothClocksAndSetNowMovesOnlyWall) {
  FakeClock c;
  auto wall0 = c.now();
  auto mono0 = c.monotonic();
  EXPECT_DOUBLE_EQ(c.time(), 1704067200.0);

  c.advance(90s);
  EXPECT_EQ(c.now() - wall0, 90s);
  EXPECT_EQ(c.monotonic() - mono0, 90s);

  // A wall-clock jump backwards leaves monotonic time alone.
  c.set_now(wall0 - 3600s);
  EXPECT_EQ(c.now(), wall0 - 3600s);
  EXPECT_EQ(c.monotonic() - mono0, 90s);

  c.set_time(1.5);
  EXPECT_DOUBLE_EQ(c.time(), 1.5);

  EXPECT_THROW(c.advance(-1s), std::invalid_argument);
  // The clock stands at mono0 + 90 s, so mono0 is in its past and is refused; mono0 + 100 s below
  // is a step of 10 s forward.
  EXPECT_THROW(c.set_monotonic(mono0), std::invalid_argument);
  c.set_monotonic(mono0 + 100s);
  EXPECT_EQ(c.monotonic() - mono0, 100s);
}

TEST(StopSignal, RealClockTimesOutAndReportsStop) {
  StopSignal s;
  EXPECT_FALSE(s.stop_requested());
  EXPECT_FALSE(s.wait_for(1ms));
  s.request_stop();
  EXPECT_TRUE(s.stop_requested());
  // Already stopped: returns at once even with a long time-out.
  EXPECT_TRUE(s.wait_for(1h));
  s.reset();
  EXPECT_FALSE(s.stop_requested());
}

TEST(StopSignal, WaitsBeyondTheClocksRangeEndOnlyOnStop) {
  // Such timeouts once overflowed the deadline (undefined behaviour).
  FakeClock fake;
  for (const Clock* clock : {static_cast<const Clock*>(&system_clock()), static_cast<const Clock*>(&fake)}) {
    StopSignal s(*clock);
    // Stopping first makes the huge waits return at once, so what is exercised is the conversion
    // of the time-out on either clock.
    s.request_stop();
    EXPECT_TRUE(s.wait_for(Clock::Duration::max()));
    EXPECT_TRUE(s.wait_for(std::chrono::hours::max()));
    EXPECT_TRUE(s.wait_for(std::chrono::duration<double>(1e300)));
  }
  StopSignal s;
  std::atomic<bool> result{false};
  // The stop may come before or after this thread starts to wait; both orders must give true.
  std::thread t([&] { result = s.wait_for(std::chrono::hours::max()); });
  s.request_stop();
  t.join();
  EXPECT_TRUE(result);
  // A value outside the range is clamped to the nearest end, while one inside it converts exactly:
  // 1500 ms is 1,500,000,000 ns.
  EXPECT_EQ(to_clock_duration(std::chrono::hours::min()), Clock::Duration::min());
  EXPECT_EQ(to_clock_duration(1500ms), std::chrono::nanoseconds(1500000000));
}

TEST(StopSignal, RequestStopWakesWaiterOnRealClock) {
  StopSignal s;
  std::atomic<bool> result{false};
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { result = s.wait_for(1h); });
  s.request_stop();
  t.join();
  EXPECT_TRUE(result);
  // Far below the 1 h time-out, so passing shows that the stop ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(StopSignal, FakeClockWaitEndsOnlyWhenFakeTimePassesDeadline) {
  FakeClock clock;
  StopSignal s(clock);
  std::atomic<int> state{0};  // 0 waiting, 1 timed out, 2 stopped
  std::thread t([&] { state = s.wait_for(30s) ? 2 : 1; });
  // The thread must be blocked before time moves. If the 29 s passed first, its deadline would lie
  // 30 s after that, the two advances would not reach it and join() would hang.
  ASSERT_TRUE(clock.wait_for_waiters(1));

  clock.advance(29s);
  // Still waiting: the deadline is 1 fake second away.
  EXPECT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(state.load(), 0);

  // 29 s + 1 s lands exactly on the 30 s deadline, which already counts as passed.
  clock.advance(1s);
  t.join();
  EXPECT_EQ(state.load(), 1);
}

TEST(StopSignal, FakeClockWaitIsInterruptedByStop) {
  FakeClock clock;
  StopSignal s(clock);
  std::atomic<int> state{0};
  std::thread t([&] { state = s.wait_for(24h) ? 2 : 1; });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  s.request_stop();
  t.join();
  EXPECT_EQ(state.load(), 2);
  // A finished wait must no longer be counted, or later wait_for_waiters() calls would be
  // satisfied too early.
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(StopSignal, FakeClockZeroOrPastDeadlineReturnsAtOnce) {
  FakeClock clock;
  StopSignal s(clock);
  EXPECT_FALSE(s.wait_for(0s));
  // A deadline one fake second in the past must report a time-out without blocking, as nothing
  // here would advance the clock.
  EXPECT_FALSE(s.wait_until(clock.monotonic() - 1s));
}

TEST(StopSignal, WaitWithoutDeadlineEndsOnStop) {
  FakeClock clock;
  StopSignal s(clock);
  std::thread t([&] { s.wait(); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1000h);  // time alone never ends wait()
  EXPECT_EQ(clock.waiter_count(), 1u);
  s.request_stop();
  t.join();
}

// The waiter owns the signal and ends it as soon as it sees the stop (a
// monitor whose run() returns, then is dropped), while the stopping thread may
// still be inside request_stop().
TEST(StopSignal, WaiterMayDestroyTheSignalOnceItSeesTheStop) {
  // A plain int is enough: one owner thread runs at a time, and join() orders its write before the
  // next round and the final read.
  int stayed_stopped = 0;
  for (int i = 0; i < 200; ++i) {
    auto* signal = new StopSignal();
    std::atomic<bool> waiting{false};
    std::thread owner([&] {
      waiting.store(true);
      // Short waits: the owner often wakes on its own between the flag and the wake-up.
      while (!signal->wait_for(std::chrono::microseconds(20))) {
      }
      // The stop must persist after the first wait has reported it: both the flag and a
      // zero-length wait still have to show it.
      if (signal->stop_requested() && signal->wait_for(std::chrono::seconds(0))) ++stayed_stopped;
      delete signal;
    });
    while (!waiting.load()) std::this_thread::yield();
    // The last use of `signal` on this thread; the owner may delete it before this call returns.
    signal->request_stop();
    owner.join();
  }
  EXPECT_EQ(stayed_stopped, 200);
}

TEST(Sleepers, FakeSleeperAdvancesClockAndRecordsSleeps) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  auto mono0 = clock.monotonic();
  EXPECT_FALSE(sleeper.sleep_for(30s));
  EXPECT_FALSE(sleeper.sleep_for(1500ms));
  // 30 s + 1.5 s = 31.5 s, so both sleeps moved the clock by their full length.
  EXPECT_EQ(clock.monotonic() - mono0, 31500ms);
  ASSERT_EQ(sleeper.sleeps().size(), 2u);
  EXPECT_EQ(sleeper.sleeps()[1], 1500ms);

  sleeper.request_stop();
  EXPECT_TRUE(sleeper.sleep_for(10s));
  EXPECT_EQ(clock.monotonic() - mono0, 31500ms);  // stopped: no time passes
}

TEST(Sleepers, SignalSleeperOnFakeClockIsCutShortByStop) {
  FakeClock clock;
  StopSignal stop(clock);
  SignalSleeper sleeper(stop);
  std::atomic<int> state{0};
  std::thread t([&] { state = sleeper.sleep_for(1h) ? 2 : 1; });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  stop.request_stop();
  t.join();
  EXPECT_EQ(state.load(), 2);
}

TEST(Sleepers, SystemSleeperShortSleepCompletes) {
  SignalSleeper sleeper;
  // No stop is pending, so the sleep runs its full millisecond and returns false; after the stop
  // below, an hour's sleep returns true at once.
  EXPECT_FALSE(sleeper.sleep_for(1ms));
  sleeper.stop_signal().request_stop();
  EXPECT_TRUE(sleeper.sleep_for(1h));
}

}  // namespace
}  // namespace talvenor::core
