// Rows of the second host's database ("durer_v2.db"): the tables `event` and
// `key_value_store`, kept with the local event database's row layer
// (events/models.h), which reads and writes the same two tables. Here a new
// event's `sent_to_server` defaults to false, applied when it is inserted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "events/models.h"

namespace talvenor::durer_v2 {

using Json = nlohmann::ordered_json;
using KeyValueStore = events::KeyValueStore;

struct Event {
  std::string event_id;  // primary key
  std::optional<std::int64_t> timestamp = std::nullopt;
  std::optional<Json> data = std::nullopt;
  // None on a new row: stored as false. A read gives none for a NULL column.
  std::optional<bool> sent_to_server = std::nullopt;

  bool operator==(const Event&) const = default;
};

events::Event to_row(const Event& event);
Event from_row(const events::Event& row);

// Inserts `event` (sent_to_server false unless given); a duplicate event_id
// fails at the insert with events::IntegrityError.
void add(events::Session& session, const Event& event);
// The row of `event_id`, or none. A stored `data` text that is not JSON
// throws events::DatabaseError naming the column.
std::optional<Event> find_event(events::Session& session, const std::string& event_id);

// "<Event id ts=1 sent=False>" ("None" for a column without value).
std::string repr(const Event& event);
// "<KV key>".
std::string repr(const KeyValueStore& row);

}  // namespace talvenor::durer_v2
