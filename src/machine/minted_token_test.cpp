#include "machine/minted_token.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace talvenor::machine {
namespace {

using OptStr = std::optional<std::string>;

TEST(MintedTokenTest, SetTokenTrimsAndStoresBlankAsNone) {
  struct Case {
    OptStr in;
    OptStr stored;
  } cases[] = {
      {" \tabc.def \n", "abc.def"}, {"tok", "tok"}, {"", std::nullopt}, {"  \t ", std::nullopt}, {std::nullopt, std::nullopt},
  };
  MintedToken t;
  for (const auto& c : cases) {
    t.set_token("previous");
    t.set_token(c.in);
    EXPECT_EQ(t.get_token(), c.stored) << c.in.value_or("<none>");
  }
  t.set_token("A");
  t.clear();
  EXPECT_EQ(t.get_token(), std::nullopt);
}

TEST(MintedTokenTest, RefreshCases) {
  struct Case {
    const char* what;
    OptStr held;
    OptStr stale;
    bool has_refresher;
    OptStr minted;  // what the refresher returns
    OptStr result;
    int refresher_calls;
  } cases[] = {
      {"held token already replaced", "B", "A", true, "C", "B", 0},
      {"caller had none", "A", std::nullopt, true, "C", "A", 0},
      {"stale held, no refresher", "A", "A", false, std::nullopt, std::nullopt, 0},
      {"refresher gives the stale token", std::nullopt, "A", true, "A", std::nullopt, 1},
      {"refresher gives empty text", std::nullopt, "A", true, "", std::nullopt, 1},
      {"refresher gives none", std::nullopt, "A", true, std::nullopt, std::nullopt, 1},
      {"refresher gives a new token", std::nullopt, "A", true, "C", "C", 1},
      {"stale held, refresher mints", "A", "A", true, "C", "C", 1},
  };
  for (const auto& c : cases) {
    MintedToken t;
    t.set_token(c.held);
    int calls = 0;
    std::string reason;
    if (c.has_refresher) {
      t.set_refresher([&](std::string_view r) {
        ++calls;
        reason = r;
        return c.minted;
      });
    }
    EXPECT_EQ(t.refresh(c.stale, "401 from console"), c.result) << c.what;
    EXPECT_EQ(calls, c.refresher_calls) << c.what;
    if (calls > 0) {
      EXPECT_EQ(reason, "401 from console") << c.what;
    }
    EXPECT_EQ(t.get_token(), c.held) << c.what << ": refresh writes nothing";
  }
}

TEST(MintedTokenTest, ThrowingOrRemovedRefresherGivesNone) {
  MintedToken t;
  t.set_refresher([](std::string_view) -> OptStr { throw std::runtime_error("mint failed"); });
  EXPECT_EQ(t.refresh("A", "r"), std::nullopt);
  t.set_refresher([](std::string_view) -> OptStr { return "C"; });
  t.set_refresher(nullptr);
  EXPECT_EQ(t.refresh("A", "r"), std::nullopt);
}

TEST(MintedTokenTest, RefresherMayStoreItsTokenThroughTheHolder) {
  MintedToken t;
  t.set_refresher([&](std::string_view) -> OptStr {
    t.set_token("fresh");  // must not deadlock
    return t.get_token();
  });
  EXPECT_EQ(t.refresh("old", "r"), "fresh");
  EXPECT_EQ(t.get_token(), "fresh");
}

TEST(MintedTokenTest, ListenersRunOncePerKeyInOrderAndFailuresAreAbsorbed) {
  MintedToken t;
  std::vector<std::string> ran;
  t.on_enrolled("first", [&] { ran.push_back("first"); });
  t.on_enrolled("second", [&] {
    ran.push_back("second");
    throw std::runtime_error("listener failed");
  });
  t.on_enrolled("third", [&] { ran.push_back("third"); });
  t.on_enrolled("first", [&] { ran.push_back("first again"); });  // same listener: ignored
  EXPECT_NO_THROW(t.notify_enrolled());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(MintedTokenTest, ListenerMayCallBackWithoutDeadlockAndLateListenersWaitForTheNextNotice) {
  MintedToken t;
  int late_runs = 0;
  t.set_token("A");
  OptStr seen;
  t.on_enrolled("reader", [&] {
    seen = t.get_token();
    t.on_enrolled("late", [&] { ++late_runs; });
  });
  t.notify_enrolled();
  EXPECT_EQ(seen, "A");
  EXPECT_EQ(late_runs, 0);
  t.notify_enrolled();
  EXPECT_EQ(late_runs, 1);
}

TEST(MintedTokenTest, NotifyWithoutListenersDoesNothing) {
  MintedToken t;
  EXPECT_NO_THROW(t.notify_enrolled());
}

TEST(MintedTokenTest, ProcessWideOperationsShareOneHolder) {
  minted_token::set_token("  process-token ");
  EXPECT_EQ(minted_token::get_token(), "process-token");
  EXPECT_EQ(process_minted_token().get_token(), "process-token");
  EXPECT_EQ(minted_token::refresh("stale", "r"), "process-token");
  minted_token::clear();
  EXPECT_EQ(minted_token::get_token(), std::nullopt);
}

}  // namespace
}  // namespace talvenor::machine
