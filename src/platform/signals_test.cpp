#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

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

// In a child of its own (the only thread there, so no thread of the test runner takes a
// signal): each stray signal is noted on the listener's thread with its sender and the process
// goes on; SIGTERM still reaches the stop handler. A timer's SIGALRM has no sending process.
TEST(IgnoreStraySignals, EachIsNotedWithItsSenderAndTheProcessGoesOn) {
  const int status = in_child([] {
    for (const int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) ::signal(s, SIG_DFL);
    block_stop_signals();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<StraySignal> noted;
    std::vector<int> stops;
    ignore_stray_signals([&](const StraySignal& s) {
      std::lock_guard lock(mutex);
      noted.push_back(s);
      cv.notify_all();
    });
    StopSignalListener listener([&](int signo) {
      std::lock_guard lock(mutex);
      stops.push_back(signo);
      cv.notify_all();
    });
    const auto wait_for = [&](std::size_t n) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return noted.size() == n; });
    };
    std::size_t n = 0;
    for (const int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
      if (::kill(::getpid(), s) != 0 || !wait_for(++n)) return 10 + s;
      const StraySignal& got = noted.back();
      if (got.signo != s || !got.sender_known || got.pid != ::getpid() || got.uid != ::getuid()) return 50 + s;
    }
    itimerval soon{};
    soon.it_value.tv_usec = 1000;
    if (::setitimer(ITIMER_REAL, &soon, nullptr) != 0 || !wait_for(++n)) return 90;
    if (noted.back().signo != SIGALRM || noted.back().sender_known) return 91;
    if (::kill(::getpid(), SIGTERM) != 0) return 92;
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return stops.size() == 1; })) return 93;
    return stops[0] == SIGTERM && noted.size() == 5 ? 0 : 94;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IgnoreStraySignals, TheLineNamesTheSignalAndItsSenderWhereKnown) {
  const struct {
    StraySignal signal;
    const char* text;
  } cases[] = {
      {{SIGHUP, true, 42, 0}, "SIGHUP ignored (sent by process 42, uid 0)"},
      {{SIGUSR1, true, 7, 1000}, "SIGUSR1 ignored (sent by process 7, uid 1000)"},
      {{SIGUSR2, true, 1, 65534}, "SIGUSR2 ignored (sent by process 1, uid 65534)"},
      {{SIGALRM, false, 0, 0}, "SIGALRM ignored (sender not known)"},
  };
  for (const auto& c : cases) EXPECT_EQ(stray_signal_text(c.signal), c.text);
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
