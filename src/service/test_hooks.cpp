/*
 * Reads the environment at each call and turns it into supervisor timing, a stop deadline or an
 * extra table row. Without TALVENOR_TEST_HOOKS the same functions compile to stubs that change
 * nothing.
 */
#include "service/test_hooks.h"

#include <cstdlib>
#include <string>

#include "core/pytext.h"

namespace talvenor::service::test_hooks {

#ifdef TALVENOR_TEST_HOOKS

namespace {

// Accepts 0 to 3600 inclusive; unset, empty, unparsable or out-of-range text such as "3601" gives
// nullopt, and the caller's own value stands.
std::optional<double> env_seconds(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  auto parsed = core::pytext::parse_float(v);
  if (!parsed || *parsed < 0 || *parsed > 3600) return std::nullopt;
  return parsed;
}

// Runs until stop; its stop then never returns, as a hung component's would.
class StopBlocker {
 public:
  void run() { running_.wait(); }
  void stop() {
    // Comes first, so run() returns while only the stop call hangs.
    running_.request_stop();
    core::StopSignal never;
    never.wait();
  }

 private:
  core::StopSignal running_;
};

}  // namespace

bool enabled() { return true; }

void adjust_timing(SupervisorTiming& timing) {
  if (auto s = env_seconds("TALVENOR_TEST_START_CHECK_SEC")) {
    timing.start_check = std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(*s));
  }
}

std::optional<double> stop_deadline_sec() { return env_seconds("TALVENOR_TEST_STOP_DEADLINE_SEC"); }

void add_entries(std::vector<SupervisedEntry>& table) {
  const char* v = std::getenv("TALVENOR_TEST_BLOCKING_STOP");
  if (v == nullptr || std::string(v) != "1") return;
  // Both lambdas share ownership, so stop() signals the same object run() waits on, and it
  // outlives this function.
  auto blocker = std::make_shared<StopBlocker>();
  table.push_back({"StopBlocker", [blocker] { blocker->run(); }, [blocker] { blocker->stop(); }});
}

#else

bool enabled() { return false; }
void adjust_timing(SupervisorTiming&) {}
std::optional<double> stop_deadline_sec() { return std::nullopt; }
void add_entries(std::vector<SupervisedEntry>&) {}

#endif

}  // namespace talvenor::service::test_hooks
