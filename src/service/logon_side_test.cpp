// The service's ties to the logon side: the transport adapter's conversions,
// the bridge service view, and a badge connect end to end through
// build_server over the real bridge transport, a real bridge service and a
// bridge on the virtual HID bus that holds another badge on handle 0.
#include "service/logon_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "logon/pipe/cp_bridge_server_fake.h"
#include "service/logon_side_fake.h"

namespace talvenor::service {
namespace {

using Json = logon::BridgeTransport::Json;

using testing::rig_inputs;
using testing::VirtualBridgeRig;
constexpr const char* BADGE = testing::RIG_BADGE;
constexpr const char* OTHER = testing::RIG_OTHER;

TEST(LogonSide, ConnectedBadgesAndObservationsKeepTheirOrderAndGaps) {
  auto connected = std::make_shared<badge::ConnectedBadges>();
  connected->put("BB:00:00:00:00:02", "secondary");
  connected->put("AA:00:00:00:00:01", "primary");
  EXPECT_EQ(connected_json(connected).dump(), R"({"BB:00:00:00:00:02":"secondary","AA:00:00:00:00:01":"primary"})");
  EXPECT_EQ(connected_json(nullptr), Json::object());
  badge::HeardBadge a{BADGE, 403, "2.0.1", -50, "XQ", 1.5};
  badge::HeardBadge b{OTHER, std::nullopt, std::nullopt, -127, "", 0.0};
  EXPECT_EQ(observations_json({a, b}).dump(),
            R"([["AA:BB:CC:DD:EE:01",403,"2.0.1",-50,"XQ",1.5],["AA:BB:CC:DD:EE:02",null,null,-127,"",0.0]])");
}

TEST(LogonSide, TheBridgeViewCopiesTheTableAndAGoneServiceHasNone) {
  auto service = std::make_shared<bridge::BridgeService>();
  bridge::BridgeEntry e;
  e.info = Json{{"device_id", "a0b1c2d3e4f5"}, {"fw", "1.2"}};
  service->connected_bridges.put("conn-1", std::make_shared<const bridge::BridgeEntry>(e));
  auto view = logon_bridge_view(service);
  ASSERT_EQ(view.connected_bridges().size(), 1u);
  EXPECT_EQ(view.connected_bridges()[0]["info"]["device_id"], "a0b1c2d3e4f5");
  EXPECT_FALSE(view.advertisement_monitors());
  service.reset();
  EXPECT_TRUE(view.connected_bridges().empty());
  EXPECT_FALSE(logon_build_inputs(nullptr, {}).bridge_service);
}

// A connection-info reply too short to hold both slots is a failed read: an
// empty record would tell the connect executor that the badge left its slot.
TEST(LogonSide, AShortConnectionInfoReplyIsAFailedRead) {
  platform::hid::VirtualHidBus bus;
  // Reports of 40 bytes cut the 64-byte reply short.
  devices::HidDebugFake fake(bus, devices::HidDebugFakeOptions{.report_size = 40});
  fake.set_slot(1, testing::slot_rec(BADGE));
  auto service = std::make_shared<bridge::BridgeService>();
  bridge::BridgeEntry e;
  e.connection = std::make_shared<devices::DebugConnection>(fake.open());
  e.info = Json{{"device_id", "c20a1b3c4d5e"}};
  service->connected_bridges.put("bridge-1", std::make_shared<const bridge::BridgeEntry>(e));
  LogonBridgeTransport transport(badge::BridgeServiceTransport::create(service));
  try {
    const logon::BridgeConnInfoView view = transport.conn_info();
    ADD_FAILURE() << "a short reply read as a record (primary connected: " << view.primary.connected << ")";
  } catch (const badge::BridgeError& err) {
    EXPECT_STREQ(err.what(), "short connection-info reply");
  }
  EXPECT_EQ(fake.conn_info_reads(), 1);
}

// The next connect result `peer` receives, past any progress frames.
std::optional<Json> connect_result(logon::PipePeer& peer) {
  while (auto f = peer.recv(5000)) {
    if (f->msg_type == logon::MSG_CONNECT_RESULT) return f->json();
  }
  return std::nullopt;
}

TEST(LogonSide, ABadgeConnectsThroughBuildServerAndTheRealTransport) {
  VirtualBridgeRig rig;
  rig.fake.attach_on_force_connect(0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  rig.monitor->hear("k1", BADGE, 403, -50, now);

  talvenor::testing::TempDir dir("logon-side");
  logon::LogonBuildInputs in = rig_inputs(rig, dir);
  auto server = logon::build_server(std::move(in),
                                    logon::cp_hint_roster::RosterConfig::from_dict(
                                        Json{{"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}}),
                                    "7.0");
  ASSERT_TRUE(server);
  server->_refresh_once();
  const auto hints = server->roster().hints();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(server->roster().wire_payload()["bridge"], (Json{{"count", 1}, {"scanning", true}}));
  const std::string hint = hints[0].hint_id;

  std::vector<logon::PipePeer> peers;
  auto session = logon::listed_session(*server, peers, "conn#1");
  server->request_connect(session, hint, 5000, false);
  std::vector<Json> frames;
  while (auto f = peers[0].recv(5000)) {
    frames.push_back(f->json());
    if (f->msg_type == logon::MSG_CONNECT_RESULT) break;
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), logon::connect_result_payload(hint, true, logon::ERR_SUCCESS, "Badge connected"));
  // Handle 0 was freed from the other badge, the badge asked for 15000 ms.
  EXPECT_FALSE(rig.drop_list().empty());
  ASSERT_TRUE(rig.fake.force_connect());
  EXPECT_EQ(rig.fake.force_connect()->timeout_ms, 15000);
  // The lease was given back: the monitor runs again.
  EXPECT_FALSE(rig.monitor->paused);

  server->request_disconnect(session, hint);
  const std::optional<Json> result = connect_result(peers[0]);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
  EXPECT_EQ(rig.fake.force_connect()->timeout_ms, 0);  // the override withdrawn on release
}

TEST(LogonSide, ABadgeThatNeverComesIsTimedOutAndItsOverrideWithdrawn) {
  VirtualBridgeRig rig;
  rig.fake.attach_on_force_connect(std::nullopt);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  rig.monitor->hear("k1", BADGE, 403, -50, now);
  talvenor::testing::TempDir dir("logon-side-timeout");
  auto server = logon::build_server(rig_inputs(rig, dir),
                                    logon::cp_hint_roster::RosterConfig::from_dict(
                                        Json{{"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}}));
  ASSERT_TRUE(server);
  server->_refresh_once();
  ASSERT_EQ(server->roster().hints().size(), 1u);
  const std::string hint = server->roster().hints()[0].hint_id;
  std::vector<logon::PipePeer> peers;
  auto session = logon::listed_session(*server, peers, "conn#1");
  // The budget runs on the rig's fake clock: its 2 s pass without waiting for them.
  const auto started = std::chrono::steady_clock::now();
  server->request_connect(session, hint, 2000, false);
  const std::optional<Json> result = connect_result(peers[0]);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["error_code"], logon::ERR_CONNECT_TIMEOUT);
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the connect's budget ran on real time";
  ASSERT_TRUE(rig.fake.force_connect());
  EXPECT_EQ(rig.fake.force_connect()->timeout_ms, 0);
  EXPECT_FALSE(rig.monitor->paused);
}

TEST(LogonSide, TheSupervisorRunsTheBuiltServerAndTheHubSeesIt) {
  VirtualBridgeRig rig;
  talvenor::testing::TempDir dir("logon-side-sup");
  int builds = 0;
  auto supervisor = std::make_shared<logon::cp_server_supervisor::CpServerSupervisor>(
      [&]() -> std::shared_ptr<logon::CpBridgeServer> {
        ++builds;
        return logon::build_server(rig_inputs(rig, dir));
      },
      [](const std::vector<logon::cp_settings_apply::RegistryWrite>&) { return 0; },
      [] { return std::optional<Json>(); });
  HubCpSupervisor hub(supervisor);
  EXPECT_FALSE(hub.server_running());
  EXPECT_EQ(hub.logon_screen_quiet_for(), std::nullopt);
  EXPECT_TRUE(hub.debug_state().is_null());
  EXPECT_EQ(hub.request_cp_dump("r-1", "console"), std::nullopt);

  EXPECT_EQ(supervisor->on_settings(Json{{"credential_provider", {{"credprov_enabled", true}}}}), "started");
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(hub.server_running());
  ASSERT_TRUE(hub.logon_screen_quiet_for());
  EXPECT_GE(*hub.logon_screen_quiet_for(), 0.0);
  EXPECT_TRUE(hub.debug_state().is_object());
  EXPECT_EQ(hub.request_cp_dump("r-1", "console"), 0);  // no provider connected
  EXPECT_EQ(supervisor->on_settings(Json{{"credential_provider", {{"credprov_enabled", false}}}}), "stopped");
  EXPECT_FALSE(hub.server_running());
}

}  // namespace
}  // namespace talvenor::service
