// The logon pipe's first-instance guard as build_server fills it: a python3
// listener holding the name is named in one report per interval and the
// name is taken once it is gone; the agent's own listener on the name gives
// no report.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "core/process.h"
#include "devices/pipe/pipe_guard.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_build.h"
#include "logon/pipe/cp_bridge_server_build_fake.h"
#include "platform/pipe.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::pipe;
using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class LogonPipeGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(side.pipe().parent_path());
    // The pipe layer's name locks stay in this test's folder.
    if (const char* old = std::getenv("TALVENOR_PIPE_DIR")) old_pipe_dir = old;
    ::setenv("TALVENOR_PIPE_DIR", side.pipe().parent_path().c_str(), 1);
    devices::pipe_guard::set_reporter([this](const Json& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    });
  }
  void TearDown() override {
    if (server) server->stop();
    devices::pipe_guard::set_reporter(nullptr);
    if (old_pipe_dir) {
      ::setenv("TALVENOR_PIPE_DIR", old_pipe_dir->c_str(), 1);
    } else {
      ::unsetenv("TALVENOR_PIPE_DIR");
    }
    if (squatter > 0) {
      ::kill(squatter, SIGKILL);
      for (int i = 0; i < 1000 && ::kill(squatter, 0) == 0; ++i) std::this_thread::sleep_for(2ms);
    }
  }
  std::vector<Json> got() {
    std::lock_guard lock(mu);
    return records;
  }
  bool served_by(pid_t pid) const {
    const auto who = pp::server_identity(side.pipe());
    return who.status == pp::ServerIdentity::Status::Found && who.peer.pid == pid;
  }
  int lines_with(const std::string& text) const {
    const auto msgs = guard_log.messages();
    return static_cast<int>(
        std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }));
  }

  talvenor::testing::TempDir dir{"logon-guard"};
  FakeLogonSide side{dir.path()};
  core::logging::ScopedCapture guard_log{std::string(devices::pipe_guard::LOGGER)};
  core::logging::ScopedCapture cp_log{std::string(CP_BRIDGE_LOGGER)};
  std::shared_ptr<CpBridgeServer> server;
  pid_t squatter = -1;
  std::optional<std::string> old_pipe_dir;
  std::mutex mu;
  std::vector<Json> records;
};

TEST_F(LogonPipeGuard, ForeignListenerIsReportedAndTheNameTakenOnceItIsGone) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  squatter = core::launch_detached({"python3", "-c",
                                    "import socket,sys\n"
                                    "s=socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                                    "s.bind(sys.argv[1]); s.listen(4)\n"
                                    "while True:\n"
                                    "    c,_=s.accept(); c.close()\n",
                                    side.pipe().string()});
  ASSERT_TRUE(eventually([&] { return served_by(squatter); }));
  server = build_server(side.inputs(), FakeLogonSide::enabled());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(eventually([&] { return !got().empty(); }));
  const Json r = got()[0];
  EXPECT_EQ(r["change"], "PIPE_SQUATTED");
  EXPECT_EQ(r["pipe"], side.pipe().string());
  EXPECT_EQ(r["pipe_role"], "credential provider");
  EXPECT_EQ(r["server_pid"], squatter);
  EXPECT_EQ(r["server_image"], fs::canonical("/proc/" + std::to_string(squatter) + "/exe").string());
  EXPECT_FALSE(cp_log.contains("CreateNamedPipe failed"));

  // The pass after the 5 s pause logs it again; the report waits its interval.
  const std::string line = "pipe_squatted pipe=" + side.pipe().string() + " pid=" + std::to_string(squatter);
  ASSERT_TRUE(eventually([&] { return lines_with(line) >= 2; }, 12000ms));
  EXPECT_EQ(got().size(), 1u);

  ::kill(squatter, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !served_by(squatter); }));
  squatter = -1;
  EXPECT_TRUE(eventually([&] { return served_by(::getpid()); }));
  EXPECT_EQ(got().size(), 1u);
}

TEST_F(LogonPipeGuard, OwnListenerOnTheNameIsNoSquatter) {
  // This process already serves the name (an earlier instance of the server).
  auto own = pp::Listener::bind(side.pipe(), pp::parse_sddl(PIPE_SDDL));
  server = build_server(side.inputs(), FakeLogonSide::enabled());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start());
  // The guard finds this process and passes once without the flag; the bind
  // still fails and the ordinary back-off follows, with no report.
  ASSERT_TRUE(eventually([&] { return cp_log.contains("cp_pipe: CreateNamedPipe failed err=5"); }));
  EXPECT_TRUE(got().empty());
  EXPECT_EQ(lines_with("pipe_squatted"), 0);
  own.reset();
  EXPECT_TRUE(eventually([&] { return served_by(::getpid()); }));
  EXPECT_TRUE(got().empty());
}

}  // namespace
}  // namespace talvenor::logon
