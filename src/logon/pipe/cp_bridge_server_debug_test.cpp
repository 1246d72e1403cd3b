// The console's views of the logon side: call-record dump requests with their
// pending table, and the debug snapshot, over socket-pair sessions.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/presence/cp_presence_lock.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;

class CpServerViews : public ::testing::Test {
 protected:
  CpServerViews() {
    cp_event_trace::reset_for_testing();
    cp_event_trace::set_clock(&clock_);
    cp_hint_roster::HintRoster::Options ro;
    ro.config = std::make_shared<const cp_hint_roster::RosterConfig>(
        cp_hint_roster::RosterConfig::from_dict(Json{{"enabled", true}, {"membership_dwell_sec", 0.0}}));
    ro.clock = &clock_;
    roster_ = std::make_shared<cp_hint_roster::HintRoster>(std::move(ro));
    make("");
  }
  ~CpServerViews() override {
    server_.reset();
    cp_event_trace::reset_for_testing();
    cp_event_trace::set_clock(nullptr);
  }
  void make(std::string version, std::string sddl = std::string(PIPE_SDDL)) {
    server_.reset();
    CpBridgeServer::Options o;
    o.clock = &clock_;
    o.roster = roster_;
    o.durer_version = std::move(version);
    o.sddl = std::move(sddl);
    o.pipe_name = (dir_.path() / "TalvenorDurerCP").string();
    o.incident_dir = (dir_.path() / "incidents").string();
    server_ = std::make_unique<CpBridgeServer>(std::move(o));
  }
  Json reply(const Json& rid) { return Json{{"kind", "logonui_calls"}, {"data", {{"request_id", rid}}}}; }

  testing::TempDir dir_;
  core::FakeClock clock_;
  std::shared_ptr<cp_hint_roster::HintRoster> roster_;
  std::unique_ptr<CpBridgeServer> server_;
  std::vector<PipePeer> peers_;
};

// ---- dump requests ----

TEST_F(CpServerViews, ADumpRequestGoesToLiveProvidersCutToItsLimits) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  EXPECT_EQ(server_->request_cp_dump("r1"), 0);
  EXPECT_TRUE(cap.contains("cp_pipe: CP_DUMP_REQUEST r1 - no logon screen is connected"));
  listed_session(*server_, peers_, "conn#1", /*hello=*/false);
  EXPECT_EQ(server_->request_cp_dump("r1"), 0);
  EXPECT_TRUE(server_->pending_dump_requests().empty());

  listed_session(*server_, peers_, "conn#2");
  listed_session(*server_, peers_, "conn#3");
  const std::string id70(70, 'a');
  EXPECT_EQ(server_->request_cp_dump(id70, std::string(100, 'x')), 2);
  for (std::size_t i : {1u, 2u}) {
    auto f = peers_[i].recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_type, MSG_CP_DUMP_REQUEST);
    EXPECT_EQ(f->seq, 0u);
    EXPECT_EQ(f->json(), Json({{"request_id", std::string(64, 'a')}, {"reason", std::string(64, 'x')}}));
  }
  EXPECT_FALSE(peers_[0].recv(50)) << "no HELLO, no request";
  EXPECT_TRUE(cap.contains("cp_pipe: CP_DUMP_REQUEST " + std::string(64, 'a') + " sent to 2 session(s)"));
  EXPECT_TRUE(server_->_dump_reply_allowed(reply(std::string(64, 'a'))));
  EXPECT_TRUE(server_->_dump_reply_allowed(reply(std::string(64, 'a'))));
  EXPECT_FALSE(server_->_dump_reply_allowed(reply(std::string(64, 'a')))) << "two asked, two admitted";

  EXPECT_EQ(server_->request_cp_dump(42, Json(5)), 2);
  EXPECT_EQ(peers_[1].recv()->json(), Json({{"request_id", "42"}, {"reason", "console"}}));
  cap.clear();
  for (const Json& bad : {Json(true), Json(false), Json(""), Json("a b"), Json("a/b")}) {
    EXPECT_EQ(server_->request_cp_dump(bad), 0) << bad.dump();
  }
  const auto msgs = cap.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                       "cp_pipe: CP_DUMP_REQUEST refused, request_id is not 64 characters of [A-Za-z0-9_.:-]"),
            5);
}

