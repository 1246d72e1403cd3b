// The logon side's assembly over a scripted bridge transport: what stops a
// build, the pieces it fills, the caches of the roster's sources on the
// monotonic clock, and one badge connect end to end over the real pipe.
#include "logon/pipe/cp_bridge_server_build.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_server_build_fake.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/pipe/cp_bridge_transport_fake.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/presence/cp_presence_lock.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* BADGE = "C2:0A:1B:3C:4D:5E";

class LogonBuild : public ::testing::Test {
 protected:
  LogonBuild()
      : side_(dir_.path()),
        run_(dir_.path() / "run"),
        clock_(side_.clock),
        tree_(side_.tree),
        transport_(side_.transport),
        usb_walks_(side_.usb_walks) {
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
  }
  ~LogonBuild() override { ::unsetenv("TALVENOR_PIPE_DIR"); }

  LogonBuildInputs inputs() {
    LogonBuildInputs in = side_.inputs();
    in.add_event = [this](const Json& event, const std::string& type, const Json&, const Json&) {
      std::lock_guard lock(mu_);
      stored_.push_back(type + ":" + event.value("kind", std::string()));
    };
    return in;
  }
  // The id of the first tile once the refresh loop has made one ("" after 5 s).
  static std::string first_hint(CpBridgeServer& server) {
    std::string hint;
    eventually([&] {
      auto hints = server.roster().hints();
      if (!hints.empty()) hint = hints[0].hint_id;
      return !hint.empty();
    });
    return hint;
  }
  static cp_hint_roster::RosterConfig enabled() { return FakeLogonSide::enabled(); }

  testing::TempDir dir_;
  FakeLogonSide side_;
  fs::path run_;
  core::FakeClock& clock_;
  FakeLogonSide::Tree& tree_;
  std::shared_ptr<FakeBridgeTransport>& transport_;
  std::atomic<int>& usb_walks_;
  std::mutex mu_;
  std::vector<std::string> stored_;
};

TEST_F(LogonBuild, NoBridgeServiceOrNoTransportBuildsNothing) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  LogonBuildInputs in = inputs();
  in.bridge_service.reset();
  EXPECT_FALSE(build_server(std::move(in)));
  EXPECT_TRUE(cap.contains("cp_pipe: no bridge service \u2014 badge hints unavailable"));
  EXPECT_FALSE(fs::exists(dir_.path() / "names.json"));

  for (const bool throwing : {false, true}) {
    cap.clear();
    in = inputs();
    if (throwing) {
      in.make_transport = []() -> std::shared_ptr<BridgeTransport> { throw std::runtime_error("no HID"); };
    } else {
      in.make_transport = nullptr;
    }
    EXPECT_FALSE(build_server(std::move(in)));
    EXPECT_TRUE(cap.contains("cp_pipe: could not build bridge transport"));
  }
}

TEST_F(LogonBuild, BuildFromSettingsNeedsTheHintsEnabled) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  for (const Json& settings : {Json(nullptr), Json::object(), Json{{"logon_badge_hints", Json{{"enabled", false}}}}}) {
    EXPECT_FALSE(build_from_durer(inputs(), settings));
  }
  EXPECT_EQ(cap.messages().size(), 3u);
  EXPECT_TRUE(cap.contains("cp_pipe: logon badge hints not enabled in settings"));
  auto server = build_from_durer(inputs(), Json{{"logon_badge_hints", Json{{"enabled", true}}}}, "7.1");
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->roster().config()->enabled);
  EXPECT_EQ(server->durer_version(), "7.1");
}

TEST_F(LogonBuild, TheServerComesBackUnstartedWithItsPiecesFilled) {
  auto server = build_server(inputs());
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->running());
  EXPECT_FALSE(server->roster().config()->enabled);  // the supervisor's updates enable it
  EXPECT_TRUE(server->names());
  EXPECT_TRUE(server->usb_badge_watcher());
  EXPECT_TRUE(server->executor());
  EXPECT_TRUE(server->executor()->offers_bump_card_identity());
  const Json lock = server->debug_state()["presence_lock"];
  EXPECT_TRUE(lock.is_object()) << lock.dump();
  // The hint resolver of the sinks does not keep the server alive.
  std::weak_ptr<CpBridgeServer> weak = server;
  server.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(LogonBuild, RosterSourcesCacheOnTheMonotonicClock) {
  clock_.set_time(1.7e9);
  LogonBuildInputs in = inputs();
  in.server.clock = &clock_;
  auto server = build_server(std::move(in), enabled());
  ASSERT_TRUE(server);
  const double now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  transport_->heard = Json::array({Json::array({BADGE, 1, "1.0", -50, "", now}),
                                   Json::array({"A0:B1:C2:D3:E4:F5", 1, "1.0", -40, "", now})});
  auto& roster = server->roster();
  roster.refresh(transport_->heard);
  // The computer's own bridge never becomes a tile; the bridge counts as present.
  ASSERT_EQ(roster.hints().size(), 1u);
  EXPECT_EQ(roster.hints()[0].mac, BADGE);
  EXPECT_EQ(roster.wire_payload()["bridge"], (Json{{"count", 1}, {"scanning", true}}));
  EXPECT_EQ(tree_.walks.load(), 1);
  EXPECT_EQ(usb_walks_.load(), 1);
  // The present-USB walk is kept 2 s, the own-MAC walk 10 s, on the
  // monotonic clock: a wall clock set back changes nothing.
  clock_.set_time(now - 3600.0);
  clock_.advance(std::chrono::duration_cast<core::Clock::Duration>(1.5s));
  roster.wire_payload();
  roster.refresh(transport_->heard);
  EXPECT_EQ(usb_walks_.load(), 1);
  clock_.advance(std::chrono::duration_cast<core::Clock::Duration>(1s));
  roster.wire_payload();
  roster.refresh(transport_->heard);
  EXPECT_EQ(usb_walks_.load(), 2);
  EXPECT_EQ(tree_.walks.load(), 1);
  clock_.advance(std::chrono::duration_cast<core::Clock::Duration>(8s));
  roster.refresh(transport_->heard);
  EXPECT_EQ(tree_.walks.load(), 2);
}

