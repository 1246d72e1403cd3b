// The refresh pass: roster pushes, the trace-level push with each session's
// own bridge block, the trace events and roster snapshots, the PIV probe and
// the presence-lock step, over socket-pair sessions and a fake clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/telemetry/cp_event_trace.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;

// Drives the refresh pass by hand over socket-pair sessions, with one fake clock shared by the
// server, the roster and the event trace. A test sets observations_ or arms the trace, calls
// _refresh_once and then reads what reached the peers, which event kinds the live sink recorded
// and which level the server counts as given. The sessions write their queues on their own
// threads, so a test has to let them settle before it judges a frame or a level. The last test
// runs the real loop instead and moves it with the clock.
class CpServerRefresh : public ::testing::Test {
 protected:
  CpServerRefresh() {
    // The trace state belongs to the process, not to the server, so a level armed by an earlier
    // test would leak in here; the destructor resets it again for the next one.
    cp_event_trace::reset_for_testing();
    cp_event_trace::set_clock(&clock_);
    cp_hint_roster::HintRoster::Options ro;
    // No dwell time and unnamed badges allowed: one sighting changes the roster in the same pass.
    ro.config = std::make_shared<const cp_hint_roster::RosterConfig>(cp_hint_roster::RosterConfig::from_dict(
        Json{{"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}}));
    ro.clock = &clock_;
    roster_ = std::make_shared<cp_hint_roster::HintRoster>(std::move(ro));
    CpBridgeServer::Options o;
    o.clock = &clock_;
    o.roster = roster_;
    o.incident_dir = (dir_.path() / "incidents").string();
    o.observe = [this]() -> Json {
      if (observe_throws_) throw std::runtime_error("bridge gone");
      return observations_;
    };
    o.session_write_timeout = 200ms;  // a provider that stopped reading fails a write soon
    server_ = std::make_unique<CpBridgeServer>(std::move(o));
    // Session threads emit while the test reads.
    server_->set_live_sink([this](Json f) {
      std::lock_guard lock(emitted_mu_);
      emitted_.push_back(f["kind"].get<std::string>());
    });
  }
  ~CpServerRefresh() override {
    // The server goes before emitted_ and its mutex, which are declared after it and which its
    // sink still uses from session threads.
    server_.reset();
    cp_event_trace::reset_for_testing();
    // The trace holds a plain pointer to clock_, which dies with this fixture.
    cp_event_trace::set_clock(nullptr);
  }
  Json ob(const std::string& mac, int rssi) const {
    // Stamped 0.2 seconds before the fake clock's present, so build the row after any advance that
    // should not age it.
    const double now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
    return Json::array({mac, 1, "1.0", rssi, "", now - 0.2});
  }
  // Frames waiting at a peer once the sessions have written what was queued
  // for them, without blocking long.
  std::vector<PipePeer::Frame> drain(PipePeer& p) {
    // Without this a frame still in a session's queue would be missed and turn up in a later
    // drain. It waits for every session, not only the one whose peer is read.
    settle();
    std::vector<PipePeer::Frame> out;
    while (auto f = p.recv(30)) out.push_back(std::move(*f));
    return out;
  }
  // Waits until every session has written, or given up writing, its queue.
  void settle() {
    EXPECT_TRUE(eventually([&] {
      for (const auto& s : server_->sessions()) {
        if (s->queued() != 0) return false;
      }
      return true;
    }));
  }
  // The provider stops reading: frames written straight to it fill its pipe
  // until one finds no room.
  void stall(const SessionPtr& s) {
    const Json big = Json{{"pad", std::string(60000, 'p')}};
    // Each frame carries 60,000 characters, so up to 100 of them offer about 6 MB; the loop
    // normally ends earlier, at the first send that fails. The peer must not be drained meanwhile,
    // or room comes back.
    for (int i = 0; i < 100 && s->send(MSG_CONNECT_PROGRESS, big); ++i) {
    }
  }
  std::size_t count(const std::string& kind) const {
    std::lock_guard lock(emitted_mu_);
    return std::count(emitted_.begin(), emitted_.end(), kind);
  }
  std::vector<std::string> emitted() const {
    std::lock_guard lock(emitted_mu_);
    // A copy made under the lock, since a session thread may append while the caller looks at it.
    return emitted_;
  }
  void clear_emitted() {
    std::lock_guard lock(emitted_mu_);
    emitted_.clear();
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
  std::shared_ptr<cp_hint_roster::HintRoster> roster_;
  std::unique_ptr<CpBridgeServer> server_;
  Json observations_ = Json::array();
  bool observe_throws_ = false;
  mutable std::mutex emitted_mu_;  // guards emitted_
  std::vector<std::string> emitted_;
  // In the order the sessions were listed: conn#1 is peers_[0], conn#2 is peers_[1].
  std::vector<PipePeer> peers_;
};

TEST_F(CpServerRefresh, AChangedRosterGoesToHandshakenSessionsAndAQuietOneSendsNothing) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  auto a = listed_session(*server_, peers_, "conn#1");
  listed_session(*server_, peers_, "conn#2", /*hello=*/false);
  server_->_refresh_once();  // first pass settles the empty roster
  drain(peers_[0]);
  clear_emitted();

  observations_ = Json::array({ob("C2:0A:1B:3C:4D:5E", -50)});
  server_->_refresh_once();
  auto frames = drain(peers_[0]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].msg_type, MSG_HINTS_CHANGED);
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[0].json()["hints"].size(), 1u);
  EXPECT_TRUE(cap.contains("cp_pipe: roster changed \u2014 1 hint(s)"));
  EXPECT_TRUE(drain(peers_[1]).empty()) << "no HELLO, no hints";
  EXPECT_EQ(server_->cp_level_sent(), 2);

  // The same observations again leave the roster unchanged, so neither a push nor an event
  // follows.
  server_->_refresh_once();
  EXPECT_TRUE(drain(peers_[0]).empty());
  EXPECT_TRUE(emitted().empty()) << "nothing changed, nothing recorded below the trace level";

  // A source that throws is treated as one that saw nothing: the badge drops out of the roster,
  // and that is itself a change to push.
  observe_throws_ = true;
  server_->_refresh_once();
  EXPECT_TRUE(cap.contains("cp_pipe: observation source failed"));
  EXPECT_TRUE(roster_->hints().empty()) << "the roster was refreshed with an empty list";
  EXPECT_EQ(drain(peers_[0]).size(), 1u) << "and its verdict pushed";
}

TEST_F(CpServerRefresh, ATraceLevelRiseReachesEverySessionOnceWithItsOwnBridgeBlock) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto a = listed_session(*server_, peers_, "conn#1");
  auto b = listed_session(*server_, peers_, "conn#2");
  // The session remembers the bridge block it was sent here, and the level push must repeat it.
  // Session b is sent none and must get none.
  ASSERT_TRUE(a->send(MSG_HINTS, Json{{"hints", Json::array()}, {"bridge", {{"count", 1}}}}));
  drain(peers_[0]);

  cp_event_trace::arm(300, 3);
  server_->_refresh_once();
  auto fa = drain(peers_[0]);
  auto fb = drain(peers_[1]);
  ASSERT_EQ(fa.size(), 1u);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fa[0].msg_type, MSG_HINTS_CHANGED);
  EXPECT_EQ(fa[0].json()["policy"]["cp_event_level"], 3);
  EXPECT_EQ(fa[0].json()["bridge"], Json({{"count", 1}}));
  EXPECT_FALSE(fb[0].json().contains("bridge")) << "never shown a bridge block";
  EXPECT_EQ(count("trace_level_changed"), 1u);
  // No snapshot was taken before, so the first pass at the trace level owes one at once.
  EXPECT_EQ(count("roster_snapshot"), 1u);
  EXPECT_EQ(a->cp_level_sent(), 3);
  EXPECT_EQ(b->cp_level_sent(), 3);

