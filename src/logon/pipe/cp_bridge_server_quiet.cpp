// The CTAP-quiet window: a process-wide deadline on the monotonic clock that
// a logon-screen connect pushes forward and other device code asks about.
// It only ever moves forward and closes by the passage of time alone.
#include <chrono>
#include <mutex>

#include "logon/pipe/cp_bridge_server.h"

namespace talvenor::logon {

namespace {

struct QuietWindow {
  std::mutex mu;  // until, clock; held only for a clock read and a compare
  double until = 0.0;
  const core::Clock* clock = nullptr;

  double now() const {
    const core::Clock& c = clock ? *clock : core::system_clock();
    return std::chrono::duration<double>(c.monotonic().time_since_epoch()).count();
  }
};

QuietWindow& window() {
  static QuietWindow w;
  return w;
}

}  // namespace

void _arm_ctap_quiet(double seconds) {
  auto& w = window();
  std::lock_guard lock(w.mu);
  const double end = w.now() + seconds;
  if (end > w.until) w.until = end;  // NaN never moves it
}

bool ctap_quiet_active() {
  auto& w = window();
  try {
    std::lock_guard lock(w.mu);
    return w.now() < w.until;
  } catch (...) {
    return false;  // the readers go on as if the window were closed
  }
}

void set_ctap_quiet_clock(const core::Clock* clock) {
  auto& w = window();
  std::lock_guard lock(w.mu);
  w.clock = clock;
  w.until = 0.0;
}

}  // namespace talvenor::logon
