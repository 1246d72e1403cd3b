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

}  // namespace
}  // namespace talvenor::core
