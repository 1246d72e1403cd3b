#include "durer_v2/cloud/store_cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "durer_v2/cloud/db_session.h"
#include "events/migrations.h"
#include "events/models.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

using Clock = std::chrono::steady_clock;

class StoreCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions o;
    o.migration_ini = dir_.path() / "migration.ini";
    dir_.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
    init_db("sqlite:///" + path_, o);
  }

  // `n` rows in one statement inside SQLite: ids "<prefix><i>", time stamps
  // from `first_ts` on, data of about `data_bytes`.
  void fill(const std::string& prefix, std::int64_t n, std::int64_t first_ts, events::SentState state,
            int data_bytes = 2) {
    events::Connection conn(path_);
    auto stmt = conn.prepare(
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < ?1) "
        "INSERT INTO event (event_id, timestamp, data, sent_to_server) "
        "SELECT ?2 || i, ?3 + i, CASE WHEN ?4 > 2 THEN '{\"p\":\"' || hex(zeroblob((?4 - 8) / 2)) || '\"}' "
        "ELSE '{}' END, ?5 FROM c");
    stmt.bind(1, n).bind(2, prefix).bind(3, first_ts).bind(4, std::int64_t{data_bytes});
    stmt.bind(5, std::int64_t{state == events::SentState::Sent ? 1 : 0});
    conn.exec("BEGIN");
    stmt.execute();
    conn.exec("COMMIT");
  }
  std::vector<events::Event> rows(events::SentState state) {
    Session s = get_session();
    return events::query_events(s, {.sent_to_server = state}, events::EventOrder::TimestampAscending);
  }
  std::string plan_of(events::Connection& conn, const std::string& sql, const std::vector<events::SqlValue>& params) {
    auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i) + 1, params[i]);
    std::string out;
    while (stmt.step()) out += stmt.column_text(3).value_or("") + "\n";
    return out;
  }

  testing::TempDir dir_{"durer-v2-store-cap"};
  std::string path_ = (dir_.path() / "durer_v2.db").string();
};

// A million sent rows before a few unsent ones: the batch query starts at
// the unsent rows by the unsent rows' index instead of walking the sent ones
// by time stamp, so it takes a small part of the walk's time. The first
// host's schema has no such index: the shared query still runs there, by its
// time stamp index. The cap then brings the same store down to a third.
TEST_F(StoreCapTest, TheBatchQueryStartsAtTheUnsentRowsOfAMillionSentOnesAndTheCapTrimsThem) {
  fill("sent-", 1000000, 1750000000, events::SentState::Sent);
  fill("unsent-", 5, 1760000000, events::SentState::Unsent);
  const events::EventFilter unsent{.sent_to_server = events::SentState::Unsent};
  std::vector<events::SqlValue> params;
  const std::string sql = events::query_events_sql(unsent, events::EventOrder::TimestampAscending, 50, params);

  events::Connection conn(path_);
  const std::string plan = plan_of(conn, sql, params);
  EXPECT_NE(plan.find("USING INDEX " + std::string(UNSENT_INDEX) + " (sent_to_server=?)"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "sorted by the index, not afterwards: " << plan;

  // The query as the batch runs it, against the walk the old schema made.
  auto time_of = [](auto&& run) {
    auto best = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      run();
      best = std::min(best, Clock::now() - t0);
    }
    return best;
  };
  std::vector<events::Event> got;
  const auto by_index = time_of([&] {
    Session s = get_session();
    got = events::query_events(s, unsent, events::EventOrder::TimestampAscending, 50);
  });
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].event_id, "unsent-" + std::to_string(i));
  std::string walk_sql = sql;
  walk_sql.replace(walk_sql.find(" FROM event"), 11, " FROM event INDEXED BY ix_event_timestamp");
  ASSERT_NE(plan_of(conn, walk_sql, params).find("ix_event_timestamp"), std::string::npos);
  const auto by_walk = time_of([&] {
    auto stmt = conn.prepare(walk_sql);
    for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i) + 1, params[i]);
    int n = 0;
    while (stmt.step()) ++n;
    ASSERT_EQ(n, 5);
  });
  EXPECT_LT(by_index * 20, by_walk) << "index " << std::chrono::duration<double, std::milli>(by_index).count()
                                    << " ms, walk " << std::chrono::duration<double, std::milli>(by_walk).count()
                                    << " ms";

  // The first host's schema.
  testing::TempDir first{"first-host-schema"};
  events::Connection first_host((first.path() / "events.db").string());
  events::upgrade(first_host);
  std::vector<events::SqlValue> first_params;
  const std::string first_plan = plan_of(
      first_host, events::query_events_sql(unsent, events::EventOrder::TimestampAscending, 50, first_params),
      first_params);
  EXPECT_NE(first_plan.find("ix_event_timestamp"), std::string::npos) << first_plan;

  // The cap on the same store, at a third of what it takes: pass after pass,
  // each within its bound of rows, until it holds; the oldest sent rows went.
  std::int64_t used = 0;
  {
    Session s = get_session();
    used = store_size(s).used_bytes;
  }
  const std::int64_t cap = used / 3;
  std::int64_t deleted = 0;
  CapPass pass;
  for (int passes = 0; passes < 20; ++passes) {
    pass = enforce_store_cap(cap);
    EXPECT_LE(pass.deleted, STORE_CAP_PASS_ROWS);
    deleted += pass.deleted;
    if (pass.after.used_bytes <= cap) break;
  }
  EXPECT_LE(pass.after.used_bytes, cap);
  EXPECT_FALSE(pass.unsent_over_cap);
  Session s = get_session();
  EXPECT_EQ(events::count_events(s, {.sent_to_server = events::SentState::Sent}), 1000000 - deleted);
  const auto oldest = events::first_event(s, {.sent_to_server = events::SentState::Sent},
                                          events::EventOrder::TimestampAscending);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->event_id, "sent-" + std::to_string(deleted));
  EXPECT_EQ(events::count_events(s, unsent), 5);
}

