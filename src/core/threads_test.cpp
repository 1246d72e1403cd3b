/*
 * Runs the thread registry and NamedThread against real threads and the names the kernel holds for
 * them. The registry is process-wide, so tests that count threads compare with a value taken
 * before they start their own. Latches, stop tokens and polling keep a thread at a known point
 * while the test thread looks at it. Checks on what a thread leaves behind come after its join.
 */
#include "core/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>

#include "tests/fixtures/scratch.h"

namespace talvenor::core {
namespace {

std::string kernel_name_of_current_thread() {
  // Linux needs room for 16 bytes here (15 plus the NUL); a shorter buffer makes the call fail. On
  // failure the zeroed buffer gives "".
  char buf[32] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Threads, OsNameKeepsAtMostFifteenBytesAndWholeCharacters) {
  struct Case {
    std::string full;
    std::string os;
  } cases[] = {
      {"NamedPipe", "NamedPipe"},
      {"LoggingWatchdog", "LoggingWatchdog"},  // exactly 15 bytes
      {"BridgeDeviceRegistryMonitor", "BridgeDeviceReg"},
      {"ABCDEFGHIJKLMN\xC3\xA9", "ABCDEFGHIJKLMN"},         // é would be cut in two
      {"ABCDEFGHIJKLM\xE2\x82\xAC" "x", "ABCDEFGHIJKLM"},   // € (3 bytes) would be cut
      {"ABCDEFGHIJKL\xE2\x82\xAC" "xy", "ABCDEFGHIJKL\xE2\x82\xAC"},  // € fits exactly
  };
  // In the é case name[15] is the continuation byte 0xA9, so the cut steps back to 14 and leaves
  // out the lead byte 0xC3. In the last case name[15] is 'x', so the cut stays at 15.
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.full), c.os) << c.full;
}

TEST(Threads, MainThreadIsAlwaysCounted) {
  // The main thread's kernel id equals the process id, and registry() enters it on first use, so
  // nothing needs registering here.
  auto name = thread_name(static_cast<pid_t>(::getpid()));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "MainThread");
  bool found = false;
  for (const auto& t : registered_threads()) found |= t.tid == ::getpid();
  EXPECT_TRUE(found);
  EXPECT_GE(live_thread_count(), 1u);
}

TEST(Threads, StartedThreadIsRegisteredUnderFullNameWhileAlive) {
  const std::size_t before = live_thread_count();
  std::latch inside(1), release(1);
  pid_t tid = 0;
  std::string seen_name, kernel_name;
  std::thread t = start_thread("BridgeDeviceRegistryMonitor", [&] {
    // Plain variables suffice: they are written before count_down() and read after inside.wait(),
    // which orders the two threads.
    tid = current_tid();
    seen_name = current_thread_name();
    kernel_name = kernel_name_of_current_thread();
    inside.count_down();
    release.wait();
  });
  inside.wait();
  EXPECT_EQ(live_thread_count(), before + 1);
  EXPECT_EQ(seen_name, "BridgeDeviceRegistryMonitor");
  EXPECT_EQ(kernel_name, "BridgeDeviceReg");
  EXPECT_EQ(thread_name(tid).value_or("?"), "BridgeDeviceRegistryMonitor");
  release.count_down();
  t.join();
  // run_registered unregisters before the thread ends, so after join() the entry is gone.
  EXPECT_EQ(live_thread_count(), before);
  EXPECT_FALSE(thread_name(tid).has_value());
}

TEST(Threads, JthreadGetsStopTokenAndRegistration) {
  const std::size_t before = live_thread_count();
  std::latch started(1);
  std::atomic<bool> saw_stop{false};
  {
    std::jthread t = start_jthread("local_job_42", [&](std::stop_token st, int n) {
      EXPECT_EQ(n, 7);
      EXPECT_EQ(current_thread_name(), "local_job_42");
      started.count_down();
      while (!st.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    }, 7);
    // The new thread registers itself, so a count taken right after construction could still miss
    // it.
    started.wait();
    EXPECT_EQ(live_thread_count(), before + 1);
  }  // jthread: request_stop + join
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(live_thread_count(), before);
}

TEST(Threads, NamedThreadJoinForIsBoundedAndJoinsAFinishedThread) {
  NamedThread t("UnifiedDeviceMonitor", [](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
  });
  // True even before the thread is first scheduled: the Done object exists from construction and
  // is set only after the body.
  EXPECT_TRUE(t.is_alive());
  EXPECT_FALSE(t.join_for(std::chrono::milliseconds(20)));  // still running: not joined
  EXPECT_TRUE(t.joinable());
  EXPECT_EQ(thread_name(t.tid()).value_or("?"), "UnifiedDeviceMonitor");
  t.request_stop();
  EXPECT_TRUE(t.join_for(std::chrono::seconds(30)));
  EXPECT_FALSE(t.is_alive());
  EXPECT_FALSE(t.joinable());
}

TEST(Threads, NamedThreadJoinForWithoutEndWaitsForTheBody) {
  NamedThread t("Endless", [](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
  });
  // The stop must come first, since a wait this long takes the untimed branch and returns only
  // once the body ends.
  t.request_stop();
  // duration::max() once overflowed inside the condition variable's wait.
  EXPECT_TRUE(t.join_for(std::chrono::steady_clock::duration::max()));
  EXPECT_FALSE(t.joinable());
}

// A supervisor asks is_alive() and tid() from its own thread while the owner
// restarts the thread: assigns a new one, or moves the old one aside first.
TEST(Threads, NamedThreadCanBeAskedWhileARestartReplacesIt) {
  const auto body = [](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  NamedThread t("Restarted", body);
  std::atomic<bool> done{false};
  std::atomic<int> seen_alive{0};
  std::thread checker([&] {
    while (!done.load()) {
      // Each call copies the done_ pointer under its lock, so the two answers may concern
      // different threads.
      if (t.is_alive() && t.tid() != 0) seen_alive.fetch_add(1);
    }
  });
  std::vector<NamedThread> leftovers;
  for (int i = 0; i < 100; ++i) {
    // Even rounds empty t first, so the assignment has nothing to join; odd rounds make it stop
    // and join the old thread. That leaves 50 running threads in leftovers.
    if (i % 2 == 0) leftovers.push_back(std::move(t));
    t = NamedThread("Restarted", body);
  }
  while (seen_alive.load() == 0) std::this_thread::yield();
  done.store(true);
  checker.join();
  EXPECT_TRUE(t.is_alive());
  for (auto& old : leftovers) {
    // Moved aside, still running; a thread not yet scheduled under load has
    // no id until its first step.
    EXPECT_TRUE(old.is_alive());
    // The new thread records its own id, so tid() reads 0 until it has run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (old.tid() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_NE(old.tid(), 0);
  }
  t.request_stop();
  EXPECT_TRUE(t.join_for(std::chrono::seconds(30)));
  EXPECT_FALSE(t.is_alive());
}

TEST(Threads, UncaughtErrorEndsOnlyTheThreadAndIsReported) {
  talvenor::testing::FdCapture stderr_capture;
  const std::size_t before = live_thread_count();
  NamedThread t("EventProcessor", [] { throw std::runtime_error("database is locked"); });
  EXPECT_TRUE(t.join_for(std::chrono::seconds(30)));
  // The report is written before Done is set, so it is complete once join_for returns true.
  const std::string err = stderr_capture.text();
  EXPECT_NE(err.find("Exception in thread EventProcessor:\nstd::runtime_error: database is locked\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(live_thread_count(), before);
}

}  // namespace
}  // namespace talvenor::core
