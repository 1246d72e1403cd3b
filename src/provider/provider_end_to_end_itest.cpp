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
const std::string kDemo = std::string(TALVENOR_BINARY_DIR) + "/src/logon/pipe/cp_pipe_demo";
const std::string kSystemdMock = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";
// The subtitle of a tile whose badge is connected.
const std::string kConnectedText = "Now choose Security key to sign in";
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

  // The harness reads no input: stopped by its signal rather than waited for.
  void TearDown() override {
    if (demo_) demo_->kill(SIGINT);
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

  // `extra`: more of the harness's options.
  void start_demo(const std::string& outcome = "ok", const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{kDemo,      "--pipe", (pipe_dir() / "TalvenorDurerCP").string(), "--badges", "2",
                                  "--seconds", "120",   "--connect-outcome", outcome};
    argv.insert(argv.end(), extra.begin(), extra.end());
    demo_ = std::make_unique<testing::LineChild>(std::move(argv),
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
                                                   const std::vector<std::string>& knobs = {},
                                                   const std::vector<std::string>& demo_options = {}) {
    EXPECT_TRUE(fs::exists(kDemo)) << kDemo;
    auto host = start_host();
    EXPECT_EQ(host->command(kKnob + "1"), "set_dword hr=0x00000000");
    for (const auto& knob : knobs) {
      const std::string reply = host->command(knob);
      EXPECT_EQ(reply.rfind(knob.substr(0, knob.find(' ')) + " hr=0x00000000", 0), 0u) << knob << ": " << reply;
    }
    EXPECT_EQ(host->command("create"), "create hr=0x00000000");
    // Its result is the enumeration's, which needs the tile class for a tile.
    EXPECT_EQ(host->command("scenario 1 0").rfind("scenario hr=", 0), 0u);
    EXPECT_EQ(host->command("advise " + std::to_string(context)), "advise hr=0x00000000");
    start_demo(outcome, demo_options);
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

  // LogonUI selects the first tile on its own, the user clicks the second
  // 300 ms later (LogonUI deselects the first on the way).
  void user_picks_second_tile(testing::LineChild& host) {
    ASSERT_EQ(host.command("select 0"), "select hr=0x00000000 autologon=0");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(host.command("deselect 0"), "deselect hr=0x00000000");
    ASSERT_EQ(host.command("select 1"), "select hr=0x00000000 autologon=0");
  }

  // A logon screen served with connects ending as `outcome`, whose user
  // picks the second badge tile.
  std::unique_ptr<testing::LineChild> user_on_second_tile(int context, const std::string& outcome) {
    auto host = logon_screen(context, outcome);
    if (!HasFailure()) wait_two_tiles(*host);
    if (!HasFailure()) user_picks_second_tile(*host);
    return host;
  }

  // Waits for tile `index` to show its badge connected (the harness's
  // --connected-after-connect, through a hint change).
  void wait_badge_connected(testing::LineChild& host, int index) {
    std::string texts;
    ASSERT_TRUE(wait_until([&] {
      texts = host.command("texts " + std::to_string(index));
      return texts.find(kConnectedText) != std::string::npos;
    }, 15s)) << texts << "\n" << demo_log() << log();
  }

  // Milliseconds of the day of the harness's log stamps on lines holding `text`.
  std::vector<long> demo_stamps(const std::string& text) const {
    std::vector<long> out;
    const std::regex re(R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d),(\d{3}) )");
    for (const auto& line : demo_lines(text)) {
      std::smatch m;
      if (std::regex_search(line, m, re))
        out.push_back(((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]));
    }
    return out;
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
  // re-reads on its UI thread and finds one tile per badge. The link coming
  // up poked it before the hints did, so the counts alone may be that
  // earlier poke's: wait for a re-enumeration begun after the hints were
  // stored (the line above is logged once they are).
  const std::regex changed_re(R"(changed hr=0x00000000 count=(\d+) rereads=(\d+) context=41)");
  const std::regex tiles_re(R"(tiles hr=0x00000000 count=(\d+) .*)");
  std::smatch m;
  std::string reply;
  const auto reread_after_hints = [&] {
    const std::string text = log();
    const auto hints_at = text.find("HandleHints: structural change \u2014 2 tile(s)");
    return hints_at != std::string::npos &&
           text.find("GetCredentialCount: dirty flag \u2014 re-enumerating credentials", hints_at) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] {
    reply = host->command("changed");
    return std::regex_match(reply, m, changed_re) && std::stoi(m[1]) >= 1 && std::stoi(m[2]) >= 1 &&
           reread_after_hints();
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

// A busy bridge answers at once: the automation connects again 1200 ms and
// then 2400 ms after each failure, and gives up after the third.
TEST_F(ProviderEndToEnd, ABusyBridgeIsRetriedTwiceThenGivenUp) {
  auto host = user_on_second_tile(8, "busy");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return logged("AutoConnect: giving up after 3 attempts (code 102)"); }, 15s))
      << demo_log() << log();
  const auto stamps = demo_stamps("CONNECT_BADGE received");
  ASSERT_EQ(stamps.size(), 3u) << demo_log();
  EXPECT_GE(stamps[1] - stamps[0], 1150);
  EXPECT_GE(stamps[2] - stamps[1], 2350);
  EXPECT_LT(stamps[2] - stamps[0], 11000);  // three times the 3600 ms the two waits take
  // The log counts connects: the second and the third of three.
  EXPECT_TRUE(logged("connect failed (code 102), tile still selected - retry 2 of 3 armed")) << log();
  EXPECT_TRUE(logged("connect failed (code 102), tile still selected - retry 3 of 3 armed")) << log();
  // Nothing more once given up.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(demo_stamps("CONNECT_BADGE received").size(), 3u) << demo_log();
  EXPECT_EQ(host->command("quit"), "quit");
}

// A badge that never answers: the harness's connect times out after its
// budget and the automation connects again 1200 ms after that result.
TEST_F(ProviderEndToEnd, ATimedOutConnectIsRetried) {
  auto host = user_on_second_tile(9, "timeout");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return demo_stamps("CONNECT_BADGE received").size() >= 2; }, 20s))
      << demo_log() << log();
  EXPECT_TRUE(logged("AutoConnect: connect failed (code 104), tile still selected - retry 2 of 3 armed")) << log();
  const auto stamps = demo_stamps("CONNECT_BADGE received");
  // The harness's connect takes at least a second before timing out.
  EXPECT_GE(stamps[1] - stamps[0], 1000 + 1150);
  EXPECT_LT(stamps[1] - stamps[0], 10000);
  EXPECT_EQ(host->command("quit"), "quit");
}

