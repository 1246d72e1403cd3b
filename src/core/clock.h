// Clocks and interruptible waits.
//
// Every component that reads the time or pauses takes a `Clock&` (and, when it
// sleeps, a `Sleeper&` or a `StopSignal&`), so tests can drive time with
// `FakeClock` (core/clock_fake.h) and never wait real seconds.
//
// Rule of thumb: intervals, back-offs and time-outs use `monotonic()`; `now()`
// is for time stamps and for dates compared with stored dates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace talvenor::core {

class Clock {
public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Wall-clock time (may jump when the system time is set).
  virtual WallTime now() const = 0;
  // Monotonic time (never goes backwards; unrelated to the date).
  virtual MonoTime monotonic() const = 0;

  // Wall-clock time as seconds since the epoch (Python's time.time()).
  double time() const;
};

class SystemClock final : public Clock {
public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
Clock& system_clock();

// Lets a clock wake waiters when its time moves (FakeClock does; SystemClock
// never needs to). StopSignal and Sleeper register here so a fake clock's
// advance re-evaluates their deadlines without real waiting.
class ClockListener {
public:
  virtual ~ClockListener() = default;
  virtual void clock_advanced() = 0;
};

// A stop flag that a thread can wait on. `wait_for` returns early when
// `request_stop()` is called or, with a fake clock, when the fake monotonic
// time passes the deadline. Built on a mutex + condition variable.
//
// With a FakeClock, `wait_for(d)` blocks until another thread advances the
// fake clock past the deadline or requests a stop (the fake time is not moved
// by the waiter). Use `Sleeper` with `FakeSleeper` when a test wants sleeps to
// return at once.
class StopSignal {
public:
  explicit StopSignal(const Clock& clock = system_clock());
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the stop flag and wakes every waiter. Idempotent.
  void request_stop();
  bool stop_requested() const;
  // Clears the flag so the signal can be reused (e.g. a component restarted).
  void reset();

  // Waits up to `timeout` on the clock's monotonic time. Returns true when a
  // stop was requested (before or during the wait), false on time-out.
  bool wait_for(Clock::Duration timeout);
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_for(std::chrono::duration_cast<Clock::Duration>(timeout));
  }
  // Waits until the clock's monotonic time reaches `deadline`.
  bool wait_until(Clock::MonoTime deadline);
  // Waits without a deadline until a stop is requested.
  void wait();

  // Wakes current waiters without stopping them for good: they re-check and,
  // unless stopped or past their deadline, keep waiting. Used by clocks.
  void notify();

  const Clock& clock() const { return clock_; }

private:
  class Hook;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards stopped_ and the condition variable
  std::condition_variable cv_;
  bool stopped_ = false;
  Hook* hook_ = nullptr;  // registration with a FakeClock, if any
};

// Pauses a thread. Components that just need "sleep N seconds unless told to
// stop" take a Sleeper.
class Sleeper {
public:
  virtual ~Sleeper() = default;
  // Sleeps for `d`. Returns true when interrupted (stop requested), false
  // when the full time passed.
  virtual bool sleep_for(Clock::Duration d) = 0;
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> d) {
    return sleep_for(std::chrono::duration_cast<Clock::Duration>(d));
  }
};

// Real sleeper: waits on the given StopSignal (or an internal one when none
// is given) with real time.
class SystemSleeper final : public Sleeper {
public:
  SystemSleeper();
  explicit SystemSleeper(StopSignal& stop);
  bool sleep_for(Clock::Duration d) override;
  StopSignal& stop_signal() { return *stop_; }

private:
  StopSignal own_;
  StopSignal* stop_;
};

// The process-wide real sleeper (never interrupted).
Sleeper& system_sleeper();

}  // namespace talvenor::core
