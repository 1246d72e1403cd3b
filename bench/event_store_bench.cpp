// Storing and selecting events in the local database.
//
// BM_InsertOwnLayer      one session and one commit per event, as the pipeline stores them
//                        (wall time, as the tool's below)
// BM_InsertSqliteCli     the same inserts by the sqlite3 tool, same file system, same
//                        journal_mode and synchronous (a timed subprocess per batch)
// BM_InsertOwnAgainstSqliteCli  both in alternating batches of one run, wall against wall:
//                        the agent's inserts a second over the tool's (goal >= 0.8x), on an
//                        engine made as the service's, and beside them on an engine that
//                        keeps no connection
// BM_UploadQuery/N       the upload selection (unsent, oldest first, 10 rows) with N rows
//                        in the table, most of them already sent; "InitialSchema" runs it
//                        without the sent-state index of the second revision
// BM_UploadWalkChunk/N   a chunk of the first host's upload walk after the newest sent row,
//                        N rows in the table: its search starts at that row, so N counts
//                        for nothing
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/pytext.h"
#include "events/local_db_fake.h"
#include "events/migrations.h"
#include "events/models.h"
#include "events/session.h"
#include "events/upload_walk.h"
#include "tests/fixtures/sqlite_cli.h"

namespace {

using talvenor::events::Connection;
using talvenor::events::Event;
using talvenor::events::EventFilter;
using talvenor::events::EventOrder;
using talvenor::events::Json;
using talvenor::events::SentState;
using talvenor::events::Session;
using talvenor::events::Statement;
using talvenor::events::TempDatabase;

constexpr int kBatch = 500;
constexpr std::int64_t kCutoff = 1748080800;

// A stored event record of typical size (~750 bytes of compact JSON).
std::string record_text(std::int64_t seq) {
  Json r = Json::parse(R"({"timestamp":1750000000,"machine_info":{"machine_id":"M-0001","hostname":"pc-0001",
    "durer_version":"1.0.42"},"event":{"change":"BRIDGE_CONNECTED","device_id":"BR-7F3A",
    "bridge_info":{"device_id":"BR-7F3A","fw_version":"2.3.1","hw_version":"B2","battery_level":null}},
    "event_type":"bridge","schema_version":1,"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e",
    "timestamp_ms":1750000000123,"boot_seq":4,"action":"connected","machine_id":"M-0001",
    "durer":{"instance_id":"5a1c3c2e-8d57-4a39-9c61-1b8f2c7e9d11","version":"1.0.42"},
    "subject":{"bridge_id":"BR-7F3A"},"details":{"fw_version":"2.3.1","hw_version":"B2",
    "battery_level":null,"settings":{"tx_power":4,"scan_interval_ms":100,"led":true}}})");
  r["seq"] = seq;
  return talvenor::core::pytext::dumps_compact(r);
}

std::string pragma(const TempDatabase& db, const char* name) {
  Connection conn = db.engine().connect();
  return conn.query_text(std::string("PRAGMA ") + name).value_or("?");
}

