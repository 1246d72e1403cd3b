/*
 * Exercises single events and the two-event wait, first on one thread and then across threads. The
 * fake-clock test starts a waiter, lets it block and moves the time by hand, so its time-out costs
 * no real delay. The last test uses the default clock and real sleeps instead.
 */
#include "core/wait_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock_fake.h"

namespace talvenor::core {
namespace {

using namespace std::chrono_literals;

TEST(WaitEvent, ManualResetStaysSetUntilResetAutoResetLetsOneWaitThrough) {
  WaitEvent manual(WaitEvent::Reset::manual);
  WaitEvent automatic(WaitEvent::Reset::automatic);
  EXPECT_FALSE(manual.try_wait());
  manual.set();
  automatic.set();
  EXPECT_TRUE(manual.try_wait());
  EXPECT_TRUE(manual.wait_for(0ms));
  EXPECT_TRUE(manual.is_set());
  EXPECT_TRUE(automatic.try_wait());
  EXPECT_FALSE(automatic.try_wait());
  manual.reset();
  EXPECT_FALSE(manual.is_set());
  WaitEvent initially(WaitEvent::Reset::manual, true);
  EXPECT_TRUE(initially.is_set());
}

TEST(WaitEvent, WaitAnyPrefersTheFirstAndTakesOnlyTheEventThatEndsTheWait) {
  WaitEvent a(WaitEvent::Reset::automatic);
  WaitEvent b(WaitEvent::Reset::automatic);
  FakeClock clock;
  a.set();
  b.set();
  // The first wait clears only a, so the second finds b and returns 1. After that both are clear
  // and the zero waits report a time-out.
  EXPECT_EQ(wait_any(a, &b, 1000ms, clock), 0);
  EXPECT_TRUE(b.is_set());
  EXPECT_EQ(wait_any(a, &b, 1000ms, clock), 1);
  EXPECT_EQ(wait_any(a, &b, 0ms, clock), WAIT_ANY_TIMEOUT);
  EXPECT_EQ(wait_any(a, nullptr, 0ms, clock), WAIT_ANY_TIMEOUT);
}

TEST(WaitEvent, FakeClockWaitEndsOnlyWhenTheClockPassesTheDeadline) {
  FakeClock clock;
  WaitEvent a(WaitEvent::Reset::manual);
  WaitEvent b(WaitEvent::Reset::automatic);
  // 99 is neither an event index nor the time-out value, so it shows that the wait has not
  // returned.
  int result = 99;
  std::thread waiter([&] { result = wait_any(a, &b, 1000ms, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(999ms);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(result, 99);
  // 999 ms plus 1 ms lands exactly on the deadline, which already counts as passed.
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(result, WAIT_ANY_TIMEOUT);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(WaitEvent, SetFromAnotherThreadWakesARealClockWait) {
  WaitEvent a(WaitEvent::Reset::manual);
  WaitEvent b(WaitEvent::Reset::automatic);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    b.set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_any(a, &b, 10000ms), 1);
  // The event comes after about 20 ms; staying under 5 s shows the wait was woken and did not run
  // out its 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  setter.join();
  EXPECT_FALSE(b.is_set());
  EXPECT_FALSE(a.wait_for(30ms));
}

}  // namespace
}  // namespace talvenor::core