// A FIDO handover window left in the hive (its end tick 30 s ahead) when
// LogonUI starts hides our tiles even once the hints come, and Filter keeps
// only Windows' FIDO provider and ours. Once the end tick has passed Filter
// lets every provider through, and the next hint change (here: the harness
// going away) finds the window closed and asks LogonUI to re-read.
TEST_F(ProviderEndToEnd, AHandoverWindowHidesOurTilesAndFiltersOthers) {
  const std::string window = "set_tick_ahead SOFTWARE\\Talvenor\\CredentialProvider3 FidoHandoverUntilTick ";
  auto host = logon_screen(11, "ok", {window + "30000"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return logged("HandleHints: structural change \u2014 2 tile(s)"); })) << log();
  EXPECT_EQ(host->command("tiles").rfind("tiles hr=0x00000000 count=0 ", 0), 0u) << log();
  EXPECT_TRUE(logged("_EnumerateCredentials: FIDO handover window - enumerating no tiles")) << log();
  const std::string filter =
      "filter 1 {F8A1793B-7873-4046-B2A7-1F318747F427} {F19DCE2C-E00C-482C-8E56-F851A40513BB} "
      "{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}";
  EXPECT_EQ(host->command(filter), "filter hr=0x00000000 allow=110") << log();
  // Outside the logon and unlock scenarios nothing is filtered.
  EXPECT_EQ(host->command("filter 3 {60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}"), "filter hr=0x00000000 allow=1");

  // Ended: the end tick is now.
  ASSERT_EQ(host->command(window + "0").rfind("set_tick_ahead hr=0x00000000 tick=", 0), 0u);
  EXPECT_EQ(host->command(filter), "filter hr=0x00000000 allow=111") << log();
  const int pokes = std::stoi(host->command("changed").substr(std::string("changed hr=0x00000000 count=").size()));
  demo_->kill(SIGINT);
  ASSERT_TRUE(wait_until([&] { return logged("_ServiceHandoverWindow: window closed - restoring our tiles"); }))
      << log();
  EXPECT_TRUE(wait_until([&] {
    return std::stoi(host->command("changed").substr(std::string("changed hr=0x00000000 count=").size())) > pokes;
  }));
  EXPECT_EQ(host->command("quit"), "quit");
}