  // The next pass finds both written: the level counts as given, nothing is sent again.
  server_->_refresh_once();
  EXPECT_TRUE(cap.contains("cp_pipe: telemetry level 2 -> 3 pushed to the CP"));
  // Only this second pass moves the server's level: the pass that queues a push still counts it as
  // owed.
  EXPECT_EQ(server_->cp_level_sent(), 3);
  EXPECT_TRUE(drain(peers_[0]).empty());
  EXPECT_TRUE(drain(peers_[1]).empty());
}

TEST_F(CpServerRefresh, APushALiveSessionDidNotTakeIsTriedAgainNextPass) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  listed_session(*server_, peers_, "conn#1");
  auto b = listed_session(*server_, peers_, "conn#2");
  stall(b);
  cp_event_trace::arm(300, 3);
  server_->_refresh_once();
  // This drain also waits for b to give up its write, so the check of b's level below does not
  // race with it.
  EXPECT_EQ(drain(peers_[0]).size(), 1u);
  EXPECT_NE(b->cp_level_sent(), 3) << "its write found no room";
  server_->_refresh_once();
  EXPECT_EQ(server_->cp_level_sent(), 2) << "the provider that missed it still shows the old level";
  EXPECT_TRUE(cap.contains("cp_pipe: telemetry level 3 not pushed to every CP - trying again"));
  EXPECT_TRUE(drain(peers_[0]).empty()) << "pushed again only to the session that missed it";

  // Reading again, it takes the next push.
  drain(peers_[1]);
  // The drain above emptied b's pipe, so this push finds room. The pass after it sees the level
  // delivered and counts it as given.
  server_->_refresh_once();
  const auto fb = drain(peers_[1]);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].json()["policy"]["cp_event_level"], 3);
  server_->_refresh_once();
  EXPECT_EQ(server_->cp_level_sent(), 3);

  // A session that closed owes nothing.
  cp_event_trace::disarm();
  // The trace is back at level 2 and b is blocked again, so the pushed level can reach conn#1
  // alone.
  stall(b);
  server_->_refresh_once();
  // Lets b's write fail first, so that the next pass meets a live session without the level rather
  // than a frame still queued.
  settle();
  server_->_refresh_once();
  EXPECT_EQ(server_->cp_level_sent(), 3);
  b->close("gone");
  // The closed session is passed over and conn#1 already has level 2, so nothing is owed and the
  // server's level moves in this pass.
  server_->_refresh_once();
  EXPECT_EQ(server_->cp_level_sent(), 2) << "a closed session owes nothing";
}

