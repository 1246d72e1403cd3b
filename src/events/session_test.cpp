#include "events/session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "events/local_db_fake.h"
#include "events/migrations.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

Event make_event(std::string id, std::int64_t ts = 1750000000) {
  return Event{std::move(id), ts, Json::object({{"event_type", "user"}}), SentState::Unsent};
}

TEST(SessionTest, MakingEngineAndSessionOpensNoFileTheFirstStatementDoes) {
  TempDatabase db(false);
  Session session(db.engine());
  EXPECT_FALSE(session.is_open());
  EXPECT_FALSE(std::filesystem::exists(db.path()));
  session.execute("SELECT 1");
  EXPECT_TRUE(session.is_open());
  EXPECT_TRUE(std::filesystem::exists(db.path()));
}

TEST(SessionTest, ChangesBecomeVisibleOnlyAfterCommit) {
  TempDatabase db;
  Session writer(db.engine());
  add(writer, make_event("a"));
  EXPECT_TRUE(writer.in_transaction());
  {
    Session reader(db.engine());
    EXPECT_EQ(count_events(reader), 0);
  }
  writer.commit();
  EXPECT_FALSE(writer.in_transaction());
  Session reader(db.engine());
  EXPECT_EQ(count_events(reader), 1);
}

TEST(SessionTest, SessionClosedWithoutCommitDiscardsItsChanges) {
  TempDatabase db;
  {
    Session session(db.engine());
    add(session, make_event("a"));
    add(session, make_event("b"));
  }
  Session check(db.engine());
  EXPECT_EQ(count_events(check), 0);
}

TEST(SessionTest, ReadsHoldNoTransactionAndSeeLaterCommitsOfOthers) {
  TempDatabase db;
  Session long_lived(db.engine());
  EXPECT_EQ(count_events(long_lived), 0);
  EXPECT_FALSE(long_lived.in_transaction());
  {
    Session other(db.engine());
    add(other, make_event("a"));
    other.commit();
  }
  // No snapshot was kept from the first read, so the later write of this
  // session cannot fail on a stale snapshot either.
  EXPECT_EQ(count_events(long_lived), 1);
  EXPECT_EQ(update_sent_to_server(long_lived, {}, SentState::Sent), 1);
  long_lived.commit();
}

TEST(SessionTest, SessionIsReusableAfterCommitAndClose) {
  TempDatabase db;
  Session session(db.engine());
  add(session, make_event("a"));
  session.commit();
  add(session, make_event("b"));
  session.rollback();
  add(session, make_event("c"));
  session.commit();
  session.close();
  EXPECT_EQ(count_events(session), 2);
}

TEST(SessionTest, WritersOnSeveralThreadsAllSucceed) {
  TempDatabase db;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        try {
          Session session(db.engine());
          add(session, make_event("t" + std::to_string(t) + "-" + std::to_string(i)));
          session.commit();
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  Session check(db.engine());
  EXPECT_EQ(count_events(check), kThreads * kPerThread);
}

// An engine that keeps finished sessions' connections hands out only clean
// ones: no transaction, no statement left, the file still where it was.
TEST(SessionTest, KeptConnectionsServeLaterSessionsOnlyWhenClean) {
  TempDatabase db;
  const Engine engine(db.path().string(), BUSY_TIMEOUT_MS, 2);
  Connection first = engine.connect_for_session();
  sqlite3* const handle = first.handle();
  engine.end_session_connection(std::move(first));
  Connection again = engine.connect_for_session();
  EXPECT_EQ(again.handle(), handle);

  again.exec("BEGIN IMMEDIATE");
  engine.end_session_connection(std::move(again));
  Connection after_transaction = engine.connect_for_session();
  EXPECT_FALSE(after_transaction.in_transaction());
  {
    Connection other = engine.connect();
    other.exec("BEGIN IMMEDIATE");  // no write lock was left behind
    other.exec("ROLLBACK");
  }
  Statement open_statement = after_transaction.prepare("SELECT 1");
  engine.end_session_connection(std::move(after_transaction));
  Connection after_statement = engine.connect_for_session();
  EXPECT_EQ(sqlite3_next_stmt(after_statement.handle(), nullptr), nullptr);

  // A session left uncommitted is rolled back before its connection is kept.
  {
    Session s(engine);
    add(s, make_event("a"));
    s.commit();
  }
  {
    Session s(engine);
    add(s, make_event("b"));
  }
  Session check(engine);
  EXPECT_EQ(count_events(check), 1);
  EXPECT_FALSE(check.in_transaction());
  check.close();

  // The file moved away: the next session opens what is at the path now.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(db.path().string() + suffix, db.dir() / (std::string("moved") + suffix), ec);
  }
  Session fresh(engine);
  Statement tables = fresh.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'event'");
  ASSERT_TRUE(tables.step());
  EXPECT_EQ(tables.column_int64(0), 0);
}

