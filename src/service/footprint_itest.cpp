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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/agent_at_rest.h"
#include "bench/service_sandbox.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::cloud::mqtt::testing::Mosquitto;
using Clock = std::chrono::steady_clock;

const fs::path kBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
// The test executable: the same service with the simulated machine's devices.
const fs::path kTestHooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceTestHooks";
constexpr const char* kOneBridgeScenario =
    R"({"bridges": [{"serial": "D0C0FFEE0B01", "generation": 2, "firmware": "1.4.20"}]})";

// The sanitizer runtime's own settings, fixed so the figure does not follow the caller's:
// no quarantine (a freed block is reused, as in the shipped build) and no leak check at exit.
constexpr const char* kAsanOptions = "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

// The ceiling of what the service keeps of its own at rest (its anonymous memory: heap,
// arenas, stacks), in kB: the highest of this tree's figures in six runs when it was recorded
// (55,524 kB; they spread over 124 kB), plus a margin of 2 MB, so that a change keeping a few MB
// more at rest fails the day it lands. The sanitizer tree's figure holds its runtime's shadow
// memory and allocator too. An optimised build without it (Release, NDEBUG) has its own figure
// and a margin of 1 MB: there the service keeps some 3.8-4.9 MB of its own. Other build flags
// have no recorded figure. A change meant to cost more records it again.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kCeilingKb = 55524 + 2048;
#elif defined(NDEBUG)
constexpr long kCeilingKb = 4832 + 1024;
#else
constexpr long kCeilingKb = 0;
#endif
constexpr bool kCeilingRecorded = kCeilingKb > 0;

// Against a console and a broker, once the periodic work of the first minute has run: the
// ceiling of what the service keeps of its own (the highest of this tree's figures when it was
// recorded, 55,824 kB over a spread of 88 kB, plus the same margin), and how much more it may
// keep 40 s later. A service that keeps what each pass allocates grows past the bound within
// the minute.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kCeilingAfterWorkKb = 55824 + 2048;
#elif defined(NDEBUG)
constexpr long kCeilingAfterWorkKb = 4328 + 1024;
#else
constexpr long kCeilingAfterWorkKb = 0;
#endif
// The same with one simulated v2 bridge attached (the test executable), recorded the same way
// (62,016 kB over a spread of 380 kB).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kCeilingWithBridgeKb = 62016 + 2048;
#elif defined(NDEBUG)
constexpr long kCeilingWithBridgeKb = 4884 + 1024;
#else
constexpr long kCeilingWithBridgeKb = 0;
#endif
// How much more it may keep 40 s later: a tenth of what it keeps after the work, at least
// 512 kB (the spread between passes), and never more than 4,096 kB (the sanitizer tree's figure
// is mostly its runtime's).
[[maybe_unused]] long growth_bound_kb(long first_kb) { return std::min(4096L, std::max(512L, first_kb / 10)); }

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

// Every regular file under `dir` of at most 64 MB, with its text. The running service may
// remove a file (a rebuild's temporary) between the listing and the look: it is passed over.
std::vector<std::pair<fs::path, std::string>> files_under(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    if (!it->is_regular_file(gone) || gone) continue;
    const auto size = it->file_size(gone);
    if (gone || size > (64u << 20)) continue;
    out.emplace_back(it->path(), read_file(it->path()));
  }
  return out;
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
  void start_and_rest(const fs::path& binary = kBinary) {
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
    pid_ = talvenor::testing::spawn_with_env({binary.string()}, env, out);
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

  // A console that enrols the machine at once and names a broker, instead of the closed port
  // of the sandbox: uploads, settings fetches and the MQTT connection then succeed, as at rest
  // on an enrolled PC.
  void serve_console() {
    console_ = std::make_unique<talvenor::testing::ConsoleStub>();
    broker_ = std::make_unique<Mosquitto>();
    talvenor::bench::serve_console(*console_, *broker_);
    for (auto& [k, v] : env_) {
      if (k == "TALVENOR_API_BASE_URL" || k == "TALVENOR_CLOUD_SYNC_URL") v = console_->base_url() + "/";
    }
    env_.emplace_back("SSL_CERT_FILE", console_->ca_file());
  }

  // smaps_rollup's anonymous and private (USS) kB of the service now.
  std::pair<long, long> anonymous_and_private_kb() const {
    const std::string rollup = proc_file("smaps_rollup");
    return {rollup_kb(rollup, "Anonymous"), rollup_kb(rollup, "Private_Clean") + rollup_kb(rollup, "Private_Dirty")};
  }

  talvenor::testing::TempDir dir_{"talvenor-at-rest"};
  std::unique_ptr<talvenor::testing::ConsoleStub> console_;
  std::unique_ptr<Mosquitto> broker_;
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
  std::printf("anonymous %ld kB at readiness\n", anonymous);
  EXPECT_LE(anonymous, kCeilingKb) << "the service keeps " << anonymous << " kB of its own at rest; its ceiling is "
                                   << kCeilingKb << " kB:\n"
                                   << rollup;
}