TEST_F(CpServerRefresh, ALevelARosterPushDidNotDeliverIsPushedAgain) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  auto a = listed_session(*server_, peers_, "conn#1");
  auto b = listed_session(*server_, peers_, "conn#2");
  server_->_refresh_once();  // the first pass settles the empty roster
  drain(peers_[0]);
  drain(peers_[1]);
  stall(b);

  // The level rises and the roster changes in one pass: the roster push carries the level.
  cp_event_trace::arm(300, 3);
  observations_ = Json::array({ob("C2:0A:1B:3C:4D:5E", -50)});
  // The roster step runs before the level step, which must then skip a session whose frame is
  // still queued or already written.
  server_->_refresh_once();
  const auto frames = drain(peers_[0]);
  ASSERT_EQ(frames.size(), 1u) << "given the level by the roster push, not pushed twice";
  EXPECT_EQ(frames[0].json()["policy"]["cp_event_level"], 3);
  EXPECT_EQ(a->cp_level_sent(), 3);
  EXPECT_NE(b->cp_level_sent(), 3) << "its write found no room";
  EXPECT_EQ(server_->cp_level_sent(), 2) << "conn#2 missed the push";

  cap.clear();
  // The roster is unchanged now, so this frame for b comes from the level step alone; it fails
  // too, as b's pipe is still full.
  server_->_refresh_once();
  settle();
  EXPECT_TRUE(drain(peers_[0]).empty());
  EXPECT_TRUE(cap.contains("cp_pipe: telemetry level 3 not pushed to every CP - trying again"));
  EXPECT_EQ(server_->cp_level_sent(), 2);

  drain(peers_[1]);
  server_->_refresh_once();
  const auto fb = drain(peers_[1]);
  ASSERT_EQ(fb.size(), 1u) << "the level is pushed to the provider that missed it";
  EXPECT_EQ(fb[0].json()["policy"]["cp_event_level"], 3);
  server_->_refresh_once();
  EXPECT_EQ(server_->cp_level_sent(), 3);
}

TEST_F(CpServerRefresh, RosterSnapshotsFollowTheTraceLevelAtOneAndThreeSeconds) {
  cp_event_trace::arm(600, 3);
  server_->_refresh_once();
  EXPECT_EQ(count("roster_snapshot"), 1u);
  // One second since the last snapshot with nothing pending: not due. After two more it is three
  // seconds old and the heartbeat makes it due.
  clock_.advance(1s);
  server_->_refresh_once();
  EXPECT_EQ(count("roster_snapshot"), 1u) << "quiet roster: heartbeat only";
  clock_.advance(2s);
  server_->_refresh_once();
  EXPECT_EQ(count("roster_snapshot"), 2u);

  observations_ = Json::array({ob("C2:0A:1B:3C:4D:5E", -50)});
  // The roster changed, but only half a second has passed since the last snapshot, so it stays
  // pending. The next half second brings the age to one second and releases it.
  clock_.advance(500ms);
  server_->_refresh_once();
  EXPECT_EQ(count("roster_snapshot"), 2u) << "owed, but not before a second";
  observations_ = Json::array();
  clock_.advance(500ms);
  server_->_refresh_once();
  EXPECT_EQ(count("roster_snapshot"), 3u);

  cp_event_trace::disarm();
  // Longer than the heartbeat, so only the lowered level can be what holds the snapshot back.
  clock_.advance(5s);
  server_->_refresh_once();
  // One event for the rise and one for the fall; the passes in between, at an unchanged level,
  // record none.
  EXPECT_EQ(count("trace_level_changed"), 2u);
  EXPECT_EQ(count("roster_snapshot"), 3u) << "none below the trace level";
}

TEST_F(CpServerRefresh, TheLoopRunsTheProbeAndSurvivesItsFailuresUntilStopped) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  std::atomic<int> probes{0};
  CpServerHooks hooks;
  hooks.probe_piv_identity = [&] {
    ++probes;
    throw std::runtime_error("reader busy");
  };
  server_->set_hooks(hooks);
  std::thread loop([&] { server_->_refresh_loop(); });
  ASSERT_TRUE(eventually([&] { return probes.load() == 1; }));
  // The loop must already be waiting on the fake clock. An advance made before that would be lost
  // on it, and the second probe would never come.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return probes.load() == 2; }));
  server_->stop(1.0);
  loop.join();
  // Still two: the clock did not move again, and stop() ended the loop's wait without another
  // pass.
  EXPECT_EQ(probes.load(), 2);
  EXPECT_TRUE(cap.contains("cp_pipe: PIV identity probe failed"));
}

}  // namespace
}  // namespace talvenor::logon
