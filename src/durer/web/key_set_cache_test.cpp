#include "durer/web/key_set_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "durer/web/auth.h"

namespace talvenor::durer::auth {
namespace {

using namespace std::chrono_literals;

const KeySetCache::Holds kAnything = [](const std::string&) { return true; };

// Checks that need a fetch while one is under way wait for its outcome
// instead of asking the backend again; a stop ends the wait of those still
// waiting without a fetch of their own.
TEST(KeySetCache, OneFetchAtATimeServesEveryoneWaitingAndAStopEndsTheWait) {
  KeySetCache cache;
  std::atomic<int> fetches{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const KeySetCache::Fetch slow = [&](const std::string&) {
    if (fetches.fetch_add(1) == 0) entered.set_value();
    released.wait();
    return std::string("body");
  };
  auto first = std::async(std::launch::async, [&] { return cache.body("https://keys.invalid", kAnything, slow); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return cache.body("https://keys.invalid", kAnything, slow); });
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    try {
      cache.body("https://keys.invalid", kAnything, slow, stop.get_token());
      return std::string("served");
    } catch (const KeySetFetchCancelled&) {
      return std::string("cancelled");
    }
  });
  std::this_thread::sleep_for(50ms);  // both are waiting (or about to): neither fetches
  stop.request_stop();
  EXPECT_EQ(stopped.get(), "cancelled");
  release.set_value();
  EXPECT_EQ(first.get(), "body");
  EXPECT_EQ(second.get(), "body");
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(cache.fetches(), 1u);
}

// Another URL (the settings changed) is fetched at once, whatever the gap.
TEST(KeySetCache, AnotherUrlIsFetchedAtOnce) {
  std::chrono::steady_clock::time_point now{};
  KeySetCache cache({}, [&now] { return now; });
  int fetches = 0;
  const KeySetCache::Fetch fetch = [&](const std::string& url) {
    ++fetches;
    return url;
  };
  const KeySetCache::Holds nothing = [](const std::string&) { return false; };
  EXPECT_EQ(cache.body("https://a.invalid", nothing, fetch), "https://a.invalid");
  EXPECT_EQ(cache.body("https://a.invalid", nothing, fetch), "https://a.invalid");  // within the gap: kept
  EXPECT_EQ(cache.body("https://b.invalid", nothing, fetch), "https://b.invalid");
  EXPECT_EQ(fetches, 2);
}

}  // namespace
}  // namespace talvenor::durer::auth
