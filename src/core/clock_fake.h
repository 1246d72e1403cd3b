// Fake clock and sleeper for tests.
//
// FakeClock: wall and monotonic time that only move when a test sets or
// advances them. Thread-safe. Advancing wakes every StopSignal built on this
// clock so that waits whose fake deadline has passed return.
//
// FakeSleeper: `sleep_for(d)` records `d`, advances the FakeClock by `d` and
// returns at once (false), unless stopped (true, clock not advanced). So a
// loop "do work; sleep 30 s" runs as fast as the test lets it, and the test
// sees exactly which pauses were asked for.
#pragma once

#include "core/clock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace talvenor::core {

class FakeClock final : public Clock {
public:
  // Starts at 2024-01-01T00:00:00Z wall time and an arbitrary monotonic epoch.
  FakeClock();
  FakeClock(WallTime wall, MonoTime mono);

  WallTime now() const override;
  MonoTime monotonic() const override;

  // Moves both wall and monotonic time forward by `d` (d >= 0).
  void advance(Duration d);
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    advance(std::chrono::duration_cast<Duration>(d));
  }
  // Sets the wall time only (like a system time change; monotonic unchanged).
  void set_now(WallTime t);
  // Sets wall time from seconds since the epoch.
  void set_time(double seconds_since_epoch);
  // Sets the monotonic time (must not go backwards).
  void set_monotonic(MonoTime t);

  // Listener registration (used by StopSignal; tests rarely need it).
  void add_listener(ClockListener* l) const;
  void remove_listener(ClockListener* l) const;

  // Number of listeners currently waiting-capable (for tests that want to
  // know a thread has reached its wait before advancing).
  std::size_t listener_count() const;

  // Number of waits currently blocked on this clock (StopSignal::wait_*).
  std::size_t waiter_count() const { return waiters_.load(); }
  // Internal: StopSignal bookkeeping.
  void waiter_enter() const { waiters_.fetch_add(1); }
  void waiter_leave() const { waiters_.fetch_sub(1); }

private:
  void notify_listeners();
  mutable std::mutex mu_;  // guards wall_, mono_
  WallTime wall_;
  MonoTime mono_;
  mutable std::mutex listeners_mu_;  // guards listeners_
  mutable std::vector<ClockListener*> listeners_;
  mutable std::atomic<std::size_t> waiters_{0};
};

class FakeSleeper final : public Sleeper {
public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  bool sleep_for(Clock::Duration d) override;

  void request_stop() { stopped_.store(true); }
  bool stop_requested() const { return stopped_.load(); }
  // Sleeps asked for so far, in order.
  std::vector<Clock::Duration> sleeps() const;
  Clock::Duration total_slept() const;

private:
  FakeClock& clock_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;  // guards sleeps_
  std::vector<Clock::Duration> sleeps_;
};

}  // namespace talvenor::core
