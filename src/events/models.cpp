#include "events/models.h"

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>

#include "core/json.h"
#include "core/pytext.h"

namespace talvenor::events {
namespace {

// Builds the WHERE clause of a filter; the values go to `params`.
std::string where_clause(const EventFilter& filter, std::vector<SqlValue>& params) {
  std::string sql;
  auto add = [&](std::string_view condition) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += condition;
  };
  if (filter.sent_to_server) {
    switch (*filter.sent_to_server) {
      case SentState::Unsent:
        add("sent_to_server = ?");
        params.emplace_back(std::int64_t{0});
        break;
      case SentState::Sent:
        add("sent_to_server = ?");
        params.emplace_back(std::int64_t{1});
        break;
      case SentState::Withheld:
        add("sent_to_server IS NULL");
        break;
    }
  }
  if (filter.timestamp_below) {
    add("timestamp < ?");
    params.emplace_back(*filter.timestamp_below);
  }
  if (filter.timestamp_at_least) {
    add("timestamp >= ?");
    params.emplace_back(*filter.timestamp_at_least);
  }
  if (filter.timestamp_at_most) {
    add("timestamp <= ?");
    params.emplace_back(*filter.timestamp_at_most);
  }
  if (!filter.event_id_not_in.empty()) {
    std::string list = "event_id NOT IN (";
    for (std::size_t i = 0; i < filter.event_id_not_in.size(); ++i) {
      list += i == 0 ? "?" : ", ?";
      params.emplace_back(filter.event_id_not_in[i]);
    }
    add(list + ")");
  }
  return sql;
}

// WHERE, ORDER BY and LIMIT of a selection of rows.
std::string selection(const EventFilter& filter, EventOrder order, std::optional<std::int64_t> limit,
                      std::vector<SqlValue>& params) {
  std::string sql = where_clause(filter, params);
  switch (order) {
    case EventOrder::None:
      break;
    case EventOrder::TimestampAscending:
      sql += " ORDER BY timestamp ASC";
      break;
    case EventOrder::TimestampDescending:
      sql += " ORDER BY timestamp DESC";
      break;
  }
  if (limit) {
    sql += " LIMIT ?";
    params.emplace_back(*limit);
  }
  return sql;
}

void bind_params(Statement& stmt, const std::vector<SqlValue>& params, int first = 1) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    stmt.bind(first + static_cast<int>(i), params[i]);
  }
}

void bind_sent(Statement& stmt, int index, SentState value) {
  switch (value) {
    case SentState::Unsent:
      stmt.bind(index, std::int64_t{0});
      break;
    case SentState::Sent:
      stmt.bind(index, std::int64_t{1});
      break;
    case SentState::Withheld:
      stmt.bind_null(index);
      break;
  }
}

SentState read_sent(const Statement& stmt, int index) {
  if (stmt.column_is_null(index)) {
    return SentState::Withheld;
  }
  return stmt.column_int64(index) != 0 ? SentState::Sent : SentState::Unsent;
}

void bind_json(Statement& stmt, int index, const std::optional<Json>& value) {
  if (value) {
    stmt.bind(index, json_column_text(*value));
  } else {
    stmt.bind_null(index);
  }
}

std::optional<Json> read_json(const Statement& stmt, int index, std::string_view column) {
  const auto text = stmt.column_text(index);
  if (!text) {
    return std::nullopt;
  }
  return parse_json_column(*text, column);
}

Event read_event(const Statement& stmt, UnreadableData unreadable) {
  Event e;
  e.event_id = stmt.column_text(0).value_or(std::string());
  e.timestamp = stmt.column_optional_int64(1);
  if (unreadable == UnreadableData::Report) {
    try {
      e.data = read_json(stmt, 2, "event.data");
    } catch (const DatabaseError&) {
      e.data_unreadable = true;  // reported in the row instead
    }
  } else {
    e.data = read_json(stmt, 2, "event.data");
  }
  e.sent_to_server = read_sent(stmt, 3);
  return e;
}

constexpr ColumnInfo kEventColumns[] = {
    {"event_id", "VARCHAR", false, true},
    {"timestamp", "INTEGER", true, false},
    {"data", "JSON", true, false},
    {"sent_to_server", "BOOLEAN", true, false},
};
constexpr std::string_view kEventIndexes[] = {"ix_event_timestamp"};
constexpr ColumnInfo kKeyValueColumns[] = {
    {"key", "VARCHAR", false, true},
    {"value", "JSON", true, false},
};
constexpr TableInfo kTables[] = {
    {"event", kEventColumns, kEventIndexes},
    {"key_value_store", kKeyValueColumns, {}},
};

