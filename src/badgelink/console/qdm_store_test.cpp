/*
 * Checks both stores against one contract, then the behaviour that belongs to SQLite alone. The
 * StoreContract tests run once per store and reach it only through the base interface. The
 * SqliteFixture tests also open the file through a separate core::Connection, to see rows the
 * store hides and to hold a lock against it. Time is passed in as small plain numbers, so expiry
 * needs no waiting; only the lock test measures a real clock.
 */
#include "badgelink/console/qdm_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/sqlite_db.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badgelink::qdm_store {
namespace {

using Raised = std::pair<std::string, std::string>;

// Turns a thrown BadgeLinkError into a pair of class name and text that EXPECT_EQ can compare.
// When nothing is thrown the pair starts with "none", so a missing exception shows as a mismatch;
// other exception types escape.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const BadgeLinkError& e) {
    return {std::string(e.class_name()), e.what()};
  }
  return {"none", ""};
}

const Bytes kValue = {1, 2, 3};

// One fixture for both stores: the version rules are theirs alike.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      store_ = std::make_shared<MemoryEnrollmentStore>();
    } else {
      store_ = std::make_shared<SqliteEnrollmentStore>((dir_.path() / "enroll.db").string());
    }
  }
  EnrollmentStore& s() { return *store_; }

  // Declared before store_, so that destruction, which runs in reverse order, lets go of the store
  // before the folder.
  testing::TempDir dir_{"qdm-store"};
  std::shared_ptr<EnrollmentStore> store_;
};

TEST_P(StoreContract, VersionRules) {
  // (stored row, expect_version) -> version or conflict text, at now = 100.
  struct Case {
    std::string name;
    std::optional<std::pair<std::int64_t, std::int64_t>> stored;  // (version reached, expires_at)
    std::optional<std::int64_t> expect;
    std::variant<std::int64_t, std::string> outcome;
  };
  // Expiry 100 and 101 lie on either side of the boundary at now = 100: the first is already
  // expired, the second still live.
  const std::vector<Case> cases = {
      {"none, create", std::nullopt, std::nullopt, 1},
      {"none, update", std::nullopt, 1, std::string(" changed since it was read")},
      {"expired, create", std::pair{1, 100}, std::nullopt, 1},
      {"expired, update", std::pair{1, 100}, 1, std::string(" changed since it was read")},
      {"live, create", std::pair{1, 101}, std::nullopt, std::string(" already exists")},
      {"live v1, update v1", std::pair{1, 101}, 1, 2},
      {"live v2, update v2", std::pair{2, 101}, 2, 3},
      {"live v2, update v1", std::pair{2, 101}, 1, std::string(" changed since it was read")},
  };
  for (const Case& c : cases) {
    // Each case has its own key, so no row carries over into the next one.
    const std::string key = "pending:" + c.name;
    if (c.stored) {
      s().put(key, Bytes{9}, c.stored->second, 0, std::nullopt);
      // The create above gives version 1 and each pass adds one; to reach version 2 the loop runs
      // once, with v = 1. All of it happens at now = 0, when both expiries are still ahead.
      for (std::int64_t v = 1; v < c.stored->first; ++v) s().put(key, Bytes{9}, c.stored->second, 0, v);
    }
    // In the memory store this read already erases an expired row, while in SQLite the row is
    // still there when the put arrives.
    const auto before = s().get(key, 100);
    if (const auto* version = std::get_if<std::int64_t>(&c.outcome)) {
      EXPECT_EQ(s().put(key, kValue, 200, 100, c.expect), *version) << c.name;
      EXPECT_EQ(s().get(key, 100), (Row{kValue, *version})) << c.name;
    } else {
      EXPECT_EQ(raised([&] { s().put(key, kValue, 200, 100, c.expect); }),
                Raised("StoreConflict", key + std::get<std::string>(c.outcome)))
          << c.name;
      // A refused put must leave value and version as they were.
      EXPECT_EQ(s().get(key, 100), before) << c.name;
    }
  }
}

TEST_P(StoreContract, ExpiryAndRemoval) {
  s().put("k", kValue, 50, 0, std::nullopt);
  EXPECT_EQ(s().get("k", 49), (Row{kValue, 1}));
  EXPECT_FALSE(s().get("k", 50));
  // Written already expired: stored, never returned.
  EXPECT_EQ(s().put("gone", kValue, 10, 10, std::nullopt), 1);
  EXPECT_FALSE(s().get("gone", 10));
  s().remove("missing");
  s().remove("k");
  // At now = 0 the old row would be live again, so its absence shows that remove deleted it and
  // not that expiry hides it.
  EXPECT_FALSE(s().get("k", 0));
  EXPECT_EQ(s().put("k", Bytes{}, 50, 0, std::nullopt), 1);
  // An empty value is still a row, distinct from no row at all.
  EXPECT_EQ(s().get("k", 0), (Row{Bytes{}, 1}));
  // Keys are compared exactly.
  EXPECT_FALSE(s().get("K", 0));
}

