#include "ui/durer_service_control.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

namespace talvenor::ui {

namespace {

constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;

std::string unit_of(const std::string& name) { return name + ".service"; }

// int() of a time-out in seconds, as the messages show it (90.7 gives 90).
std::string whole_seconds(double seconds) {
  if (!std::isfinite(seconds)) return "0";
  if (seconds >= 9.0e18) return "9000000000000000000";
  if (seconds <= -9.0e18) return "-9000000000000000000";
  return std::to_string(static_cast<long long>(seconds));
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

struct Filled {
  Progress progress;
  MonotonicSeconds clock;
  Sleeper sleep;
};

Filled fill(const ServiceWaitOptions& o) {
  return {o.progress ? o.progress : Progress([](const std::string&) {}),
          o.clock ? o.clock : MonotonicSeconds(steady_seconds), o.sleep ? o.sleep : Sleeper(sleep_seconds)};
}

}  // namespace

std::string _service_state_name(long long code) {
  switch (code) {
    case 1: return "STOPPED";
    case 2: return "START_PENDING";
    case 3: return "STOP_PENDING";
    case 4: return "RUNNING";
    case 5: return "CONTINUE_PENDING";
    case 6: return "PAUSE_PENDING";
    case 7: return "PAUSED";
    default: return "UNKNOWN";
  }
}

std::string unit_state_name(std::string_view load_state, std::string_view active_state) {
  if (load_state == "not-found") return "NOT_INSTALLED";
  if (active_state == "inactive" || active_state == "failed") return _service_state_name(1);
  if (active_state == "activating") return _service_state_name(2);
  if (active_state == "deactivating") return _service_state_name(3);
  if (active_state == "active" || active_state == "reloading") return _service_state_name(4);
  return "UNKNOWN";
}

std::string WindowsServiceControl::query() {
  const platform::UnitProperties props = platform::query_unit_properties(unit_of(name));
  return unit_state_name(props.load_state, props.active_state);
}

void WindowsServiceControl::stop() {
  try {
    platform::stop_unit(unit_of(name));
  } catch (const platform::ServiceControlError& e) {
    if (e.winerror != ERROR_SERVICE_NOT_ACTIVE) throw;
  }
}

void WindowsServiceControl::start() {
  try {
    platform::start_unit(unit_of(name));
  } catch (const platform::ServiceControlError& e) {
    if (e.winerror != ERROR_SERVICE_ALREADY_RUNNING) throw;
  }
}

std::string _wait_for_state(ServiceControl& scm, std::string_view wanted, double deadline,
                            const MonotonicSeconds& clock, const Sleeper& sleep) {
  std::string state = scm.query();
  while (state != wanted && clock() < deadline) {
    sleep(SERVICE_POLL_SEC);
    state = scm.query();
  }
  return state;
}

ServiceResult start_durer_service(ServiceControl& scm, const ServiceWaitOptions& options) {
  const Filled f = fill(options);
  const double timeout = options.timeout.value_or(START_TIMEOUT_SEC);
  std::string state;
  try {
    if (scm.query() == "NOT_INSTALLED") return {false, std::string(NOT_INSTALLED_TEXT)};
    f.progress("Starting the Talvenor agent...");
    scm.start();
    state = _wait_for_state(scm, "RUNNING", f.clock() + timeout, f.clock, f.sleep);
  } catch (const std::exception& e) {
    return {false, std::string("Could not start the Talvenor agent: ") + e.what()};
  }
  if (state != "RUNNING") {
    return {false, "The Talvenor agent did not start within " + whole_seconds(timeout) + " seconds (it is " + state +
                       "). Check services.msc and the Windows event log."};
  }
  return {true, "The Talvenor agent is running."};
}

ServiceResult restart_durer_service(ServiceControl& scm, const ServiceWaitOptions& options) {
  const Filled f = fill(options);
  const double timeout = options.timeout.value_or(RESTART_TIMEOUT_SEC);
  const std::string secs = whole_seconds(timeout);
  try {
    const double deadline = f.clock() + timeout;
    const std::string first = scm.query();
    if (first == "NOT_INSTALLED") return {false, std::string(NOT_INSTALLED_TEXT)};
    f.progress(std::string(RESTART_PROGRESS));
    if (first != "STOPPED") {
      scm.stop();
      const std::string stopped = _wait_for_state(scm, "STOPPED", deadline, f.clock, f.sleep);
      if (stopped != "STOPPED") {
        return {false, "The Talvenor agent did not stop within " + secs + " seconds - it is stuck in " + stopped +
                           ". The new address is saved and takes effect when the agent next starts; restart the PC, "
                           "or end TalvenorDurerService.exe in Task Manager and start the service again."};
      }
    }
    f.progress(std::string(RESTART_PROGRESS) + " (starting)");
    scm.start();
    const std::string running = _wait_for_state(scm, "RUNNING", deadline, f.clock, f.sleep);
    if (running != "RUNNING") {
      return {false, "The Talvenor agent did not come back within " + secs + " seconds (it is " + running +
                         "). Check services.msc and the Windows event log."};
    }
  } catch (const std::exception& e) {
    return {false, std::string("Could not restart the Talvenor agent: ") + e.what()};
  }
  return {true, "The Talvenor agent restarted."};
}

}  // namespace talvenor::ui
