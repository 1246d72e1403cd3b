#include "events/upload_walk.h"

namespace talvenor::events {

std::vector<UploadRow> next_upload_rows(Session& session, std::optional<std::int64_t> after, std::int64_t cutoff,
                                        std::int64_t limit) {
  std::string sql = "SELECT rowid, event_id, data FROM event WHERE sent_to_server = ? AND timestamp >= ";
  // The time stamp index's range starts at the row `after` itself: bounded by the cut-off
  // alone, every chunk would walk the index from there past all the rows already sent.
  if (after) {
    sql += "max(?, (SELECT timestamp FROM event WHERE rowid = ?))"
           " AND (timestamp, rowid) > (SELECT timestamp, rowid FROM event WHERE rowid = ?)";
  } else {
    sql += "?";
  }
  sql += " ORDER BY timestamp ASC, rowid ASC LIMIT ?";
  Statement stmt = session.prepare(sql);
  int i = 1;
  stmt.bind(i++, std::int64_t{0});
  stmt.bind(i++, cutoff);
  if (after) {
    stmt.bind(i++, *after);
    stmt.bind(i++, *after);
  }
  stmt.bind(i++, limit);
  std::vector<UploadRow> rows;
  while (stmt.step()) {
    UploadRow r;
    r.rowid = stmt.column_int64(0);
    r.event_id = stmt.column_text(1).value_or(std::string());
    if (const std::optional<std::string> text = stmt.column_text(2)) {
      try {
        r.data = parse_json_column(*text, "event.data");
      } catch (const DatabaseError&) {
        r.data_unreadable = true;
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace talvenor::events
