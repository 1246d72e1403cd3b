/*
 * Translates between this host's Event, whose sent flag is an optional bool, and the shared row
 * type with its three-valued state. Inserts pass through to_row to the shared add. Lookups run
 * their own query and fill an Event directly, without from_row.
 */
#include "durer_v2/cloud/db_models.h"

namespace talvenor::durer_v2 {

events::Event to_row(const Event& event) {
  events::Event row;
  row.event_id = event.event_id;
  row.timestamp = event.timestamp;
  row.data = event.data;
  // No flag becomes Withheld, and from_row turns that back into no flag, so all three cases
  // survive a round trip.
  if (!event.sent_to_server) row.sent_to_server = events::SentState::Withheld;
  else row.sent_to_server = *event.sent_to_server ? events::SentState::Sent : events::SentState::Unsent;
  return row;
}

Event from_row(const events::Event& row) {
  Event event{row.event_id, row.timestamp, row.data, std::nullopt};
  if (row.sent_to_server != events::SentState::Withheld)
    event.sent_to_server = row.sent_to_server == events::SentState::Sent;
  return event;
}

void add(events::Session& session, const Event& event) {
  Event filled = event;
  // Set before to_row, which would otherwise store Withheld. The caller's event is left unchanged.
  if (!filled.sent_to_server) filled.sent_to_server = false;
  events::add(session, to_row(filled));
}

std::optional<Event> find_event(events::Session& session, const std::string& event_id) {
  auto stmt = session.prepare("SELECT event_id, timestamp, data, sent_to_server FROM event WHERE event_id = ?");
  stmt.bind(1, event_id);
  if (!stmt.step()) return std::nullopt;
  Event event;
  event.event_id = stmt.column_text(0).value_or("");
  event.timestamp = stmt.column_optional_int64(1);
  // A NULL column leaves its field empty; any nonzero flag reads as true.
  if (auto text = stmt.column_text(2)) event.data = events::parse_json_column(*text, "data");
  if (auto flag = stmt.column_optional_int64(3)) event.sent_to_server = *flag != 0;
  return event;
}

std::string repr(const Event& event) {
  std::string out = "<Event " + event.event_id + " ts=";
  out += event.timestamp ? std::to_string(*event.timestamp) : "None";
  out += " sent=";
  out += event.sent_to_server ? (*event.sent_to_server ? "True" : "False") : "None";
  out += '>';
  return out;
}

std::string repr(const KeyValueStore& row) { return "<KV " + row.key + ">"; }

}  // namespace talvenor::durer_v2
