// The database as the sqlite3 command-line tool sees it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/process.h"
#include "events/local_db_fake.h"
#include "events/migrations.h"
#include "events/models.h"
#include "events/session.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;

std::string cli(const TempDatabase& db, const std::string& input) {
  core::ProcessOptions options;
  options.input = input;
  options.timeout = 20s;
  const auto result = core::run_process({"sqlite3", db.path().string()}, options);
  EXPECT_TRUE(result.ok()) << result.output;
  return result.output;
}

class SqliteCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("sqlite3")) {
      GTEST_SKIP() << "sqlite3 command-line tool not installed";
    }
  }
};

TEST_F(SqliteCliTest, SchemaAfterUpgradeIsExactlyTheRevisionsDdl) {
  TempDatabase db;
  EXPECT_EQ(cli(db, ".schema event\n.schema key_value_store\n"),
            "CREATE TABLE event (\n"
            "\tevent_id VARCHAR NOT NULL, \n"
            "\ttimestamp INTEGER, \n"
            "\tdata JSON, \n"
            "\tsent_to_server BOOLEAN, \n"
            "\tPRIMARY KEY (event_id), \n"
            "\tUNIQUE (event_id)\n"
            ");\n"
            "CREATE INDEX ix_event_timestamp ON event (timestamp);\n"
            "CREATE TABLE key_value_store (\n"
            "\tkey VARCHAR NOT NULL, \n"
            "\tvalue JSON, \n"
            "\tPRIMARY KEY (key), \n"
            "\tUNIQUE (key)\n"
            ");\n");
  EXPECT_EQ(cli(db, "SELECT version_num FROM db_revision;\nPRAGMA journal_mode;\n"), "5b3411a1327b\nwal\n");
}

TEST_F(SqliteCliTest, IndexListShowsTheTimestampIndexAndTheKeyConstraints) {
  TempDatabase db;
  // The unique constraint on event_id is served by the primary key's index,
  // so SQLite keeps no second one; the timestamp index is the only one
  // created by name.
  EXPECT_EQ(cli(db, "PRAGMA index_list(event);\n"),
            "0|ix_event_timestamp|0|c|0\n"
            "1|sqlite_autoindex_event_1|1|pk|0\n");
  EXPECT_EQ(cli(db, "PRAGMA index_info(ix_event_timestamp);\n"), "0|1|timestamp\n");
  EXPECT_EQ(cli(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL;\n"),
            "ix_event_timestamp\n");
}

TEST_F(SqliteCliTest, RowsWrittenByUsReadAsPlainSqlAndBack) {
  TempDatabase db;
  {
    Session s(db.engine());
    add(s, Event{"e1", 1750000000, Json::object({{"event_type", "user"}, {"ratio", 1.0}}),
                 SentState::Unsent});
    add(s, Event{"e2", 1750000001, std::nullopt, SentState::Withheld});
    put_key_value(s, "durer_boot_seq", Json::object({{"value", 3}}));
    s.commit();
  }
  EXPECT_EQ(cli(db,
                "SELECT event_id, timestamp, data, typeof(sent_to_server), sent_to_server FROM event "
                "ORDER BY event_id;\nSELECT key, value FROM key_value_store;\n"),
            "e1|1750000000|{\"event_type\":\"user\",\"ratio\":1.0}|integer|0\n"
            "e2|1750000001||null|\n"
            "durer_boot_seq|{\"value\":3}\n");
  cli(db, "INSERT INTO event VALUES ('e3', 5, '{\"a\":[1,2]}', 1);\n");
  Session s(db.engine());
  const auto row = first_event(s, {.sent_to_server = SentState::Sent}, EventOrder::None);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->data, Json::parse(R"({"a":[1,2]})"));
}

// A write lock held by another process: our writers wait for it (up to the
// busy time-out) instead of failing at once.
TEST_F(SqliteCliTest, WriteLockHeldByTheCliIsWaitedFor) {
  TempDatabase db;
  std::thread holder([&] {
    cli(db,
        ".timeout 5000\n"
        "BEGIN IMMEDIATE;\n"
        "INSERT INTO event (event_id, timestamp) VALUES ('from-cli', 1);\n"
        ".shell sleep 2\n"
        "COMMIT;\n");
  });
  // Wait until the CLI holds the lock. It holds it for 2 s: long enough for
  // the refused write below on a loaded machine, well inside the 5 s wait.
  Engine impatient(db.engine().path(), /*busy_timeout_ms=*/0);
  bool locked = false;
  for (const auto give_up = std::chrono::steady_clock::now() + 15s;
       !locked && std::chrono::steady_clock::now() < give_up;) {
    Connection probe = impatient.connect();
    try {
      probe.exec("BEGIN IMMEDIATE");
      probe.exec("ROLLBACK");
      std::this_thread::sleep_for(5ms);
    } catch (const DatabaseError& e) {
      locked = e.code() == SQLITE_BUSY;
    }
  }
  ASSERT_TRUE(locked);

  // Without waiting, a writer is refused...
  {
    Session s(impatient);
    EXPECT_THROW(add(s, Event{"impatient", 2}), DatabaseError);
  }
  // ...with the 5 s time-out it waits for the CLI's commit and goes on.
  Session s(db.engine());
  add(s, Event{"patient", 3});
  s.commit();
  holder.join();
  EXPECT_EQ(count_events(s), 2);
  EXPECT_EQ(cli(db, "SELECT event_id FROM event ORDER BY event_id;\n"), "from-cli\npatient\n");
}

}  // namespace
}  // namespace talvenor::events
