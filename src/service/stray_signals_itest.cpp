// The shipped hosts, run as the unit runs them, take the signals other programs send a daemon
// (a log-rotation hook's SIGHUP, a habit's SIGUSR1) without ending: each is one INFO line naming
// it and its sender, and the service goes on to stop in order on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/sanitizer_options.h"

extern char** environ;

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet or cannot be opened gives an empty string, so a poll that comes
// before the host makes its log simply finds nothing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Host {
  const char* name;
  const char* binary;
  const char* log;  // under the data folder
};
// GoogleTest finds this overload by argument-dependent lookup and prints a failing parameter as
// its name.
void PrintTo(const Host& h, std::ostream* os) { *os << h.name; }

// One host process per test, in a folder of its own. A test binds the notify socket, starts the
// host, then waits for readiness; pid_ and ended_ follow the process from there.
class StraySignals : public ::testing::TestWithParam<Host> {
 protected:
  void SetUp() override {
    // Short: the notify socket's path must fit a sockaddr_un.
    dir_ = fs::path(::testing::TempDir()) / ("tvs_" + std::to_string(::getpid()) + "_" + GetParam().name);
    // A folder left by an earlier process with the same pid would bring its old log along and
    // upset the line counts.
    fs::remove_all(dir_);
    for (const char* d : {"data", "pipes", "local-ca"}) fs::create_directories(dir_ / d);
  }
  void TearDown() override {
    // Positive only while the host is not yet reaped: alive() resets pid_ to -1, and kill(-1,
    // SIGKILL) would reach every process the caller may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (notify_fd_ >= 0) ::close(notify_fd_);
    // After a failure the folder stays, with the host's log and output in it.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Comes before start(), so that the socket exists when the host first sends to it; datagrams
  // then queue until notified() reads them.
  void bind_notify_socket() {
    const fs::path path = dir_ / "notify";
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify_fd_, 0);
    sockaddr_un addr{};
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }

  // Until a notify message holding `text`, or none within `limit`.
  bool notified(const std::string& text, std::chrono::milliseconds limit) {
    // Waits in slices of at most 100 ms so that `limit` is checked even when nothing arrives.
    // Messages without `text` are consumed and dropped, so a later call cannot find them.
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      pollfd p{notify_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(text) != std::string::npos) return true;
    }
    return false;
  }

  void start() {
    const fs::path binary = fs::path(TALVENOR_BINARY_DIR) / GetParam().binary;
    ASSERT_TRUE(fs::exists(binary)) << binary;
    // The host gets this map and the sanitizer options, nothing else from the test's own
    // environment.
    std::map<std::string, std::string> env{
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", "/"},
        {"NOTIFY_SOCKET", (dir_ / "notify").string()},
        {"PROGRAMDATA", (dir_ / "data").string()},
        {"TALVENOR_REGISTRY", (dir_ / "registry.db").string()},
        {"TALVENOR_PIPE_DIR", (dir_ / "pipes").string()},
        {"TALVENOR_LOCAL_CA_DIR", (dir_ / "local-ca").string()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
        // The console on loopback (a closed port): nothing leaves the machine.
        {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api/"},
        {"DURER_PORT", std::to_string(talvenor::testing::free_loopback_port())},
    };
    for (const auto& [name, value] : talvenor::testing::sanitizer_options()) env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // The pointers are taken only once env_text is complete, since a push_back that reallocates
    // could move the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = binary.string();
    char* argv[] = {program.data(), nullptr};
    const std::string output = (dir_ / "output.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the opening of descriptor 1: standard error becomes a copy of it, so both
    // streams land in output.txt.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, so the message comes from rc and not from
    // errno.
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  // Also reaps the host once it has ended, and this is where ended_ gets the wait status that
  // what_happened() reports.
  bool alive() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = status;
    pid_ = -1;
    return false;
  }

  // Until the host's log holds `text`; false when it ends first or `limit` passes.
  bool logged(const std::string& text, std::chrono::milliseconds limit) {
    const fs::path log = dir_ / "data" / "TalvenorDurer" / GetParam().log;
    for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      // The log is read before the check for an end, so a line written just before the host died
      // still counts.
      if (read_file(log).find(text) != std::string::npos) return true;
      if (!alive()) return false;
    }
    return false;
  }

  std::string what_happened() {
    std::string s = "output:\n" + read_file(dir_ / "output.txt");
    if (ended_) {
      s += WIFSIGNALED(*ended_) ? "\nended by signal " + std::to_string(WTERMSIG(*ended_))
                                : "\nended with status " + std::to_string(WEXITSTATUS(*ended_));
    }
    return s;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int notify_fd_ = -1;
  // The raw wait status, to be read with the W* macros; empty until alive() sees the end.
  std::optional<int> ended_;
};

TEST_P(StraySignals, EachIsLoggedWithItsSenderAndTheServiceGoesOnThenStopsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service run of either host is root's here";
  ASSERT_NO_FATAL_FAILURE(bind_notify_socket());
  ASSERT_NO_FATAL_FAILURE(start());
  // The default action of each signal below ends a process, so none is sent before the host
  // reports that it is ready.
  ASSERT_TRUE(notified("READY=1", 120s)) << what_happened();
  // The test sends the signals itself with kill(), so the line must name this process and its real
  // uid.
  const std::string sender = "(sent by process " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) + ")";
  const std::pair<int, const char*> signals[] = {
      {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};
  for (const auto& [signo, name] : signals) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::kill(pid_, signo), 0);
    EXPECT_TRUE(logged(std::string(name) + " ignored " + sender, 30s)) << what_happened();
    // Fatal on purpose: pid_ is -1 after an end, and the next kill() would then go to every
    // process root may signal.
    ASSERT_TRUE(alive()) << what_happened();
  }
  // Each line once: a signal is one line, not one per listener.
  const std::string log = read_file(dir_ / "data" / "TalvenorDurer" / GetParam().log);
  for (const auto& [signo, name] : signals) {
    // Leaves the sender out, so a second line for the same signal counts even if it names another
    // one.
    const std::string line = std::string(name) + " ignored ";
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << name;
  }
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // Calling alive() in the condition is what reaps the host and fills ended_; if 90 s pass first,
  // ended_ stays empty and the next assertion fails.
  for (const auto until = Clock::now() + 90s; alive() && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ended_) << "no end within 90 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*ended_) && WEXITSTATUS(*ended_) == 0) << what_happened();
}

// The names end up in the test names and in each folder's name, so they stay short and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(BothHosts, StraySignals,
                         ::testing::Values(Host{"first", "TalvenorDurerService", "MyService.log"},
                                           Host{"second", "TalvenorDurerServiceV2", "durer_v2.log"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvenor::service