TEST_F(CpServerViews, FailedWritesCountForNothingButTheTargetsStillBoundTheReplies) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  listed_session(*server_, peers_, "conn#1");
  auto b = listed_session(*server_, peers_, "conn#2");
  // conn#2 stops reading: its pipe fills, then its queue.
  const Json big = Json{{"pad", std::string(60000, 'p')}};
  while (b->queued() <= SESSION_SEND_QUEUE_MAX) ASSERT_TRUE(b->send_greeted(MSG_HINTS_CHANGED, big));
  EXPECT_EQ(server_->request_cp_dump("half"), 1);
  EXPECT_TRUE(cap.contains("cp_pipe[conn#2]: 32 frames wait to be written - the provider is not reading, closing the "
                           "session"));
  EXPECT_EQ(b->close_reason(), std::string(CLOSE_SEND_QUEUE_FULL));
  EXPECT_TRUE(server_->_dump_reply_allowed(reply("half")));
  EXPECT_TRUE(server_->_dump_reply_allowed(reply("half")));
  peers_[0].close();
  ASSERT_TRUE(eventually([&] { return server_->sessions().empty(); }));
  EXPECT_EQ(server_->request_cp_dump("none"), 0);
  EXPECT_FALSE(server_->_dump_reply_allowed(reply("none")));
  EXPECT_TRUE(server_->pending_dump_requests().empty());
}

TEST_F(CpServerViews, PendingRequestsLastThirtySecondsAndThirtyTwoIds) {
  server_->_note_dump_request("old", 3);
  clock_.advance(30s);
  EXPECT_TRUE(server_->_dump_reply_allowed(reply("old"))) << "exactly 30 s still counts";
  clock_.advance(1ms);
  EXPECT_FALSE(server_->_dump_reply_allowed(reply("old")));
  EXPECT_TRUE(server_->pending_dump_requests().empty());

  for (int i = 0; i < 33; ++i) server_->_note_dump_request("id" + std::to_string(i), 1);
  auto pending = server_->pending_dump_requests();
  ASSERT_EQ(pending.size(), 32u);
  EXPECT_EQ(pending.front(), "id1") << "the 33rd evicts the first";
  server_->_note_dump_request("id1", 2);
  EXPECT_EQ(server_->pending_dump_requests().back(), "id1") << "registered again, it is the newest";
  server_->_note_dump_request("id33", 1);
  EXPECT_EQ(server_->pending_dump_requests().front(), "id3");
  EXPECT_TRUE(server_->_dump_reply_allowed(reply("id1")));
  EXPECT_TRUE(server_->_dump_reply_allowed(reply("id1")));
  EXPECT_FALSE(server_->_dump_reply_allowed(reply("id1")));

  server_->_note_dump_request("Case", 5);
  for (const Json& bad : {Json{{"kind", "logonui_calls"}, {"data", Json::array({"Case"})}},
                          Json{{"kind", "logonui_calls"}, {"data", Json::object()}}, reply(""), reply(7),
                          reply("case"), reply(nullptr), Json{{"kind", "logonui_calls"}}}) {
    EXPECT_FALSE(server_->_dump_reply_allowed(bad)) << bad.dump();
  }
}

// ---- debug snapshot ----

TEST_F(CpServerViews, TheSnapshotHasItsEighteenSectionsInOrder) {
  const Json snap = server_->debug_state();
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"durer_version", "pipe", "running", "sessions", "connect_in_progress",
                                            "trace", "telemetry", "config", "config_defaults", "policy", "roster",
                                            "provider_loaded", "screen", "rebuild", "cp_settings", "cp_health",
                                            "presence_lock", "recent"}));
  EXPECT_EQ(snap["durer_version"], "");
  EXPECT_EQ(snap["running"], false);
  EXPECT_EQ(snap["sessions"], Json::array());
  EXPECT_TRUE(snap["connect_in_progress"].is_null());
  EXPECT_TRUE(snap["presence_lock"].is_null());
  EXPECT_TRUE(snap["screen"].is_null());
  EXPECT_EQ(snap["cp_health"], Json::object());
  EXPECT_EQ(snap["config"]["enabled"], true);
  EXPECT_EQ(snap["config_defaults"]["enabled"], false);
  EXPECT_EQ(snap["policy"]["cp_event_level"], 2);
}

