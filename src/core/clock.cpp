#include "core/clock.h"

#include <algorithm>

namespace talvenor::core {

namespace {
constexpr Clock::Duration kLongestRealWait = std::chrono::hours(24);
}  // namespace

double Clock::time() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

StopSignal::StopSignal(const Clock& clock) : clock_(clock) {
  manual_ = clock_.add_listener(&listener_);
}

StopSignal::~StopSignal() {
  if (manual_) clock_.remove_listener(&listener_);
}

void StopSignal::request_stop() {
  // Woken under the lock: a waiter that sees the flag may end the signal at
  // once (its owner returns and drops it), so nothing here may touch it after
  // the unlock.
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void StopSignal::reset() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

bool StopSignal::wait_for(Clock::Duration timeout) {
  const Clock::MonoTime now = clock_.monotonic();
  // now + timeout would overflow for the longest waits: end of time instead.
  if (timeout > Clock::MonoTime::max() - now) return wait_until(Clock::MonoTime::max());
  return wait_until(now + timeout);
}

bool StopSignal::wait_until(Clock::MonoTime deadline) {
  std::unique_lock lock(mu_);
  ++waiting_;
  for (;;) {
    if (stopped_) break;
    // Read under mu_: a fake clock's advance notifies under mu_ too, so it
    // cannot slip between this check and the wait below.
    auto now = clock_.monotonic();
    if (now >= deadline) break;
    if (manual_) {
      cv_.wait(lock);
    } else {
      // Real time: wait on the steady clock for what is left, a day at a
      // time (the condition variable adds the wait to its own clock's now,
      // which must not overflow).
      cv_.wait_for(lock, std::min<Clock::Duration>(deadline - now, kLongestRealWait));
    }
  }
  --waiting_;
  return stopped_;
}

void StopSignal::wait() {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [this] { return stopped_; });
  --waiting_;
}

void StopSignal::Listener::clock_advanced() {
  {
    std::lock_guard lock(self.mu_);
  }
  self.cv_.notify_all();
}

std::size_t StopSignal::Listener::waiting() const {
  std::lock_guard lock(self.mu_);
  return self.waiting_;
}

SignalSleeper::SignalSleeper() : stop_(&own_) {}
SignalSleeper::SignalSleeper(StopSignal& stop) : stop_(&stop) {}

bool SignalSleeper::sleep_for(Clock::Duration d) { return stop_->wait_for(d); }

Sleeper& system_sleeper() {
  static SignalSleeper sleeper;
  return sleeper;
}

}  // namespace talvenor::core
