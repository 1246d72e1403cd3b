// The log queue's cells made in blocks as they are first reached.
#include "core/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::core::logging {
namespace {

// Cells are made in blocks as producers first reach them: two producers racing
// through fresh blocks must each find every cell numbered for its first lap,
// so a whole queue's worth fits and the next is refused, and a second lap
// beside the consumer keeps each producer's order.
TEST(LogQueueBlocks, TwoProducersThroughFreshBlocksFillItExactlyAndKeepOrder) {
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

}  // namespace
}  // namespace talvenor::core::logging
