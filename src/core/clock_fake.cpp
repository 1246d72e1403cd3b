/*
 * Keeps wall and monotonic time as plain values that move on request, and turns a sleep into an
 * advance of that time. Whatever moves the time changes it under mu_, releases that lock, then
 * calls the listeners under listeners_mu_. The waiter count comes from the same listener list, so
 * a test can first wait for a thread to block and then advance.
 */
#include "core/clock_fake.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace talvenor::core {

namespace {
// 2024-01-01T00:00:00Z
constexpr std::chrono::seconds kDefaultWallEpoch{1704067200};
}  // namespace

FakeClock::FakeClock()
    : FakeClock(WallTime(kDefaultWallEpoch), MonoTime(std::chrono::seconds(1000))) {}

FakeClock::FakeClock(WallTime wall, MonoTime mono) : wall_(wall), mono_(mono) {}

Clock::WallTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::MonoTime FakeClock::monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::advance(Duration d) {
  if (d < Duration::zero()) throw std::invalid_argument("FakeClock::advance: negative duration");
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  // mu_ is released by now, so a listener may read the clock from its callback without deadlock.
  notify_listeners();
}

void FakeClock::set_now(WallTime t) {
  {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  notify_listeners();
}

void FakeClock::set_time(double seconds_since_epoch) {
  set_now(WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::duration<double>(seconds_since_epoch))));
}

void FakeClock::set_monotonic(MonoTime t) {
  {
    std::lock_guard lock(mu_);
    // An equal time passes and still notifies the listeners.
    if (t < mono_) throw std::invalid_argument("FakeClock::set_monotonic: time would go backwards");
    mono_ = t;
  }
  notify_listeners();
}

bool FakeClock::add_listener(ClockListener* l) const {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(l);
  return true;
}

void FakeClock::remove_listener(ClockListener* l) const {
  std::lock_guard lock(listeners_mu_);
  // Drops every entry equal to `l`, so a listener added twice goes in one call and an unknown one
  // changes nothing.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

void FakeClock::notify_listeners() {
  // Held during the callbacks: once remove_listener() returns, no callback on that listener is
  // running. A callback must not call add_listener(), remove_listener() or waiter_count() here,
  // since that would lock the same mutex twice.
  std::lock_guard lock(listeners_mu_);
  for (auto* l : listeners_) l->clock_advanced();
}

std::size_t FakeClock::waiter_count() const {
  std::lock_guard lock(listeners_mu_);
  std::size_t n = 0;
  for (auto* l : listeners_) n += l->waiting();
  return n;
}

bool FakeClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds real_timeout) const {
  auto deadline = std::chrono::steady_clock::now() + real_timeout;
  // The count is tested before the deadline, so a zero time-out still succeeds when enough threads
  // already wait.
  while (waiter_count() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool FakeSleeper::sleep_for(Clock::Duration d) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the stop check, so interrupted sleeps are in the list too.
    sleeps_.push_back(d);
  }
  if (stopped_.load()) return true;
  // Zero and negative sleeps are recorded but move nothing; advance() would throw on a negative
  // one.
  if (d > Clock::Duration::zero()) clock_.advance(d);
  return false;
}

std::vector<Clock::Duration> FakeSleeper::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

Clock::Duration FakeSleeper::total_slept() const {
  std::lock_guard lock(mu_);
  Clock::Duration total{0};
  for (auto d : sleeps_) total += d;
  return total;
}

}  // namespace talvenor::core