// No agent answers: the placeholder tile says what the service manager
// reports of the agent service, one text pair per verdict.
TEST_F(ProviderEndToEnd, ThePlaceholderFollowsTheServiceVerdict) {
  struct Case {
    std::string unit;  // "" : no such unit
    std::string first, second;
  };
  const std::string unavailable = "Badge sign-in is unavailable - use another sign-in option";
  const std::vector<Case> cases = {
      {"", "Talvenor service is not installed", unavailable},
      {"loaded inactive enabled 0", "Talvenor service is not running", unavailable},
      {"loaded failed enabled 0", "Talvenor service is not running", unavailable},
      {"loaded inactive masked 0", "Talvenor service is disabled", unavailable},
      {"loaded activating enabled 0", "Talvenor service is starting\u2026", "Please wait a moment"},
      {"loaded deactivating enabled 0", "Talvenor service is stopping\u2026", "Please wait a moment"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit.empty() ? "no unit" : c.unit);
    ASSERT_EQ(systemd_->command(c.unit.empty() ? "remove TalvenorDurerService.service"
                                               : "unit TalvenorDurerService.service " + c.unit),
              "ok");
    const fs::path own_state = dir_.path() / ("state" + std::to_string(++round));
    testing::LineChild host({kHost, kLibrary, "--state", own_state.string()},
                            testing::LineChild::Options{{{"TALVENOR_PIPE_DIR", pipe_dir().string()}},
                                                        dir_.path() / "host.err"});
    ASSERT_TRUE(host.read_line().has_value());
    ASSERT_EQ(host.command(kKnob + "1"), "set_dword hr=0x00000000");
    ASSERT_EQ(host.command("create"), "create hr=0x00000000");
    ASSERT_EQ(host.command("scenario 1 0"), "scenario hr=0x00000000");
    EXPECT_EQ(host.command("tiles").rfind("tiles hr=0x00000000 count=1 ", 0), 0u);
    const std::string texts = host.command("texts 0");
    EXPECT_NE(texts.find("| 1=" + c.first + " |"), std::string::npos) << texts;
    EXPECT_NE(texts.find("| 2=" + c.second + " |"), std::string::npos) << texts;
    EXPECT_EQ(host.command("quit"), "quit");
  }
}

// The user clicks "Connect" on the tile LogonUI selected by itself: the
// click connects at once, and LogonUI asking that tile for a serialization
// meanwhile gets nothing to submit.
TEST_F(ProviderEndToEnd, TheConnectLinkConnectsTheSelectedTile) {
  auto host = logon_screen(12);
  ASSERT_FALSE(HasFailure());
  wait_two_tiles(*host);
  ASSERT_EQ(host->command("select 0"), "select hr=0x00000000 autologon=0");
  ASSERT_EQ(host->command("link 0 4"), "link hr=0x00000000");
  ASSERT_TRUE(wait_until([&] { return !demo_lines("CONNECT_BADGE received").empty(); }, 10s)) << demo_log() << log();
  const auto picked = selected_hints();
  ASSERT_EQ(picked.size(), 1u) << log();
  EXPECT_NE(demo_lines("CONNECT_BADGE received")[0].find("for " + picked[0].substr(0, 10)), std::string::npos)
      << demo_log();
  // Nothing to submit yet.
  const std::string serialized = host->command("serialize 0");
  EXPECT_EQ(serialized.rfind("serialize hr=0x00000000 response=0 package=0 bytes=0 texts= hex= status=", 0), 0u)
      << serialized;
  // The harness's progress and result reach the tile's status line.
  EXPECT_TRUE(wait_until([&] {
    const std::string events = host->command("events");
    return events.find("SetFieldString 5 'Connecting to the badge\u2026'") != std::string::npos;
  }, 10s)) << host->command("events");
  std::string texts;
  EXPECT_TRUE(wait_until([&] { return (texts = host->command("texts 0")).find("| 5=Badge ready") != std::string::npos; },
                         10s))
      << texts;
  EXPECT_EQ(host->command("quit"), "quit");
}

