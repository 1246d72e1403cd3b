// The upload's walk: its order, and what a chunk costs deep into a long store.
#include "events/upload_walk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "events/local_db_fake.h"

namespace talvenor::events {
namespace {

constexpr std::int64_t kCutoff = 1748080800;

// Rows stored with the given time stamps (and sent states), in that order: rowid i + 1.
void store(const TempDatabase& db, const std::vector<std::pair<std::int64_t, SentState>>& rows) {
  Session s(db.engine());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    add(s, Event{"r" + std::to_string(i + 1), rows[i].first, Json::object({{"n", i + 1}}), rows[i].second});
  }
  s.commit();
}

// The rowids of a whole pass, chunk by chunk.
std::vector<std::vector<std::int64_t>> walk(const Engine& engine, std::int64_t limit) {
  Session s(engine);
  std::vector<std::vector<std::int64_t>> chunks;
  std::optional<std::int64_t> after;
  for (;;) {
    const std::vector<UploadRow> rows = next_upload_rows(s, after, kCutoff, limit);
    if (rows.empty()) return chunks;
    chunks.emplace_back();
    for (const UploadRow& r : rows) chunks.back().push_back(r.rowid);
    after = rows.back().rowid;
  }
}

TEST(UploadWalk, ChunksFollowTimeStampThenRowidAcrossTiesAtTheirEdges) {
  constexpr auto U = SentState::Unsent;
  constexpr auto S = SentState::Sent;
  TempDatabase db;
  // Ties at every chunk edge, rows sent or before the cut-off among them, one stored late
  // with an early time stamp.
  store(db, {{kCutoff + 5, U}, {kCutoff + 5, U}, {kCutoff + 5, S}, {kCutoff + 5, U}, {kCutoff - 1, U},
             {kCutoff + 7, U}, {kCutoff + 7, U}, {kCutoff + 1, U}, {kCutoff + 7, S}, {kCutoff + 9, U}});
  const std::vector<std::vector<std::int64_t>> want = {{8, 1}, {2, 4}, {6, 7}, {10}};
  EXPECT_EQ(walk(db.engine(), 2), want);
  const std::vector<std::vector<std::int64_t>> whole = {{8, 1, 2, 4, 6, 7, 10}};
  EXPECT_EQ(walk(db.engine(), 10), whole);
}

TEST(UploadWalk, AChunkAfterARowThatIsGoneSelectsNothing) {
  TempDatabase db;
  store(db, {{kCutoff + 1, SentState::Unsent}, {kCutoff + 2, SentState::Unsent}, {kCutoff + 3, SentState::Unsent}});
  Session s(db.engine());
  s.execute("DELETE FROM event WHERE rowid = 2");
  s.commit();
  EXPECT_TRUE(next_upload_rows(s, 2, kCutoff, 10).empty());
  EXPECT_EQ(next_upload_rows(s, 1, kCutoff, 10).size(), 1u);
}

int count_step(void* steps) {
  ++*static_cast<long*>(steps);
  return 0;
}

// SQLite's virtual machine steps one chunk takes after the row `after`.
long steps_of_chunk(const Engine& engine, std::int64_t after) {
  long steps = 0;
  {
    // The session below takes this kept connection, counted.
    Connection conn = engine.connect_for_session();
    sqlite3_progress_handler(conn.handle(), 1, &count_step, &steps);
    engine.end_session_connection(std::move(conn));
  }
  {
    Session s(engine);
    EXPECT_EQ(next_upload_rows(s, after, kCutoff, 10).size(), 10u);
  }
  Connection conn = engine.connect_for_session();
  sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
  engine.end_session_connection(std::move(conn));
  return steps;
}

TEST(UploadWalk, AChunkDeepIntoALongBacklogCostsWhatOneNearItsStartDoes) {
  TempDatabase db;
  constexpr int kRows = 20000;
  {
    Connection conn = db.engine().connect();
    conn.begin_immediate();
    Statement insert = conn.prepare("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, '{}', ?)");
    for (int i = 0; i < kRows; ++i) {
      insert.reset();
      insert.bind(1, "r" + std::to_string(i + 1));
      insert.bind(2, kCutoff + i / 4);
      // What the walk has passed is sent already, as in a drain.
      insert.bind(3, std::int64_t{i < kRows - 100 ? 1 : 0});
      insert.execute();
    }
    conn.commit();
  }
  // Later rows unsent after a few sent ones, and after nearly all of them.
  const Engine engine(db.path().string(), BUSY_TIMEOUT_MS, 1);
  {
    Session s(engine);
    s.execute("UPDATE event SET sent_to_server = 0 WHERE rowid BETWEEN 101 AND 200");
    s.commit();
  }
  const long near_start = steps_of_chunk(engine, 100);
  const long deep = steps_of_chunk(engine, kRows - 100);
  ASSERT_GT(near_start, 0);
  EXPECT_LT(deep, 2 * near_start) << "a chunk after " << kRows - 100 << " rows took " << deep
                                  << " steps, one after 100 rows " << near_start;
}

}  // namespace
}  // namespace talvenor::events
