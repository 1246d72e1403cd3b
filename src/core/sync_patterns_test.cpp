// Standard-library patterns our threads lean on, with what a race checker
// makes of them under GCC 12 (scripts/tsan.sh runs these).
//
// A snapshot: one thread stores a new std::atomic<std::shared_ptr<const T>>,
// others load it. Only the atomic's own operations touch it, so there is no
// data race; ThreadSanitizer still reports one inside libstdc++ 12's
// shared_ptr_atomic.h, which tests/tsan.supp explains and suppresses.
//
// A timed mutex locked with a deadline: GCC 12's checker misses the lock
// unless tests/tsan_clocklock.cpp is linked in, and then reports the unlock
// and the guarded data as raced.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Snapshot {
  explicit Snapshot(int v) : value(v), check(~v) {}
  int value;
  int check;  // a torn or freed snapshot breaks value == ~check
};

TEST(AtomicSharedPtr, StoresAndLoadsFromTwoThreadsStayWhole) {
  constexpr int kStores = 2000;
  std::atomic<std::shared_ptr<const Snapshot>> current{std::make_shared<const Snapshot>(0)};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<int> broken(2, 0), last(2, 0), went_back(2, 0);
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        const std::shared_ptr<const Snapshot> s = current.load();
        if (!s || s->check != ~s->value) ++broken[r];
        if (s && s->value < last[r]) ++went_back[r];
        if (s) last[r] = s->value;
      }
    });
  }
  for (int i = 1; i <= kStores; ++i) current.store(std::make_shared<const Snapshot>(i));
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken, (std::vector<int>{0, 0}));
  EXPECT_EQ(went_back, (std::vector<int>{0, 0}));  // one writer: values only grow
  EXPECT_EQ(current.load()->value, kStores);
  EXPECT_EQ(current.load().use_count(), 2);  // the atomic's and this one: no count lost
}

TEST(TimedMutex, DeadlineLocksGuardDataAcrossThreads) {
  struct Case {
    const char* what;
    std::function<int()> run;
  };
  // Each thread counts under the lock; the checker must see every lock taken.
  const auto count_under = [](auto& mu) {
    int guarded = 0;
    const auto work = [&] {
      for (int i = 0; i < 200; ++i) {
        if (!mu.try_lock_for(std::chrono::seconds(30))) continue;
        ++guarded;
        mu.unlock();
        if (mu.try_lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
          ++guarded;
          mu.unlock();
        }
      }
    };
    std::thread other(work);
    work();
    other.join();
    return guarded;
  };
  std::timed_mutex timed;
  std::recursive_timed_mutex recursive;
  const Case cases[] = {
      {"timed", [&] { return count_under(timed); }},
      {"recursive timed", [&] { return count_under(recursive); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), 800) << c.what;
  // An expired deadline still takes a free lock and gives up on a held one.
  ASSERT_TRUE(timed.try_lock_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  std::thread([&] { EXPECT_FALSE(timed.try_lock_for(std::chrono::milliseconds(1))); }).join();
  timed.unlock();
}

}  // namespace