// The harness reports a badge connected once its connect succeeded and
// tells the provider through HINTS_CHANGED: LogonUI re-reads the clicked
// tile with the connected badge's texts (sign in with the badge's key).
TEST_F(ProviderEndToEnd, AnAgentHintChangeRereadsTheTiles) {
  auto host = logon_screen(13, "ok", {}, {"--connected-after-connect"});
  ASSERT_FALSE(HasFailure());
  wait_two_tiles(*host);
  const std::string before = host->command("texts 1");
  EXPECT_EQ(before.find(kConnectedText), std::string::npos) << before;
  user_picks_second_tile(*host);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return !demo_lines("CONNECT_BADGE received").empty(); }, 10s)) << demo_log();
  wait_badge_connected(*host, 1);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(logged("HandleHints: text/state change")) << log();
  // Still two tiles, the other badge's untouched.
  EXPECT_EQ(host->command("tiles").rfind("tiles hr=0x00000000 count=2 ", 0), 0u);
  const std::string other = host->command("texts 0");
  EXPECT_NE(other.find("| 1=Spare badge"), std::string::npos) << other;
  EXPECT_EQ(other.find(kConnectedText), std::string::npos) << other;
  EXPECT_EQ(host->command("quit"), "quit");
}

// With ReleaseBadgeOnForeignTile, leaving a tile whose badge is connected
// for another provider's tile disconnects that badge after 1500 ms.
TEST_F(ProviderEndToEnd, LeavingAConnectedTileReleasesItsBadge) {
  auto host = logon_screen(14, "ok", {"set_dword SOFTWARE\\Talvenor\\CredentialProvider3 ReleaseBadgeOnForeignTile 1"},
                           {"--connected-after-connect"});
  ASSERT_FALSE(HasFailure());
  wait_two_tiles(*host);
  user_picks_second_tile(*host);
  ASSERT_FALSE(HasFailure());
  wait_badge_connected(*host, 1);
  ASSERT_FALSE(HasFailure());
  const auto connects = demo_lines("CONNECT_BADGE received");
  ASSERT_EQ(connects.size(), 1u) << demo_log();
  EXPECT_TRUE(demo_lines("DISCONNECT for").empty()) << demo_log();

  // The user picks another provider's tile: LogonUI only deselects ours.
  const auto left = std::chrono::steady_clock::now();
  ASSERT_EQ(host->command("deselect 1"), "deselect hr=0x00000000");
  ASSERT_TRUE(wait_until([&] { return !demo_lines("DISCONNECT for").empty(); }, 10s)) << demo_log() << log();
  const auto took = std::chrono::steady_clock::now() - left;
  EXPECT_GE(took, 1450ms);
  EXPECT_LT(took, 6s);
  // The badge of the tile left: the second of the harness's badges.
  const auto released = demo_lines("DISCONNECT for");
  ASSERT_EQ(released.size(), 1u) << demo_log();
  EXPECT_NE(released[0].find("AA:BB:CC:DD:EE:02"), std::string::npos) << released[0];
  EXPECT_EQ(host->command("quit"), "quit");
}

// A dump request from the agent once the provider is up comes back as one
// call record under its id.
TEST_F(ProviderEndToEnd, ADumpRequestReturnsOneCallRecord) {
  auto host = logon_screen(15, "ok", {}, {"--dump-request", "e2e-dump-1"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return !demo_lines("demo: dump request e2e-dump-1 sent to 1 session(s)").empty(); }))
      << demo_log();
  ASSERT_TRUE(wait_until([&] { return !demo_lines("logonui_calls record for request").empty(); }, 10s))
      << demo_log() << log();
  // Only one, however long the harness waits.
  std::this_thread::sleep_for(500ms);
  const auto records = demo_lines("logonui_calls record for request");
  ASSERT_EQ(records.size(), 1u) << demo_log();
  EXPECT_NE(records[0].find("for request e2e-dump-1 ("), std::string::npos) << records[0];
  EXPECT_EQ(host->command("quit"), "quit");
}

}  // namespace
}  // namespace talvenor::provider