// True when arrays and objects nest more than `limit` levels deep. Recurses
// at most `limit` + 1 levels, however deep the value is.
bool nested_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) {
    return false;
  }
  if (limit == 0) {
    return true;
  }
  for (const auto& item : value) {
    if (nested_deeper_than(item, limit - 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string json_column_text(const Json& value) {
  if (value.is_number_float()) {
    // A bare float would come back as an integer ("1.0" -> 1) or lose digits.
    throw std::invalid_argument("a JSON column cannot hold a bare float: " +
                                core::pytext::repr_float(value.get<double>()));
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    // Beyond SQLite's integers the column would keep an approximate float.
    throw std::invalid_argument("a JSON column cannot hold a bare integer above 2**63-1: " +
                                std::to_string(value.get<std::uint64_t>()));
  }
  if (nested_deeper_than(value, core::json::MAX_DEPTH_LIMIT)) {
    // It could be stored but never read back.
    throw std::invalid_argument("a JSON column cannot hold values nested deeper than " +
                                std::to_string(core::json::MAX_DEPTH_LIMIT) + " levels");
  }
  return core::pytext::dumps_compact(value);
}

Json parse_json_column(std::string_view text, std::string_view column) {
  // Read back whatever json_column_text() writes: the parser's own limit, not
  // the tighter default meant for input from outside.
  core::json::ParseOptions options;
  options.max_depth = core::json::MAX_DEPTH_LIMIT;
  auto parsed = core::json::parse(text, options);
  if (!parsed) {
    throw DatabaseError("invalid JSON in " + std::string(column) + ": " + parsed.error,
                        SQLITE_MISMATCH, SQLITE_MISMATCH);
  }
  return std::move(*parsed.value);
}

// ------------------------------------------------------------ key_value_store

void add(Session& session, const KeyValueStore& row) {
  Statement stmt = session.prepare("INSERT INTO key_value_store (key, value) VALUES (?, ?)");
  stmt.bind(1, row.key);
  bind_json(stmt, 2, row.value);
  stmt.execute();
}

std::optional<KeyValueStore> find_key_value(Session& session, std::string_view key) {
  Statement stmt = session.prepare("SELECT key, value FROM key_value_store WHERE key = ? LIMIT 1");
  stmt.bind(1, key);
  if (!stmt.step()) {
    return std::nullopt;
  }
  KeyValueStore row;
  row.key = stmt.column_text(0).value_or(std::string());
  row.value = read_json(stmt, 1, "key_value_store.value");
  return row;
}

void put_key_value(Session& session, std::string_view key, const std::optional<Json>& value) {
  Statement stmt = session.prepare(
      "INSERT INTO key_value_store (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  stmt.bind(1, key);
  bind_json(stmt, 2, value);
  stmt.execute();
}

// ------------------------------------------------------------------- event

void add(Session& session, const Event& row) {
  Statement stmt = session.prepare(
      "INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, ?, ?)");
  stmt.bind(1, row.event_id);
  stmt.bind(2, row.timestamp);
  bind_json(stmt, 3, row.data);
  bind_sent(stmt, 4, row.sent_to_server);
  stmt.execute();
}

std::string query_events_sql(const EventFilter& filter, EventOrder order, std::optional<std::int64_t> limit,
                             std::vector<SqlValue>& params) {
  return "SELECT event_id, timestamp, data, sent_to_server FROM event" + selection(filter, order, limit, params);
}

std::vector<Event> query_events(Session& session, const EventFilter& filter, EventOrder order,
                                std::optional<std::int64_t> limit, UnreadableData unreadable) {
  std::vector<SqlValue> params;
  const std::string sql = query_events_sql(filter, order, limit, params);
  Statement stmt = session.prepare(sql);
  bind_params(stmt, params);
  std::vector<Event> rows;
  while (stmt.step()) {
    rows.push_back(read_event(stmt, unreadable));
  }
  return rows;
}

std::optional<Event> first_event(Session& session, const EventFilter& filter, EventOrder order) {
  auto rows = query_events(session, filter, order, 1);
  if (rows.empty()) {
    return std::nullopt;
  }
  return std::move(rows.front());
}

std::int64_t count_events(Session& session, const EventFilter& filter) {
  std::vector<SqlValue> params;
  std::string sql = "SELECT count(*) FROM event" + where_clause(filter, params);
  Statement stmt = session.prepare(sql);
  bind_params(stmt, params);
  stmt.step();
  return stmt.column_int64(0);
}

std::int64_t update_sent_to_server(Session& session, const EventFilter& filter, SentState value) {
  std::vector<SqlValue> params;
  std::string sql = "UPDATE event SET sent_to_server = ?" + where_clause(filter, params);
  Statement stmt = session.prepare(sql);
  bind_sent(stmt, 1, value);
  bind_params(stmt, params, 2);
  return stmt.execute();
}

std::int64_t set_sent_to_server(Session& session, std::span<const std::string> event_ids,
                                SentState value) {
  if (event_ids.empty()) {
    return 0;
  }
  Statement stmt = session.prepare("UPDATE event SET sent_to_server = ? WHERE event_id = ?");
  std::int64_t changed = 0;
  for (const auto& id : event_ids) {
    stmt.reset();
    bind_sent(stmt, 1, value);
    stmt.bind(2, id);
    changed += stmt.execute();
  }
  return changed;
}

std::int64_t delete_events(Session& session, const EventFilter& filter) {
  std::vector<SqlValue> params;
  std::string sql = "DELETE FROM event" + where_clause(filter, params);
  Statement stmt = session.prepare(sql);
  bind_params(stmt, params);
  return stmt.execute();
}

std::int64_t delete_first_events(Session& session, const EventFilter& filter, EventOrder order, std::int64_t limit) {
  std::vector<SqlValue> params;
  const std::string sql =
      "DELETE FROM event WHERE rowid IN (SELECT rowid FROM event" + selection(filter, order, limit, params) + ")";
  Statement stmt = session.prepare(sql);
  bind_params(stmt, params);
  return stmt.execute();
}

std::span<const TableInfo> metadata() { return kTables; }

}  // namespace talvenor::events
