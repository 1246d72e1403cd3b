// Tables of the local event database and the accesses their users make.
//
// Table `event` keeps every recorded event until it is uploaded or ages out;
// table `key_value_store` keeps named JSON values across restarts. The schema
// itself is created by the migrations (events/migrations.h); `metadata()`
// describes what the record types expect of it.
//
// JSON columns are declared `JSON`, which gives them NUMERIC affinity: a bare
// scalar whose text looks like a number would be stored as a number ("1.0"
// reads back as 1). The tables hold objects (and the legacy bare-integer boot
// counter), so values are bound as JSON text, read back as text and parsed,
// and a bare float is refused before it reaches the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/session.h"

namespace talvenor::events {

using Json = nlohmann::ordered_json;

// `sent_to_server` has three states; every query names the one it wants.
enum class SentState {
  Unsent,    // false (0): waiting for upload
  Sent,      // true (1): uploaded, or never to be uploaded
  Withheld,  // NULL: recorded while cloud sync was off; never uploaded
};

struct Event {
  std::string event_id;              // primary key; a UUID v4 text
  std::optional<std::int64_t> timestamp = std::nullopt;  // whole seconds since the epoch
  std::optional<Json> data = std::nullopt;  // nullopt: an empty column
  SentState sent_to_server = SentState::Withheld;  // a column left out stays empty
  // Set only by reads that report rows instead of failing on them: the
  // stored `data` text is not JSON (`data` is then empty).
  bool data_unreadable = false;

  bool operator==(const Event&) const = default;
};

// What a read does with an `event` row whose `data` text is not JSON (a file
// written by something else, or damaged): fail with DatabaseError, or return
// the row with `data_unreadable` set.
enum class UnreadableData { Fail, Report };

struct KeyValueStore {
  std::string key;
  std::optional<Json> value = std::nullopt;  // nullopt: an empty column

  bool operator==(const KeyValueStore&) const = default;
};

// Conditions on `event` rows; every condition given must hold.
struct EventFilter {
  std::optional<SentState> sent_to_server = std::nullopt;
  std::optional<std::int64_t> timestamp_below = std::nullopt;     // timestamp < value
  std::optional<std::int64_t> timestamp_at_least = std::nullopt;  // timestamp >= value
  std::optional<std::int64_t> timestamp_at_most = std::nullopt;   // timestamp <= value
  std::vector<std::string> event_id_not_in = {};                  // none of these rows
};

enum class EventOrder { None, TimestampAscending, TimestampDescending };

// ---- key_value_store
// Inserts a row; a key already stored fails with IntegrityError.
void add(Session& session, const KeyValueStore& row);
// The row of `key`, or none.
std::optional<KeyValueStore> find_key_value(Session& session, std::string_view key);
// Inserts the row when the key has none, else replaces its value.
void put_key_value(Session& session, std::string_view key, const std::optional<Json>& value);

// ---- event
// Inserts a row; an event_id already stored fails with IntegrityError.
void add(Session& session, const Event& row);
// Matching rows in the given order, at most `limit` of them.
std::vector<Event> query_events(Session& session, const EventFilter& filter = {},
                                EventOrder order = EventOrder::None,
                                std::optional<std::int64_t> limit = std::nullopt,
                                UnreadableData unreadable = UnreadableData::Fail);
// The statement query_events prepares, its values appended to `params` in
// order (what a look at its plan needs).
std::string query_events_sql(const EventFilter& filter, EventOrder order, std::optional<std::int64_t> limit,
                             std::vector<SqlValue>& params);
// The first matching row in the given order, or none.
std::optional<Event> first_event(Session& session, const EventFilter& filter, EventOrder order);
std::int64_t count_events(Session& session, const EventFilter& filter = {});
// One UPDATE over every matching row; returns the rows changed.
std::int64_t update_sent_to_server(Session& session, const EventFilter& filter, SentState value);
// Sets the flag of the given rows; returns the rows changed.
std::int64_t set_sent_to_server(Session& session, std::span<const std::string> event_ids,
                                SentState value);
// One DELETE over every matching row; returns the rows deleted.
std::int64_t delete_events(Session& session, const EventFilter& filter);
// One DELETE over the first `limit` matching rows in the given order;
// returns the rows deleted.
std::int64_t delete_first_events(Session& session, const EventFilter& filter, EventOrder order, std::int64_t limit);

// ---- JSON column form
// The text a JSON column stores for `value` (compact, ASCII, invalid UTF-8
// replaced). Throws std::invalid_argument for what would not read back as it
// was: a bare float or a bare integer above 2**63-1 (the column's affinity
// changes them), or nesting deeper than core::json::MAX_DEPTH_LIMIT.
std::string json_column_text(const Json& value);
// Parses a JSON column's text; throws DatabaseError naming `column` when the
// stored text is not JSON.
Json parse_json_column(std::string_view text, std::string_view column);

// ---- table registry, what the record types expect of the schema
struct ColumnInfo {
  std::string_view name;
  std::string_view declared_type;  // as the schema declares it
  bool nullable;
  bool primary_key;
};
struct TableInfo {
  std::string_view name;
  std::span<const ColumnInfo> columns;
  std::span<const std::string_view> indexes;
};
std::span<const TableInfo> metadata();

}  // namespace talvenor::events
