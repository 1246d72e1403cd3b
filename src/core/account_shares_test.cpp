#include "core/account_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace talvenor::core {
namespace {

using Verdict = AccountShares::Verdict;
using Account = AccountShares::Account;

// Newcomers in order against 6 in all, 3 of one account and 2 of the
// accounts without reserved room: what each gets, and where the counts stand.
TEST(AccountShares, EachBoundRefusesOnlyWhatIsBeyondIt) {
  AccountShares shares({.total = 6, .per_account = 3, .unreserved = 2});
  struct Row {
    const char* what;
    Account account;
    bool reserved;
    Verdict verdict;
  } rows[] = {
      {"a user without reserved room", Account{1000}, false, Verdict::Admitted},
      {"another", Account{1001}, false, Verdict::Admitted},
      {"a third finds the unreserved share full", Account{1002}, false, Verdict::UnreservedFull},
      {"an unknown peer is one of them", Account{}, false, Verdict::UnreservedFull},
      {"root", Account{0}, true, Verdict::Admitted},
      {"root again", Account{0}, true, Verdict::Admitted},
      {"root a third time", Account{0}, true, Verdict::Admitted},
      {"root beyond its own share", Account{0}, true, Verdict::AccountFull},
      {"the console's user", Account{1003}, true, Verdict::Admitted},
      {"all are full, whoever comes", Account{1003}, true, Verdict::TotalFull},
  };
  std::vector<AccountShares::Place> places;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AccountShares::Standing at;
    AccountShares::Place p = shares.try_take(row.account, row.reserved, &at);
    EXPECT_EQ(at.verdict, row.verdict);
    EXPECT_EQ(static_cast<bool>(p), row.verdict == Verdict::Admitted);
    if (p) places.push_back(std::move(p));
  }
  EXPECT_EQ(shares.total(), 6u);
  EXPECT_EQ(shares.held(Account{0}), 3u);
  EXPECT_EQ(shares.unreserved(), 2u);
  // One place of root goes: root has room again, the others still have none.
  places[2].release();
  places[2].release();  // once only
  EXPECT_EQ(shares.held(Account{0}), 2u);
  EXPECT_EQ(shares.standing(Account{1002}, false).verdict, Verdict::UnreservedFull);
  EXPECT_TRUE(shares.try_take(Account{0}, true));  // and given back at once
  places.clear();
  EXPECT_EQ(shares.total(), 0u);
  EXPECT_EQ(shares.unreserved(), 0u);
  EXPECT_EQ(shares.held(Account{0}), 0u);
}

// A refusal is said once until the account's count falls.
TEST(AccountShares, ARefusalIsSaidOnceUntilTheAccountsCountFalls) {
  AccountShares shares({.per_account = 1});
  AccountShares::Place held = shares.try_take(Account{7}, false);
  ASSERT_TRUE(held);
  EXPECT_TRUE(shares.first_refusal(Account{7}));
  EXPECT_FALSE(shares.first_refusal(Account{7}));
  EXPECT_TRUE(shares.first_refusal(Account{8}));
  held = AccountShares::Place{};  // moved over: released
  EXPECT_EQ(shares.held(Account{7}), 0u);
  EXPECT_TRUE(shares.first_refusal(Account{7}));
}

// Places taken, moved and given back on many threads, some outliving the
// shares: every count comes back to exactly zero, never below.
TEST(AccountShares, CountsStayExactUnderThreadsAndOutliveTheirShares) {
  std::vector<AccountShares::Place> outliving;
  {
    AccountShares shares({.total = 40, .per_account = 8, .unreserved = 16});
    std::atomic<bool> over_bound{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          const Account who = (i % 3 == 0) ? Account{} : Account{static_cast<std::uint32_t>(t % 4)};
          AccountShares::Place p = shares.try_take(who, t % 4 == 0);
          if (shares.total() > 40 || shares.unreserved() > 16 || shares.held(who) > 8) over_bound = true;
          if (i % 2 == 0) {
            AccountShares::Place moved = std::move(p);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over_bound);
    EXPECT_EQ(shares.total(), 0u);
    EXPECT_EQ(shares.unreserved(), 0u);
    EXPECT_EQ(shares.held(Account{1}), 0u);
    outliving.push_back(shares.take(Account{1}, false));
    outliving.push_back(shares.take(Account{1}, false));
  }
  outliving.clear();  // their shares are gone: nothing to give back to, nothing touched
}

}  // namespace
}  // namespace talvenor::core
