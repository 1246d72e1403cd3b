#include "core/account_rate.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock_fake.h"

namespace talvenor::core {
namespace {

using namespace std::chrono_literals;
using Account = AccountRate::Account;

// Connections in order against a burst of 3 refilled at 2 a second: the
// burst is admitted, the rest refused, the refill admits at the rate and no
// more, a bucket left alone holds no more than the burst, and each account's
// bucket is its own.
TEST(AccountRate, BurstThenTheRateEachAccountApart) {
  FakeClock clock;
  AccountRate rate({.burst = 3, .per_second = 2}, clock);
  struct Row {
    const char* what;
    Clock::Duration wait;  // before the connections
    Account account;
    int tries;
    int admitted;
  } rows[] = {
      {"a burst of three is admitted, the rest refused", 0s, Account{1000}, 10, 3},
      {"another account has its whole burst", 0s, Account{1001}, 5, 3},
      {"and root's is its own as well", 0s, Account{0}, 3, 3},
      {"an unknown peer has a bucket of its own", 0s, Account{}, 4, 3},
      {"a quarter second refills half a token: none", 250ms, Account{1000}, 3, 0},
      {"another quarter makes one", 250ms, Account{1000}, 3, 1},
      {"two seconds refill four, the bucket holds three", 2s, Account{1000}, 10, 3},
      {"a minute alone still gives only the burst", 60s, Account{1001}, 10, 3},
      {"at the rate, each half second admits one", 500ms, Account{1001}, 1, 1},
      {"  and the next", 500ms, Account{1001}, 2, 1},
      {"  and the next", 500ms, Account{1001}, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    clock.advance(row.wait);
    int admitted = 0;
    for (int i = 0; i < row.tries; ++i) admitted += rate.try_take(row.account) ? 1 : 0;
    EXPECT_EQ(admitted, row.admitted);
  }
  EXPECT_EQ(rate.accounts(), 4u);
}

// Memory stays bounded whatever uids come: a full bucket is forgotten for a
// newcomer, and one whose bucket is still drawing down is kept.
TEST(AccountRate, KeepsAtMostItsBoundOfAccounts) {
  FakeClock clock;
  AccountRate rate({.burst = 2, .per_second = 1}, clock);
  const auto first = static_cast<std::uint32_t>(10000);
  for (std::uint32_t i = 0; i < AccountRate::MAX_ACCOUNTS; ++i) EXPECT_TRUE(rate.try_take(Account{first + i}));
  // Every bucket drew one: none is full, so a newcomer shares the unknown one.
  EXPECT_TRUE(rate.try_take(Account{1}));
  EXPECT_TRUE(rate.try_take(Account{2}));
  EXPECT_FALSE(rate.try_take(Account{3}));
  EXPECT_LE(rate.accounts(), AccountRate::MAX_ACCOUNTS + 1);
  // The first account draws its last token; then the others fill up again.
  EXPECT_TRUE(rate.try_take(Account{first}));
  clock.advance(1500ms);
  EXPECT_TRUE(rate.try_take(Account{4}));  // full buckets forgotten for it
  EXPECT_LT(rate.accounts(), 10u);
  EXPECT_LT(rate.tokens(Account{first}), 2.0);
  EXPECT_TRUE(rate.try_take(Account{first}));
  EXPECT_FALSE(rate.try_take(Account{first}));
}

}  // namespace
}  // namespace talvenor::core
