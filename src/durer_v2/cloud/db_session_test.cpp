/*
 * Runs init_db, get_session and the migration functions on SQLite databases, mostly files in
 * temporary folders, and inspects the outcome through plain connections beside the sessions under
 * test. The fixture gives a test its own folder, a database path in it and a capture of the
 * DB_LOGGER records, so both the stored schema and the logged events can be checked. The engine
 * that init_db sets is shared by the process, so a test that opens sessions calls init_db first,
 * and the one about the missing engine runs in a fresh process.
 */
#include "durer_v2/cloud/db_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

std::string uri_of(const std::filesystem::path& p) { return "sqlite:///" + p.string(); }

// Column rows "name|type|notnull|pk" and index rows "name|unique" of a table.
std::vector<std::string> describe(events::Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto cols = conn.prepare("PRAGMA table_info(" + table + ")");
  while (cols.step())
    out.push_back(*cols.column_text(1) + "|" + *cols.column_text(2) + "|" + std::to_string(cols.column_int64(3)) +
                  "|" + std::to_string(cols.column_int64(5)));
  // An index with origin "c" came from CREATE INDEX. The one SQLite makes by itself for the
  // primary key has another origin and is left out, so the expected lists name only the declared
  // indexes.
  auto idx = conn.prepare("PRAGMA index_list(" + table + ")");
  while (idx.step())
    if (idx.column_text(3) == "c") out.push_back("index " + *idx.column_text(1) + "|" + std::to_string(idx.column_int64(2)));
  return out;
}

// Descriptors the process holds open on `file` (the database or its WAL).
int open_descriptors(const std::filesystem::path& file) {
  int n = 0;
  std::error_code ec;
  // With the error code passed in, a missing /proc/self/fd gives an empty range and a count of 0
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    // The link's target is compared as plain text, so the file must be given by the resolved path
    // the kernel reports. An entry that cannot be read gives an empty path and is not counted.
    if (std::filesystem::read_symlink(e.path(), gone) == file) ++n;
  }
  return n;
}

class DbSessionTest : public ::testing::Test {
 protected:
  // A folder with or without migration.ini; the database file inside it.
  DbOptions opts(bool with_ini) {
    DbOptions o;
    // The path is set even when the file is absent. Left empty, it would make init_db look for a
    // migration.ini beside the test executable.
    o.migration_ini = dir.path() / "migration.ini";
    if (with_ini) {
      // The db.url names another database and the logging sections ask for a root set-up of their
      // own, so the tests would notice if init_db followed either of them.
      dir.write("migration.ini",
                "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///elsewhere.db\n\n"
                "[loggers]\nkeys = root\n[handlers]\nkeys = console\n[logger_root]\nlevel = WARN\nhandlers = console\n");
    } else {
      // A test may ask for both kinds in turn, so a file written by an earlier opts(true) has to
      // go.
      std::filesystem::remove(o.migration_ini);
    }
    return o;
  }
  std::vector<std::string> db_events() const {
    std::vector<std::string> out;
    for (auto& r : cap.records()) out.push_back(r.event);
    return out;
  }

  // The folder is declared before the path that is built from it, since members are initialised in
  // this order.
  testing::TempDir dir{"durer-v2-db"};
  std::filesystem::path db = dir.path() / "durer_v2.db";
  core::logging::ScopedCapture cap{DB_LOGGER};
};

