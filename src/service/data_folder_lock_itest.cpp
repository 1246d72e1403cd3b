// A second run of one host on a data folder where a run of it goes on: the
// shipped programs' `debug` beside a running `debug`. The second ends at its
// start with status 1 and a message naming the running process and what to
// do, while the windows beside it still start, and the first stops as usual.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_sandbox.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvenor::testing::eventually;
using talvenor::testing::read_file;
using talvenor::testing::wait_exit;

struct HostCase {
  const char* program;
  const char* unit;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.program; }

class DataFolderLockTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(DataFolderLockTest, ASecondDebugRunEndsAtItsStartNamingTheRunningOne) {
  const HostCase host = GetParam();
  talvenor::testing::TempDir dir("data-folder-lock");
  std::string why;
  const talvenor::bench::Env sandbox = talvenor::bench::service_sandbox_env(dir.path(), why);
  if (sandbox.empty()) GTEST_SKIP() << why;
  std::map<std::string, std::string> env(sandbox.begin(), sandbox.end());
  env["DISPLAY"] = "";
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no_bus").string();
  const fs::path program = fs::path(TALVENOR_BINARY_DIR) / host.program;
  const fs::path data = dir.path() / "ProgramData" / "TalvenorDurer";
  const fs::path lock = data / (std::string(host.program) + ".lock");
  const auto run = [&](std::vector<std::string> args, const char* out) {
    args.insert(args.begin(), program.string());
    return talvenor::testing::spawn_with_env(args, env, dir.path() / out);
  };

  const pid_t first = run({"debug"}, "first.txt");
  ASSERT_GT(first, 0);
  const std::string first_pid = std::to_string(first) + "\n";
  ASSERT_TRUE(eventually([&] { return read_file(lock) == first_pid; }, 60s)) << read_file(dir.path() / "first.txt");

  const pid_t second = run({"debug"}, "second.txt");
  EXPECT_EQ(wait_exit(second, 60s), 1);
  const std::string said = read_file(dir.path() / "second.txt");
  // It names what holds the folder and the command that ends it.
  const std::string pid = std::to_string(first);
  EXPECT_NE(said.find(std::string(host.program) + " is already running on the data folder " + data.string() +
                      " (a debug run, pid " + pid + ", from " + lock.string() + "). End it first (kill -INT " + pid +
                      ", as Ctrl+C in its console does), then start this one; --settings and --show-enrollment "
                      "talk to the running one."),
            std::string::npos)
      << said;
  EXPECT_EQ(read_file(lock), first_pid);  // the running one's lock is left as it was

  // The window beside it takes no lock.
  const pid_t window = run({"--show-enrollment", "--json"}, "window.txt");
  EXPECT_TRUE(wait_exit(window, 60s).has_value());
  EXPECT_EQ(read_file(dir.path() / "window.txt").find("is already running"), std::string::npos)
      << read_file(dir.path() / "window.txt");

  ::kill(first, SIGINT);
  EXPECT_EQ(wait_exit(first, 60s), 0) << read_file(dir.path() / "first.txt");
}

INSTANTIATE_TEST_SUITE_P(EachHost, DataFolderLockTest,
                         ::testing::Values(HostCase{"TalvenorDurerService", "TalvenorDurerService.service"},
                                           HostCase{"TalvenorDurerServiceV2", "TalvenorDurerServiceV2.service"}),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace talvenor::service
