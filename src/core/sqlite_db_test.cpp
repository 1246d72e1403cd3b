#include "core/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/scratch.h"

namespace talvenor::core {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The umask of a test process may be anything: the modes must not depend on it.
class OpenUmask {
 public:
  explicit OpenUmask(mode_t mask) : old_(::umask(mask)) {}
  ~OpenUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Connections kept open between uses, each with a session's 512 KiB cache and
// each having read a database far larger than that: what SQLite holds of the
// heap for all of them together, with the process's bound set to `bound` (0:
// none).
std::int64_t heap_of_kept_connections(const std::filesystem::path& db, std::int64_t bound) {
  const std::int64_t before_bound = bound_sqlite_heap(bound);
  std::vector<std::unique_ptr<Connection>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<Connection>(db.string()));
    kept.back()->exec("PRAGMA cache_size=-512");
    EXPECT_EQ(kept.back()->query_text("SELECT count(*) FROM t WHERE length(x) > 0"), "1500");
  }
  const std::int64_t used = sqlite3_memory_used();
  kept.clear();
  bound_sqlite_heap(before_bound);
  return used;
}

TEST(SqliteHeap, ConnectionsKeptOpenHoldNoMoreThanTheBoundTogether) {
  talvenor::testing::TempDir dir;
  const std::filesystem::path db = dir.path() / "big.db";
  {
    Connection writer(db.string());
    writer.exec("CREATE TABLE t(x TEXT)");
    writer.begin_immediate();
    Statement insert = writer.prepare("INSERT INTO t(x) VALUES (?)");
    for (int i = 0; i < 1500; ++i) {
      insert.bind(1, std::to_string(i) + std::string(2000, 'x'));
      insert.execute();
      insert.reset();
    }
    writer.commit();
  }
  // About 3 MB of rows: unbounded, the three caches fill to 512 KiB each.
  const std::int64_t base = sqlite3_memory_used();
  const std::int64_t unbounded = heap_of_kept_connections(db, 0);
  EXPECT_GT(unbounded - base, 1400 * 1024) << "the fixture no longer fills the caches";
  const std::int64_t bounded = heap_of_kept_connections(db, SQLITE_HEAP_BOUND);
  // Soft: pages in use by a statement and the statements themselves go beyond it a little.
  EXPECT_LE(bounded, SQLITE_HEAP_BOUND + 128 * 1024);
  EXPECT_EQ(bound_sqlite_heap(0), 0) << "the bound in force before comes back";
}

TEST(SqliteFiles, ANewDatabaseAndItsJournalsAreTheOwnersAlone) {
  talvenor::testing::TempDir dir;
  const std::filesystem::path db = dir.path() / "events.db";
  OpenUmask open_mask(0);
  {
    Connection conn(db.string(), OpenOptions{});
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("CREATE TABLE t (x INTEGER)");
    conn.exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "events.db-wal"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "events.db-shm"), 0600u);
  }
  // An existing file keeps its mode: the folder is what closes it.
  ::chmod(db.c_str(), 0640);
  { Connection again(db.string(), OpenOptions{}); }
  EXPECT_EQ(mode_of(db), 0640u);
  // No file is made where SQLite is not to create one.
  const std::filesystem::path none = dir.path() / "none.db";
  EXPECT_THROW(Connection(none.string(), OpenOptions{.create = false}), DatabaseError);
  EXPECT_FALSE(std::filesystem::exists(none));
}

// A link an account planted in the database's place, or in a journal's, has the opener
// create, change or read nothing at its target; links in the folders above are followed.
TEST(SqliteFiles, ALinkInTheDatabasesOrAJournalsPlaceIsNeverFollowed) {
  namespace fs = std::filesystem;
  talvenor::testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "data");
  const fs::path db = dir.path() / "data" / "events.db";  // through the folder's link
  const fs::path target = dir.path() / "target";
  struct Case {
    const char* link;  // beside events.db, "" for events.db itself
    const char* journal_mode;
    OpenOptions options;
    bool target_is_a_database;  // else nothing is there
  };
  const Case cases[] = {
      {"", "WAL", OpenOptions{}, false},
      {"", "DELETE", OpenOptions{.create = false}, false},
      {"", "", OpenOptions{.read_only = true}, true},
      {"-wal", "WAL", OpenOptions{}, false},
      {"-shm", "WAL", OpenOptions{}, false},
      {"-journal", "DELETE", OpenOptions{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("events.db") + c.link + ", " + c.journal_mode + (c.options.create ? "" : ", no create") +
                 (c.options.read_only ? ", read only" : ""));
    fs::remove_all(dir.path() / "real");
    fs::create_directories(dir.path() / "real");
    fs::remove(target);
    if (c.target_is_a_database) Connection(target.string()).exec("CREATE TABLE t (x INTEGER)");
    if (*c.link != 0) Connection(db.string()).exec("CREATE TABLE t (x INTEGER)");
    fs::create_symlink(target, db.string() + c.link);
    const auto before = fs::exists(target) ? fs::last_write_time(target) : fs::file_time_type{};
    bool done = false;
    try {
      Connection conn(db.string(), c.options);
      if (!c.options.read_only) conn.exec(std::string("PRAGMA journal_mode=") + c.journal_mode);
      conn.exec(c.options.read_only ? "SELECT count(*) FROM t" : "INSERT INTO t VALUES (1)");
      done = true;
    } catch (const DatabaseError& e) {
      if (*c.link == 0) {
        EXPECT_EQ(std::string(e.what()), db.string() + " is a link: refused");
      }
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), c.target_is_a_database) << "made through the link";
    if (c.target_is_a_database) {
      EXPECT_EQ(fs::last_write_time(target), before);
    }
    EXPECT_TRUE(fs::is_symlink(db.string() + c.link));
  }
  // Without a planted link the database opens through the folder's link.
  fs::remove_all(dir.path() / "real");
  fs::create_directories(dir.path() / "real");
  Connection(db.string()).exec("CREATE TABLE t (x INTEGER)");
  EXPECT_TRUE(fs::exists(dir.path() / "real" / "events.db"));
}

}  // namespace
}  // namespace talvenor::core
