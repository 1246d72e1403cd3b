#include "core/sqlite_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
