/*
 * Keeps one deadline and one raised level behind a mutex and works out the level in force whenever
 * it is asked for. An arming request turns loosely typed JSON into a duration and a level, stores
 * both, logs a line and returns a snapshot. Expiry clears nothing: the old values stay stored, and
 * readers fall back to the base level by comparing the deadline with the clock. The mutex is not
 * recursive, so arming and disarming must release it before they build the snapshot, which takes
 * it again.
 */
#include "logon/telemetry/cp_event_trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/pytext.h"

namespace talvenor::logon::cp_event_trace {

namespace {


// Atomic because set_clock() writes it without taking g_mu.
std::atomic<const core::Clock*> g_clock{nullptr};

const core::Clock& clock() {
  const core::Clock* c = g_clock.load();
  return c ? *c : core::system_clock();
}

std::mutex g_mu;                                // guards g_until, g_level
std::optional<core::Clock::MonoTime> g_until;  // unset: never armed, or disarmed
int g_level = BASE_LEVEL;

// The seconds argument as a float; nullopt when it cannot be read (NaN counts as
// unreadable: it would pass every comparison and end up in the state map).
std::optional<double> read_seconds(const Json& v) {
  double d;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    auto parsed = core::pytext::parse_float(v.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    d = *parsed;
  } else {
    return std::nullopt;
  }
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// Truncates inside the range: 2.9 gives 2, while 3.9 is above TRACE_LEVEL and gives 3. NaN must be
// filtered out by the caller, since it would fail both comparisons and reach the cast to int.
int clamp_level(double d) {
  if (d < BASE_LEVEL) return BASE_LEVEL;
  if (d > TRACE_LEVEL) return TRACE_LEVEL;
  return static_cast<int>(std::trunc(d));
}

// Sign + ASCII digits: an integer text too long for int64, still an integer.
int sign_of_long_integer(std::string_view text) {
  std::string_view t = core::pytext::strip(text);
  if (t.empty()) return 0;
  int sign = 1;
  if (t.front() == '+' || t.front() == '-') {
    sign = t.front() == '-' ? -1 : 1;
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  for (char c : t) {
    if ((c < '0' || c > '9') && c != '_') return 0;
  }
  return sign;
}

int read_level(const Json& v) {
  if (v.is_boolean()) return clamp_level(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) {
    // Compared as integers: no conversion can overflow.
    if (v.is_number_unsigned()) return TRACE_LEVEL;
    return clamp_level(static_cast<double>(std::clamp<std::int64_t>(v.get<std::int64_t>(), -10, 10)));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Infinity of either sign counts as unreadable here, so even negative infinity gives
    // TRACE_LEVEL.
    if (!std::isfinite(d)) return TRACE_LEVEL;
    return clamp_level(d);  // clamped before the truncation, so always in range
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (auto i = core::pytext::parse_int(s)) {
      return clamp_level(static_cast<double>(std::clamp<std::int64_t>(*i, -10, 10)));
    }
    // The sign alone settles the result, because a number this long lies far outside 2..3:
    // "-99999999999999999999999" gives BASE_LEVEL.
    const int sign = sign_of_long_integer(s);
    if (sign > 0) return TRACE_LEVEL;
    if (sign < 0) return BASE_LEVEL;
  }
  return TRACE_LEVEL;
}

double seconds_between(core::Clock::MonoTime from, core::Clock::MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// A stored deadline is not converted to the new clock's time, so swap clocks only while nothing is
// armed, or disarm right after.
void set_clock(const core::Clock* c) { g_clock.store(c); }

Json state() {
  double remaining = 0.0;
  int lvl;
  {
    std::lock_guard lock(g_mu);
    // Deadline and level are read under one lock, so the snapshot cannot mix two armings.
    if (g_until) remaining = std::max(0.0, seconds_between(clock().monotonic(), *g_until));
    lvl = g_level;
  }
  // Decided on the unrounded time: with 0.04 s left the map says armed, yet shows 0.0 seconds.
  const bool armed = remaining > 0.0;
  // round(x, 1): "%.1f" rounds the exact binary value half-to-even, as round() does.
  const double rounded = std::strtod(core::pytext::format("%.1f", remaining).c_str(), nullptr);
  Json out = Json::object();
  out["level"] = armed ? lvl : BASE_LEVEL;
  out["armed"] = armed;
  out["seconds_remaining"] = rounded;
  out["base_level"] = BASE_LEVEL;
  out["max_seconds"] = MAX_SECONDS;
  return out;
}

int level() {
  std::lock_guard lock(g_mu);
  // Strictly before the deadline, matching state(): at the deadline itself the base level is back.
  if (g_until && clock().monotonic() < *g_until) return g_level;
  return BASE_LEVEL;
}

Json disarm() {
  bool was_set;
  {
    std::lock_guard lock(g_mu);
    // Also true for an arming that has expired but was not cleared, so that one is still logged.
    was_set = g_until.has_value();
    g_until.reset();
    g_level = BASE_LEVEL;
  }
  if (was_set) detail::trace_log_info(core::pytext::format("cp_trace: disarmed, back to level %d", BASE_LEVEL));
  return state();
}

void reset_for_testing() { disarm(); }

Json arm(const Json& seconds, const Json& level_arg, bool extend) {
  const double asked = read_seconds(seconds).value_or(DEFAULT_SECONDS);
  if (asked <= 0.0) return disarm();
  // Capping comes before the cast to clock ticks, so an infinite request is already 1800 there.
  const double duration = std::min(asked, static_cast<double>(MAX_SECONDS));
  int new_level = read_level(level_arg);
  bool kept = false;
  {
    std::lock_guard lock(g_mu);
    const auto now = clock().monotonic();
    auto deadline = now + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(duration));
    // An expired deadline does not count as running, so its old level cannot leak into the new
    // arming.
    if (extend && g_until && now < *g_until) {
      if (*g_until > deadline) {
        deadline = *g_until;
        kept = true;
      }
      new_level = std::max(new_level, g_level);
    }
    g_until = deadline;
    g_level = new_level;
  }
  // The line reports the requested duration after the cap. With 1800 s running, extending by 60
  // logs "60s" plus the note, although 1800 s remain.
  const std::string capped = duration < asked ? core::pytext::format(" (capped from %.0fs)", asked) : std::string();
  const std::string kept_note = kept ? " (extend: kept the later deadline)" : "";
  detail::trace_log_info(
      core::pytext::format("cp_trace: level %d armed for %.0fs%s%s", new_level, duration, capped, kept_note));
  return state();
}

}  // namespace talvenor::logon::cp_event_trace
