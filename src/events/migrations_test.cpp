#include "events/migrations.h"

#include <gtest/gtest.h>

#include <vector>

#include "events/local_db_fake.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

std::vector<std::string> schema_objects(Connection& conn) {
  Statement stmt = conn.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
      "rowid");
  std::vector<std::string> out;
  while (stmt.step()) {
    out.push_back(*stmt.column_text(0));
  }
  return out;
}

TEST(MigrationsTest, InitialRevisionCreatesExactlyTheTablesAndIndex) {
  TempDatabase db(false);
  Connection conn = db.engine().connect();
  ASSERT_EQ(revisions().front().revision, INITIAL_REVISION);
  ASSERT_FALSE(revisions().front().down_revision);
  upgrade(conn, INITIAL_REVISION);
  EXPECT_EQ(schema_objects(conn),
            (std::vector<std::string>{"table event", "index ix_event_timestamp",
                                      "table key_value_store", "table db_revision"}));
  EXPECT_EQ(conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'event'"),
            "CREATE TABLE event (\n"
            "\tevent_id VARCHAR NOT NULL, \n"
            "\ttimestamp INTEGER, \n"
            "\tdata JSON, \n"
            "\tsent_to_server BOOLEAN, \n"
            "\tPRIMARY KEY (event_id), \n"
            "\tUNIQUE (event_id)\n"
            ")");
  EXPECT_EQ(conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'ix_event_timestamp'"),
            "CREATE INDEX ix_event_timestamp ON event (timestamp)");
  EXPECT_EQ(conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'key_value_store'"),
            "CREATE TABLE key_value_store (\n"
            "\tkey VARCHAR NOT NULL, \n"
            "\tvalue JSON, \n"
            "\tPRIMARY KEY (key), \n"
            "\tUNIQUE (key)\n"
            ")");
  EXPECT_EQ(current_revision(conn), std::string(INITIAL_REVISION));
}

TEST(MigrationsTest, SchemaMatchesWhatTheRecordTypesExpect) {
  TempDatabase db;
  Connection conn = db.engine().connect();
  for (const TableInfo& table : metadata()) {
    Statement stmt = conn.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)");
    stmt.bind(1, table.name);
    std::size_t i = 0;
    while (stmt.step()) {
      ASSERT_LT(i, table.columns.size()) << table.name;
      const ColumnInfo& col = table.columns[i++];
      EXPECT_EQ(*stmt.column_text(0), col.name);
      EXPECT_EQ(*stmt.column_text(1), col.declared_type);
      EXPECT_EQ(stmt.column_int64(2) == 0, col.nullable) << col.name;
      EXPECT_EQ(stmt.column_int64(3) != 0, col.primary_key) << col.name;
    }
    EXPECT_EQ(i, table.columns.size()) << table.name;
    for (auto index : table.indexes) {
      Statement idx = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
      idx.bind(1, index);
      EXPECT_TRUE(idx.step()) << index;
    }
  }
}

TEST(MigrationsTest, DowngradeDropsEverythingAndLeavesTheDatabaseAtBase) {
  TempDatabase db;
  Connection conn = db.engine().connect();
  downgrade(conn, "base");
  EXPECT_EQ(current_revision(conn), std::nullopt);
  EXPECT_TRUE(schema_objects(conn).empty());
  upgrade(conn);
  EXPECT_EQ(current_revision(conn), std::string(head_revision()));
}

TEST(MigrationsTest, SentIndexRevisionFollowsTheInitialOneBothWays) {
  TempDatabase db(false);
  Connection conn = db.engine().connect();
  upgrade(conn, INITIAL_REVISION);
  conn.exec("INSERT INTO event (event_id, timestamp, sent_to_server) VALUES ('kept', 1, 0)");
  upgrade(conn);
  EXPECT_EQ(current_revision(conn), std::string(SENT_INDEX_REVISION));
  EXPECT_EQ(head_revision(), SENT_INDEX_REVISION);
  EXPECT_EQ(conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'ix_event_sent_to_server_timestamp'"),
            "CREATE INDEX ix_event_sent_to_server_timestamp ON event (sent_to_server, timestamp)");
  downgrade(conn, INITIAL_REVISION);
  EXPECT_EQ(current_revision(conn), std::string(INITIAL_REVISION));
  EXPECT_EQ(schema_objects(conn),
            (std::vector<std::string>{"table event", "index ix_event_timestamp",
                                      "table key_value_store", "table db_revision"}));
  EXPECT_EQ(conn.query_text("SELECT event_id FROM event"), "kept");
}

// A chain of our own, to see how a run behaves around a failing step.
void create_a(Connection& c) { c.exec("CREATE TABLE a (x INTEGER)"); }
void drop_a(Connection& c) { c.exec("DROP TABLE a"); }
void create_b_twice(Connection& c) {
  c.exec("CREATE TABLE b (x INTEGER)");
  c.exec("CREATE TABLE b (x INTEGER)");
}
void drop_b(Connection& c) { c.exec("DROP TABLE b"); }
constexpr Revision kTestChain[] = {
    {"aaaaaaaaaaaa", std::nullopt, &create_a, &drop_a},
    {"bbbbbbbbbbbb", "aaaaaaaaaaaa", &create_b_twice, &drop_b},
};

TEST(MigrationsTest, FailedStepLeavesTheRecordAndSchemaOfBeforeTheRun) {
  TempDatabase db(false);
  Connection conn = db.engine().connect();
  EXPECT_THROW(upgrade(conn, kTestChain, "head"), DatabaseError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(current_revision(conn), std::nullopt);
  EXPECT_TRUE(schema_objects(conn).empty());
  upgrade(conn, kTestChain, "aaaaaaaaaaaa");
  EXPECT_EQ(current_revision(conn), "aaaaaaaaaaaa");
  EXPECT_THROW(upgrade(conn, kTestChain, "head"), DatabaseError);
  EXPECT_EQ(current_revision(conn), "aaaaaaaaaaaa");
}

TEST(MigrationsTest, UnknownTargetOrRecordIsAMigrationError) {
  TempDatabase db;
  Connection conn = db.engine().connect();
  EXPECT_THROW(upgrade(conn, "123456789abc"), MigrationError);
  EXPECT_THROW(upgrade(conn, kTestChain, "head"), MigrationError);
  EXPECT_EQ(current_revision(conn), std::string(head_revision()));
}

TEST(MigrationsTest, BrokenChainIsRefusedBeforeTouchingTheDatabase) {
  constexpr Revision broken[] = {
      {"aaaaaaaaaaaa", std::nullopt, &create_a, &drop_a},
      {"bbbbbbbbbbbb", "cccccccccccc", &create_b_twice, &drop_b},
  };
  TempDatabase db(false);
  Connection conn = db.engine().connect();
  EXPECT_THROW(upgrade(conn, broken, "head"), MigrationError);
  EXPECT_TRUE(schema_objects(conn).empty());
}

}  // namespace
}  // namespace talvenor::events
