// The second host's database paths against the same SQL on a plain sqlite3
// connection to the same WAL database, in the same loop:
// - get_session, one insert and commit against a prepared insert and commit
//   on an open connection (bound 1.3x);
// - the cloud sync's batch select and mark (50 unsent rows, oldest first,
//   then each marked sent) with 10^5 sent rows present, against the same
//   statements bare, each row's document parsed as the batch needs it
//   (bound 1.2x); the select's plan is reported (the
//   "uses_unsent_index" counter);
// - the batch select with 10^6 sent rows before 5 unsent ones, against the
//   walk the schema before the unsent rows' index made (the same select by
//   ix_event_timestamp; bound 0.05x);
// - the bytes on disk of advertisement summary rows as the cloud sync stores
//   them (two badges: 400 rows a minute), an hour of them, and the projection
//   for a day and a month before and after the store's size cap, beside a
//   run under a small cap whose file stays at it.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "core/clock_fake.h"
#include "devices/manager/events.h"
#include "durer_v2/cloud/cloud_sync.h"
#include "durer_v2/cloud/db_models.h"
#include "durer_v2/cloud/db_session.h"
#include "durer_v2/cloud/store_cap.h"
#include "events/models.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace ev = talvenor::events;
using Json = nlohmann::ordered_json;
using talvenor::bench::report_ratio;
using talvenor::bench::same_run_ratio;
using Clock = std::chrono::steady_clock;

struct Db {
  talvenor::testing::TempDir dir{"bench-durer-v2-db"};
  std::string path = (dir.path() / "durer_v2.db").string();
  sqlite3* bare = nullptr;

