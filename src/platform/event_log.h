// Event-log channels: push subscriptions to future records of one channel.
//
//   auto log = platform::event_log::system_event_log();
//   if (log->available()) {
//     auto sub = log->subscribe("Microsoft-Windows-WebAuthN/Operational",
//                               "*[System[(EventID=1003 or EventID=1004)]]",
//                               [](event_log::Action a, const std::string& xml) { ... });
//   }   // destroying (or close()) ends the subscription
//
// On Linux a channel record is a journal entry written by root (trusted _UID
// 0) with the fields TALVENOR_EVENT_CHANNEL, TALVENOR_EVENT_ID,
// TALVENOR_EVENT_LEVEL and the rendered XML record in MESSAGE. Entries of any
// other user are ignored (anyone may write to the journal); records over
// MAX_RECORD_BYTES are dropped.
//
// Each subscription owns one delivery thread. Deliveries are serial per
// subscription. close() stops deliveries at once, waits for a callback under
// way (bounded) and joins the thread; it may be called from any thread, also
// from inside the subscription's own callback (then it does not wait).
//
// Only two query forms are accepted, the ones the sign-in monitor uses:
//   *[System[(EventID=N or EventID=M ...)]]     and
//   *[System[(Level=N or Level=M ...)]]
// anything else is refused with EventLogError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform::event_log {

inline constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;
inline constexpr std::string_view FIELD_CHANNEL = "TALVENOR_EVENT_CHANNEL";
inline constexpr std::string_view FIELD_EVENT_ID = "TALVENOR_EVENT_ID";
inline constexpr std::string_view FIELD_LEVEL = "TALVENOR_EVENT_LEVEL";

// What a callback is told: a delivered record (the XML text), or an error of
// the subscription (the text describes it; deliveries go on afterwards).
enum class Action { Deliver, Error };
using Callback = std::function<void(Action, const std::string& text)>;

class EventLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parsed query: the records whose `field` (EventID or Level) is one of `values`.
struct Query {
  enum class Field { EventId, Level };
  Field field = Field::EventId;
  std::vector<std::int64_t> values;
};
// The query in one of the two accepted forms, or nullopt.
std::optional<Query> parse_query(std::string_view query);

// The owner of one subscription.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Ends deliveries; idempotent.
  virtual void close() = 0;
};
using SubscriptionPtr = std::unique_ptr<Subscription>;

class EventLog {
 public:
  virtual ~EventLog() = default;
  // False when no event log can be opened at all.
  virtual bool available() = 0;
  // Subscribes to records of `channel` written from now on that match
  // `query`. Throws EventLogError for a refused query or channel, or when
  // the log cannot be opened.
  virtual SubscriptionPtr subscribe(const std::string& channel, const std::string& query, Callback callback) = 0;
};

// The system journal.
std::shared_ptr<EventLog> system_event_log();
// Journal files of one folder (tests, and journals copied for inspection).
std::shared_ptr<EventLog> directory_event_log(std::filesystem::path directory);

// ---------------------------------------------------------------- writing records

inline constexpr std::string_view JOURNAL_SOCKET_ENV = "TALVENOR_JOURNAL_SOCKET";
inline constexpr std::string_view DEFAULT_JOURNAL_SOCKET = "/run/systemd/journal/socket";
inline constexpr std::string_view APPLICATION_CHANNEL = "Application";

enum class ReportType { Information, Warning, Error };

// The journal's native-protocol datagram of one Application record of
// `source`: SYSLOG_IDENTIFIER, PRIORITY 6, 4 or 3, MESSAGE (the text as a field,
// never a format), the channel, the event id and the level 4, 3 or 2. Fields
// holding a line break use the protocol's length-prefixed form.
std::string journal_datagram(std::string_view source, std::int64_t event_id, ReportType type,
                             std::string_view text);

// Writes one record to the Application log (one journal entry sent to
// $TALVENOR_JOURNAL_SOCKET, else DEFAULT_JOURNAL_SOCKET). EventLogError when
// it cannot be written.
void report(std::string_view source, std::int64_t event_id, ReportType type, std::string_view text);

// Replaces where `report` writes (tests); an empty function restores the journal.
using Reporter = std::function<void(std::string_view source, std::int64_t event_id, ReportType type,
                                    std::string_view text)>;
void set_reporter(Reporter reporter);

// Longest wait of close() for a callback under way.
inline constexpr std::chrono::seconds CLOSE_WAIT{5};

}  // namespace talvenor::platform::event_log
