// A `debug` run of either shipped host goes with its terminal: started in a pty as a session's
// leader, it ends (as at Ctrl+C) when the pty's master is closed, and leaves its data folder's
// lock free for the next run. A SIGHUP a process sends keeps its line and the run; so does every
// SIGHUP of a run started with SIGHUP ignored (nohup).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/service_sandbox.h"
#include "platform/data_folder_lock.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

extern char** environ;

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::eventually;
using talvenor::testing::read_file;
using talvenor::testing::wait_exit;

// Not ended yet (a zombie is not alive).
bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

struct HostCase {
  const char* program;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.program; }

// One `debug` run on the slave side of a pty (its controlling terminal), whatever it writes
// there read on the master side until the master is closed.
class PtyRun {
 public:
  // `nohup`: started with SIGHUP ignored, as nohup starts it. `output`: the file that takes
  // its standard output and error instead of the terminal.
  PtyRun(const fs::path& program, const std::map<std::string, std::string>& added, bool nohup,
         const fs::path& output = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : added) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::string debug = "debug";
    char* argv[] = {path.data(), debug.data(), nullptr};
    if (::pipe(stop_) != 0) return;
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    const std::string out = output.string();
    if (pid_ == 0) {
      ::signal(SIGHUP, nohup ? SIG_IGN : SIG_DFL);
      if (!out.empty()) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      }
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { read_console(); });
  }
  ~PtyRun() {
    close_master();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(pid_, 30s);
    }
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  pid_t pid() const { return pid_; }
  // The terminal goes: what a closed window or a dropped SSH session does to the pty.
  void close_master() {
    if (!reader_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    reader_.join();
    ::close(master_);
  }
  std::optional<int> wait_end(std::chrono::seconds limit) {
    auto status = wait_exit(pid_, limit);
    ended_ = true;
    return status;
  }

 private:
  void read_console() {
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      console_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int stop_[2] = {-1, -1};
  bool ended_ = false;
  std::mutex mu_;  // guards console_
  std::string console_;
  std::thread reader_;
};

class TerminalHangupTest : public ::testing::TestWithParam<HostCase> {
 protected:
  void SetUp() override {
    std::string why;
    const talvenor::bench::Env sandbox = talvenor::bench::service_sandbox_env(dir_.path(), why);
    if (sandbox.empty()) GTEST_SKIP() << why;
    env_.insert(sandbox.begin(), sandbox.end());
    env_["DISPLAY"] = "";
    env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir_.path() / "no_bus").string();
    program_ = fs::path(TALVENOR_BINARY_DIR) / GetParam().program;
    data_ = dir_.path() / "ProgramData" / "TalvenorDurer";
    lock_name_ = std::string(GetParam().program) + ".lock";
  }
  bool holds_lock(pid_t pid) {
    return eventually([&] { return read_file(data_ / lock_name_) == std::to_string(pid) + "\n"; }, 60s);
  }
  talvenor::testing::TempDir dir_{"terminal-hangup"};
  std::map<std::string, std::string> env_;
  fs::path program_;
  fs::path data_;
  std::string lock_name_;
};

TEST_P(TerminalHangupTest, ADebugRunKeepsAProcesssSighupAndEndsWhenItsTerminalHangsUp) {
  // The console's lines in a file: the terminal is the run's controlling one, and a file still
  // holds what the run says after the terminal went.
  const fs::path output = dir_.path() / "console.out";
  PtyRun run(program_, env_, /*nohup=*/false, output);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(holds_lock(run.pid())) << read_file(output);

  ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
  const std::string from_us = "SIGHUP ignored (sent by process " + std::to_string(::getpid());
  ASSERT_TRUE(eventually([&] { return read_file(output).find(from_us) != std::string::npos; }, 60s))
      << read_file(output);
  EXPECT_TRUE(alive(run.pid())) << "a process's SIGHUP ended the run";

  run.close_master();
  EXPECT_EQ(run.wait_end(60s), 0) << read_file(output);
  EXPECT_NE(read_file(output).find("SIGHUP: the terminal hung up; stopping"), std::string::npos)
      << read_file(output);
  // The next run may start: the folder's lock is free.
  auto taken = platform::DataFolderLock::take(data_, lock_name_);
  EXPECT_TRUE(std::holds_alternative<platform::DataFolderLock>(taken));
}

TEST_P(TerminalHangupTest, ADebugRunStartedUnderNohupOutlivesItsTerminal) {
  const fs::path output = dir_.path() / "nohup.out";
  PtyRun run(program_, env_, /*nohup=*/true, output);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(holds_lock(run.pid())) << read_file(output);

  run.close_master();
  ASSERT_TRUE(eventually([&] { return read_file(output).find("SIGHUP ignored (raised by the kernel)") != std::string::npos; },
                         60s))
      << read_file(output);
  // Still running a while after it heard the hang-up, and still stopping in order.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(alive(run.pid())) << read_file(output);
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  EXPECT_EQ(run.wait_end(60s), 0) << read_file(output);
}

INSTANTIATE_TEST_SUITE_P(EachHost, TerminalHangupTest,
                         ::testing::Values(HostCase{"TalvenorDurerService"}, HostCase{"TalvenorDurerServiceV2"}),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace talvenor::service
