// The named mutex against flock(1) of util-linux holding the same lock file
// from another process.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/scratch.h"

extern char** environ;

namespace talvenor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = NamedMutex::Clock;

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (r != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True while some other open file description holds an exclusive lock on `file`.
bool locked_elsewhere(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the probe's lock if it got one
  return busy;
}

class NamedMutexPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1);
    mutex_ = std::make_unique<NamedMutex>("Global\\Talvenor_Peer_Test");
  }
  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      wait_exit(holder_);
    }
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  // flock(1) takes the lock on a descriptor that `sleep` then inherits by
  // exec: one process holds it, so killing that process frees it.
  void hold_from_other_process(const std::string& seconds) {
    holder_ = spawn({"sh", "-c", "exec 9<>\"$0\" && flock -x 9 && exec sleep \"$1\"",
                     mutex_->file().string(), seconds});
    const auto until = Clock::now() + 10s;
    while (!locked_elsewhere(mutex_->file())) {
      ASSERT_LT(Clock::now(), until) << "flock(1) never took the lock";
      std::this_thread::sleep_for(2ms);
    }
  }

  testing::TempDir dir_{"named-mutex-peer"};
  std::unique_ptr<NamedMutex> mutex_;
  pid_t holder_ = -1;
};

TEST_F(NamedMutexPeerTest, TimesOutWhileAnotherProcessHoldsIt) {
  hold_from_other_process("30");
  const auto start = Clock::now();
  try {
    mutex_->acquire(100ms);
    FAIL() << "acquired a lock another process holds";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.error_number(), ETIMEDOUT);
  }
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_FALSE(mutex_->held_by_this_thread());
  EXPECT_FALSE(mutex_->try_acquire());
}

TEST_F(NamedMutexPeerTest, AWaiterTakesItWhenTheHolderLetsGo) {
  hold_from_other_process("0.3");
  mutex_->acquire(10s);  // the lock was held when this began: it waited
  EXPECT_TRUE(mutex_->held_by_this_thread());
  EXPECT_EQ(wait_exit(holder_), 0);
  holder_ = -1;
  mutex_->release();
}

TEST_F(NamedMutexPeerTest, AKilledHolderFreesItForTheWaiter) {
  hold_from_other_process("30");
  auto waiter = std::async(std::launch::async, [&] {
    mutex_->acquire(20s);
    const auto got = Clock::now();
    mutex_->release();
    return got;
  });
  ASSERT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  const auto killed = Clock::now();
  ::kill(holder_, SIGKILL);
  EXPECT_EQ(wait_exit(holder_), 128 + SIGKILL);
  holder_ = -1;
  const auto got = waiter.get();
  EXPECT_LT(got - killed, 5s);
}

TEST_F(NamedMutexPeerTest, HoldingItKeepsOtherProcessesOut) {
  mutex_->acquire();
  const pid_t probe = spawn({"flock", "-n", "-x", mutex_->file().string(), "true"});
  EXPECT_EQ(wait_exit(probe), 1);  // flock -n: could not lock
  mutex_->release();
  const pid_t again = spawn({"flock", "-n", "-x", mutex_->file().string(), "true"});
  EXPECT_EQ(wait_exit(again), 0);
}

}  // namespace
}  // namespace talvenor::platform
