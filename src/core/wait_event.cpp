// Manual- and auto-reset events and the wait on two of them.
#include "core/wait_event.h"

#include <algorithm>
#include <condition_variable>

namespace talvenor::core {

// One blocked wait: woken when an event it watches is set or the (manual)
// clock moves.
struct WaitEvent::Waiter final : ClockListener {
  mutable std::mutex m;  // guards kicked, blocked; pairs with cv
  std::condition_variable cv;
  // Remembers a kick that comes between looking at the events and blocking, so that the wait is
  // skipped rather than the wake-up lost.
  bool kicked = false;
  bool blocked = false;

  void kick() {
    {
      std::lock_guard lock(m);
      kicked = true;
    }
    cv.notify_all();
  }
  void clock_advanced() override { kick(); }
  std::size_t waiting() const override {
    std::lock_guard lock(m);
    return blocked ? 1 : 0;
  }
};

// Holding mu_ through the loop keeps each Waiter alive while it is kicked: it lives on the stack
// of wait_any, which cannot return before detach gets this same mutex. The lock order is mu_
// first, then the waiter's m.
void WaitEvent::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  for (Waiter* w : waiters_) w->kick();
}

void WaitEvent::reset() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool WaitEvent::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool WaitEvent::try_wait() {
  std::lock_guard lock(mu_);
  // Test and clear share one lock, so of several threads racing for an automatic event only one
  // gets true.
  if (!set_) return false;
  if (reset_ == Reset::automatic) set_ = false;
  return true;
}

bool WaitEvent::wait_for(std::chrono::milliseconds timeout, const Clock& clock) {
  return wait_any(*this, nullptr, timeout, clock) == 0;
}

void WaitEvent::attach(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void WaitEvent::detach(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int wait_any(WaitEvent& first, WaitEvent* second, std::chrono::milliseconds timeout, const Clock& clock) {
  if (second == &first) second = nullptr;
  auto take = [&]() -> int {
    if (first.try_wait()) return 0;
    if (second != nullptr && second->try_wait()) return 1;
    return WAIT_ANY_TIMEOUT;
  };
  if (timeout.count() <= 0) return take();

  WaitEvent::Waiter waiter;
  // Attaching comes before the first take(), so a set() from here on either is seen by take() or
  // leaves kicked true.
  first.attach(&waiter);
  if (second != nullptr) second->attach(&waiter);
  const bool manual = clock.add_listener(&waiter);
  const Clock::MonoTime deadline = clock.monotonic() + to_clock_duration(timeout);

  int result = WAIT_ANY_TIMEOUT;
  for (;;) {
    result = take();
    if (result != WAIT_ANY_TIMEOUT) break;
    const Clock::MonoTime now = clock.monotonic();
    // Checked after take(), so an event already set when the deadline arrives still wins over the
    // time-out.
    if (now >= deadline) break;
    std::unique_lock lock(waiter.m);
    if (!waiter.kicked) {
      waiter.blocked = true;
      if (manual) {
        // No time limit here: a manual clock moves only when advanced, and that kicks the waiter.
        waiter.cv.wait(lock, [&] { return waiter.kicked; });
      } else {
        waiter.cv.wait_for(lock, deadline - now, [&] { return waiter.kicked; });
      }
      waiter.blocked = false;
    }
    waiter.kicked = false;
  }

  if (manual) clock.remove_listener(&waiter);
  first.detach(&waiter);
  if (second != nullptr) second->detach(&waiter);
  return result;
}

}  // namespace talvenor::core
