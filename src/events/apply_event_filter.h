// The event filter tool: marks unsent events stamped before a fixed cut-off
// as sent, so they are never uploaded. An operator runs it by hand beside the
// service ("apply_event_filter" for a dry run, "apply_event_filter --apply"
// to change the database); nothing in the service calls it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "events/session.h"

namespace talvenor::events {

namespace event_filter_detail {
// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace event_filter_detail

// 2025-05-24 12:00:00 UTC. The tool's own cut-off; no setting changes it (the
// service's event pipeline keeps a cut-off of its own).
inline constexpr std::int64_t EVENT_FILTER_CUTOFF_TIMESTAMP =
    event_filter_detail::days_from_civil(2025, 5, 24) * 86400 + 12 * 3600;
static_assert(EVENT_FILTER_CUTOFF_TIMESTAMP == 1748088000);

// Prints the analysis of the `event` table to `out` and returns the number of
// unsent rows before the cut-off, or none when the table is empty. Throws
// what the database throws.
std::optional<std::int64_t> analyze_events(const Engine& engine, std::ostream& out);

// Lists the unsent rows before the cut-off and, unless `dry_run`, marks them
// sent in one statement and one commit. Returns the number of rows listed.
std::int64_t apply_filter(const Engine& engine, std::ostream& out, bool dry_run = true);

// The tool's run: `args` are the command-line arguments after the program
// name, `program` the program file's path. Returns 0 after a completed run,
// 1 after an error (reported on `out` and, with its kind, on `err`).
int event_filter_main(const std::string& program, std::span<const std::string> args,
                      const Engine& engine, std::ostream& out, std::ostream& err);

// Local date and time of `seconds`: "YYYY-MM-DD HH:MM:SS".
std::string format_local_time(std::int64_t seconds);

}  // namespace talvenor::events
