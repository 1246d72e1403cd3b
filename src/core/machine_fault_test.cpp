/*
 * Checks how a shortage of the machine (descriptors, tasks, disk space, memory) is told from an
 * ordinary error, when the process counts as short of descriptors, and how a retry pause grows.
 * The descriptor test lowers the limit of the whole process for a moment, so it puts the old one
 * back before it checks the result.
 */
#include "core/machine_fault.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/atomic_file.h"

namespace talvenor::core {
namespace {

TEST(MachineFault, TellsAShortageOfTheMachineFromOtherFailures) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool machine;
  };
  // The runtime_error made with strerror carries no error code, so only its text can mark it as a
  // shortage. A null exception_ptr must give false.
  const Case cases[] = {
      {"no descriptor", std::make_exception_ptr(std::system_error(EMFILE, std::generic_category(), "socket")), true},
      {"none in the system", std::make_exception_ptr(std::system_error(ENFILE, std::system_category(), "open")), true},
      {"no task", std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "thread")), true},
      {"no space", std::make_exception_ptr(FileError("cannot write", "/d/f", ENOSPC)), true},
      {"no memory", std::make_exception_ptr(std::bad_alloc()), true},
      {"a message made from a failed call",
       std::make_exception_ptr(std::runtime_error(std::string("cannot list the CA folder /x: ") + std::strerror(EMFILE))), true},
      {"refused", std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open")), false},
      {"a missing file", std::make_exception_ptr(FileError("cannot open", "/d/f", ENOENT)), false},
      {"another error", std::make_exception_ptr(std::runtime_error("no application")), false},
      {"nothing", std::exception_ptr(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_machine_fault(c.error), c.machine);
  }
}

// A process within a few descriptors of its limit is short of them, though
// it may still open one more.
TEST(MachineFault, AProcessNearItsDescriptorLimitIsShortOfThem) {
  EXPECT_FALSE(short_of_descriptors());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Starts at -3 to leave out ".", ".." and the descriptor opendir itself holds: with 0, 1 and 2
  // open, six entries give 3.
  long open = -3;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (::readdir(fds) != nullptr) ++open;
  ::closedir(fds);
  rlimit tight = saved;
  // Only the soft limit drops, so it can be raised again without privilege. With 3 open it becomes
  // 11.
  tight.rlim_cur = static_cast<rlim_t>(open + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool short_now = short_of_descriptors();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(short_now);
}

TEST(MachineFault, ThePauseDoublesUpToItsCap) {
  using std::chrono::seconds;
  EXPECT_EQ(doubling_pause(0, seconds(5), seconds(240)), seconds(5));
  EXPECT_EQ(doubling_pause(3, seconds(5), seconds(240)), seconds(40));
  // 5 s doubled six times is 320 s, cut to 240.
  EXPECT_EQ(doubling_pause(6, seconds(5), seconds(240)), seconds(240));
  // A plain shift by 1000 would overflow; the cap must still hold.
  EXPECT_EQ(doubling_pause(1000, seconds(5), seconds(240)), seconds(240));
}

}  // namespace
}  // namespace talvenor::core
