#include "events/store_retry.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/sqlite_db.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;

TEST(StoreUnwritable, TellsAStoreThatCannotBeWrittenFromOtherFailures) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool unwritable;
    std::filesystem::path file = {};
  };
  const Case cases[] = {
      {"full disk", std::make_exception_ptr(core::DatabaseError("database or disk is full", SQLITE_FULL)), true},
      {"I/O error", std::make_exception_ptr(core::DatabaseError("disk I/O error", SQLITE_IOERR)), true},
      {"read-only", std::make_exception_ptr(core::DatabaseError("attempt to write a readonly database", SQLITE_READONLY)), true},
      // A folder where the file belongs, in a folder that can be written: no passing cause.
      {"cannot open", std::make_exception_ptr(core::DatabaseError("unable to open database file", SQLITE_CANTOPEN)), false,
       std::filesystem::temp_directory_path() / "local_db.db"},
      {"no space for a file", std::make_exception_ptr(core::FileError("cannot write", "/d/f", ENOSPC)), true},
      {"read-only file system", std::make_exception_ptr(std::system_error(EROFS, std::generic_category())), true},
      {"damaged file", std::make_exception_ptr(core::DatabaseError("database disk image is malformed", SQLITE_CORRUPT)), false},
      {"not a database", std::make_exception_ptr(core::DatabaseError("file is not a database", SQLITE_NOTADB)), false},
      {"busy", std::make_exception_ptr(core::DatabaseError("database is locked", SQLITE_BUSY)), false},
      {"another error", std::make_exception_ptr(std::runtime_error("no such table: event")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(store_unwritable(e, c.file), c.unwritable);
    }
  }
}

TEST(StoreUnwritable, TheLineNamesTheFileItsFolderAndItsFreeSpace) {
  const std::string line = store_unwritable_line("/tmp/local_db.db", core::DatabaseError("database or disk is full", SQLITE_FULL));
  EXPECT_EQ(line.rfind("cannot write the database /tmp/local_db.db: database or disk is full (its folder /tmp has ", 0), 0u)
      << line;
  EXPECT_EQ(line.substr(line.size() - 12), " bytes free)") << line;
}

// The tries come after 1, 2, 4 ... seconds, at most a minute apart; each new
// kind of failure is told once; the first that works ends them.
TEST(StoreRetry, TriesAgainWithADoublingPauseUntilTheStoreCanBeWritten) {
  core::FakeClock clock;
  std::atomic<int> attempts{0};
  std::atomic<int> fail_until{9};
  std::mutex mu;
  std::vector<std::string> told;
  std::vector<std::chrono::steady_clock::duration> tried_at;
  const auto t0 = clock.monotonic();
  std::atomic<bool> done{false};
  StoreRetry::Hooks hooks;
  hooks.attempt = [&] {
    {
      std::lock_guard lock(mu);
      tried_at.push_back(clock.monotonic() - t0);
    }
    const int n = ++attempts;
    if (n < fail_until) throw core::DatabaseError(n < 5 ? "database or disk is full" : "disk I/O error", SQLITE_FULL);
  };
  hooks.done = [&] { done = true; };
  hooks.changed = [&](const std::exception& e) {
    std::lock_guard lock(mu);
    told.emplace_back(e.what());
  };
  hooks.already_said = "database or disk is full";
  StoreRetry retry(hooks, clock);
  const auto attempts_reach = [&](int n) {
    for (int spin = 0; spin < 5000 && attempts.load() < n; ++spin) std::this_thread::sleep_for(1ms);
    return attempts.load() >= n;
  };
  const int pauses[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1)) << i;
    if (pauses[i] > 1) {
      clock.advance(std::chrono::seconds(pauses[i] - 1));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(attempts.load(), i) << "a try before its pause ended, pause " << i;
    }
    clock.advance(1s);
    ASSERT_TRUE(attempts_reach(i + 1)) << i;
  }
  for (int spin = 0; spin < 5000 && !done; ++spin) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done.load());
  EXPECT_TRUE(retry.done());
  EXPECT_EQ(retry.tries(), 9);
  std::vector<long> seconds;
  for (auto d : tried_at) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  EXPECT_EQ(seconds, (std::vector<long>{1, 3, 7, 15, 31, 63, 123, 183, 243}));
  EXPECT_EQ(told, std::vector<std::string>{"disk I/O error"});
}

TEST(StoreRetry, ADestroyedRetryEndsItsWaitAndJoins) {
  std::atomic<int> attempts{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    StoreRetry::Hooks hooks;
    hooks.attempt = [&] { ++attempts; };
    StoreRetry retry(hooks);  // the real clock: its first try is a second away
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(attempts.load(), 0);
}

}  // namespace
}  // namespace talvenor::events
