/*
 * Checks that InFlight shares one running call among the askers of a key and keeps nothing
 * afterwards. A HeldCall blocks inside the call until the test releases it, while eventually()
 * watches its counter and flights.waiting() to learn that the other threads are in place. That
 * order matters: an asker arriving after the release could start a call of its own and spoil the
 * counts.
 */
#include "core/in_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace talvenor::core {
namespace {

using namespace std::chrono_literals;

// Polls every millisecond for up to 10 seconds, so a condition that never comes true fails the
// test rather than hanging it.
bool eventually(const std::function<bool()>& done) {
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, in case it came true during the final sleep.
  return done();
}

// A call that holds until released, counting how often it ran.
struct HeldCall {
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  std::atomic<bool> fail{false};
  int operator()() {
    // Each run keeps its own number, so the result tells which run made it: 10 for the first, 20
    // for the second.
    const int n = ++calls;
    while (!released.load()) std::this_thread::sleep_for(1ms);
    if (fail.load()) throw std::runtime_error("console unreachable");
    return n * 10;
  }
};

TEST(InFlightTest, AskersDuringACallShareItsResultAndLaterAskersCallAgain) {
  InFlight<int> flights;
  HeldCall held;
  std::vector<int> got(3, 0);
  std::thread first([&] { got[0] = flights.run("doc", std::ref(held)); });
  ASSERT_TRUE(eventually([&] { return held.calls.load() == 1; }));
  std::thread second([&] { got[1] = flights.run("doc", std::ref(held)); });
  std::thread third([&] { got[2] = flights.run("doc", std::ref(held)); });
  ASSERT_TRUE(eventually([&] { return flights.waiting() == 2; }));
  held.released = true;
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(held.calls.load(), 1);
  EXPECT_EQ(got, (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(flights.waiting(), 0u);
  // Finished: the next asker is not served the old result.
  EXPECT_EQ(flights.run("doc", std::ref(held)), 20);
}

TEST(InFlightTest, OtherKeysAreCalledOnTheirOwn) {
  InFlight<int> flights;
  HeldCall held;
  int a = 0, b = 0;
  std::thread first([&] { a = flights.run("token-a", std::ref(held)); });
  std::thread second([&] { b = flights.run("token-b", std::ref(held)); });
  // Both calls are inside at once, which could not happen if one key waited for the other.
  ASSERT_TRUE(eventually([&] { return held.calls.load() == 2; }));
  EXPECT_EQ(flights.waiting(), 0u);
  held.released = true;
  first.join();
  second.join();
  // Either thread may be first, so the values are 10 and 20 in an unknown order.
  EXPECT_NE(a, b);
}

TEST(InFlightTest, TheCallsFailureReachesEveryAskerAndIsNotKept) {
  InFlight<int> flights;
  HeldCall held;
  held.fail = true;
  std::atomic<int> failures{0};
  const auto ask = [&] {
    try {
      flights.run("doc", std::ref(held));
    } catch (const std::runtime_error&) {
      ++failures;
    }
  };
  std::thread first(ask);
  ASSERT_TRUE(eventually([&] { return held.calls.load() == 1; }));
  std::thread second(ask);
  ASSERT_TRUE(eventually([&] { return flights.waiting() == 1; }));
  held.released = true;
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 2);
  // The failed run was number 1, so a fresh call gives 20; a kept failure would throw here.
  held.fail = false;
  EXPECT_EQ(flights.run("doc", std::ref(held)), 20);
}

// A waiting asker whose stop is requested leaves at once; the call and the
// other askers go on and get the call's result.
TEST(InFlightTest, AWaitingAskerLeavesOnItsStopAndTheOthersStillGetTheResult) {
  InFlight<int> flights;
  HeldCall held;
  int first_got = 0, patient_got = 0;
  std::atomic<bool> cancelled{false};
  std::stop_source stop;
  std::thread first([&] { first_got = flights.run("doc", std::ref(held)); });
  ASSERT_TRUE(eventually([&] { return held.calls.load() == 1; }));
  std::thread impatient([&] {
    try {
      flights.run("doc", std::ref(held), stop.get_token());
    } catch (const InFlightCancelled&) {
      cancelled = true;
    }
  });
  std::thread patient([&] { patient_got = flights.run("doc", std::ref(held)); });
  ASSERT_TRUE(eventually([&] { return flights.waiting() == 2; }));
  stop.request_stop();
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));  // while the call still holds
  // The impatient asker was counted out before its exception reached the catch, so only the
  // patient one remains.
  EXPECT_EQ(flights.waiting(), 1u);
  held.released = true;
  impatient.join();
  first.join();
  patient.join();
  EXPECT_EQ(first_got, 10);
  EXPECT_EQ(patient_got, 10);
  EXPECT_EQ(held.calls.load(), 1);
  // A token already stopped changes nothing for an asker that makes the call.
  EXPECT_EQ(flights.run("doc", std::ref(held), stop.get_token()), 20);
}

}  // namespace
}  // namespace talvenor::core
