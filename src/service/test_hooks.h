// Test-only knobs of the real executable, read from the environment. They
// exist only in builds made with the tests (TALVENOR_TEST_HOOKS); elsewhere
// every function here is a no-op, so a shipped service cannot be steered by
// them.
//
//   TALVENOR_TEST_START_CHECK_SEC   the supervisor's start check instead of 5 s
//   TALVENOR_TEST_STOP_DEADLINE_SEC the stop deadline instead of 60 s
//   TALVENOR_TEST_BLOCKING_STOP=1   adds a supervised row "StopBlocker" whose
//                                   stop never returns
#pragma once

#include <optional>
#include <vector>

#include "service/monitor_all.h"

namespace talvenor::service::test_hooks {

// Whether this build honours the knobs.
bool enabled();
void adjust_timing(SupervisorTiming& timing);
std::optional<double> stop_deadline_sec();
void add_entries(std::vector<SupervisedEntry>& table);

}  // namespace talvenor::service::test_hooks
