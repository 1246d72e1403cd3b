/*
 * Measures the SQLite store by its pages in use and trims it once it passes a cap. A pass
 * estimates the bytes a row takes, then deletes the oldest rows in chunks, each in a session and
 * transaction of its own, and measures again to size the next. A chunk that deletes nothing means
 * the current kind of row is used up, which moves the pass on to unsent rows or ends it.
 */
#include "durer_v2/cloud/store_cap.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "durer_v2/cloud/db_session.h"
#include "events/models.h"

namespace talvenor::durer_v2 {

namespace {

// A file that cannot be measured counts as 0, such as a WAL that does not exist.
std::int64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

StoreSize store_size(events::Session& session) {
  events::Statement stmt = session.prepare(
      "SELECT (p.page_count - f.freelist_count) * s.page_size "
      "FROM pragma_page_count() AS p, pragma_freelist_count() AS f, pragma_page_size() AS s");
  StoreSize size;
  if (stmt.step()) size.used_bytes = stmt.column_int64(0);
  const std::string& path = session.engine().path();
  size.file_bytes = file_size_or_zero(path) + file_size_or_zero(path + "-wal");
  return size;
}

CapPass enforce_store_cap(std::int64_t cap_bytes, const std::function<bool()>& stopping, UnsentRows unsent) {
  CapPass pass;
  std::int64_t bytes_per_row = 1;
  {
    Session session = get_session();
    pass.before = store_size(session);
    pass.after = pass.before;
    if (pass.before.used_bytes <= cap_bytes) return pass;
    const std::int64_t rows = events::count_events(session);
    // The inner floor avoids dividing by zero rows, the outer one a share of 0 that would be a
    // divisor below.
    bytes_per_row = std::max<std::int64_t>(pass.before.used_bytes / std::max<std::int64_t>(rows, 1), 1);
  }
  const auto target = static_cast<std::int64_t>(static_cast<double>(cap_bytes) * STORE_CAP_TRIM_TO);
  events::EventFilter which;
  which.sent_to_server = events::SentState::Sent;
  std::int64_t* counted = &pass.deleted;
  while (pass.after.used_bytes > target && pass.deleted + pass.unsent_dropped < STORE_CAP_PASS_ROWS &&
         !(stopping && stopping())) {
    // Rows free less than their share while the pages they leave are only
    // part empty: the next chunk measures again.
    const std::int64_t wanted = (pass.after.used_bytes - target + bytes_per_row - 1) / bytes_per_row;
    // wanted is rounded up: 1000 bytes at 630 a row give (1000 + 629) / 630 = 2.
    const std::int64_t chunk = std::clamp<std::int64_t>(
        wanted, 1, std::min(STORE_CAP_CHUNK_ROWS, STORE_CAP_PASS_ROWS - pass.deleted - pass.unsent_dropped));
    Session session = get_session();
    const std::int64_t deleted =
        events::delete_first_events(session, which, events::EventOrder::TimestampAscending, chunk);
    session.commit();
    *counted += deleted;
    pass.after = store_size(session);
    if (deleted == 0) {
      // Taken once at most: the filter is Unsent afterwards, so the next empty chunk ends the
      // pass.
      if (unsent == UnsentRows::DropOldest && which.sent_to_server == events::SentState::Sent) {
        which.sent_to_server = events::SentState::Unsent;
        counted = &pass.unsent_dropped;
        continue;
      }
      pass.unsent_over_cap = pass.after.used_bytes > cap_bytes;
      break;
    }
  }
  return pass;
}

}  // namespace talvenor::durer_v2
