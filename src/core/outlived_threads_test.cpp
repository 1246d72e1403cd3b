#include "core/outlived_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace talvenor::core {
namespace {

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

// A handed thread runs on, and is joined once it ends; one that hands
// itself over from its own body is joined too, never by itself.
TEST(OutlivedThreads, KeptUntilEndedThenJoined) {
  const std::size_t before = outlived_running();
  std::atomic<bool> go{false};
  NamedThread t("kept-one", [&go] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  keep_outlived(std::move(t));
  EXPECT_EQ(outlived_running(), before + 1);
  go = true;
  EXPECT_TRUE(eventually([&] { return outlived_running() == before; }));

  std::atomic<bool> handed{false};
  auto self = std::make_shared<NamedThread>();
  std::mutex mu;
  mu.lock();
  *self = NamedThread("kept-self", [&mu, self, &handed] {
    std::lock_guard wait(mu);  // until the thread object is in place
    keep_outlived(std::move(*self));
    handed = true;
  });
  mu.unlock();
  EXPECT_TRUE(eventually([&] { return handed.load(); }));
  EXPECT_TRUE(eventually([&] { return outlived_running() == before; }));
  keep_outlived(NamedThread());  // nothing to keep
  EXPECT_EQ(outlived_running(), before);
}

}  // namespace
}  // namespace talvenor::core
