#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace talvenor::platform {
namespace {

TEST(StopSignalListener, DeliversSigtermAndSigintOnItsThread) {
  // Blocked before the listener thread starts, so it inherits the mask and
  // the signals wait in the signalfd instead of ending the test.
  block_stop_signals();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> seen;
  std::thread::id handler_thread;
  {
    StopSignalListener listener([&](int signo) {
      std::lock_guard lock(mutex);
      seen.push_back(signo);
      handler_thread = std::this_thread::get_id();
      cv.notify_all();
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 1; }));
    }
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  unblock_stop_signals();
}

TEST(StopSignalListener, StopsWithoutASignalAndTwiceIsHarmless) {
  block_stop_signals();
  int calls = 0;
  StopSignalListener listener([&](int) { ++calls; });
  listener.stop();
  listener.stop();
  EXPECT_EQ(calls, 0);
  unblock_stop_signals();
}

// Runs `body` in a forked child and returns the child's wait status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(IgnoreSigpipe, WriteToAPipeWithoutReaderFailsWithEpipeInsteadOfEndingTheProcess) {
  const int status = in_child([] {
    ::signal(SIGPIPE, SIG_DFL);  // whatever the test runner left us
    ignore_sigpipe();
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    ::close(fds[0]);
    const ssize_t n = ::write(fds[1], "x", 1);
    return n == -1 && errno == EPIPE ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talvenor::platform
