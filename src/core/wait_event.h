// Events a thread can wait on: manual-reset (stays set until reset) or
// auto-reset (a successful wait takes the signal), and a wait on two events
// with a time-out (WaitForMultipleObjects over two handles, wait-any).
//
// Time-outs run on a Clock's monotonic time. With a FakeClock a wait blocks
// until the event is set or another thread advances the fake time past the
// deadline (like StopSignal; the waiter counts in FakeClock::waiter_count).
//
// Threads: any; set/reset/wait may race freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace talvenor::core {

class WaitEvent {
 public:
  enum class Reset { manual, automatic };

  explicit WaitEvent(Reset reset, bool initially_set = false) : reset_(reset), set_(initially_set) {}
  ~WaitEvent() = default;
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  // Sets the event and wakes its waiters (an auto-reset event lets one through).
  void set();
  void reset();
  bool is_set() const;
  // A zero wait: true when the event was set (an auto-reset event is cleared).
  bool try_wait();
  // Waits up to `timeout`; true when the event was set.
  bool wait_for(std::chrono::milliseconds timeout, const Clock& clock = system_clock());

  Reset reset_mode() const { return reset_; }

 private:
  friend int wait_any(WaitEvent& first, WaitEvent* second, std::chrono::milliseconds timeout, const Clock& clock);
  struct Waiter;
  void attach(Waiter* w);
  void detach(Waiter* w);

  const Reset reset_;
  mutable std::mutex mu_;  // guards set_ and waiters_
  bool set_;
  std::vector<Waiter*> waiters_;
};

inline constexpr int WAIT_ANY_TIMEOUT = -1;

// Waits until `first` (0) or `second` (1; may be null) is set, or `timeout`
// passes (WAIT_ANY_TIMEOUT). When both are set, `first` wins, and only the
// event that ends the wait is taken. A zero timeout only looks.
int wait_any(WaitEvent& first, WaitEvent* second, std::chrono::milliseconds timeout,
             const Clock& clock = system_clock());

}  // namespace talvenor::core