  Db() {
    v2::DbOptions o;
    o.migration_ini = dir.path() / "migration.ini";
    dir.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
    v2::init_db("sqlite:///" + path, o);
    if (sqlite3_open_v2(path.c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    sqlite3_busy_timeout(bare, 5000);
    exec("PRAGMA journal_mode=WAL");
  }
  ~Db() { sqlite3_close(bare); }
  void exec(const char* sql) const {
    if (sqlite3_exec(bare, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(bare));
  }
  sqlite3_stmt* prepare(const char* sql) const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(bare, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(bare));
    return s;
  }
};

const std::string DATA = Json{{"event_type", "bridge"}, {"serial", "B9"}, {"action", "disconnected"},
                              {"details", {{"reason", "unplugged"}, {"port", "1-3.2"}}}}
                             .dump();

void bare_insert(sqlite3_stmt* ins, const std::string& id, std::int64_t ts, int sent) {
  sqlite3_reset(ins);
  sqlite3_bind_text(ins, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(ins, 2, ts);
  sqlite3_bind_text(ins, 3, DATA.c_str(), static_cast<int>(DATA.size()), SQLITE_STATIC);
  sqlite3_bind_int(ins, 4, sent);
  if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("insert");
}

void BM_GetSessionInsertCommit(benchmark::State& state) {
  Db db;
  sqlite3_stmt* ins = db.prepare("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, ?, ?)");
  sqlite3_stmt* begin = db.prepare("BEGIN");
  sqlite3_stmt* commit = db.prepare("COMMIT");
  const Json data = Json::parse(DATA);
  std::int64_t n = 0;
  same_run_ratio(
      state, 1.3,
      [&] {
        v2::Session s = v2::get_session();
        v2::add(s, v2::Event{"path-" + std::to_string(++n), 1780000000, data, false});
        s.commit();
      },
      [&] {
        sqlite3_reset(begin);
        sqlite3_step(begin);
        bare_insert(ins, "bare-" + std::to_string(n), 1780000000, 0);
        sqlite3_reset(commit);
        if (sqlite3_step(commit) != SQLITE_DONE) throw std::runtime_error("commit");
      });
  sqlite3_finalize(ins);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
}
BENCHMARK(BM_GetSessionInsertCommit)->Unit(benchmark::kMicrosecond);

void BM_BatchSelectAndMarkAmongSentRows(benchmark::State& state) {
  Db db;
  sqlite3_stmt* ins = db.prepare("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, ?, ?)");
  db.exec("BEGIN");
  for (int i = 0; i < 100000; ++i) bare_insert(ins, "sent-" + std::to_string(i), 1750000000 + i, 1);
  db.exec("COMMIT");
  sqlite3_stmt* sel = db.prepare(
      "SELECT event_id, timestamp, data, sent_to_server FROM event WHERE sent_to_server = ? ORDER BY timestamp ASC "
      "LIMIT ?");
  sqlite3_stmt* upd = db.prepare("UPDATE event SET sent_to_server = ? WHERE event_id = ?");
  std::int64_t next = 0;
  const auto add_unsent = [&] {
    db.exec("BEGIN");
    for (int i = 0; i < 50; ++i, ++next) bare_insert(ins, "unsent-" + std::to_string(next), 1780000000 + next, 0);
    db.exec("COMMIT");
  };
  Clock::duration in_path{}, in_anchor{};
  double rounds = 0;
  for (auto _ : state) {
    add_unsent();
    const auto t0 = Clock::now();
    std::size_t marked = 0;
    {
      v2::Session s = v2::get_session();
      ev::EventFilter unsent;
      unsent.sent_to_server = ev::SentState::Unsent;
      const auto rows = ev::query_events(s, unsent, ev::EventOrder::TimestampAscending, 50);
      std::vector<std::string> ids;
      for (const auto& r : rows) ids.push_back(r.event_id);
      marked = static_cast<std::size_t>(ev::set_sent_to_server(s, ids, ev::SentState::Sent));
      s.commit();
    }
    const auto t1 = Clock::now();
    add_unsent();
    const auto t2 = Clock::now();
    {
      db.exec("BEGIN");
      sqlite3_reset(sel);
      sqlite3_bind_int(sel, 1, 0);
      sqlite3_bind_int(sel, 2, 50);
      std::vector<std::string> ids;
      while (sqlite3_step(sel) == SQLITE_ROW) {
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
        benchmark::DoNotOptimize(sqlite3_column_int64(sel, 1));
        // The batch sends each row's document: the bare side reads it too.
        benchmark::DoNotOptimize(Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(sel, 2))));
        benchmark::DoNotOptimize(sqlite3_column_int(sel, 3));
      }
      for (const auto& id : ids) {
        sqlite3_reset(upd);
        sqlite3_bind_int(upd, 1, 1);
        sqlite3_bind_text(upd, 2, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_step(upd);
      }
      db.exec("COMMIT");
    }
    const auto t3 = Clock::now();
    if (marked != 50) {
      state.SkipWithError("the batch did not mark 50 rows");
      break;
    }
    in_path += t1 - t0;
    in_anchor += t3 - t2;
    ++rounds;
  }
  report_ratio(state, in_path, in_anchor, rounds, 1.2);
  // The plan of the select.
  sqlite3_stmt* plan = db.prepare(
      "EXPLAIN QUERY PLAN SELECT event_id, timestamp, data, sent_to_server FROM event WHERE sent_to_server = 0 "
      "ORDER BY timestamp ASC LIMIT 50");
  bool uses_index = false;
  while (sqlite3_step(plan) == SQLITE_ROW) {
    const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    uses_index = uses_index || detail.find(std::string(v2::UNSENT_INDEX)) != std::string::npos;
  }
  sqlite3_finalize(plan);
  state.counters["uses_unsent_index"] = uses_index ? 1 : 0;
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
  sqlite3_finalize(ins);
}
BENCHMARK(BM_BatchSelectAndMarkAmongSentRows)->Unit(benchmark::kMillisecond);

void BM_BatchSelectAmongAMillionSentRows(benchmark::State& state) {
  Db db;
  db.exec("BEGIN");
  db.exec("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < 1000000) "
          "INSERT INTO event (event_id, timestamp, data, sent_to_server) SELECT 'sent-' || i, 1750000000 + i, '{}', 1 "
          "FROM c");
  db.exec("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < 5) "
          "INSERT INTO event (event_id, timestamp, data, sent_to_server) SELECT 'unsent-' || i, 1760000000 + i, '{}', 0 "
          "FROM c");
  db.exec("COMMIT");
  ev::EventFilter unsent;
  unsent.sent_to_server = ev::SentState::Unsent;
  std::vector<ev::SqlValue> params;
  std::string walk = ev::query_events_sql(unsent, ev::EventOrder::TimestampAscending, 50, params);
  walk.replace(walk.find(" FROM event"), 11, " FROM event INDEXED BY ix_event_timestamp");
  sqlite3_stmt* old_plan = db.prepare(walk.c_str());
  std::size_t got = 0;
  same_run_ratio(
      state, 0.05,
      [&] {
        v2::Session s = v2::get_session();
        got = ev::query_events(s, unsent, ev::EventOrder::TimestampAscending, 50).size();
      },
      [&] {
        sqlite3_reset(old_plan);
        sqlite3_bind_int(old_plan, 1, 0);
        sqlite3_bind_int(old_plan, 2, 50);
        std::size_t n = 0;
        while (sqlite3_step(old_plan) == SQLITE_ROW) ++n;
        if (n != 5) throw std::runtime_error("the walk did not find the 5 unsent rows");
      });
  sqlite3_finalize(old_plan);
  if (got != 5) state.SkipWithError("the batch select did not find the 5 unsent rows");
}
BENCHMARK(BM_BatchSelectAmongAMillionSentRows)->Unit(benchmark::kMillisecond);

// Advertisement summaries stored by the cloud sync's own handler, each marked
// sent as a batch would: bytes on disk per row and for an hour of two badges
// (400 rows a minute), the day and month it projects to without the cap (sent
// rows stay 30 days) and with the default cap; then two hours of rows under a
// cap of 4 MiB, trimmed each 30 s cycle, and the file's largest size.
void BM_StoreBytesOfTwoBadges(benchmark::State& state) {
  constexpr std::int64_t ROWS_PER_MIN = 400;
  constexpr std::int64_t HOUR_ROWS = ROWS_PER_MIN * 60;
  constexpr std::int64_t CYCLE_ROWS = ROWS_PER_MIN / 2;
  for (auto _ : state) {
    Db db;
    talvenor::core::FakeClock clock;
    clock.set_time(1780000000.0);
    v2::CloudSyncService::Options o;
    o.clock = &clock;
    v2::CloudSyncService svc(o);  // no start: rows are stored, nothing is sent
    auto store_cycle = [&] {
      for (std::int64_t i = 0; i < CYCLE_ROWS; ++i) {
        clock.advance(std::chrono::milliseconds(150));
        const talvenor::devices::BleAdvertisementReceived adv("BR-7F3A0001", std::nullopt, -58 - i % 20,
                                                             Json::object(), clock);
        svc._on_event(&adv);
      }
      v2::Session s = v2::get_session();
      s.execute("UPDATE event SET sent_to_server = 1 WHERE sent_to_server = 0");
      s.commit();
    };
    for (std::int64_t n = 0; n < HOUR_ROWS; n += CYCLE_ROWS) store_cycle();
    v2::StoreSize hour;
    {
      v2::Session s = v2::get_session();
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      hour = v2::store_size(s);
    }
    const double per_row = static_cast<double>(hour.file_bytes) / HOUR_ROWS;
    const double cap = 256.0 * 1024 * 1024;
    state.counters["bytes_per_row"] = per_row;
    state.counters["hour_MB"] = hour.file_bytes / 1e6;
    state.counters["day_MB_uncapped"] = per_row * HOUR_ROWS * 24 / 1e6;
    state.counters["month_MB_uncapped"] = per_row * HOUR_ROWS * 24 * 30 / 1e6;
    state.counters["day_MB_capped"] = std::min(per_row * HOUR_ROWS * 24, cap) / 1e6;
    state.counters["month_MB_capped"] = std::min(per_row * HOUR_ROWS * 24 * 30, cap) / 1e6;
    state.counters["hours_to_cap"] = cap / (per_row * HOUR_ROWS);
    // What the unsent rows' index costs of that.
    db.exec("DROP INDEX ix_event_sent_to_server_timestamp");
    db.exec("VACUUM");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    {
      v2::Session s = v2::get_session();
      state.counters["bytes_per_row_without_unsent_index"] =
          static_cast<double>(v2::store_size(s).file_bytes) / HOUR_ROWS;
    }
    db.exec("CREATE INDEX ix_event_sent_to_server_timestamp ON event (sent_to_server, timestamp)");

    // Under a small cap: the file grows to it and stays there.
    constexpr std::int64_t SMALL_CAP = 4 * 1024 * 1024;
    {
      v2::Session s = v2::get_session();
      s.execute("DELETE FROM event");
      s.commit();
    }
    db.exec("VACUUM");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::int64_t largest = 0;
    std::int64_t deleted = 0;
    for (std::int64_t n = 0; n < 2 * HOUR_ROWS; n += CYCLE_ROWS) {
      store_cycle();
      deleted += v2::enforce_store_cap(SMALL_CAP).deleted;
      v2::Session s = v2::get_session();
      largest = std::max(largest, v2::store_size(s).file_bytes);
    }
    {
      v2::Session s = v2::get_session();
      state.counters["small_cap_end_file_MB"] = v2::store_size(s).file_bytes / 1e6;
      state.counters["small_cap_end_used_MB"] = v2::store_size(s).used_bytes / 1e6;
      state.counters["small_cap_end_wal_MB"] = static_cast<double>(std::filesystem::file_size(db.path + "-wal")) / 1e6;
    }
    state.counters["small_cap_MB"] = SMALL_CAP / 1e6;
    state.counters["small_cap_largest_file_MB"] = largest / 1e6;
    state.counters["small_cap_rows_deleted"] = static_cast<double>(deleted);
  }
}
BENCHMARK(BM_StoreBytesOfTwoBadges)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
