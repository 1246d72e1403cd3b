#include "core/outlived_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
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

// A kept thread that ends after the last call here is joined when the process exits, so none is
// left ended and unjoined: ThreadSanitizer reports such a thread at the exit, and the child's status
// is then not 0.
TEST(OutlivedThreads, OneThatEndsAfterTheLastCallIsJoinedAtTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        NamedThread t("kept-to-exit", [&go] {
          while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        for (int i = 0; i < 2500 && t.tid() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const pid_t tid = t.tid();
        keep_outlived(std::move(t));
        go = true;
        // Its body has ended once the thread is gone from the process.
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        for (int i = 0; i < 2500 && std::filesystem::exists(task); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvenor::core
