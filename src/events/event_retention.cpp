// Retention housekeeping of the local event table: rows older than
// DB_CLEANUP_DAYS days are deleted (sent or not), and unsent rows older than
// the fixed cut-off are marked sent so the upload never picks them up.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/models.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

// "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00", as Python prints an aware UTC datetime.
std::string utc_text(double seconds) {
  const double whole = std::floor(seconds);
  auto micros = static_cast<long>(std::llround((seconds - whole) * 1e6));
  auto t = static_cast<std::time_t>(whole);
  if (micros >= 1000000) {
    micros -= 1000000;
    ++t;
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  return out + "+00:00";
}

}  // namespace

std::int64_t EventProcessor::cleanup_old_events() {
  const double cleanup_cutoff_timestamp = now() - DB_CLEANUP_DAYS * 24.0 * 60 * 60;
  Session session = open_session();
  // timestamp < cut-off with a fractional cut-off: the rows whose whole
  // second lies before it, i.e. timestamp < ceil(cut-off).
  EventFilter old_rows;
  old_rows.timestamp_below = static_cast<std::int64_t>(std::ceil(cleanup_cutoff_timestamp));
  const std::int64_t old_events_count = count_events(session, old_rows);
  if (old_events_count > 0) {
    const std::int64_t deleted_count = delete_events(session, old_rows);
    session.commit();
    pd::log().info("Database cleanup: Deleted %d events older than %d days (before %s)", deleted_count,
                   DB_CLEANUP_DAYS, utc_text(cleanup_cutoff_timestamp));
    return deleted_count;
  }
  pd::log().debug("Database cleanup: No events older than %d days found", DB_CLEANUP_DAYS);
  return 0;
}

std::int64_t pipeline_detail::mark_pre_cutoff_events_sent(Session& session) {
  EventFilter old_rows;
  old_rows.sent_to_server = SentState::Unsent;
  old_rows.timestamp_below = EVENT_FILTER_CUTOFF_TIMESTAMP;
  const std::int64_t old_events_count = count_events(session, old_rows);
  if (old_events_count == 0) return 0;
  update_sent_to_server(session, old_rows, SentState::Sent);
  session.commit();
  return old_events_count;
}

std::int64_t EventProcessor::mark_old_events_as_sent() {
  Session session = open_session();
  if (const std::int64_t old_events_count = pd::mark_pre_cutoff_events_sent(session); old_events_count > 0) {
    pd::log().info("Manually marked %d old events (before May 24, 2025 12:00) as already sent", old_events_count);
    return old_events_count;
  }
  pd::log().info("No old events found to mark as sent");
  return 0;
}

}  // namespace talvenor::events
