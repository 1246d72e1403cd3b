// The whole chain on one machine: the provider library inside the LogonUI
// stand-in (tests/fixtures/logon_host), the agent's logon pipe server in its
// harness (cp_pipe_demo) serving two synthetic badges, and a service manager
// (python-dbusmock's systemd template on a private bus) that names the
// harness as the agent service's main process, so the provider trusts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fixtures/line_child.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLibrary = std::string(TALVENOR_BINARY_DIR) + "/src/provider/libTalvenorCredentialProvider2.so";
const std::string kHost = std::string(TALVENOR_BINARY_DIR) + "/src/provider/logon_host";
const std::string kDemo = std::string(TALVENOR_BINARY_DIR) + "/src/logon/cp_pipe_demo";
const std::string kSystemdMock = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";
const std::string kKnob = "set_dword SOFTWARE\\Talvenor\\CredentialProvider3 DurerBadgeHints ";

bool dbusmock_available() { return std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0; }

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ProviderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!dbusmock_available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<testing::LogindPeer>();  // points DBUS_SYSTEM_BUS_ADDRESS at a private bus
    systemd_ = std::make_unique<testing::LineChild>(std::vector<std::string>{"/usr/bin/python3", kSystemdMock},
                                                    testing::LineChild::Options{{}, dir_.path() / "systemd.err"});
    ASSERT_EQ(systemd_->read_line(), "ready");
    fs::create_directories(pipe_dir());
    fs::permissions(pipe_dir(), fs::perms::owner_all);
  }

  fs::path pipe_dir() const { return dir_.path() / "run"; }
  fs::path state() const { return dir_.path() / "state"; }
  std::string log() const { return read_file(state() / "TalvenorDurer" / "talvenor_cp3.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  void start_demo() {
    demo_ = std::make_unique<testing::LineChild>(
        std::vector<std::string>{kDemo, "--pipe", (pipe_dir() / "TalvenorDurerCP").string(), "--badges", "2",
                                 "--seconds", "120"},
        testing::LineChild::Options{{}, dir_.path() / "demo.err"});
    ASSERT_EQ(systemd_->command("unit TalvenorDurerService.service loaded active enabled " +
                                std::to_string(demo_->pid())),
              "ok");
    ASSERT_TRUE(wait_until([&] { return fs::exists(pipe_dir() / "TalvenorDurerCP"); }));
  }

  std::unique_ptr<testing::LineChild> start_host() {
    auto host = std::make_unique<testing::LineChild>(
        std::vector<std::string>{kHost, kLibrary, "--state", state().string()},
        testing::LineChild::Options{{{"TALVENOR_PIPE_DIR", pipe_dir().string()}}, dir_.path() / "host.err"});
    const auto ready = host->read_line();
    EXPECT_EQ(ready.value_or(""), "ready loaded=1 state=" + state().string());
    return host;
  }

  // A logon screen with the master switch on, advised with `context`; then
  // the harness starts serving and the provider's client shakes hands (so
  // whatever the agent sends reaches an advised provider).
  std::unique_ptr<testing::LineChild> logon_screen(int context) {
    EXPECT_TRUE(fs::exists(kDemo)) << kDemo;
    auto host = start_host();
    EXPECT_EQ(host->command(kKnob + "1"), "set_dword hr=0x00000000");
    EXPECT_EQ(host->command("create"), "create hr=0x00000000");
    // Its result is the enumeration's, which needs the tile class for a tile.
    EXPECT_EQ(host->command("scenario 1 0").rfind("scenario hr=", 0), 0u);
    EXPECT_EQ(host->command("advise " + std::to_string(context)), "advise hr=0x00000000");
    start_demo();
    EXPECT_TRUE(wait_until([&] { return logged("Handshake: OK, agent='talvenor-agent'"); })) << log();
    return host;
  }

  testing::TempDir dir_{"cp-e2e"};
  std::unique_ptr<testing::LogindPeer> bus_;
  std::unique_ptr<testing::LineChild> systemd_;
  std::unique_ptr<testing::LineChild> demo_;
};

TEST_F(ProviderEndToEnd, HandshakeHintsAndTheHarnessStopping) {
  auto host = logon_screen(41);
  ASSERT_FALSE(HasFailure());
  // After the handshake, the HINTS snapshot: a structural change of two badges.
  ASSERT_TRUE(wait_until([&] { return logged("HandleHints: structural change \u2014 2 tile(s)"); })) << log();
  // A structural change pokes LogonUI with its advise context; LogonUI
  // re-reads on its UI thread. (How many tiles it finds depends on the
  // badge tile class, which is not part of this library yet.)
  const std::regex changed_re(R"(changed hr=0x00000000 count=(\d+) rereads=(\d+) context=41)");
  const std::regex tiles_re(R"(tiles hr=0x00000000 count=(\d+) .*)");
  std::smatch m;
  std::string reply;
  ASSERT_TRUE(wait_until([&] {
    reply = host->command("changed");
    return std::regex_match(reply, m, changed_re) && std::stoi(m[1]) >= 1 && std::stoi(m[2]) >= 1;
  })) << reply << "\n" << log();
  const int pokes = std::stoi(m[1]);
  reply = host->command("tiles");
  ASSERT_TRUE(std::regex_match(reply, m, tiles_re)) << reply;

  // The harness stops: the link goes down and the service's verdict follows
  // the service manager.
  demo_->kill(SIGINT);
  ASSERT_EQ(systemd_->command("unit TalvenorDurerService.service loaded inactive enabled 0"), "ok");
  ASSERT_TRUE(wait_until([&] { return logged("availability -> DOWN"); })) << log();
  ASSERT_TRUE(wait_until([&] { return logged("durer service: stopped"); })) << log();
  // The hints went: LogonUI is poked again.
  ASSERT_TRUE(wait_until([&] {
    reply = host->command("changed");
    return std::regex_match(reply, m, changed_re) && std::stoi(m[1]) > pokes;
  })) << reply << "\n" << log();

  EXPECT_EQ(host->command("unadvise"), "unadvise hr=0x00000000");
  EXPECT_EQ(host->command("release"), "release hr=0x00000000");
  EXPECT_EQ(host->command("wait_can_unload 10000"), "wait_can_unload hr=0x00000000");
  EXPECT_EQ(host->command("quit"), "quit");
  EXPECT_EQ(host->wait_end(10s), 0);
}

// The master switch cleared by another process (this test, writing the
// host's hive) stops the agent client through the settings watcher.
TEST_F(ProviderEndToEnd, ClearingTheMasterSwitchStopsTheClient) {
  auto host = logon_screen(5);
  ASSERT_FALSE(HasFailure());
  {
    testing::LineChild writer({kHost, kLibrary, "--state", state().string()},
                              testing::LineChild::Options{{{"TALVENOR_PIPE_DIR", pipe_dir().string()}},
                                                          dir_.path() / "writer.err"});
    ASSERT_TRUE(writer.read_line().has_value());
    ASSERT_EQ(writer.command(kKnob + "0"), "set_dword hr=0x00000000");
    EXPECT_EQ(writer.command("quit"), "quit");
  }
  ASSERT_TRUE(wait_until([&] { return logged("durer: stopping badge-hint client"); })) << log();
  EXPECT_EQ(host->command("release"), "release hr=0x00000000");
  EXPECT_EQ(host->command("wait_can_unload 10000"), "wait_can_unload hr=0x00000000");
  EXPECT_EQ(host->command("quit"), "quit");
}

}  // namespace
}  // namespace talvenor::provider