// Another program holds the local HTTPS service's port: the refused bind is logged, naming
// the port, and the service, binding again until the port is free, keeps no more of its own
// than with the port free.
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
  // The refusal is in the service's log once its server thread has tried.
  const std::string refused = "QCM agent server cannot bind 127.0.0.1:" + std::to_string(port) + " (";
  const auto give_up = Clock::now() + 60s;
  std::string seen;
  while (seen.empty() && Clock::now() < give_up) {
    for (const auto& [path, text] : files_under(dir_.path())) {
      const auto at = text.find(refused);
      if (at != std::string::npos) seen = text.substr(at, text.find('\n', at) - at);
    }
    if (seen.empty()) std::this_thread::sleep_for(100ms);
  }
  const std::string rollup = proc_file("smaps_rollup");
  ::close(holder);
  ASSERT_FALSE(seen.empty()) << "no refused bind of port " << port << " logged";
  EXPECT_NE(seen.find("binding again until it is free"), std::string::npos) << seen;
  const long anonymous = rollup_kb(rollup, "Anonymous");
  ASSERT_GT(anonymous, 0) << rollup;
  RecordProperty("anonymous_kB", static_cast<int>(anonymous));
  std::printf("anonymous %ld kB with its port held\n", anonymous);
  EXPECT_LE(anonymous, kCeilingKb) << "with its port held the service keeps " << anonymous
                                   << " kB of its own; its ceiling at rest is " << kCeilingKb << " kB:\n"
                                   << rollup;
}

// An enrolled service at rest over its first minute: once its periodic work has run (the
// settings fetch and the upload of the start-up event, the MQTT connection, and the passes that
// come every 10 s or more often: the bridge service's tick, the advertisement monitor's check,
// the device scan; the watchdog line, every 30 s, has run once by the first sample), what it
// keeps of its own stays under the ceiling and grows by no more than the bound until 60 s after start.
class ServiceAtRestAfterWork : public ServiceAtRest {
 protected:
  void rest_after_work(const fs::path& binary, long ceiling_kb) {
    if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_NO_FATAL_FAILURE(serve_console());
    if (binary == kTestHooksBinary) env_.emplace_back("TALVENOR_TEST_TRUST_CA", console_->ca_file());
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start_and_rest(binary));
    using Route = talvenor::testing::ConsoleStub::Route;
    const auto worked = [&] {
      return console_->request_count(Route::Settings) > 0 &&
             console_->request_count(Route::PushEvent) + console_->request_count(Route::PushEvents) > 0 &&
             broker_->log().find("New client connected") != std::string::npos;
    };
    while (!worked() && Clock::now() < started + 40s) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(worked()) << "no settings fetch, upload or broker connection within 40 s: settings "
                          << console_->request_count(Route::Settings) << ", uploads "
                          << console_->request_count(Route::PushEvent) + console_->request_count(Route::PushEvents)
                          << "\n" << broker_->log();
    std::this_thread::sleep_until(std::max(Clock::now(), started + 20s));
    const auto [first, first_private] = anonymous_and_private_kb();
    std::this_thread::sleep_until(started + 60s);
    const auto [last, last_private] = anonymous_and_private_kb();
    ASSERT_GT(first, 0);
    ASSERT_GT(last, 0);
    RecordProperty("anonymous_kB_after_work", static_cast<int>(first));
    RecordProperty("anonymous_kB_at_60s", static_cast<int>(last));
    std::printf("%s: anonymous %ld kB after its periodic work, %ld kB at 60 s; private %ld kB, %ld kB\n",
                binary.filename().c_str(), first, last, first_private, last_private);
    if (ceiling_kb != 0) {
      EXPECT_LE(first, ceiling_kb) << "the service keeps " << first << " kB of its own once its periodic work has run; "
                                   << "its ceiling is " << ceiling_kb << " kB";
    }
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer anonymous memory is mostly the checker's shadow and history, which
    // grow with every address and thread the process touches (5.4 MB in these 40 s with a
    // bridge): the race checker's tree prints the growth, the other trees judge it.
    std::printf("growth not judged under ThreadSanitizer: %ld kB\n", last - first);
#else
    const long bound = growth_bound_kb(first);
    EXPECT_LE(last - first, bound) << "what the service keeps of its own grew from " << first << " kB to " << last
                                   << " kB between its periodic work and 60 s after start (bound " << bound << " kB)";
#endif
  }
};

TEST_F(ServiceAtRestAfterWork, WhatItKeepsHoldsStillOnceItsPeriodicWorkHasRun) {
  // The growth bound holds for every build but the race checker's; only the ceiling is recorded per build flags.
  rest_after_work(kBinary, kCeilingAfterWorkKb);
}

// The same with one v2 bridge attached (the simulated machine of the test executable): the
// bridge's monitors, its settings questions to the console and its log lines at rest.
TEST_F(ServiceAtRestAfterWork, WithOneBridgeWhatItKeepsHoldsStill) {
  ASSERT_TRUE(fs::exists(kTestHooksBinary)) << kTestHooksBinary;
  env_.emplace_back("TALVENOR_TEST_SCENARIO", dir_.write("scenario.json", kOneBridgeScenario).string());
  rest_after_work(kTestHooksBinary, kCeilingWithBridgeKb);
  if (HasFatalFailure() || IsSkipped()) return;
  bool seen = false;
  for (const auto& [path, text] : files_under(dir_.path()))
    seen = seen || (path.filename() != "scenario.json" && text.find("D0C0FFEE0B01") != std::string::npos);
  EXPECT_TRUE(seen) << "nothing the service wrote names the bridge";
}

}  // namespace
