// What both hosts' pipe servers do beside serving: the clients' tally (a line a
// minute per account, whatever the churn) and the wait for a name or folder.
#include "devices/pipe/pipe_upkeep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/retry_delay.h"

namespace talvenor::devices::named_pipe {
namespace {

using namespace std::chrono_literals;
using Account = ClientTally::Account;

TEST(ClientTally, CountsPerAccountAndIsDueOnceAMinuteAfterItsFirstCount) {
  core::FakeClock clock;
  ClientTally tally(clock);
  EXPECT_TRUE(tally.due().empty());
  clock.advance(5min);
  EXPECT_TRUE(tally.due().empty()) << "nothing counted, nothing said";
  for (int i = 0; i < 1000; ++i) {
    tally.connected(Account(1000));
    if (i % 2 == 0) tally.left_early(Account(1000));
  }
  tally.connected(Account(0));
  tally.connected(Account());
  clock.advance(59s);
  EXPECT_TRUE(tally.due().empty());
  clock.advance(1s);
  const auto due = tally.due();
  ASSERT_EQ(due.size(), 3u);
  struct Want {
    Account account;
    std::uint64_t connections, left_early;
  };
  for (const Want& w : {Want{Account(), 1, 0}, Want{Account(0), 1, 0}, Want{Account(1000), 1000, 500}}) {
    const auto it = std::find_if(due.begin(), due.end(), [&](const auto& c) { return c.account == w.account; });
    ASSERT_NE(it, due.end());
    EXPECT_EQ(it->connections, w.connections);
    EXPECT_EQ(it->left_early, w.left_early);
  }
  EXPECT_TRUE(tally.due().empty()) << "said counts start afresh";
  // The next window opens with the next count, not at the last summary.
  clock.advance(10min);
  tally.connected(Account(1000));
  EXPECT_TRUE(tally.due().empty());
  clock.advance(60s);
  ASSERT_EQ(tally.due().size(), 1u);
}

TEST(ClientTally, AccountsBeyondItsBoundAreCountedTogether) {
  core::FakeClock clock;
  ClientTally tally(clock);
  const std::size_t accounts = ClientTally::MAX_ACCOUNTS * 4;
  for (std::size_t uid = 1; uid <= accounts; ++uid) tally.connected(Account(static_cast<std::uint32_t>(uid)));
  clock.advance(SUMMARY_EVERY);
  const auto due = tally.due();
  EXPECT_LE(due.size(), ClientTally::MAX_ACCOUNTS + 1);
  std::uint64_t total = 0;
  for (const auto& c : due) total += c.connections;
  EXPECT_EQ(total, accounts);
  const auto rest = std::find_if(due.begin(), due.end(), [](const auto& c) { return !c.account; });
  ASSERT_NE(rest, due.end());
  EXPECT_EQ(rest->connections, accounts - ClientTally::MAX_ACCOUNTS);
}

// A held name and a refused folder are each said once, at their first
// refusal (a folder again when what is wrong with it changes), and tried
// again after the same doubling pause, in whatever order they come; the
// bind that works is said with how many were refused.
TEST(BindWhenFree, WaitsForAHeldNameAndARefusedFolderAlikeSayingEachOnce) {
  static const std::string kOwnedFolder = "refusing folder owned by uid 65534: /run/talvenor/locks";
  static const std::string kOpenedFolder = "refusing locks folder with mode 0755 (must be 0700): /run/talvenor/locks";
  enum class Try { Held, Folder, FolderOpened, Binds };
  struct Row {
    const char* what;
    std::vector<Try> tries;
    int held_said, folder_said;
  } rows[] = {
      {"a held name", {Try::Held, Try::Held, Try::Held, Try::Binds}, 1, 0},
      {"a refused folder", {Try::Folder, Try::Folder, Try::Folder, Try::Folder, Try::Binds}, 0, 1},
      {"a folder put right, then the name held", {Try::Folder, Try::Folder, Try::Held, Try::Held, Try::Binds}, 1, 1},
      {"a refused folder whose reason changes", {Try::Folder, Try::Folder, Try::FolderOpened, Try::FolderOpened, Try::Binds}, 0, 2},
      {"bound at once", {Try::Binds}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::size_t next = 0;
    int held_said = 0;
    int folder_said = 0;
    std::vector<std::chrono::milliseconds> pauses;
    std::optional<int> bound_after;
    HeldNameWait wait;
    wait.wait = [&](std::chrono::milliseconds d) {
      pauses.push_back(d);
      return false;
    };
    wait.refused = [&](const platform::pipe::NameHeld&) { ++held_said; };
    std::vector<std::string> reasons;
    wait.folder_refused = [&](const platform::pipe::FolderRefused& e) {
      ++folder_said;
      reasons.emplace_back(e.what());
    };
    wait.bound = [&](int failures) { bound_after = failures; };
    const auto bind = [&]() -> std::unique_ptr<platform::pipe::Listener> {
      const Try t = row.tries.at(next++);
      if (t == Try::Held) throw platform::pipe::NameHeld("held", 0u);
      if (t == Try::Folder) throw platform::pipe::FolderRefused(EPERM, kOwnedFolder);
      if (t == Try::FolderOpened) throw platform::pipe::FolderRefused(EPERM, kOpenedFolder);
      return nullptr;  // stands for the listener
    };
    bind_when_free(bind, wait);
    EXPECT_EQ(next, row.tries.size());
    EXPECT_EQ(held_said, row.held_said);
    EXPECT_EQ(folder_said, row.folder_said);
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      EXPECT_EQ(reasons[i], i == 0 ? kOwnedFolder : kOpenedFolder);
    }
    const int refused = static_cast<int>(row.tries.size()) - 1;
    std::vector<std::chrono::milliseconds> want;
    for (int i = 1; i <= refused; ++i) want.push_back(core::bind_retry_delay(i));
    EXPECT_EQ(pauses, want);
    if (refused > 0) {
      EXPECT_EQ(bound_after, refused);
    } else {
      EXPECT_FALSE(bound_after);
    }
  }
}

// Without a way to say it, a refused folder reaches the caller as before.
TEST(BindWhenFree, ARefusedFolderReachesACallerThatDoesNotWaitForIt) {
  HeldNameWait wait;
  wait.wait = [](std::chrono::milliseconds) { return false; };
  EXPECT_THROW(bind_when_free([]() -> std::unique_ptr<platform::pipe::Listener> {
                 throw platform::pipe::FolderRefused(EPERM, "refusing");
               },
                              wait),
               platform::pipe::FolderRefused);
}

}  // namespace
}  // namespace talvenor::devices::named_pipe