TEST_F(LogonBuild, ABadgeConnectsEndToEndOverThePipe) {
  transport_->attach_after_reads = 2;
  auto server = build_server(inputs(), enabled(), "7.0");
  ASSERT_TRUE(server);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  transport_->heard = Json::array({Json::array({BADGE, 1, "1.0", -50, "", now + 60.0})});
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(eventually([&] { return fs::exists(run_ / "TalvenorDurerCP"); }));
  auto peer = PipePeer::connect(run_ / "TalvenorDurerCP");
  peer.send_json(MSG_HELLO, 1, Json{{"protocol", 1}, {"client", "build-test"}});
  auto ack = peer.recv();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->msg_type, MSG_HELLO_ACK);
  const std::string hint = first_hint(*server);
  ASSERT_FALSE(hint.empty());
  peer.send_json(MSG_CONNECT_BADGE, 2, Json{{"hint_id", hint}, {"timeout_ms", 5000}});
  std::vector<Json> steps;
  std::optional<Json> result;
  while (auto f = peer.recv(10000)) {
    if (f->msg_type == MSG_CONNECT_PROGRESS) steps.push_back(f->json());
    if (f->msg_type == MSG_CONNECT_RESULT) {
      result = f->json();
      break;
    }
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, connect_result_payload(hint, true, ERR_SUCCESS, "Badge connected"));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["state"], CONNECT_QUEUED);
  EXPECT_EQ(steps[1]["state"], CONNECT_CONNECTING);
  EXPECT_EQ(steps[2]["state"], CONNECT_CONNECTED);
  EXPECT_EQ(transport_->forced, std::vector<std::string>{BADGE});
  EXPECT_EQ(transport_->lease_depth, 0);
  peer.send_json(MSG_DISCONNECT_BADGE, 3, Json{{"hint_id", hint}});
  while (auto f = peer.recv(10000)) {
    if (f->msg_type == MSG_CONNECT_RESULT) {
      EXPECT_EQ(f->json()["ok"], true);
      break;
    }
  }
  EXPECT_EQ(transport_->count("disconnect_badge"), 1);
  server->stop();
}

TEST_F(LogonBuild, TwoProvidersOneConnectTheirTilesAndAnIdentityReport) {
  transport_->attach_after_reads = 12;  // about half a second of polls
  LogonBuildInputs in = inputs();
  auto server = build_server(std::move(in), enabled(), "7.0");
  ASSERT_TRUE(server);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  transport_->heard = Json::array({Json::array({BADGE, 1, "1.0", -50, "", now + 60.0})});
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(eventually([&] { return fs::exists(run_ / "TalvenorDurerCP"); }));
  std::vector<PipePeer> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(PipePeer::connect(run_ / "TalvenorDurerCP"));
    peers.back().send_json(MSG_HELLO, 1, Json{{"protocol", 1}});
    ASSERT_EQ(peers.back().recv()->msg_type, MSG_HELLO_ACK);
  }
  const std::string hint = first_hint(*server);
  ASSERT_FALSE(hint.empty());
  const auto next = [](PipePeer& p, std::uint16_t type, int wait_ms = 3000) -> std::optional<Json> {
    while (auto f = p.recv(wait_ms)) {
      if (f->msg_type == type) return f->json();
    }
    return std::nullopt;
  };
  peers[0].send_json(MSG_CONNECT_BADGE, 2, Json{{"hint_id", hint}});
  ASSERT_TRUE(next(peers[0], MSG_CONNECT_PROGRESS));
  // The same badge from the other provider: its last step, no result.
  peers[1].send_json(MSG_CONNECT_BADGE, 2, Json{{"hint_id", hint}});
  auto step = next(peers[1], MSG_CONNECT_PROGRESS);
  ASSERT_TRUE(step);
  EXPECT_EQ((*step)["hint_id"], hint);
  auto result = next(peers[0], MSG_CONNECT_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
  // Both providers see the badge up: "ready" from the connect's own push, or
  // "connected" when a refresh pass read the badge on its slot first.
  for (auto& p : peers) {
    std::optional<Json> changed;
    while ((changed = next(p, MSG_HINTS_CHANGED))) {
      if ((*changed)["hints"].empty()) continue;
      const Json& state = (*changed)["hints"][0]["state"];
      if (state == cp_hint_roster::STATE_READY || state == cp_hint_roster::STATE_CONNECTED) break;
    }
    ASSERT_TRUE(changed);
  }
  EXPECT_FALSE(next(peers[1], MSG_CONNECT_RESULT, 300));

  // The badge signed in with its PIV certificate: the names are kept.
  peers[0].send_json(MSG_BADGE_IDENTITY, 3, Json{{"hint_id", hint}, {"kind", "piv"}, {"upn", "ann@corp.example"},
                                                  {"cn", "Ann Example"}, {"container", "ctr-1"}});
  ASSERT_TRUE(eventually([&] { return server->names()->piv_container(BADGE) == "ctr-1"; }));
  const auto credential = server->names()->credential(BADGE);
  ASSERT_TRUE(credential);
  EXPECT_EQ((*credential)["display"], "Ann Example");
  peers[1].send_json(MSG_DISCONNECT_BADGE, 4, Json{{"hint_id", hint}});
  result = next(peers[1], MSG_CONNECT_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
  server->stop();
}

}  // namespace
}  // namespace talvenor::logon