void BM_InsertOwnLayer(benchmark::State& state) {
  TempDatabase db;
  const std::unique_ptr<const talvenor::events::Engine> engine = talvenor::events::make_service_engine(db.path().string());
  std::int64_t n = 0;
  const Json record = Json::parse(record_text(0));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Session session(*engine);
      add(session, Event{"ev-" + std::to_string(n), 1750000000 + n, record, SentState::Unsent});
      session.commit();
      ++n;
    }
  }
  state.SetItemsProcessed(n);
  state.SetLabel("journal_mode=" + pragma(db, "journal_mode") +
                 " synchronous=" + pragma(db, "synchronous"));
}
BENCHMARK(BM_InsertOwnLayer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_InsertSqliteCli(benchmark::State& state) {
  TempDatabase db;
  const std::string journal = pragma(db, "journal_mode");
  const std::string synchronous = pragma(db, "synchronous");
  const std::string record = record_text(0);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string script =
        talvenor::testing::event_insert_script(journal, synchronous, record, 1750000000 + n, kBatch, "0");
    n += kBatch;
    const auto run = talvenor::testing::time_sqlite3_script(db.path(), script);
    if (!run.ok) {
      state.SkipWithError(("sqlite3 failed: " + run.output).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
  }
  state.SetItemsProcessed(n);
  state.SetLabel("journal_mode=" + journal + " synchronous=" + synchronous);
}
BENCHMARK(BM_InsertSqliteCli)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The service's engine keeps a finished session's connection for the next; beside it, one
// that keeps none: a fresh connection's first commit also syncs the folder (SQLite does so
// for a WAL it opened with O_CREAT), the second sync per event the tool does not pay.
void BM_InsertOwnAgainstSqliteCli(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  TempDatabase own_db, unkept_db, cli_db;
  const std::unique_ptr<const talvenor::events::Engine> own_engine =
      talvenor::events::make_service_engine(own_db.path().string());
  const std::string journal = pragma(cli_db, "journal_mode");
  const std::string synchronous = pragma(cli_db, "synchronous");
  const std::string text = record_text(0);
  const Json record = Json::parse(text);
  std::int64_t n = 0;
  Clock::duration own{}, unkept{}, cli{};
  const auto insert_batch = [&](const talvenor::events::Engine& engine) {
    for (int i = 0; i < kBatch; ++i) {
      Session session(engine);
      add(session, Event{"ev-" + std::to_string(n + i), 1750000000 + n + i, record, SentState::Unsent});
      session.commit();
    }
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    insert_batch(*own_engine);
    const auto t1 = Clock::now();
    insert_batch(unkept_db.engine());
    own += t1 - t0;
    unkept += Clock::now() - t1;
    const std::string script =
        talvenor::testing::event_insert_script(journal, synchronous, text, 1750000000 + n, kBatch, "0");
    const auto run = talvenor::testing::time_sqlite3_script(cli_db.path(), script);
    if (!run.ok) {
      state.SkipWithError(("sqlite3 failed: " + run.output).c_str());
      return;
    }
    cli += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.seconds));
    n += kBatch;
  }
  const double own_ms = std::chrono::duration<double, std::milli>(own).count() * kBatch / static_cast<double>(n);
  const double cli_ms = std::chrono::duration<double, std::milli>(cli).count() * kBatch / static_cast<double>(n);
  const double unkept_ms = std::chrono::duration<double, std::milli>(unkept).count() * kBatch / static_cast<double>(n);
  const double ratio = own_ms > 0 ? cli_ms / own_ms : 0;
  state.counters["no_kept_connection_ms_per_batch"] = unkept_ms;
  state.counters["no_kept_connection_over_cli_rate"] = unkept_ms > 0 ? cli_ms / unkept_ms : 0;
  state.counters["own_ms_per_batch"] = own_ms;
  state.counters["cli_ms_per_batch"] = cli_ms;
  state.counters["own_over_cli_rate"] = ratio;
  state.counters["bound"] = 0.8;
  state.counters["within"] = ratio >= 0.8 ? 1 : 0;
  state.SetLabel("journal_mode=" + journal + " synchronous=" + synchronous);
}
BENCHMARK(BM_InsertOwnAgainstSqliteCli)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Tables of N rows: all but the newest 25 already sent, the layout of a
// machine whose uploads keep up.
TempDatabase& table_with_rows(std::int64_t rows, bool with_sent_index) {
  static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<TempDatabase>> tables;
  auto& slot = tables[{rows, with_sent_index}];
  if (!slot) {
    slot = std::make_unique<TempDatabase>();
    Connection conn = slot->engine().connect();
    if (!with_sent_index) {
      talvenor::events::downgrade(conn, talvenor::events::INITIAL_REVISION);
    }
    conn.exec("PRAGMA synchronous=OFF");
    conn.exec("BEGIN");
    auto insert = conn.prepare(
        "INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, ?, ?)");
    const std::string data = record_text(0);
    for (std::int64_t i = 0; i < rows; ++i) {
      insert.reset();
      insert.bind(1, "ev-" + std::to_string(i));
      insert.bind(2, kCutoff + i);
      insert.bind(3, data);
      insert.bind(4, std::int64_t{i < rows - 25 ? 1 : 0});
      insert.execute();
    }
    conn.exec("COMMIT");
    conn.exec("ANALYZE");
  }
  return *slot;
}

void upload_query(benchmark::State& state, bool with_sent_index) {
  TempDatabase& db = table_with_rows(state.range(0), with_sent_index);
  Session session(db.engine());
  std::size_t got = 0;
  for (auto _ : state) {
    auto rows = query_events(session,
                             EventFilter{.sent_to_server = SentState::Unsent, .timestamp_at_least = kCutoff},
                             EventOrder::TimestampAscending, 10);
    got = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  Statement plan = session.prepare(
      "EXPLAIN QUERY PLAN SELECT event_id, timestamp, data, sent_to_server FROM event WHERE "
      "sent_to_server = ? AND timestamp >= ? ORDER BY timestamp ASC LIMIT ?");
  plan.bind_all({std::int64_t{0}, kCutoff, std::int64_t{10}});
  std::string label;
  while (plan.step()) {
    label += (label.empty() ? "" : "; ") + plan.column_text(3).value_or("");
  }
  state.SetLabel(label + " rows=" + std::to_string(got));
}

void BM_UploadQuery(benchmark::State& state) { upload_query(state, true); }
void BM_UploadQueryInitialSchema(benchmark::State& state) { upload_query(state, false); }
BENCHMARK(BM_UploadQuery)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadQueryInitialSchema)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_UploadWalkChunk(benchmark::State& state) {
  TempDatabase& db = table_with_rows(state.range(0), true);
  Session session(db.engine());
  const std::int64_t newest_sent = state.range(0) - 25;  // rowids count from 1
  std::size_t got = 0;
  for (auto _ : state) {
    auto rows = talvenor::events::next_upload_rows(session, newest_sent, kCutoff, 10);
    got = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  // A walk that selects nothing would time a no-op.
  if (got != 10) state.SkipWithError(("the chunk held " + std::to_string(got) + " rows, not 10").c_str());
  state.SetLabel("rows=" + std::to_string(got));
}
BENCHMARK(BM_UploadWalkChunk)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The pipeline's per-cycle statistics: rows waiting and rows sent.
void count_by_state(benchmark::State& state, bool with_sent_index) {
  TempDatabase& db = table_with_rows(state.range(0), with_sent_index);
  Session session(db.engine());
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_events(session, {.sent_to_server = SentState::Unsent}));
    benchmark::DoNotOptimize(count_events(session, {.sent_to_server = SentState::Sent}));
  }
}
void BM_CountsBySentState(benchmark::State& state) { count_by_state(state, true); }
void BM_CountsBySentStateInitialSchema(benchmark::State& state) { count_by_state(state, false); }
BENCHMARK(BM_CountsBySentState)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountsBySentStateInitialSchema)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
