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

  std::string demo_log() const { return read_file(dir_.path() / "demo.err"); }
  // Lines of the harness's log holding `text`.
  std::vector<std::string> demo_lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(demo_log());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  // The hints of our tiles LogonUI selected, in order.
  std::vector<std::string> selected_hints() const {
    std::vector<std::string> out;
    const std::regex re(R"(SetSelected: LogonUI selected OUR tile \((h-[0-9a-f]+),)");
    const std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }

  void start_demo(const std::string& outcome = "ok") {
    demo_ = std::make_unique<testing::LineChild>(
        std::vector<std::string>{kDemo, "--pipe", (pipe_dir() / "TalvenorDurerCP").string(), "--badges", "2",
                                 "--seconds", "120", "--connect-outcome", outcome},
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
  std::unique_ptr<testing::LineChild> logon_screen(int context, const std::string& outcome = "ok",
                                                   const std::vector<std::string>& knobs = {}) {
    EXPECT_TRUE(fs::exists(kDemo)) << kDemo;
    auto host = start_host();
    EXPECT_EQ(host->command(kKnob + "1"), "set_dword hr=0x00000000");
    for (const auto& knob : knobs) EXPECT_EQ(host->command(knob), "set_dword hr=0x00000000") << knob;
    EXPECT_EQ(host->command("create"), "create hr=0x00000000");
    // Its result is the enumeration's, which needs the tile class for a tile.
    EXPECT_EQ(host->command("scenario 1 0").rfind("scenario hr=", 0), 0u);
    EXPECT_EQ(host->command("advise " + std::to_string(context)), "advise hr=0x00000000");
    start_demo(outcome);
    EXPECT_TRUE(wait_until([&] { return logged("Handshake: OK, agent='talvenor-agent'"); })) << log();
    return host;
  }

  // Waits for LogonUI's re-read after the hint snapshot to find both badge
  // tiles, then reads them as LogonUI does.
  void wait_two_tiles(testing::LineChild& host) {
    std::string reply;
    ASSERT_TRUE(wait_until([&] {
      reply = host.command("tiles");
      return reply.rfind("tiles hr=0x00000000 count=2 ", 0) == 0;
    })) << reply << "\n" << log();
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
  // re-reads on its UI thread and finds one tile per badge.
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
  EXPECT_EQ(m[1], "2") << reply << "\n" << log();
  // The tiles carry the badges' names as the harness gave them, in hint order.
  const std::string first = host->command("texts 0");
  const std::string second = host->command("texts 1");
  EXPECT_NE(first.find("| 1=Spare badge"), std::string::npos) << first;
  EXPECT_NE(first.find("| 2=TALVENOR\\spare"), std::string::npos) << first;
  EXPECT_NE(second.find("| 1=Reception badge"), std::string::npos) << second;
  EXPECT_EQ(host->command("texts 2"), "texts hr=0x80070057");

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

// LogonUI's own first selection connects nothing; the user's click on the
// other tile 300 ms on reaches the harness as CONNECT_BADGE once the
// selection has settled (150 ms).
TEST_F(ProviderEndToEnd, TheUsersSelectionConnectsItsBadge) {
  auto host = logon_screen(7);
  ASSERT_FALSE(HasFailure());
  wait_two_tiles(*host);
  ASSERT_EQ(host->command("select 0"), "select hr=0x00000000 autologon=0");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(demo_lines("CONNECT_BADGE received").empty()) << demo_log();
  ASSERT_EQ(host->command("deselect 0"), "deselect hr=0x00000000");
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_EQ(host->command("select 1"), "select hr=0x00000000 autologon=0");
  ASSERT_TRUE(wait_until([&] { return !demo_lines("CONNECT_BADGE received").empty(); }, 10s)) << demo_log() << log();
  const auto took = std::chrono::steady_clock::now() - clicked;
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 3s);
  const auto lines = demo_lines("CONNECT_BADGE received");
  ASSERT_EQ(lines.size(), 1u) << demo_log();
  // The clicked tile's badge, not LogonUI's first pick (the harness logs
  // the hint's first ten characters).
  const auto picked = selected_hints();
  ASSERT_EQ(picked.size(), 2u) << log();
  EXPECT_NE(picked[0], picked[1]);
  EXPECT_NE(lines[0].find("for " + picked[1].substr(0, 10)), std::string::npos) << lines[0] << "\n" << log();
  EXPECT_EQ(host->command("quit"), "quit");
}

}  // namespace
}  // namespace talvenor::provider
