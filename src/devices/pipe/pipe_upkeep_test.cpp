// The clients' tally: a line a minute per account, whatever the churn, and a
// bounded number of accounts told apart.
#include "devices/pipe/pipe_upkeep.h"

#include <gtest/gtest.h>

#include "core/clock_fake.h"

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

}  // namespace
}  // namespace talvenor::devices::named_pipe
