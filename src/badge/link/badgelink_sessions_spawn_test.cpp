#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "badge/link/badgelink_sessions_detail.h"
#include "core/logging_fake.h"
#include "core/threads.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

// A gate the bodies wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Spawner, BoundedNamedAndReaped) {
  Spawner sp;
  Gate gate;
  std::atomic<int> ran{0};
  std::promise<std::string> name;
  ASSERT_TRUE(sp.spawn([&] {
    name.set_value(core::current_thread_name());
    gate.wait();
    ++ran;
  }));
  EXPECT_EQ(name.get_future().get(), "badgelink-followup");
  for (std::size_t i = 1; i < Spawner::MAX_THREADS; ++i) {
    ASSERT_TRUE(sp.spawn([&] {
      gate.wait();
      ++ran;
    }));
  }
  EXPECT_FALSE(sp.spawn([&] { ++ran; }));  // full
  EXPECT_EQ(sp.running(), Spawner::MAX_THREADS);
  gate.release();
  while (sp.running() != 0) std::this_thread::yield();
  EXPECT_EQ(ran.load(), static_cast<int>(Spawner::MAX_THREADS));
  EXPECT_TRUE(sp.spawn([&] { ++ran; }));  // room again once reaped
  EXPECT_EQ(sp.shutdown(std::chrono::seconds(5)), 0u);
  EXPECT_EQ(ran.load(), static_cast<int>(Spawner::MAX_THREADS) + 1);
}

TEST(Spawner, FailingBodyIsLoggedAndOthersRun) {
  core::logging::ScopedCapture logs(LOGGER_NAME);
  Spawner sp;
  std::atomic<bool> after{false};
  ASSERT_TRUE(sp.spawn([] { throw std::runtime_error("bridge vanished"); }));
  ASSERT_TRUE(sp.spawn([] { throw 7; }));
  ASSERT_TRUE(sp.spawn([&] { after = true; }));
  EXPECT_EQ(sp.shutdown(std::chrono::seconds(5)), 0u);
  EXPECT_TRUE(after.load());
  EXPECT_TRUE(logs.handler().contains("bridge vanished"));
  EXPECT_EQ(logs.handler().messages_at(core::logging::ERROR).size(), 2u);
}

TEST(Spawner, ShutdownKeepsAHungThreadOwnedAndRefusesNewOnes) {
  Spawner sp;
  Gate gate;
  ASSERT_TRUE(sp.spawn([&] { gate.wait(); }));
  EXPECT_EQ(sp.shutdown(std::chrono::milliseconds(20)), 1u);  // still running, still owned
  EXPECT_FALSE(sp.spawn([] {}));
  gate.release();
  EXPECT_EQ(sp.shutdown(std::chrono::seconds(5)), 0u);
}

TEST(Spawner, SpawnAndShutdownRace) {
  for (int round = 0; round < 20; ++round) {
    Spawner sp;
    std::atomic<int> ran{0};
    std::atomic<int> started{0};
    std::thread starter([&] {
      for (int i = 0; i < 50; ++i) {
        if (sp.spawn([&] { ++ran; })) ++started;
      }
    });
    std::thread stopper([&] { sp.shutdown(std::chrono::seconds(5)); });
    starter.join();
    stopper.join();
    EXPECT_EQ(sp.shutdown(std::chrono::seconds(5)), 0u);
    EXPECT_EQ(ran.load(), started.load());  // every started body ran to its end
  }
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
