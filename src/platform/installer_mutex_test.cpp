#include "platform/installer_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/fixtures/scratch.h"

namespace talvenor::platform {
namespace {

// A child that holds a write lock on `file` (as dpkg holds its front-end lock)
// until it is killed.
pid_t hold_lock(const std::filesystem::path& file, short type) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int fd = ::open(file.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    const bool ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
    const char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool ok = ::read(ready[0], &c, 1) == 1 && c == '1';
  ::close(ready[0]);
  if (!ok && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(InstallerMutex, BusyOnlyWhileAnotherProcessHoldsTheLock) {
  testing::TempDir dir("installer-lock");
  const auto lock = dir.path() / "lock-frontend";
  std::ofstream(lock).put('\0');
  EXPECT_FALSE(installer_busy(lock));
  for (short type : {static_cast<short>(F_WRLCK), static_cast<short>(F_RDLCK)}) {
    const pid_t holder = hold_lock(lock, type);
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(installer_busy(lock));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The kernel drops a dead holder's lock.
    EXPECT_FALSE(installer_busy(lock));
  }
}

TEST(InstallerMutex, MissingLockFileMeansNoInstaller) {
  testing::TempDir dir("installer-none");
  EXPECT_FALSE(installer_busy(dir.path() / "absent"));
  EXPECT_FALSE(installer_busy(dir.path()));  // a folder holds no lock
}

}  // namespace
}  // namespace talvenor::platform
