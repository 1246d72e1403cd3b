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

TEST(MigrationsTest, OneRevisionIsBaseAndHead) {
  ASSERT_EQ(revisions().size(), 1u);
  EXPECT_EQ(head_revision(), "5b3411a1327b");
  TempDatabase db;
  Connection conn = db.engine().connect();
  EXPECT_EQ(current_revision(conn), "5b3411a1327b");
  Statement named = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  std::vector<std::string> indexes;
  while (named.step()) indexes.push_back(*named.column_text(0));
  EXPECT_EQ(indexes, std::vector<std::string>{"ix_event_timestamp"});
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

void create_b(Connection& c) { c.exec("CREATE TABLE b (x INTEGER)"); }
void create_c(Connection& c) { c.exec("CREATE TABLE c (x INTEGER)"); }
void drop_c(Connection& c) { c.exec("DROP TABLE c"); }
constexpr Revision kThreeChain[] = {
    {"aaaaaaaaaaaa", std::nullopt, &create_a, &drop_a},
    {"bbbbbbbbbbbb", "aaaaaaaaaaaa", &create_b, &drop_b},
    {"cccccccccccc", "bbbbbbbbbbbb", &create_c, &drop_c},
};

TEST(MigrationsTest, RunsAgainstTheDirectionRaiseAndChangeNothing) {
  struct Case {
    const char* name;
    const char* at;  // recorded revision before the run ("" : base)
    bool up;
    const char* target;
    bool raises;
  };
  const Case cases[] = {
      {"upgrade to an older revision", "bbbbbbbbbbbb", true, "aaaaaaaaaaaa", true},
      {"upgrade from head to an older one", "cccccccccccc", true, "aaaaaaaaaaaa", true},
      {"downgrade to a newer revision", "aaaaaaaaaaaa", false, "cccccccccccc", true},
      {"downgrade from base to a revision", "", false, "aaaaaaaaaaaa", true},
      {"downgrade to head from below it", "bbbbbbbbbbbb", false, "cccccccccccc", true},
      {"upgrade to the recorded revision", "bbbbbbbbbbbb", true, "bbbbbbbbbbbb", false},
      {"downgrade to the recorded revision", "bbbbbbbbbbbb", false, "bbbbbbbbbbbb", false},
  };
  for (const Case& c : cases) {
    TempDatabase db(false);
    Connection conn = db.engine().connect();
    if (*c.at) upgrade(conn, kThreeChain, c.at);
    const auto before = schema_objects(conn);
    const auto run = [&] {
      if (c.up) {
        upgrade(conn, kThreeChain, c.target);
      } else {
        downgrade(conn, kThreeChain, c.target);
      }
    };
    if (c.raises) {
      try {
        run();
        ADD_FAILURE() << c.name << ": no error";
      } catch (const MigrationError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("Destination ") + c.target), std::string::npos)
            << c.name << ": " << e.what();
      }
    } else {
      EXPECT_NO_THROW(run()) << c.name;
    }
    EXPECT_EQ(current_revision(conn), *c.at ? std::optional<std::string>(c.at) : std::nullopt) << c.name;
    EXPECT_EQ(schema_objects(conn), before) << c.name;
  }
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
