// Clocks and interruptible waits.
//
// Every component that reads the time or pauses takes a `Clock&` (and, when it
// pauses, a `StopSignal&` or a `Sleeper&`), so tests drive time with
// `FakeClock` (core/clock_fake.h) and never wait real seconds.
//
// Intervals, back-offs and time-outs use `monotonic()`; `now()` is for time
// stamps and for dates compared with stored dates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace talvenor::core {

// Told when a clock's time moves by other means than the passing of real time
// (FakeClock). StopSignal uses it to re-check its deadline.
class ClockListener {
public:
  virtual ~ClockListener() = default;
  virtual void clock_advanced() = 0;
  // Number of threads currently blocked in a wait on this listener.
  virtual std::size_t waiting() const = 0;
};

class Clock {
public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Wall-clock time (jumps when the system time is set).
  virtual WallTime now() const = 0;
  // Monotonic time (never goes backwards; unrelated to the date).
  virtual MonoTime monotonic() const = 0;

  // Wall time as seconds since the epoch (Python's time.time()).
  double time() const;

  // A clock whose time moves on its own (false) or only when told (true). A
  // listener of a manual clock is called on every move; waits on a manual
  // clock never time out in real time.
  virtual bool add_listener(ClockListener*) const { return false; }
  virtual void remove_listener(ClockListener*) const {}
};

class SystemClock final : public Clock {
public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
Clock& system_clock();

// `d` in the clock's unit, saturated at Duration::max() / min() instead of
// overflowing: a wait of "hours::max()" (or of a huge configured interval) is
// a wait without end, not undefined behaviour.
template <class Rep, class Period>
constexpr Clock::Duration to_clock_duration(std::chrono::duration<Rep, Period> d) {
  using Seconds = std::chrono::duration<long double>;
  const Seconds s = std::chrono::duration_cast<Seconds>(d);
  if (s >= std::chrono::duration_cast<Seconds>(Clock::Duration::max())) return Clock::Duration::max();
  if (s <= std::chrono::duration_cast<Seconds>(Clock::Duration::min())) return Clock::Duration::min();
  return std::chrono::duration_cast<Clock::Duration>(d);
}

// A stop flag that threads can wait on (mutex + condition variable).
// `wait_for` returns early when `request_stop()` is called.
//
// With a FakeClock the wait is measured on the fake monotonic time: it blocks
// until another thread advances the fake clock past the deadline or requests
// a stop; the waiter itself never moves the fake time. A test that advances
// the clock from another thread first calls FakeClock::wait_for_waiters(n) so
// the advance cannot slip in before the wait starts.
class StopSignal {
public:
  // `clock` must outlive the signal.
  explicit StopSignal(const Clock& clock = system_clock());
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag and wakes every waiter. Idempotent; safe from any thread.
  void request_stop();
  bool stop_requested() const;
  // Clears the flag so the signal can be reused (a component restarted).
  void reset();

  // Waits up to `timeout` of the clock's monotonic time. Returns true when a
  // stop was requested (before or during the wait), false on time-out. A
  // timeout past the end of the clock's range waits until a stop.
  bool wait_for(Clock::Duration timeout);
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_for(to_clock_duration(timeout));
  }
  // Waits until the clock's monotonic time reaches `deadline`; true if stopped.
  bool wait_until(Clock::MonoTime deadline);
  // Waits without a deadline until a stop is requested.
  void wait();

  const Clock& clock() const { return clock_; }

private:
  struct Listener final : ClockListener {
    explicit Listener(StopSignal& s) : self(s) {}
    void clock_advanced() override;
    std::size_t waiting() const override;
    StopSignal& self;
  };
  const Clock& clock_;
  mutable std::mutex mu_;  // guards stopped_, waiting_ and pairs with cv_
  std::condition_variable cv_;
  bool stopped_ = false;
  std::size_t waiting_ = 0;
  bool manual_ = false;  // clock is a manual (fake) clock
  Listener listener_{*this};
};

// Pauses a thread: "sleep N unless told to stop".
class Sleeper {
public:
  virtual ~Sleeper() = default;
  // Returns true when interrupted (stop requested), false when the whole
  // time passed.
  virtual bool sleep_for(Clock::Duration d) = 0;
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> d) {
    return sleep_for(to_clock_duration(d));
  }
};

// Sleeps by waiting on a StopSignal, so a stop request cuts the sleep short.
// Time is the signal's clock (real with the default clock; with a FakeClock
// see StopSignal). Without an explicit signal it owns one on the real clock.
class SignalSleeper final : public Sleeper {
public:
  SignalSleeper();
  explicit SignalSleeper(StopSignal& stop);
  bool sleep_for(Clock::Duration d) override;
  using Sleeper::sleep_for;
  StopSignal& stop_signal() { return *stop_; }

private:
  StopSignal own_;
  StopSignal* stop_;
};

// The process-wide real sleeper (interruptible only through its own signal).
Sleeper& system_sleeper();

}  // namespace talvenor::core
