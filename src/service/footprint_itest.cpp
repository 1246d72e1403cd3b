// The shipped TalvenorDurerService at rest (as a service, nothing attached): which libraries it
// maps and how much it keeps resident. It runs in a sandbox of its own (its CA folder
// redirected, the trust wrapper first on PATH, a free port for the local HTTPS service), so
// neither the machine's trust store nor a program holding the default port changes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_sandbox.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";

// The sanitizer runtime's own settings, fixed so the figure does not follow the caller's:
// no quarantine (a freed block is reused, as in the shipped build) and no leak check at exit.
constexpr const char* kAsanOptions = "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

// The ceiling of what the service keeps of its own at rest (its anonymous memory: heap,
// arenas, stacks), in kB: this tree's figure when it was recorded (148,440 kB), plus a margin
// for the spread between runs, so that a change keeping 10 MB more at rest fails the day it
// lands. The sanitizer tree's figure holds its runtime's shadow memory and allocator too.
// Other build flags have no recorded figure. A change meant to cost more records it again.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kCeilingKb = 148440 + 6000;
#else
constexpr long kCeilingKb = 0;
#endif
constexpr bool kCeilingRecorded = kCeilingKb > 0;

// A field of a /proc/<pid>/smaps_rollup text, in kB; -1 without it.
long rollup_kb(const std::string& rollup, const std::string& field) {
  std::istringstream in(rollup);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceAtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    std::string why;
    env_ = talvenor::bench::service_sandbox_env(dir_.path(), why);
    if (env_.empty()) GTEST_SKIP() << why;
    env_.emplace_back("ASAN_OPTIONS", kAsanOptions);
    env_.emplace_back("DISPLAY", "");
  }
  void TearDown() override {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto give_up = Clock::now() + 30s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Starts the service as systemd would (no system bus: nothing of the machine's is asked)
  // and waits for its readiness, which comes once the supervisor's start check is over.
  void start_and_rest() {
    const fs::path out = dir_.path() / "output.txt";
    const fs::path notify = dir_.path() / "notify.sock";
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify_fd_, 0);
    sockaddr_un addr{};
    ASSERT_LT(notify.string().size(), sizeof addr.sun_path) << notify;
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    env_.emplace_back("NOTIFY_SOCKET", notify.string());
    env_.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no_bus").string());
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : env_) env[k] = v;  // the later entry wins, as setenv would
    pid_ = talvenor::testing::spawn_with_env({kBinary.string()}, env, out);
    ASSERT_GE(pid_, 0);
    const auto give_up = Clock::now() + 60s;
    for (;;) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the service ended (status " << status << "):\n"
                                                      << read_file(out);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      ASSERT_GT(left, 0) << "not ready within 60 s:\n" << read_file(out);
      pollfd p{notify_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("READY=1") != std::string::npos) break;
    }
  }

  std::string proc_file(const char* name) const { return read_file("/proc/" + std::to_string(pid_) + "/" + name); }

  talvenor::testing::TempDir dir_{"talvenor-at-rest"};
  talvenor::bench::Env env_;
  pid_t pid_ = -1;
  int notify_fd_ = -1;
};

// The windows' toolkit is loaded by the first window; a service that never opens one maps
// none of it.
TEST_F(ServiceAtRest, MapsNoLibraryOfTheWindowsToolkit) {
  ASSERT_NO_FATAL_FAILURE(start_and_rest());
  const std::string maps = proc_file("maps");
  ASSERT_NE(maps.find(kBinary.filename().string()), std::string::npos) << maps;
  for (const char* library : {"libtcl", "libtk", "libX11", "libXft", "libfontconfig", "libfreetype"}) {
    std::string lines;
    std::istringstream in(maps);
    for (std::string line; std::getline(in, line);) {
      if (line.find(library) != std::string::npos) lines += line + "\n";
    }
    EXPECT_EQ(lines, "") << library << " is mapped";
  }
}

TEST_F(ServiceAtRest, ResidentMemoryStaysUnderItsCeiling) {
  if (!kCeilingRecorded) GTEST_SKIP() << "no ceiling is recorded for this tree's build flags";
  ASSERT_NO_FATAL_FAILURE(start_and_rest());
  const std::string rollup = proc_file("smaps_rollup");
  const long anonymous = rollup_kb(rollup, "Anonymous");
  ASSERT_GT(anonymous, 0) << rollup;
  RecordProperty("anonymous_kB", static_cast<int>(anonymous));
  RecordProperty("resident_kB", static_cast<int>(rollup_kb(rollup, "Rss")));
  EXPECT_LE(anonymous, kCeilingKb) << "the service keeps " << anonymous << " kB of its own at rest; its ceiling is "
                                   << kCeilingKb << " kB:\n"
                                   << rollup;
}

// Another program holds the local HTTPS service's port: the failed bind is logged (with the
// stack of where it was handled) and the service keeps no more of its own than with the port
// free: naming that stack's frames keeps no line tables in memory.
TEST_F(ServiceAtRest, APortHeldByAnotherProgramCostsNoMore) {
  if (!kCeilingRecorded) GTEST_SKIP() << "no ceiling is recorded for this tree's build flags";
  int port = 0;
  for (const auto& [k, v] : env_) {
    if (k == "DURER_PORT") port = std::atoi(v.c_str());
  }
  ASSERT_GT(port, 0);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_NO_FATAL_FAILURE(start_and_rest());
  // The failure is in the service's log once its server thread has tried.
  const auto give_up = Clock::now() + 60s;
  std::string seen;
  while (seen.empty() && Clock::now() < give_up) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.file_size() > (64u << 20)) continue;
      const std::string text = read_file(entry.path());
      const auto at = text.find("QCM agent server error");
      if (at != std::string::npos) seen = text.substr(at, 2000);
    }
    if (seen.empty()) std::this_thread::sleep_for(100ms);
  }
  ::close(holder);
  ASSERT_FALSE(seen.empty()) << "no bind failure logged";
  EXPECT_NE(seen.find("Stack (most recent call first):"), std::string::npos) << seen;
  const std::string rollup = proc_file("smaps_rollup");
  const long anonymous = rollup_kb(rollup, "Anonymous");
  ASSERT_GT(anonymous, 0) << rollup;
  RecordProperty("anonymous_kB", static_cast<int>(anonymous));
  EXPECT_LE(anonymous, kCeilingKb) << "with its port held the service keeps " << anonymous
                                   << " kB of its own; its ceiling at rest is " << kCeilingKb << " kB:\n"
                                   << rollup;
}

}  // namespace