TEST_F(CpServerViews, SessionRowsAndProviderReportsShowTheStoredRecord) {
  auto quiet = listed_session(*server_, peers_, "conn#1", /*hello=*/false);
  auto s = listed_session(*server_, peers_, "conn#2");
  server_->set_connect_hint("hint-1");
  const auto ev = [](std::string kind, Json data) {
    return Json{{"kind", std::move(kind)}, {"tier", 2}, {"data", std::move(data)}};
  };
  server_->on_cp_event(s, ev("cp_error", {{"code", 5}}));
  server_->on_cp_event(s, ev("durer_link", {{"up", true}}));
  server_->on_cp_event(s, ev("screen_tiles", {{"count", 2}, {"at_ms", -1}, {"session", "forged"}}));
  const Json snap = server_->debug_state();
  ASSERT_EQ(snap["sessions"].size(), 2u);
  EXPECT_EQ(snap["sessions"][0]["session"], "conn#1");
  EXPECT_EQ(snap["sessions"][0]["handshaken"], false);
  EXPECT_TRUE(snap["sessions"][0]["client"].is_null());
  EXPECT_TRUE(snap["sessions"][0]["protocol"].is_null());
  EXPECT_EQ(snap["sessions"][1]["client"], "test");
  EXPECT_EQ(snap["sessions"][1]["protocol"], 1);
  EXPECT_EQ(snap["connect_in_progress"], "hint-1");
  std::vector<std::string> kinds;
  for (auto it = snap["cp_health"].begin(); it != snap["cp_health"].end(); ++it) kinds.push_back(it.key());
  EXPECT_EQ(kinds, (std::vector<std::string>{"durer_link", "cp_error"}));
  EXPECT_EQ(snap["cp_health"]["cp_error"]["code"], 5);
  EXPECT_EQ(snap["screen"]["count"], 2);
  EXPECT_EQ(snap["screen"]["session"], "conn#2");
  EXPECT_NE(snap["screen"]["at_ms"], -1);
  EXPECT_EQ(snap["screen"]["session_closed"], false);
}

TEST_F(CpServerViews, BadgeIdentitiesShowOnlyAtTheTraceLevel) {
  roster_->refresh(Json::array({Json::array(
      {"C2:0A:1B:3C:4D:5E", 1, "1.0", -40, "Ada", std::chrono::duration<double>(clock_.now().time_since_epoch()).count()})}));
  cp_presence_lock::PresenceLockInputs in;
  in.config = [] { return std::optional<Json>("lock"); };
  in.clock = &clock_;
  in.run_async = [](std::function<void()>) {};
  auto lock = cp_presence_lock::PresenceLock::create(std::move(in));
  lock->note_logon("C2:0A:1B:3C:4D:5E", 0, "0f8fad5b-d9cb-469f-a165-70867728950e");
  server_->set_presence_lock(lock, std::nullopt);

  Json snap = server_->debug_state();
  EXPECT_EQ(snap["roster"]["identity_redacted"], true);
  EXPECT_EQ(snap["roster"].dump().find("C2:0A:1B:3C:4D:5E"), std::string::npos);
  ASSERT_TRUE(snap["presence_lock"].is_object());
  EXPECT_FALSE(snap["presence_lock"].contains("mac"));

  cp_event_trace::arm(300, 3);
  snap = server_->debug_state();
  EXPECT_FALSE(snap["roster"].contains("identity_redacted"));
  EXPECT_NE(snap["roster"].dump().find("C2:0A:1B:3C:4D:5E"), std::string::npos);
  EXPECT_EQ(snap["presence_lock"]["mac"], "C2:0A:1B:3C:4D:5E");
}

TEST_F(CpServerViews, NotRunningOnceTheAcceptThreadHasEnded) {
  {
    // Back to the program's own pipe folder afterwards, never the machine's.
    const testing::ScopedEnv pipe_dir("TALVENOR_PIPE_DIR", dir_.path().string());
    make("1.0", "D:P(A;;GA;;;");  // no descriptor can be built from it
    server_->reconfigure(Json{{"enabled", true}});
    ASSERT_TRUE(server_->start());
    EXPECT_TRUE(eventually([&] { return !server_->accept_thread_alive(); }));
    EXPECT_EQ(server_->debug_state()["running"], false);
    server_->stop(1.0);
  }

  make("1.0");
  server_->reconfigure(Json{{"enabled", true}});
  ASSERT_TRUE(server_->start());
  EXPECT_TRUE(eventually([&] { return server_->debug_state()["running"] == true; }));
  server_->stop(10.0);  // a thread not joined within the bound would still count as running
  EXPECT_EQ(server_->debug_state()["running"], false);
}

}  // namespace
}  // namespace talvenor::logon
