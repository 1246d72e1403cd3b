#include "events/apply_event_filter.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <ostream>
#include <typeinfo>

#include <cxxabi.h>

#include "core/json.h"
#include "core/pytext.h"
#include "core/stacktrace.h"
#include "events/canonical_event.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

constexpr const char* kSeparator = "==================================================";

std::string event_time(const Event& row) {
  if (!row.timestamp) {
    throw std::runtime_error("event " + core::pytext::repr_str(row.event_id) +
                             " has no timestamp");
  }
  return format_local_time(*row.timestamp);
}

// The event type of a listed row: "unknown" for an empty or missing value.
std::string event_type_of(const Event& row) {
  if (!row.data) {
    return "unknown";
  }
  const Json& data = *row.data;
  if (!core::json::truthy(data)) {
    return "unknown";
  }
  if (!data.is_object()) {
    throw std::runtime_error("data of event " + core::pytext::repr_str(row.event_id) +
                             " is not a JSON object");
  }
  auto it = data.find("event_type");
  if (it == data.end()) {
    return "unknown";
  }
  return core::pytext::str(core::pytext::PyValue(*it));
}

const EventFilter kOldUnsent{.sent_to_server = SentState::Unsent,
                             .timestamp_below = EVENT_FILTER_CUTOFF_TIMESTAMP};
const EventFilter kOldSent{.sent_to_server = SentState::Sent,
                           .timestamp_below = EVENT_FILTER_CUTOFF_TIMESTAMP};
const EventFilter kNewUnsent{.sent_to_server = SentState::Unsent,
                             .timestamp_at_least = EVENT_FILTER_CUTOFF_TIMESTAMP};
const EventFilter kNewSent{.sent_to_server = SentState::Sent,
                           .timestamp_at_least = EVENT_FILTER_CUTOFF_TIMESTAMP};

std::string current_exception_kind() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? core::demangle(type->name()) : std::string("unknown");
}

}  // namespace

std::string format_local_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) {
    throw std::runtime_error("timestamp out of range: " + std::to_string(seconds));
  }
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::optional<std::int64_t> analyze_events(const Engine& engine, std::ostream& out) {
  out << "Event Database Analysis\n" << kSeparator << "\n";
  Session session(engine);
  const std::int64_t total = count_events(session);
  out << "Total events in database: " << total << "\n";
  if (total == 0) {
    out << "No events found in database.\n";
    return std::nullopt;
  }
  const std::int64_t old_unsent = count_events(session, kOldUnsent);
  const std::int64_t old_sent = count_events(session, kOldSent);
  const std::int64_t new_unsent = count_events(session, kNewUnsent);
  const std::int64_t new_sent = count_events(session, kNewSent);
  out << "\nEvents before May 24, 2025 12:00 UTC:\n"
      << "  - Unsent (will be marked as sent): " << old_unsent << "\n"
      << "  - Already sent: " << old_sent << "\n"
      << "  - Total old events: " << old_unsent + old_sent << "\n"
      << "\nEvents after May 24, 2025 12:00 UTC:\n"
      << "  - Unsent (will be processed normally): " << new_unsent << "\n"
      << "  - Already sent: " << new_sent << "\n"
      << "  - Total new events: " << new_unsent + new_sent << "\n";

  const auto oldest = first_event(session, {}, EventOrder::TimestampAscending);
  const auto newest = first_event(session, {}, EventOrder::TimestampDescending);
  out << "\nTimestamp range:\n";
  // Each line is made whole before it is written, so an error stands on a
  // line of its own.
  if (oldest) {
    out << "  - Oldest event: " + event_time(*oldest) + " (" + std::to_string(*oldest->timestamp) + ")\n";
  }
  if (newest) {
    out << "  - Newest event: " + event_time(*newest) + " (" + std::to_string(*newest->timestamp) + ")\n";
  }
  out << "  - Filter cutoff: " << format_local_time(EVENT_FILTER_CUTOFF_TIMESTAMP) << " ("
      << EVENT_FILTER_CUTOFF_TIMESTAMP << ")\n";
  out.flush();
  return old_unsent;
}

std::int64_t apply_filter(const Engine& engine, std::ostream& out, bool dry_run) {
  out << "\n" << (dry_run ? "DRY RUN: " : "") << "Applying Event Filter\n" << kSeparator << "\n";
  Session session(engine);
  const std::vector<Event> rows = query_events(session, kOldUnsent);
  if (rows.empty()) {
    out << "No events found that need to be marked as sent.\n";
    return 0;
  }
  const auto n = static_cast<std::int64_t>(rows.size());
  out << "Found " << n << " events to mark as sent:\n";
  for (std::size_t k = 0; k < rows.size() && k < 5; ++k) {
    const Event& row = rows[k];
    out << "  " + std::to_string(k + 1) + ". " + std::string(cut_code_points(row.event_id, 8)) + "... | " +
               event_time(row) + " | " + event_type_of(row) + "\n";
  }
  if (n > 5) {
    out << "  ... and " << (n - 5) << " more events\n";
  }
  if (dry_run) {
    out << "\n\xF0\x9F\x94\x8D DRY RUN: Would mark " << n << " events as sent.\n"
        << "   Run with --apply to actually make changes.\n";
    return n;
  }
  // The condition is evaluated again by the database: rows the service
  // changed since the listing are judged as they are now.
  const std::int64_t changed = update_sent_to_server(session, kOldUnsent, SentState::Sent);
  session.commit();
  out << "\n\xE2\x9C\x85 Successfully marked " << changed << " events as sent.\n";
  return n;
}

int event_filter_main(const std::string& program, std::span<const std::string> args,
                      const Engine& engine, std::ostream& out, std::ostream& err) {
  out << "Event Filter Application Tool\n"
      << kSeparator << "\n"
      << "Filter cutoff: May 24, 2025 12:00 UTC\n"
      << "Cutoff timestamp: " << EVENT_FILTER_CUTOFF_TIMESTAMP << "\n";
  const bool dry_run = args.empty() || args[0] != "--apply";
  if (dry_run) {
    out << "\xF0\x9F\x94\x8D DRY RUN MODE: No changes will be made to the database.\n";
  } else {
    out << "\xE2\x9A\xA0\xEF\xB8\x8F  LIVE MODE: Changes will be applied to the database!\n";
  }
  out << "\n";
  try {
    const auto count = analyze_events(engine, out);
    if (count && *count > 0) {
      apply_filter(engine, out, dry_run);
    }
    out << "\n" << kSeparator << "\n";
    if (dry_run) {
      out << "To actually apply the filter, run:\n"
          << std::filesystem::path(program).filename().string() << " --apply\n";
    } else {
      out << "Filter has been applied successfully!\n";
    }
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    out << "\xE2\x9D\x8C Error: " << e.what() << "\n";
    out.flush();
    err << "Error report (most recent call first):\n"
        << core::capture_stack_text() << current_exception_kind() << ": " << e.what() << "\n";
    err.flush();
    return 1;
  }
}

}  // namespace talvenor::events