// Past the cap the oldest sent rows go first, down to the trim share, and no
// unsent row goes, however old; a store within the cap is left alone.
TEST_F(StoreCapTest, TheOldestSentRowsGoFirstAndEveryUnsentRowIsKept) {
  const std::int64_t cap = 1024 * 1024;
  fill("old-unsent-", 5, 1700000000, events::SentState::Unsent);  // older than every sent row
  fill("sent-", 6000, 1750000000, events::SentState::Sent, 500);
  fill("new-unsent-", 3, 1760000000, events::SentState::Unsent);
  {
    Session probe = get_session();
    ASSERT_GT(store_size(probe).used_bytes, 2 * cap);
  }

  const CapPass pass = enforce_store_cap(cap);
  EXPECT_GT(pass.deleted, 0);
  EXPECT_LE(pass.after.used_bytes, static_cast<std::int64_t>(cap * STORE_CAP_TRIM_TO));
  EXPECT_LT(pass.after.used_bytes, pass.before.used_bytes);
  EXPECT_GT(pass.after.file_bytes, 0);
  EXPECT_FALSE(pass.unsent_over_cap);
  const auto sent = rows(events::SentState::Sent);
  ASSERT_EQ(static_cast<std::int64_t>(sent.size()), 6000 - pass.deleted);
  // What is left is the newest: the deleted rows were the oldest.
  EXPECT_EQ(sent.front().event_id, "sent-" + std::to_string(pass.deleted));
  EXPECT_EQ(sent.back().event_id, "sent-5999");
  EXPECT_EQ(rows(events::SentState::Unsent).size(), 8u);

  const CapPass again = enforce_store_cap(cap);
  EXPECT_EQ(again.deleted, 0);
  EXPECT_EQ(rows(events::SentState::Sent).size(), sent.size());
}

// A stop asked for during a pass ends it between chunks, what was deleted kept deleted.
TEST_F(StoreCapTest, AStopEndsThePassBetweenChunks) {
  const std::int64_t cap = 1024 * 1024;
  fill("sent-", 20000, 1750000000, events::SentState::Sent, 500);
  EXPECT_EQ(enforce_store_cap(cap, [] { return true; }).deleted, 0) << "stopped before its first chunk";
  int asked = 0;
  const CapPass pass = enforce_store_cap(cap, [&asked] { return ++asked > 1; });
  EXPECT_GT(pass.deleted, 0);
  EXPECT_LE(pass.deleted, STORE_CAP_CHUNK_ROWS) << "one chunk, then the stop";
  Session s = get_session();
  EXPECT_EQ(events::count_events(s), 20000 - pass.deleted);
  EXPECT_GT(pass.after.used_bytes, cap) << "left over the cap for the next pass";
}

// Unsent rows alone past the cap: none is deleted, and the pass says so.
TEST_F(StoreCapTest, UnsentRowsPastTheCapAreKeptAndSaidToBe) {
  const std::int64_t cap = 256 * 1024;
  fill("sent-", 50, 1700000000, events::SentState::Sent, 500);
  fill("unsent-", 2000, 1750000000, events::SentState::Unsent, 500);
  const CapPass pass = enforce_store_cap(cap);
  EXPECT_EQ(pass.deleted, 50);
  EXPECT_TRUE(pass.unsent_over_cap);
  EXPECT_GT(pass.after.used_bytes, cap);
  EXPECT_TRUE(rows(events::SentState::Sent).empty());
  EXPECT_EQ(rows(events::SentState::Unsent).size(), 2000u);
}

// Asked to drop unsent rows (the switch is off: nothing would send them), a
// pass takes the sent rows first, then the oldest unsent ones, until the
// store is within the trim share; newer unsent rows stay.
TEST_F(StoreCapTest, DroppingUnsentRowsTakesTheSentFirstThenTheOldestUnsent) {
  const std::int64_t cap = 256 * 1024;
  fill("unsent-", 2000, 1750000000, events::SentState::Unsent, 500);
  fill("sent-", 50, 1760000000, events::SentState::Sent, 500);  // newer than every unsent row
  const CapPass pass = enforce_store_cap(cap, {}, UnsentRows::DropOldest);
  EXPECT_EQ(pass.deleted, 50);
  EXPECT_GT(pass.unsent_dropped, 0);
  EXPECT_FALSE(pass.unsent_over_cap);
  EXPECT_LE(pass.after.used_bytes, static_cast<std::int64_t>(cap * STORE_CAP_TRIM_TO));
  EXPECT_TRUE(rows(events::SentState::Sent).empty());
  const auto unsent = rows(events::SentState::Unsent);
  ASSERT_EQ(static_cast<std::int64_t>(unsent.size()), 2000 - pass.unsent_dropped);
  EXPECT_EQ(unsent.front().event_id, "unsent-" + std::to_string(pass.unsent_dropped));
  EXPECT_EQ(unsent.back().event_id, "unsent-1999");
  // Within the cap, a pass that may drop them drops none.
  const CapPass again = enforce_store_cap(cap, {}, UnsentRows::DropOldest);
  EXPECT_EQ(again.deleted + again.unsent_dropped, 0);
}

}  // namespace
}  // namespace talvenor::durer_v2
