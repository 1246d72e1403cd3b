// The upload's walk over unsent rows: chunks in ascending (timestamp, rowid)
// order, each strictly after the last row of the chunk before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/models.h"
#include "events/session.h"

namespace talvenor::events {

// One row of the upload's walk.
struct UploadRow {
  std::int64_t rowid = 0;
  std::string event_id;
  std::optional<Json> data;
  bool data_unreadable = false;  // the stored text is not JSON
};

// The next `limit` unsent rows stamped at or after `cutoff`, strictly after
// the row `after` when given. Rows are placed by the stored values themselves
// (subqueries on the rowid), so a time stamp of any stored type compares as
// SQLite orders it. The walk moves past every row it was given: rows that
// cannot be read never come back within a pass and never hold back the rows
// behind them. Should the row `after` be gone meanwhile, nothing is selected
// and the pass ends; the next one starts over. A chunk's search starts at the
// row `after`, so it costs the same however many rows come before it.
std::vector<UploadRow> next_upload_rows(Session& session, std::optional<std::int64_t> after, std::int64_t cutoff,
                                        std::int64_t limit);

}  // namespace talvenor::events