TEST(DbSessionBeforeInit, GetSessionNamesTheMissingInitDb) {
  // The threadsafe style starts the test binary again for the child, so an init_db run by an
  // earlier test in this process leaves no engine there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no init_db has run
  EXPECT_EXIT(
      {
        try {
          get_session();
        } catch (const std::runtime_error& e) {
          // The exit code tells the outcomes apart: 0 for the exact message, 3 for a runtime_error
          // with another text, 4 when nothing was thrown.
          std::_Exit(std::string(e.what()) == "Database not initialised \u2014 call init_db() first" ? 0 : 3);
        }
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DbSessionTest, InitDbAcceptsOnlyAbsoluteSqliteUris) {
  // The last entry needs its length of 18 spelled out: 10 characters of scheme, 6 of /tmp/a, the
  // NUL and the b. Without the length the string would end at the NUL and become an acceptable
  // URI.
  const std::string bad[] = {"", "sqlite://", "sqlite:///", "sqlite:///relative.db", "postgresql:///x",
                             "sqlite:////tmp/x.db?mode=ro", std::string("sqlite:////tmp/a\0b", 18)};
  for (const auto& uri : bad) {
    try {
      init_db(uri, opts(false));
      ADD_FAILURE() << "accepted " << uri;
    } catch (const std::invalid_argument& e) {
      // what() ends at the first NUL, so only the part of the URI before it can be looked for. For
      // the empty URI this check holds for any message.
      EXPECT_NE(std::string(e.what()).find(uri.substr(0, uri.find('\0'))), std::string::npos) << e.what();
    }
  }
}

TEST_F(DbSessionTest, BothSchemaPathsGiveTheSameTablesAndOnlyMigrationRecordsARevision) {
  // The second database gets a folder of its own, so the two schema paths share no file.
  testing::TempDir other{"durer-v2-db-created"};
  const auto created = other.path() / "durer_v2.db";

  init_db(uri_of(db), opts(true));
  EXPECT_EQ(db_events(), (std::vector<std::string>{"db_migrations_complete", "db_initialised"}));
  EXPECT_EQ(cap.records().back().fields[0].second, uri_of(db));
  // Dropping the first run's records lets the next comparison list the second run's events alone.
  cap.clear();
  init_db(uri_of(created), opts(false));
  EXPECT_EQ(db_events(), (std::vector<std::string>{"db_creating_tables", "db_initialised"}));

  events::Connection migrated(db.string());
  events::Connection plain(created.string());
  // The key column reads 1|1, not null and primary key; the others are nullable. The 0 after an
  // index name means it is not unique.
  const std::vector<std::string> event_shape{"event_id|VARCHAR|1|1",
                                             "timestamp|INTEGER|0|0",
                                             "data|JSON|0|0",
                                             "sent_to_server|BOOLEAN|0|0",
                                             "index ix_event_sent_to_server_timestamp|0",
                                             "index ix_event_timestamp|0"};
  const std::vector<std::string> kv_shape{"key|VARCHAR|1|1", "value|JSON|0|0"};
  for (auto* conn : {&migrated, &plain}) {
    EXPECT_EQ(describe(*conn, "event"), event_shape);
    EXPECT_EQ(describe(*conn, "key_value_store"), kv_shape);
    EXPECT_EQ(conn->query_text("PRAGMA journal_mode"), "wal");
  }
  EXPECT_EQ(events::current_revision(migrated), "002_unsent_index");
  // Tables made straight from the rows carry no revision, which is what a later upgrade has to
  // cope with.
  EXPECT_EQ(events::current_revision(plain), std::nullopt);
}

TEST_F(DbSessionTest, RowsReadBackWithTheirDefaultsAndKeysAreUnique) {
  init_db(uri_of(db), opts(true));
  {
    Session s = get_session();
    add(s, Event{"e1"});
    // The non-ASCII serial checks that text inside the JSON column survives the round trip.
    add(s, Event{"e2", 1700000000, Json{{"event_type", "DeviceConnected"}, {"serial", "S\u00e9"}}, true});
    events::add(s, KeyValueStore{"empty"});
    events::add(s, KeyValueStore{"durer_boot_seq", Json{{"value", 7}}});
    s.commit();
  }
  Session s = get_session();
  // The flag left unset when e1 was added comes back as false, while its timestamp and data stay
  // null.
  EXPECT_EQ(find_event(s, "e1"), (Event{"e1", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(find_event(s, "e2")->data->at("serial"), "S\u00e9");
  EXPECT_EQ(find_event(s, "missing"), std::nullopt);
  EXPECT_EQ(events::find_key_value(s, "empty")->value, std::nullopt);
  EXPECT_EQ(events::find_key_value(s, "durer_boot_seq")->value, (Json{{"value", 7}}));
  EXPECT_THROW(add(s, Event{"e1"}), events::IntegrityError);
  EXPECT_THROW(events::add(s, KeyValueStore{"empty"}), events::IntegrityError);
  // The refused inserts are undone, and the count then shows that only the two committed events
  // exist.
  s.rollback();
  EXPECT_EQ(events::count_events(s), 2);
}

TEST_F(DbSessionTest, SessionsAreSeparateAndOutliveALaterInitDb) {
  init_db(uri_of(db), opts(true));
  Session first = get_session();
  Session second = get_session();
  add(first, Event{"only-in-first-db"});
  first.commit();
  // Closing one session must not disturb the other, which goes on reading and writing below.
  second.close();
  EXPECT_TRUE(find_event(first, "only-in-first-db"));

  testing::TempDir other{"durer-v2-db-next"};
  init_db(uri_of(other.path() / "next.db"), opts(true));
  add(first, Event{"still-first"});  // the earlier engine is kept alive by its session
  first.commit();
  events::Connection check(db.string());
  auto stmt = check.prepare("SELECT count(*) FROM event");
  ASSERT_TRUE(stmt.step());
  // Both rows written through the first session are in the first file: the one before the second
  // init_db and the one after it.
  EXPECT_EQ(stmt.column_int64(0), 2);
  Session fresh = get_session();
  EXPECT_EQ(events::count_events(fresh), 0);
}

// SQLite keeps a closed connection's descriptor on the file open while any
// other connection of the process holds the file, so the descriptors follow
// the most sessions ever open at once: after init_db they stay as many,
// however many threads store rows side by side.
TEST_F(DbSessionTest, SessionsSideBySideLeaveTheDescriptorsInitDbOpened) {
  init_db(uri_of(db), opts(true));
  const std::filesystem::path wal = db.string() + "-wal";
  const int db_fds = open_descriptors(db);
  const int wal_fds = open_descriptors(wal);
  // The bound allows one descriptor per kept session and one more, so at most 3 with KEPT_SESSIONS
  // at 2.
  EXPECT_LE(db_fds, static_cast<int>(KEPT_SESSIONS) + 1);
  EXPECT_LE(wal_fds, static_cast<int>(KEPT_SESSIONS) + 1);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::atomic<int> failures{0};
  for (int round = 0; round < kRounds; ++round) {
    // The latch lets the eight threads go together, so they compete for the two turns instead of
    // running one after another.
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        try {
          Session s = get_session();
          // Reading before writing makes the session use its connection for both kinds of
          // statement within one turn.
          events::count_events(s);
          add(s, Event{"r" + std::to_string(round) + "t" + std::to_string(t)});
          s.commit();
        } catch (const std::exception&) {
          // An exception leaving a thread would end the process, so it is counted and checked
          // after the joins.
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(open_descriptors(db), db_fds);
  EXPECT_EQ(open_descriptors(wal), wal_fds);
  Session s = get_session();
  // Eight threads over five rounds store one row each, so 40 rows show that no commit was lost
  // while waiting.
  EXPECT_EQ(events::count_events(s), kThreads * kRounds);
}

// A session beyond the turns waits for one to end; when none ends within the
// busy time-out it goes ahead on its own and says so.
TEST_F(DbSessionTest, ASessionBeyondTheTurnsWaitsForOneAndAtMostTheBusyTimeOut) {
  using Clock = std::chrono::steady_clock;
  DbOptions o = opts(true);
  // Short enough to sit out in the second half of the test, yet well above the 100 ms for which
  // the waiter is held back in the first.
  o.busy_timeout_ms = 400;
  init_db(uri_of(db), o);
  std::vector<std::unique_ptr<Session>> held;
  for (std::size_t i = 0; i < KEPT_SESSIONS; ++i) {
    // A Session can be neither copied nor moved, so it is built in place from the returned value;
    // make_unique would need a move.
    held.emplace_back(new Session(get_session()));
    events::count_events(*held.back());
  }
  std::atomic<bool> released{false};
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    Session s = get_session();
    // Read as soon as the turn is granted: had get_session returned without waiting, released
    // would still be false.
    waited = released.load();
    add(s, Event{"after-a-turn"});
    s.commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The flag is raised before the session goes. In the other order the waiter could get the turn
  // first and read false.
  released = true;
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(waited.load());
  const auto so_far = db_events();
  EXPECT_EQ(std::count(so_far.begin(), so_far.end(), "db_session_turn_timeout"), 0);

  // The waiter's turn is free again after the join, so this session takes it and both turns are in
  // use once more.
  held.emplace_back(new Session(get_session()));
  const auto t0 = Clock::now();
  Session extra = get_session();
  const auto spent = Clock::now() - t0;
  // The 20 ms of slack allow for a wait that ends slightly early: at 400 ms, anything from 380 up
  // to 2400 passes.
  EXPECT_GE(spent, std::chrono::milliseconds(o.busy_timeout_ms - 20));
  EXPECT_LT(spent, std::chrono::milliseconds(o.busy_timeout_ms + 2000));
  add(extra, Event{"without-a-turn"});
  extra.commit();
  // Both rows count, the waiter's and this one, so a session without a turn reads and writes like
  // the others.
  EXPECT_EQ(events::count_events(extra), 2);
  ASSERT_FALSE(cap.records().empty());
  EXPECT_EQ(cap.records().back().event, "db_session_turn_timeout");
  EXPECT_EQ(cap.records().back().level, core::logging::WARNING);
}

TEST_F(DbSessionTest, DatabaseMadeFromRowsIsAdoptedByALaterUpgrade) {
  init_db(uri_of(db), opts(false));
  {
    Session s = get_session();
    add(s, Event{"kept", 5});
    s.commit();
  }
  init_db(uri_of(db), opts(true));  // finds the tables and no revision
  events::Connection conn(db.string());
  EXPECT_EQ(events::current_revision(conn), "002_unsent_index");
  Session s = get_session();
  EXPECT_EQ(find_event(s, "kept")->timestamp, 5);
  // A second upgrade changes nothing.
  init_db(uri_of(db), opts(true));
  EXPECT_EQ(events::current_revision(conn), "002_unsent_index");
}

// Files an older build made open and are upgraded in place, rows kept: one
// at "001_initial", and tables made from the rows (no record) without the
// unsent rows' index, whether the new build runs the migrations or not.
TEST_F(DbSessionTest, FilesOfAnOlderBuildOpenAndGainTheUnsentRowsIndex) {
  // With a record the upgrade starts after 001_initial; without one the tables must first be
  // recognised. With no migrations the index still appears but no revision is written.
  const struct {
    const char* name;
    bool recorded;  // at "001_initial", else no record
    bool with_ini;  // the new build runs the migrations
    std::optional<std::string> revision_after;
  } cases[] = {{"at 001_initial, migrations", true, true, "002_unsent_index"},
               {"no record, migrations", false, true, "002_unsent_index"},
               {"no record, no migrations", false, false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder{"durer-v2-db-old"};
    const auto file = folder.path() / "durer_v2.db";
    {
      // The scope closes this connection before init_db opens the same file.
      events::Connection old(file.string());
      old.query_text("PRAGMA journal_mode=WAL");
      if (c.recorded)
        events::upgrade(old, migration_chain(), INITIAL_REVISION);
      else
        for (auto sql : initial_statements()) old.exec(sql);
      old.exec("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES ('old-unsent', 7, '{}', 0), "
               "('old-sent', 8, '{}', 1)");
    }
    init_db(uri_of(file), opts(c.with_ini));
    events::Connection conn(file.string());
    EXPECT_EQ(events::current_revision(conn), c.revision_after);
    // The stored SQL is compared word for word, so the index has the same definition whichever
    // path made it.
    EXPECT_EQ(conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'ix_event_sent_to_server_timestamp'"),
              "CREATE INDEX ix_event_sent_to_server_timestamp ON event (sent_to_server, timestamp)");
    Session s = get_session();
    EXPECT_EQ(find_event(s, "old-unsent")->sent_to_server, false);
    EXPECT_EQ(find_event(s, "old-sent")->sent_to_server, true);
    // A second start changes nothing.
    init_db(uri_of(file), opts(c.with_ini));
    EXPECT_EQ(events::current_revision(conn), c.revision_after);
  }
}

TEST_F(DbSessionTest, TablesThatDifferFromTheRevisionAreNotAdopted) {
  {
    events::Connection conn(db.string());
    conn.exec("CREATE TABLE event (event_id VARCHAR NOT NULL PRIMARY KEY, timestamp INTEGER, data JSON, "
              "sent_to_server BOOLEAN)");  // no index
    conn.exec("CREATE TABLE key_value_store (key VARCHAR NOT NULL PRIMARY KEY, value JSON)");
  }
  EXPECT_THROW(init_db(uri_of(db), opts(true)), events::DatabaseError);
  events::Connection conn(db.string());
  // A refused adoption must leave no revision behind, or the next start would take the tables as
  // up to date.
  EXPECT_EQ(events::current_revision(conn), std::nullopt);
  const auto logged = db_events();
  EXPECT_TRUE(std::find(logged.begin(), logged.end(), "db_initialised") == logged.end());
}

TEST_F(DbSessionTest, MigrationLeavesProcessLoggingAlone) {
  auto& root = core::logging::root_logger();
  // Taken before init_db, because the WARN level and console handler in the ini would show up as a
  // difference afterwards.
  const auto handlers = root.handlers();
  const int level = root.level();
  init_db(uri_of(db), opts(true));  // the file carries logging sections
  EXPECT_EQ(root.handlers(), handlers);
  EXPECT_EQ(root.level(), level);
}

TEST_F(DbSessionTest, DowngradeToBaseRemovesTablesIndexAndRecord) {
  init_db(uri_of(db), opts(true));
  events::Connection conn(db.string());
  events::downgrade(conn, migration_chain(), "base");
  // The record table db_revision is in the list too, so a downgrade to base has to remove the
  // bookkeeping as well as the tables.
  auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name IN "
                           "('event', 'key_value_store', 'ix_event_timestamp', "
                           "'ix_event_sent_to_server_timestamp', 'db_revision')");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_int64(0), 0);
}

TEST_F(DbSessionTest, TamperedJsonColumnIsAClearError) {
  init_db(uri_of(db), opts(true));
  {
    events::Connection conn(db.string());
    // Inserted past the model functions, which take parsed JSON and could not store this broken
    // text.
    conn.exec("INSERT INTO event (event_id, data) VALUES ('bad', '{\"unterminated')");
  }
  Session s = get_session();
  try {
    find_event(s, "bad");
    ADD_FAILURE() << "no error";
  } catch (const events::DatabaseError& e) {
    // The message has to name the column, so that a reader of the log knows which value is broken.
    EXPECT_NE(std::string(e.what()).find("data"), std::string::npos);
  }
}

TEST(DbModels, TextForms) {
  EXPECT_EQ(repr(Event{"a", std::nullopt, std::nullopt, false}), "<Event a ts=None sent=False>");
  EXPECT_EQ(repr(Event{"b", 12, std::nullopt, true}), "<Event b ts=12 sent=True>");
  // An unset flag prints as None, distinct from the False of a flag that was set.
  EXPECT_EQ(repr(Event{"c"}), "<Event c ts=None sent=None>");
  EXPECT_EQ(repr(KeyValueStore{"durer_boot_seq"}), "<KV durer_boot_seq>");
}

TEST(DbMigration, OfflineSqlOpensNothingAndUnknownTargetsFail) {
  const auto sql = upgrade_sql("head");
  EXPECT_NE(sql.find("CREATE TABLE event"), std::string::npos);
  EXPECT_NE(sql.find("VALUES ('001_initial')"), std::string::npos);
  EXPECT_NE(sql.find("CREATE INDEX ix_event_sent_to_server_timestamp"), std::string::npos);
  EXPECT_EQ(sql, upgrade_sql("002_unsent_index"));
  const auto first = upgrade_sql("001_initial");
  // Stopping at the first revision must leave out the index that the second one adds.
  EXPECT_EQ(first.find("ix_event_sent_to_server_timestamp"), std::string::npos);
  EXPECT_THROW(upgrade_sql("003_next"), events::MigrationError);
  // The text, run as it is, leaves what the online upgrade leaves.
  events::Connection offline(":memory:");
  offline.exec(sql);
  EXPECT_EQ(events::current_revision(offline), "002_unsent_index");
  events::Connection online(":memory:");
  events::upgrade(online, migration_chain());
  // Ordering by name makes the comparison independent of creation order, and group_concat skips
  // the null SQL of automatic indexes.
  const std::string schema = "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)";
  EXPECT_EQ(offline.query_text(schema), online.query_text(schema));
}

}  // namespace
}  // namespace talvenor::durer_v2
