// Fake clock and sleeper for tests.
//
// FakeClock: wall and monotonic time that move only when a test sets or
// advances them; thread-safe. Each move wakes the StopSignals built on it so
// waits whose fake deadline has passed return (see StopSignal).
//
// FakeSleeper: `sleep_for(d)` records `d`, advances the FakeClock by `d` and
// returns at once (false); after `request_stop()` it returns true without
// advancing. A loop "work; sleep 30 s" then runs as fast as the test drives
// it, and the test sees which pauses were asked for.
#pragma once

#include "core/clock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace talvenor::core {

class FakeClock final : public Clock {
public:
  // Starts at 2024-01-01T00:00:00Z wall time and monotonic 1000 s.
  FakeClock();
  FakeClock(WallTime wall, MonoTime mono);

  WallTime now() const override;
  MonoTime monotonic() const override;

  // Moves wall and monotonic time forward by `d` (negative is rejected with
  // std::invalid_argument) and wakes waiters.
  void advance(Duration d);
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    advance(std::chrono::duration_cast<Duration>(d));
  }
  // Sets the wall time only (a system time change; monotonic unchanged).
  void set_now(WallTime t);
  // Same, from seconds since the epoch.
  void set_time(double seconds_since_epoch);
  // Sets the monotonic time; going backwards throws std::invalid_argument.
  void set_monotonic(MonoTime t);

  bool add_listener(ClockListener* l) const override;
  void remove_listener(ClockListener* l) const override;

  // Threads currently blocked in a StopSignal wait on this clock.
  std::size_t waiter_count() const;
  // Blocks (real time, polling briefly) until at least `n` threads wait on
  // this clock; false when `real_timeout` passes first. For tests that
  // advance the clock from another thread.
  bool wait_for_waiters(std::size_t n,
                        std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

private:
  void notify_listeners();
  mutable std::mutex mu_;  // guards wall_, mono_
  WallTime wall_;
  MonoTime mono_;
  mutable std::mutex listeners_mu_;  // guards listeners_
  mutable std::vector<ClockListener*> listeners_;
};

class FakeSleeper final : public Sleeper {
public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  bool sleep_for(Clock::Duration d) override;
  using Sleeper::sleep_for;

  void request_stop() { stopped_.store(true); }
  bool stop_requested() const { return stopped_.load(); }
  // Sleeps asked for so far, in order (including interrupted ones).
  std::vector<Clock::Duration> sleeps() const;
  Clock::Duration total_slept() const;

private:
  FakeClock& clock_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;  // guards sleeps_
  std::vector<Clock::Duration> sleeps_;
};

}  // namespace talvenor::core
