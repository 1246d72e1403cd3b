// The second host's database paths against the same SQL on a plain sqlite3
// connection to the same WAL database, in the same loop:
// - get_session, one insert and commit against a prepared insert and commit
//   on an open connection (bound 1.3x);
// - the cloud sync's batch select and mark (50 unsent rows, oldest first,
//   then each marked sent) with 10^5 sent rows present, against the same
//   statements bare (bound 1.2x); the select's plan is reported (the
//   "uses_ix_event_timestamp" counter).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "durer_v2/cloud/db_models.h"
#include "durer_v2/cloud/db_session.h"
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
        benchmark::DoNotOptimize(sqlite3_column_text(sel, 2));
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
    uses_index = uses_index || detail.find("ix_event_timestamp") != std::string::npos;
  }
  sqlite3_finalize(plan);
  state.counters["uses_ix_event_timestamp"] = uses_index ? 1 : 0;
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
  sqlite3_finalize(ins);
}
BENCHMARK(BM_BatchSelectAndMarkAmongSentRows)->Unit(benchmark::kMillisecond);

}  // namespace