TEST(SessionTest, TheServicesEngineStoresEventAfterEventOnOneConnection) {
  TempDatabase db;
  const std::unique_ptr<const Engine> engine = make_service_engine(db.path().string());
  for (int i = 0; i < 3; ++i) {
    Session session(*engine);
    add(session, make_event("e" + std::to_string(i)));
    session.commit();
  }
  // A connection counts the rows it changed since it opened: a fresh one has none.
  Connection next = engine->connect_for_session();
  EXPECT_EQ(sqlite3_total_changes64(next.handle()), 3) << "each event's session opened a connection of its own";
}

// After the last writer, what the engine keeps is closed and the log folded back: the file
// alone holds every event, and no write-ahead log is left beside it. A later session opens anew.
TEST(SessionTest, ClosingTheKeptConnectionsLeavesNoLogBesideTheFile) {
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    TempDatabase db;
    db.engine().close_kept_connections();  // the migration's, so this engine's are the only ones
    const Engine engine(db.path().string(), BUSY_TIMEOUT_MS, kept);
    for (int i = 0; i < 5; ++i) {
      Session session(engine);
      add(session, make_event("e" + std::to_string(i)));
      session.commit();
    }
    const std::filesystem::path wal = db.path().string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal)) << kept;
    engine.close_kept_connections();
    EXPECT_FALSE(std::filesystem::exists(wal)) << "kept " << kept;
    {
      Session session(engine);
      Statement count = session.prepare("SELECT count(*) FROM event");
      ASSERT_TRUE(count.step());
      EXPECT_EQ(count.column_int64(0), 5) << kept;
    }
    engine.close_kept_connections();
    EXPECT_FALSE(std::filesystem::exists(wal)) << "kept " << kept;
  }
}

TEST(SessionTest, KeptConnectionsUnderSessionsOnTwoThreads) {
  TempDatabase db;
  const Engine engine(db.path().string(), BUSY_TIMEOUT_MS, 1);
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        try {
          Session session(engine);
          count_events(session);
          add(session, make_event("t" + std::to_string(t) + "-" + std::to_string(i)));
          if (i % 3 != 2) session.commit();  // every third left for the rollback on close
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Session check(engine);
  EXPECT_EQ(count_events(check), 2 * (kPerThread - kPerThread / 3));
}

TEST(SessionTest, WriterWaitsForAnotherConnectionsLockInsteadOfFailing) {
  TempDatabase db;
  Connection holder = db.engine().connect();
  holder.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.exec("COMMIT");
  });
  Session session(db.engine());
  const auto start = std::chrono::steady_clock::now();
  add(session, make_event("a"));
  session.commit();
  release.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  Session check(db.engine());
  EXPECT_EQ(count_events(check), 1);
}

TEST(SessionTest, LockHeldLongerThanTheBusyTimeoutFailsWithDatabaseLocked) {
  TempDatabase db(true, /*busy_timeout_ms=*/30);
  Connection holder = db.engine().connect();
  holder.exec("BEGIN IMMEDIATE");
  Session session(db.engine());
  try {
    add(session, make_event("a"));
    FAIL() << "expected a busy error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_STREQ(e.what(), "database is locked");
  }
  holder.exec("ROLLBACK");
}

// ------------------------------------------------------------------ upgrade_db

// `count` sent rows of about 2 kB each.
void write_padded_rows(TempDatabase& db, int count) {
  Session writer(db.engine());
  for (int i = 0; i < count; ++i)
    add(writer, Event{"e" + std::to_string(i), 1750000000 + i, Json::object({{"pad", std::string(2000, 'x')}}),
                      SentState::Sent});
  writer.commit();
}

TEST(SessionTest, ScanOfALongHistoryKeepsTheSessionsPageCacheSmall) {
  TempDatabase db;
  write_padded_rows(db, 1500);
  // About 3 MB of rows: SQLite's default cache would keep 2 MB of them.
  Session reader(db.engine());
  const sqlite3_int64 before = sqlite3_memory_used();
  Statement scan = reader.prepare("SELECT data FROM event");
  int rows = 0;
  while (scan.step()) ++rows;
  EXPECT_EQ(rows, 1500);
  EXPECT_LT(sqlite3_memory_used() - before, 1024 * 1024);
}

