// Installer version monitor: the check loop, its pauses, wake and stop.
#include <ctime>
#include <typeinfo>

#include "core/logging.h"
#include "core/pytext.h"
#include "core/stacktrace.h"
#include "platform/std_streams.h"
#include "update/monitor_msi.h"
#include "update/update_marker.h"

namespace talvenor::update {

using Json = nlohmann::ordered_json;

namespace {

// Repeats the monitor's cycle on the calling thread until it is stopped: drop expired attempts,
// check, install what was found, then pause. run() must come first, since it rearms the stop state
// and settles the update marker before the loop starts. stop() and wake() act through events: a
// stop ends either kind of pause and then the loop, while a wake ends only the normal pause. An
// exception in a cycle leads to a retry pause and not to the end of the loop.
core::logging::Logger& log() { return core::logging::get_logger(MONITOR_MSI_LOGGER); }

// Cuts off fractions of a millisecond: 1.2345 seconds gives 1234 ms.
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// The check interval as Python prints the number.
std::string seconds_text(double s) {
  // A whole number is printed without a fraction: 10.0 gives "10", while 0.5 stays "0.5".
  if (s == static_cast<double>(static_cast<std::int64_t>(s))) return std::to_string(static_cast<std::int64_t>(s));
  return core::pytext::repr_float(s);
}

}  // namespace

std::string MsiVersionMonitor::local_time(double ahead_s) const {
  const std::time_t t = static_cast<std::time_t>(clock_->time() + ahead_s);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void MsiVersionMonitor::run() {
  log().info("Starting MSI version monitor");
  // Lets the same monitor run again after a stop; a stop set before this point is cleared.
  stop_event_.reset();
  {
    std::lock_guard lock(stop_mu_);
    // A stop source cannot take back a request, so a used one is replaced; an unused one is kept
    // so that its tokens stay connected.
    if (stop_source_.stop_requested()) stop_source_ = std::stop_source();
  }
  // Runs ahead of the loop, so the marker is dealt with before a cycle can begin a new one.
  update_marker::reconcile(
      current_version, [this](std::string_view v) { return _parse_version(Json(std::string(v))); }, *clock_);
  _monitor_loop();
}

void MsiVersionMonitor::stop() {
  log().info("Stopping MSI version monitor");
  stop_event_.set();
  std::lock_guard lock(stop_mu_);
  stop_source_.request_stop();
}

void MsiVersionMonitor::wake() { wake_event_.set(); }

void MsiVersionMonitor::_interruptible_wait(double timeout_s) {
  // The deadline is fixed once on the monotonic clock, so many slices do not add up to a longer
  // wait and a change of the wall clock does not matter.
  const auto end = clock_->monotonic() + ms(timeout_s);
  while (!stop_event_.is_set()) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_->monotonic());
    if (remaining.count() <= 0) return;
    // A stop ends the slice at once as well; the slice bounds the wait.
    const int got = core::wait_any(stop_event_, &wake_event_,
                                   std::min<std::chrono::milliseconds>(WAIT_SLICE, remaining), *clock_);
    if (got == 0) return;
    if (got == 1) {
      // Uses up the wake, or each later wait would end at once. A wake that arrives during a check
      // stays set and ends the pause after it.
      wake_event_.reset();
      return;
    }
  }
}

void MsiVersionMonitor::cycle() {
  log().info("Starting version check at %s", local_time());
  // Comes before the check, so that expired counts no longer hold a version back in this cycle.
  if (const int cleared = clear_old_attempts(); cleared > 0)
    log().info("Cleared %d expired installation attempts (older than 24 hours)", cleared);
  const auto [found, path] = check_new_version();
  if (found && path && !path->empty()) {
    log().info("New MSI version found at %s", *path);
    // The entry the check chose for this path; a second fetch could name
    // another row of the same file name, or none.
    const std::optional<Json> entry = chosen_installer(*path);
    if (install_new_version(*path, entry ? *entry : Json(nullptr), true)) {
      log().info("New MSI version installed successfully");
    } else {
      log().error("Failed to install new MSI version");
    }
  }
  log().info("Waiting %s seconds until next check at %s", seconds_text(check_interval), local_time(check_interval));
  _interruptible_wait(check_interval);
}

void MsiVersionMonitor::_monitor_loop() {
  log().info("Starting MSI version monitor loop");
  log().info("First check starting at %s", local_time());
  while (!stop_event_.is_set()) {
    try {
      cycle();
    } catch (const std::exception& e) {
      if (auto err = platform::std_stream(platform::StdStreamName::Stderr))
        err->write(core::demangle(typeid(e).name()) + ": " + e.what() + "\n" + core::capture_stack_text());
      log().error("Error in MSI version monitor: %s", std::string(e.what()));
      log().info("Waiting %s seconds until retry after error at %s", seconds_text(ERROR_RETRY_SEC),
                 local_time(ERROR_RETRY_SEC));
      // Waits on the stop event alone, so a wake does not cut the error pause short.
      stop_event_.wait_for(ms(ERROR_RETRY_SEC), *clock_);
    } catch (...) {
      log().error("Error in MSI version monitor: %s", std::string("unknown error"));
      stop_event_.wait_for(ms(ERROR_RETRY_SEC), *clock_);
    }
  }
}

}  // namespace talvenor::update
