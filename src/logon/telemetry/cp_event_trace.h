// The CP event level: how much logon-screen telemetry detail is produced.
//
// One process-wide value. Normally BASE_LEVEL; the console can arm a higher
// level for a limited time, after which it falls back by itself: every reader
// compares the deadline with the monotonic clock, so no timer or thread runs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvenor::core {
class Clock;
}

namespace talvenor::logon::cp_event_trace {

using Json = nlohmann::ordered_json;

inline constexpr int BASE_LEVEL = 2;
inline constexpr int TRACE_LEVEL = 3;
inline constexpr int MAX_SECONDS = 1800;
inline constexpr int DEFAULT_SECONDS = 300;

// Arms `level` (clamped to BASE_LEVEL..TRACE_LEVEL; unreadable gives
// TRACE_LEVEL) for `seconds` (capped at MAX_SECONDS; unreadable or NaN gives
// DEFAULT_SECONDS; 0 or less disarms). With `extend` on a running arming the
// deadline never moves earlier and the level never drops. Returns state().
Json arm(const Json& seconds = DEFAULT_SECONDS, const Json& level = TRACE_LEVEL, bool extend = false);
// Back to BASE_LEVEL now. Returns state().
Json disarm();
// The level in force now.
int level();
// {"level", "armed", "seconds_remaining", "base_level", "max_seconds"}.
Json state();
// Does what disarm() does.
void reset_for_testing();

// The clock whose monotonic time runs the deadline (the system clock unless
// replaced). `clock` must outlive its use; nullptr restores the system clock.
void set_clock(const core::Clock* clock);

namespace detail {
// An info line of "talvenor_durer.cp_event_trace" (cp_event_trace_log.cpp, so the
// rest builds without the logging facility).
void trace_log_info(const std::string& message);
}  // namespace detail

}  // namespace talvenor::logon::cp_event_trace
