#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <pty.h>
#include <sys/resource.h>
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
    std::string text;
  } cases[] = {
      {{SIGHUP, true, 42, 0}, "SIGHUP ignored (sent by process 42, uid 0)"},
      {{SIGUSR1, true, 7, 1000}, "SIGUSR1 ignored (sent by process 7, uid 1000)"},
      {{SIGUSR2, true, 1, 65534}, "SIGUSR2 ignored (sent by process 1, uid 65534)"},
      {{SIGALRM, false, 0, 0}, "SIGALRM ignored (sender not known)"},
      {{SIGHUP, false, 0, 0, true}, "SIGHUP ignored (raised by the kernel)"},
      {{SIGHUP, false, 0, 0, true, true}, "SIGHUP: the terminal hung up; stopping"},
      {{SIGXFSZ, true, 9, 0}, "SIGXFSZ ignored (sent by process 9, uid 0)"},
      {{SIGRTMIN, true, 9, 0}, "SIGRTMIN+0 ignored (sent by process 9, uid 0)"},
      {{SIGRTMAX, false, 0, 0}, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN) + " ignored (sender not known)"},
  };
  for (const auto& c : cases) EXPECT_EQ(stray_signal_text(c.signal), c.text);
}

// Every other signal whose default ends the process and that the agent does not use: sent by a
// process, each is noted and the process goes on. The stack capture's own signal is left alone.
TEST(IgnoreStraySignals, TheOtherSignalsThatWouldEndTheProcessAreNotedToo) {
  const int status = in_child([] {
    const std::vector<int> sent{SIGXFSZ, SIGPWR, SIGIO, SIGVTALRM, SIGPROF, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX};
    for (const int s : sent) ::signal(s, SIG_DFL);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<StraySignal> noted;
    ignore_stray_signals([&](const StraySignal& s) {
      std::lock_guard lock(mutex);
      noted.push_back(s);
      cv.notify_all();
    });
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return 2;
    if (sigismember(&blocked, SIGRTMIN + STACK_CAPTURE_SIGNAL_OFFSET)) return 3;
    block_stop_signals();
    StopSignalListener listener([](int) {});
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (::kill(::getpid(), sent[i]) != 0) return 10;
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return noted.size() == i + 1; })) return 20 + sent[i];
      if (noted.back().signo != sent[i] || !noted.back().sender_known) return 100 + sent[i];
    }
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A write past the file-size limit fails as a write (EFBIG), and the process goes on.
TEST(IgnoreStraySignals, AWritePastTheFileSizeLimitFailsAsAWrite) {
  const int status = in_child([] {
    ::signal(SIGXFSZ, SIG_DFL);
    ignore_stray_signals([](const StraySignal&) {});
    char path[] = "/tmp/talvenor_fsize_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 2;
    ::unlink(path);
    rlimit small{4, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
    const ssize_t n = ::write(fd, "0123456789", 10);  // a short write up to the limit
    const ssize_t again = ::write(fd, "x", 1);
    return n == 4 && again == -1 && errno == EFBIG ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A session whose terminal goes (its pty's master closed): the kernel's SIGHUP is a stop where
// the run asked for it, unless SIGHUP was ignored at its start (nohup); a SIGHUP a process sends
// is always a stray one.
TEST(StopOnTerminalHangup, TheKernelsHangUpStopsUnlessIgnoredAtStartAndAProcesssNeverDoes) {
  const struct {
    bool asked;
    bool nohup;
    bool stops;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    const int status = in_child([&] {
      ::signal(SIGHUP, c.nohup ? SIG_IGN : SIG_DFL);
      int master = -1;
      // The child of forkpty leads a session whose controlling terminal is the pty.
      const pid_t leader = ::forkpty(&master, nullptr, nullptr, nullptr);
      if (leader < 0) return 2;
      if (leader > 0) {
        char buf[64];
        if (::read(master, buf, 1) != 1) return 3;  // the leader is ready
        ::close(master);
        int st = 0;
        ::waitpid(leader, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
      }
      std::mutex mutex;
      std::condition_variable cv;
      std::vector<StraySignal> noted;
      std::vector<int> stops;
      ignore_stray_signals([&](const StraySignal& s) {
        std::lock_guard lock(mutex);
        noted.push_back(s);
        cv.notify_all();
      });
      if (c.asked) stop_on_terminal_hangup();
      block_stop_signals();
      StopSignalListener listener([&](int signo) {
        std::lock_guard lock(mutex);
        stops.push_back(signo);
        cv.notify_all();
      });
      std::unique_lock lock(mutex, std::defer_lock);
      if (::kill(::getpid(), SIGHUP) != 0) return 4;
      lock.lock();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return noted.size() == 1; })) return 5;
      if (!noted[0].sender_known || noted[0].from_kernel || noted[0].stops || !stops.empty()) return 6;
      lock.unlock();
      if (::write(1, "r", 1) != 1) return 7;
      lock.lock();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return noted.size() == 2; })) return 8;
      const StraySignal& hangup = noted[1];
      if (hangup.signo != SIGHUP || hangup.sender_known || !hangup.from_kernel) return 9;
      if (hangup.stops != c.stops) return 10;
      if (c.stops && !cv.wait_for(lock, std::chrono::seconds(10), [&] { return stops.size() == 1; })) return 11;
      if (!c.stops && !stops.empty()) return 12;
      return c.stops && stops[0] != SIGHUP ? 13 : 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "asked " << c.asked << ", nohup " << c.nohup;
  }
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
