// The logon connect's badge link hand-off end to end: python3 as the logon screen
// (tests/fixtures/cp_pipe_client.py) sends CONNECT_BADGE over the real pipe to the
// real server and connect executor, whose badge link hooks are the service's
// wiring; the hand-off reaches the bridge through the real bridge transport, the
// management channel and a virtual bridge whose relay-key operations are a
// simulated bridge in front of a software badge. The settings window's pairing
// reaches the bridge through the fleet transport that reported the links last.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "badge/link/badgelink_sessions_fake.h"
#include "badgelink/agent/paired_plugin.h"
#include "core/json.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "logon/pipe/bridge_connect_executor.h"
#include "logon/pipe/cp_bridge_server_build_fake.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "service/badgelink_wiring.h"
#include "service/logon_side_fake.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
namespace sessions = badge::badgelink_sessions;
namespace bt = badge::badgelink_transport;
using namespace std::chrono_literals;
using Json = logon::BridgeTransport::Json;
using Bytes = bt::Bytes;
using testing::RIG_BADGE;
using testing::VirtualBridgeRig;

fs::path client_py() { return fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "cp_pipe_client.py"; }

class BadgelinkLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directory(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1);
    hooks_before_ = *logon::badgelink_hooks();
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    ::unsetenv("TALVENOR_PIPE_DIR");
    logon::set_badgelink_hooks(hooks_before_);
  }

  // The software badge's bridge relay and the badge itself on the rig's first
  // bridge; the service's wiring with an organisation plug-in said to be there
  // (the live sessions' own plug-in is the software badge's organisation's).
  void wire(std::int64_t caps, const std::string& mode,
            const std::function<void(sessions::StateOptions&)>& tweak = {}) {
    rig_ = std::make_unique<VirtualBridgeRig>(1);
    rig_->fake.attach_on_force_connect(2);
    const auto v2 = rig_->fake.v2_bridge();
    v2->set_relay_handler(talvenor::testing::sim_bridge_relay(bench_.sim));
    auto link = bench_.bench.org.link(*bench_.bench.badge, 0);
    const Bytes mac = bt::mac_bytes(std::string(RIG_BADGE));
    badge_ = std::make_shared<devices::VirtualBadge>(
        devices::VirtualBadgeFields{.mac = std::string(mac.rbegin(), mac.rend()), .caps = caps, .latency_ms = 0});
    badge_->set_badgelink_handler([link](std::uint8_t op, const std::string& p) {
      if (op != bt::TUNNEL_OP_BADGELINK) return devices::BadgeLinkAnswer::reply({});
      const auto answer = link(Bytes(p.begin(), p.end()));
      return devices::BadgeLinkAnswer::reply(answer ? std::string(answer->begin(), answer->end()) : std::string());
    });
    v2->attach_badge(badge_, 1);
    // Management requests go straight to the bridge's virtual management bridge.
    channel_ = std::make_unique<bridge::MgmtChannel>(bridge::MgmtChannelOptions{
        .open_client = [v2](const bridge::MgmtHidDevice&) -> bridge::MgmtClientPtr {
          return devices::VirtualBridge::open_client(v2);
        }});
    ts_.mgmt = channel_.get();
    ts_.clock = &rig_->clock;
    ts_.sleeper = &rig_->sleeper;
    scoped_ts_ = std::make_unique<bt::ScopedTransportState>(ts_);

    sessions::StateOptions o = bench_.options();
    o.clock = &rig_->clock;
    o.sleeper = &rig_->sleeper;
    o.mode = [mode] { return mode; };
    if (tweak) tweak(o);
    st_ = std::make_unique<sessions::State>(std::move(o));
    scoped_st_ = std::make_unique<sessions::ScopedState>(*st_);

    badgelink_wiring::install();
    logon::BadgeLinkHooks hooks = *logon::badgelink_hooks();
    hooks.plugin_installed = [] { return true; };
    logon::set_badgelink_hooks(std::move(hooks));
  }
  void serve() {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    rig_->monitor->hear("k1", RIG_BADGE, 403, -50, now + 60.0);
    logon::LogonBuildInputs in = testing::rig_inputs(*rig_, dir_);
    in.server.pipe_name = pipe().string();
    in.server.refresh_interval = 0.05;
    server_ = logon::build_server(std::move(in),
                                  logon::cp_hint_roster::RosterConfig::from_dict(Json{
                                      {"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}}),
                                  "7.0");
    ASSERT_TRUE(server_);
    server_->_refresh_once();
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(logon::eventually([&] { return fs::exists(pipe()); }));
  }
  fs::path pipe() const { return dir_.path() / "run" / "TalvenorDurerCP"; }
  // The connect result python3 printed.
  Json connect() {
    core::ProcessOptions o;
    o.timeout = 30000ms;
    o.separate_error = true;
    const auto r =
        core::run_process({"python3", client_py().string(), pipe().string(), "request", "connect", "10000"}, o);
    EXPECT_TRUE(r.ok()) << r.output << r.error_output;
    Json result;
    for (Json& f : logon::json_lines(r.output)) {
      if (f.value("step", "") == "frame" && f["type"] == logon::MSG_CONNECT_RESULT)
        result = *core::json::try_parse(f["payload"].get<std::string>());
    }
    return result;
  }

  talvenor::testing::TempDir dir_{"badgelink-logon"};
  sessions::BadgeLinkBridgeRig bench_;  // the software badge, its organisation and simulated bridge
  std::unique_ptr<VirtualBridgeRig> rig_;
  std::unique_ptr<bridge::MgmtChannel> channel_;
  bt::TransportState ts_;
  std::unique_ptr<bt::ScopedTransportState> scoped_ts_;
  std::unique_ptr<sessions::State> st_;
  std::unique_ptr<sessions::ScopedState> scoped_st_;
  std::shared_ptr<devices::VirtualBadge> badge_;
  std::shared_ptr<logon::CpBridgeServer> server_;
  logon::BadgeLinkHooks hooks_before_;
};

TEST_F(BadgelinkLogon, TheConnectHandsTheRelayKeyOff) {
  wire(sessions::RIG_BADGELINK_CAPS, "enforce");
  serve();
  core::logging::ScopedCapture logs(sessions::LOGGER_NAME);
  const Json result = connect();
  EXPECT_EQ(result["ok"], true) << result.dump() << ::testing::PrintToString(logs.messages());
  EXPECT_TRUE(logs.contains(std::string(RIG_BADGE) + " - relay key handed off in "));
  EXPECT_TRUE(bench_.sim->card_present());
  ASSERT_TRUE(bench_.sim->session_id);
  EXPECT_EQ(bench_.sim->route, bt::mac_bytes(std::string(RIG_BADGE)));
}

TEST_F(BadgelinkLogon, EnforceModeFailsTheConnectOfABadgeWithoutTheBadgeLink) {
  wire(devices::DEFAULT_BADGE_CAPS, "enforce");
  serve();
  core::logging::ScopedCapture logs(sessions::LOGGER_NAME);
  const Json result = connect();
  EXPECT_EQ(result["ok"], false) << result.dump();
  EXPECT_EQ(result["error_code"], logon::ERR_CONNECT_FAILED);
  EXPECT_TRUE(logs.contains("the badge does not advertise badgelink; the organisation refuses such badges, failing "
                            "the connect"));
  EXPECT_EQ(st_->get(std::string(RIG_BADGE)), nullptr);
}

// The settings window pairs through the transport that reported the bridge's
// links last: the fleet transport itself, its bridge found through the service.
TEST_F(BadgelinkLogon, TheSettingsWindowPairsOverTheLatestBridgeTransport) {
  namespace bl = talvenor::badgelink;
  std::vector<std::string> origins;
  wire(sessions::RIG_BADGELINK_CAPS, "observe", [&](sessions::StateOptions& o) {
    o.pair = [&](bt::BadgeTunnel&, const bt::MacArg&, const sessions::PairingCode& on_code,
                 const std::function<bool()>&, const std::string& origin) {
      origins.push_back(origin);
      on_code("135791", 2);
      return sessions::soft_pairing_result(bench_.bench);
    };
    o.handoff_plugin = [](const bl::durer_pairing::PairingResult&) { return sessions::handoff_only_plugin(); };
    o.remembered = [](const bt::MacArg&) { return true; };
  });
  EXPECT_THROW(
      {
        try {
          sessions::pair_from_console(std::string(RIG_BADGE), {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no bridge to pair through");
          throw;
        }
      },
      std::runtime_error);

  const auto fleet = badge::BridgeServiceTransport::create(rig_->service, rig_->deps());
  sessions::links_changed(fleet, nullptr, std::make_shared<const badge::ConnectedBadges>());
  ASSERT_EQ(st_->relay_transport(), fleet);
  core::logging::ScopedCapture logs(sessions::LOGGER_NAME);
  std::vector<std::string> codes;
  const auto result = sessions::pair_from_console(
      std::string(RIG_BADGE), [&](const std::string& code, std::int64_t) { codes.push_back(code); });
  ASSERT_TRUE(result);
  EXPECT_EQ(codes, std::vector<std::string>{"135791"});
  EXPECT_EQ(origins, std::vector<std::string>{"console"});
  const sessions::LivePtr live = st_->get(std::string(RIG_BADGE));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->sess, sessions::AgentSession(result));
  EXPECT_TRUE(live->relay_to);
  EXPECT_TRUE(bench_.sim->card_present());
  EXPECT_TRUE(logs.contains(std::string(RIG_BADGE) + " paired from the settings window (remembered); relay key handed off"));
}

}  // namespace
}  // namespace talvenor::service