TEST_P(StoreContract, TwoThreadsUpdatingOneVersionOnlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    const std::string key = "race" + std::to_string(round);
    s().put(key, kValue, 1000, 0, std::nullopt);
    std::atomic<int> wins{0}, conflicts{0};
    auto attempt = [&] {
      try {
        // Both threads expect version 1. The first to write stores 2, and the other then finds 2
        // instead of 1 and conflicts.
        if (s().put(key, kValue, 1000, 0, 1) == 2) ++wins;
      } catch (const StoreConflict&) {
        ++conflicts;
      }
    };
    std::thread a(attempt), b(attempt);
    // Both joins must come before the counters are read and before the locals captured by
    // reference go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(conflicts.load(), 1);
  }
}

// The lambda uses the parameter itself as the test name suffix, so a new value must be a valid
// test name, made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST(StoreConflict, IsAStateErrorWithItsStatusWord) {
  const StoreConflict e("k already exists");
  // Reading through the base reference shows that class_name is overridden and not hidden.
  const StateError& base = e;
  EXPECT_EQ(base.code(), 0x6985);
  EXPECT_EQ(base.class_name(), "StoreConflict");
  EXPECT_TRUE(base.detail().empty());
}

struct SqliteFixture : ::testing::Test {
  testing::TempDir dir{"qdm-sqlite"};
  // Built from dir, so it has to be declared after it.
  std::string path = (dir.path() / "enroll.db").string();
};

TEST_F(SqliteFixture, TableAndPurge) {
  SqliteEnrollmentStore store(path);
  store.put("a", kValue, 10, 0, std::nullopt);
  store.put("b", kValue, 20, 0, std::nullopt);
  store.put("c", kValue, 30, 0, std::nullopt);
  // Expiries 10 and 20 are at or before 20 and go; 30 stays. The second call finds nothing left to
  // delete.
  EXPECT_EQ(store.purge_expired(20), 2);
  EXPECT_EQ(store.purge_expired(20), 0);
  EXPECT_EQ(store.get("c", 20), (Row{kValue, 1}));
  // A second store on the file sees the rows and changes nothing by opening.
  SqliteEnrollmentStore second(path);
  EXPECT_EQ(second.get("c", 20), (Row{kValue, 1}));
  core::Connection db(path);
  // SQLite keeps the statement's text without IF NOT EXISTS, so a change to _DDL, even in spacing,
  // has to be repeated here.
  EXPECT_EQ(db.query_text("SELECT sql FROM sqlite_master WHERE name = 'badge_enrollment_state'"),
            "CREATE TABLE badge_enrollment_state ( key TEXT PRIMARY KEY, version INTEGER NOT NULL, value BLOB NOT "
            "NULL, expires_at INTEGER NOT NULL)");
  auto st = db.prepare("SELECT key, version, expires_at, typeof(value) FROM badge_enrollment_state");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "c");
  EXPECT_EQ(st.column_int64(1), 1);
  EXPECT_EQ(st.column_int64(2), 30);
  EXPECT_EQ(st.column_text(3), "blob");
  EXPECT_FALSE(st.step());
}

TEST_F(SqliteFixture, ExpiredRowStaysUntilOverwrittenOrPurged) {
  SqliteEnrollmentStore store(path);
  store.put("k", kValue, 10, 0, std::nullopt);
  EXPECT_FALSE(store.get("k", 10));
  // Version 1 is the right number, but the row expired at 10, so the update is refused.
  EXPECT_EQ(raised([&] { store.put("k", Bytes{7}, 99, 10, 1); }).first, "StoreConflict");
  core::Connection db(path);
  auto st = db.prepare("SELECT version, expires_at, value FROM badge_enrollment_state WHERE key = 'k'");
  ASSERT_TRUE(st.step());
  // The separate connection finds the old expiry and value, so neither the get nor the refused put
  // altered the row.
  EXPECT_EQ(st.column_int64(1), 10);
  EXPECT_EQ(st.column_blob(2), kValue);
}

TEST_F(SqliteFixture, HeldWriteLockMakesPutWaitThenFailWhileGetReads) {
  SqliteEnrollmentStore store(path, {.busy_timeout_ms = 100});
  store.put("k", kValue, 100, 0, std::nullopt);
  core::Connection holder(path);
  holder.begin_immediate();
  const auto t0 = std::chrono::steady_clock::now();
  try {
    // The wait and the failure happen when put begins its transaction, before it has read or
    // written anything.
    store.put("k", Bytes{8}, 100, 0, 1);
    FAIL() << "put went through a held write lock";
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), 5);  // SQLITE_BUSY
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  // A write lock that has not started committing does not keep SQLite readers out.
  EXPECT_EQ(store.get("k", 0), (Row{kValue, 1}));
  holder.rollback();
  // The same call now succeeds, and its result 2 shows that the failed attempt left version 1 in
  // place.
  EXPECT_EQ(store.put("k", Bytes{8}, 100, 0, 1), 2);
}

TEST_F(SqliteFixture, MissingFolderIsNotCreated) {
  const std::string nowhere = (dir.path() / "absent" / "enroll.db").string();
  // The constructor itself opens the file, so the failure comes here and not at the first get or
  // put.
  EXPECT_THROW(SqliteEnrollmentStore{nowhere}, core::DatabaseError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

}  // namespace
}  // namespace talvenor::badgelink::qdm_store