TEST(SessionTest, AKeptConnectionWaitsWithoutThePagesItsSessionRead) {
  TempDatabase db;
  write_padded_rows(db, 400);
  const auto cache_used = [](sqlite3* handle) {
    int now = 0;
    int highest = 0;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0);
    return now;
  };
  const Engine engine(db.path().string(), BUSY_TIMEOUT_MS, 1);
  Connection conn = engine.connect_for_session();
  sqlite3* const handle = conn.handle();
  {
    Statement scan = conn.prepare("SELECT data FROM event");
    int rows = 0;
    while (scan.step()) ++rows;
    ASSERT_EQ(rows, 400);
  }
  const int read = cache_used(handle);
  ASSERT_GT(read, 256 * 1024) << "the scan should have filled the cache";
  engine.end_session_connection(std::move(conn));
  Connection kept = engine.connect_for_session();
  ASSERT_EQ(kept.handle(), handle);
  EXPECT_LT(cache_used(handle), 32 * 1024) << "after a session that read " << read << " bytes of pages";
  // What it gave back reads as before.
  Statement count = kept.prepare("SELECT COUNT(*) FROM event");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 400);
}

TEST(SessionTest, CorruptFileFailsTheSessionsFirstStatement) {
  TempDatabase db(false);
  std::ofstream(db.path(), std::ios::binary) << std::string(8192, 'x');
  Session session(db.engine());
  try {
    session.execute("SELECT 1 FROM event");
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
  }
}

TEST(UpgradeDbTest, CreatesTheFileWritesTheLineAndReachesHead) {
  TempDatabase db(false);
  std::ostringstream out;
  upgrade_db(db.engine(), out);
  EXPECT_EQ(out.str(), "Database file created (if it did not exist already).\n");
  Connection conn = db.engine().connect();
  EXPECT_EQ(current_revision(conn), "5b3411a1327b");
  EXPECT_EQ(conn.query_text("PRAGMA journal_mode"), "wal");
  Session session(db.engine());
  EXPECT_EQ(count_events(session), 0);
  EXPECT_FALSE(find_key_value(session, "durer_boot_seq"));
}

TEST(UpgradeDbTest, SecondRunChangesNothing) {
  TempDatabase db;
  {
    Session session(db.engine());
    add(session, make_event("kept"));
    session.commit();
  }
  std::ostringstream out;
  upgrade_db(db.engine(), out);
  upgrade_db(db.engine(), out);
  EXPECT_EQ(out.str(),
            "Database file created (if it did not exist already).\n"
            "Database file created (if it did not exist already).\n");
  Session session(db.engine());
  EXPECT_EQ(count_events(session), 1);
}

TEST(UpgradeDbTest, MissingFolderRaisesBeforeTheLineAndCreatesNothing) {
  TempDatabase db(false);
  const auto folder = db.dir() / "missing";
  Engine engine((folder / "local_db.db").string());
  std::ostringstream out;
  EXPECT_THROW(upgrade_db(engine, out), DatabaseError);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(UpgradeDbTest, CorruptFileRaisesAndIsLeftAsItWas) {
  TempDatabase db(false);
  const std::string junk(8192, 'x');
  std::ofstream(db.path(), std::ios::binary) << junk;
  std::ostringstream out;
  try {
    upgrade_db(db.engine(), out);
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  EXPECT_EQ(std::filesystem::file_size(db.path()), junk.size());
}

TEST(UpgradeDbTest, UnknownRevisionStopsTheUpgradeAndKeepsTheData) {
  // A newer build's revision, and one a development build once carried with
  // a second index: either way this build does not know the schema.
  for (const std::string revision : {"ffffffffffff", "e3d1f0a9c6b2"}) {
    TempDatabase db;
    {
      Session session(db.engine());
      add(session, make_event("kept"));
      session.execute("UPDATE db_revision SET version_num = ?", {revision});
      session.commit();
    }
    std::ostringstream out;
    try {
      upgrade_db(db.engine(), out);
      ADD_FAILURE() << revision << ": expected a migration error";
    } catch (const MigrationError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + revision + "'"), std::string::npos) << e.what();
    }
    Session session(db.engine());
    EXPECT_EQ(count_events(session), 1);
    Connection conn = db.engine().connect();
    EXPECT_EQ(current_revision(conn), revision);
  }
}

TEST(UpgradeDbTest, ExistingEventTableWithoutRevisionFailsAndRecordsNothing) {
  TempDatabase db(false);
  {
    Connection conn = db.engine().connect();
    conn.exec("CREATE TABLE event (event_id VARCHAR NOT NULL PRIMARY KEY)");
  }
  std::ostringstream out;
  try {
    upgrade_db(db.engine(), out);
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "table event already exists");
  }
  Connection conn = db.engine().connect();
  EXPECT_EQ(current_revision(conn), std::nullopt);
  EXPECT_FALSE(conn.query_text("SELECT name FROM sqlite_master WHERE name = 'key_value_store'"));
}

}  // namespace
}  // namespace talvenor::events
