// The log queue under two producers, and what its ring costs over time.
#include "core/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/heap_block.h"

namespace talvenor::core::logging {
namespace {

// Two producers racing through a fresh queue each find every cell numbered
// for its first lap, so a whole queue's worth fits and the next is refused,
// and a second lap beside the consumer keeps each producer's order.
TEST(LogQueueProducers, TwoProducersThroughAFreshQueueFillItExactlyAndKeepOrder) {
  constexpr int kCapacity = 10000;
  constexpr int kHalf = kCapacity / 2;
  for (int round = 0; round < 4; ++round) {
    LogQueue q(kCapacity);
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    const auto produce = [&](int t, int lap) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kHalf; ++i) {
        Record r;
        r.message = std::to_string(t) + ":" + std::to_string(lap * kHalf + i);
        if (!q.try_put(std::move(r))) ++refused;
      }
    };
    {
      std::thread a(produce, 0, 0), b(produce, 1, 0);
      a.join();
      b.join();
    }
    ASSERT_EQ(refused.load(), 0) << "round " << round;
    ASSERT_EQ(q.size(), static_cast<std::size_t>(kCapacity));
    EXPECT_FALSE(q.try_put(Record{}));

    // Second lap: the consumer frees cells while both producers put again.
    ready = 0;
    std::vector<int> last{-1, -1};
    int taken = 0;
    bool in_order = true;
    std::thread a(produce, 0, 1), b(produce, 1, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken + refused.load() < 2 * kCapacity && std::chrono::steady_clock::now() < deadline) {
      auto item = q.try_take();
      if (!item) {
        std::this_thread::yield();
        continue;
      }
      const std::string& m = item->record.message;
      const int t = std::stoi(m.substr(0, m.find(':')));
      const int n = std::stoi(m.substr(m.find(':') + 1));
      if (n <= last[t]) in_order = false;
      last[t] = n;
      ++taken;
    }
    a.join();
    b.join();
    while (auto item = q.try_take()) ++taken;
    EXPECT_EQ(taken + refused.load(), 2 * kCapacity) << "round " << round;
    EXPECT_TRUE(in_order) << "round " << round;
  }
}

// The ring is the queue's whole cost: records passing through one by one,
// two laps of them, leave the heap where the made queue left it (a ring made
// as it was first reached grew by a page every 256 records of the first lap,
// 160 kB in all, through the service's first hour).
TEST(LogQueueMemory, RecordsPassingThroughLeaveTheHeapWhereTheMadeQueueLeftIt) {
  constexpr std::size_t kCapacity = 10000;
  LogQueue q(kCapacity);
  const auto pass = [&q](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      Record r;
      r.message = "record " + std::to_string(i);
      ASSERT_TRUE(q.try_put(std::move(r)));
      ASSERT_TRUE(q.try_take().has_value());
    }
  };
  pass(16);  // the allocator's first blocks of these sizes, outside the measure
  const std::size_t made = talvenor::testing::heap_in_use();
  pass(2 * kCapacity);
  const std::size_t after = talvenor::testing::heap_in_use();
  EXPECT_LT(after, made + 16 * 1024) << "made " << made << " bytes, after two laps " << after;
}

}  // namespace
}  // namespace talvenor::core::logging
