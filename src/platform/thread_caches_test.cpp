// The setting that turns glibc's per-thread caches off joins what the
// environment already sets, and never overrides a cache size named there.
#include "platform/thread_caches.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/scratch.h"

namespace talvenor::platform {
namespace {

constexpr const char* kProbe = "TALVENOR_COMM_PROBE";

std::string comm_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadCaches, TheSettingJoinsTheTunablesAlreadySetUnlessTheyNameTheCacheSize) {
  struct Case {
    const char* current;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=1", "glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0"},
      // A name that only begins like it is another tunable.
      {"glibc.malloc.tcache_count_x=3", "glibc.malloc.tcache_count_x=3:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=0", std::nullopt},
      {"glibc.malloc.tcache_count=7", std::nullopt},  // the operator's own choice stands
      {"glibc.malloc.arena_max=1:glibc.malloc.tcache_count=3", std::nullopt},
      {"glibc.malloc.tcache_count", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current != nullptr ? c.current : "(unset)");
    EXPECT_EQ(tunables_without_thread_caches(c.current), c.expected);
  }
}

// The restart execs /proc/self/exe: this test binary does the same, as the program does, and the
// process it becomes, once it has taken its name back, shows the name a start without the
// restart shows.
TEST(ThreadCaches, TheRestartedProcessKeepsTheNameOfAStartWithoutIt) {
  if (const char* out = std::getenv(kProbe)) {
    // The process after the exec: what the program does next, then its name for the test.
    keep_program_name();
    std::ofstream(out) << comm_of("self");
    std::_Exit(0);
  }
  testing::TempDir dir("comm-probe");
  const std::string out = (dir.path() / "comm").string();
  const std::string filter = "--gtest_filter=ThreadCaches.TheRestartedProcessKeepsTheNameOfAStartWithoutIt";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text{std::string(kProbe) + "=" + out};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The probe's own test report is not this test's.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execve("/proc/self/exe", argv, env.data());
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out);
  std::string after;
  std::getline(in, after);
  // This process was started by its file's path, without the restart.
  const std::string without = comm_of("self");
  EXPECT_NE(without, "exe");
  EXPECT_EQ(after, without);
}

}  // namespace
}  // namespace talvenor::platform
