// The server's agent frames, provider event intake, page state and
// reconfiguration, driven without a pipe (fake clock, test gate).
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/telemetry/cp_event_trace.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;
using core::logging::DEBUG;
using core::logging::INFO;

// The fixture runs the server on clock_ and the cloud-sync gate on gate_clock_, so moving the gate
// along in set_cloud never refills a rate budget or ages a quiet-time mark. Frames that the server
// emits itself are collected in live_ through the live sink. Relayed provider events go to the
// event sink instead, which a test sets when it needs one.
class CpServerCore : public ::testing::Test {
 protected:
  CpServerCore() {
    settings::QdmGate::Options g;
    g.clock = &gate_clock_;
    // The callback reads cloud_on_ when the gate asks, not when the options are built, so
    // set_cloud can flip the answer later.
    g.read = [this] { return settings::CloudSyncState{cloud_on_.load(), "test"}; };
    gate_ = std::make_unique<settings::QdmGate>(g);
    // The gate is installed process-wide, which is why the destructor has to take it out again
    // before gate_ is destroyed.
    settings::set_gate_for_testing(gate_.get());
    set_cloud(true);
    cp_event_trace::reset_for_testing();
    CpBridgeServer::Options o;
    o.clock = &clock_;
    o.incident_dir = (dir_.path() / "incidents").string();
    o.durer_version = "1.2.3";
    server_ = std::make_unique<CpBridgeServer>(std::move(o));
    // The sink captures this and writes live_ under mu_, the same lock live() takes. A test that
    // sets its own live sink stops live_ from growing.
    server_->set_live_sink([this](Json f) {
      std::lock_guard lock(mu_);
      live_.push_back(std::move(f));
    });
  }
  // The server goes first, while its sink, clock and gate still exist. Then the global gate
  // pointer is cleared, because gate_ itself is destroyed only after this body, and the trace is
  // reset so that an armed level does not leak into the next test.
  ~CpServerCore() override {
    server_.reset();
    settings::set_gate_for_testing(nullptr);
    cp_event_trace::reset_for_testing();
  }

  // Flips the setting and drives the gate until it reports the new value. The first allowed()
  // result is thrown away and the one five fake seconds later is checked. A failed ASSERT_EQ
  // returns from this helper only, so the calling test would still go on.
  void set_cloud(bool on) {
    cloud_on_ = on;
    gate_->invalidate();
    gate_clock_.advance(5s);
    gate_->allowed();
    gate_clock_.advance(5s);
    ASSERT_EQ(gate_->allowed(), on);
  }
  // Returns a copy made under the lock, so a caller can index it while later frames arrive. It is
  // a snapshot: call it again after each emit.
  std::vector<Json> live() {
    std::lock_guard lock(mu_);
    return live_;
  }
  // Builds a session over an in-memory pipe pair. The peer end is stored in peers_ so that it
  // outlives this call. The session is given host_ rather than the server, so tests hand it to
  // on_cp_event directly.
  SessionPtr session(const std::string& tag) {
    auto [peer, conn] = PipePeer::pair();
    peers_.push_back(std::move(peer));
    return std::make_shared<Session>(std::move(conn), host_, tag);
  }
  // Tier 2 is what lets these events into the debug ring when cloud sync is on; a record with tier
  // 3 or with no tier stays out of it.
  Json event(std::string kind, Json data = Json::object()) {
    return Json{{"kind", std::move(kind)}, {"tier", 2}, {"seq", 1}, {"ts_ms", 5}, {"data", std::move(data)}};
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
  // Members are destroyed in reverse order, so gate_clock_ and cloud_on_ must stay declared above
  // gate_, which holds a pointer to one and reads the other through its callback.
  core::FakeClock gate_clock_;
  std::atomic<bool> cloud_on_{true};
  std::unique_ptr<settings::QdmGate> gate_;
  std::unique_ptr<CpBridgeServer> server_;
  std::mutex mu_;
  std::vector<Json> live_;
  FakeSessionHost host_;
  std::vector<PipePeer> peers_;
};

// ---- agent frames -------------------------------------------------------------------------

TEST_F(CpServerCore, AgentFramesCarryTheEnvelopeInOrder) {
  // The two calls are opposites: the first fills session, hint and data, while the second passes
  // an empty hint, a null session and an array as data. The envelope then omits the two keys
  // altogether and replaces the array with an empty object.
  server_->_emit("connect_requested", 2, "hint-1", "conn#3", Json{{"a", std::numeric_limits<double>::infinity()}});
  server_->_emit("x", 2, "", nullptr, Json::array());
  const auto frames = live();
  ASSERT_EQ(frames.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : frames[0].items()) keys.push_back(k);
  // The vector comparison pins the order of the keys as well as their presence, so moving a field
  // in the envelope fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "tier", "source", "seq", "ts_ms", "durer_ts_ms", "session",
                                            "hint_id", "data"}));
  EXPECT_EQ(frames[0]["source"], "durer");
  EXPECT_EQ(frames[0]["seq"], 1);
  EXPECT_EQ(frames[0]["ts_ms"], frames[0]["durer_ts_ms"]);
  EXPECT_TRUE(frames[0]["data"]["a"].is_null()) << "non-finite reals become null";
  EXPECT_FALSE(frames[1].contains("session"));
  EXPECT_FALSE(frames[1].contains("hint_id"));
  EXPECT_EQ(frames[1]["data"], Json::object());
  EXPECT_EQ(frames[1]["seq"], 2);
  EXPECT_EQ(server_->_debug_recent().size(), 2u);
}

TEST_F(CpServerCore, TraceTierFramesWaitForAnArmedTraceAndNeverEnterTheRing) {
  // Tier 3 is above the level in force while no trace is armed, so the frame is discarded before
  // it is numbered. The next frame therefore gets 1, and a reader of the sequence sees no gap.
  server_->_emit("roster_snapshot", 3);
  EXPECT_TRUE(live().empty());
  server_->_emit("a", 2);
  EXPECT_EQ(live().back()["seq"], 1) << "a gated frame takes no sequence number";
  // Once armed, the same tier 3 frame reaches the sink. The ring still holds one entry, the tier 2
  // frame "a", because arming widens the live stream and not the ring.
  cp_event_trace::arm(60, 3);
  server_->_emit("roster_snapshot", 3);
  EXPECT_EQ(live().back()["kind"], "roster_snapshot");
  EXPECT_EQ(server_->_debug_recent().size(), 1u);
}

TEST_F(CpServerCore, TheAgentFrameBudgetPassesSixtyThenFivePerSecond) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  // The fake clock stands still during the loop, so these sixty frames use up the whole burst and
  // nothing is refilled.
  for (int i = 0; i < 60; ++i) server_->_emit("k", 2);
  EXPECT_EQ(live().size(), 60u);
  server_->_emit("k", 2);
  EXPECT_EQ(live().size(), 60u);
  EXPECT_TRUE(cap.contains("cp_pipe: agent live-frame rate limit, 1 dropped"));
  // At five per second, 200 ms buys exactly one frame. The next emit takes it, and the hundred
  // after that are all refused: 1 + 100 = 101 drops.
  clock_.advance(200ms);
  server_->_emit("k", 2);
  EXPECT_EQ(live().size(), 61u);
  for (int i = 0; i < 100; ++i) server_->_emit("k", 2);
  EXPECT_EQ(server_->durer_dropped(), 101u);
  EXPECT_TRUE(cap.contains("cp_pipe: agent live-frame rate limit, 101 dropped"));
  // The warning appears for drop 1 and drop 101 but not for drop 2, so a flood of frames does not
  // become a flood of log lines.
  EXPECT_FALSE(cap.contains("rate limit, 2 dropped"));
}

TEST_F(CpServerCore, CloudSyncOffKeepsFramesOutOfTheRingButNotTheSink) {
  set_cloud(false);
  // The sink and the ring are decided separately: cloud sync gates what is kept in memory for the
  // console, not what is published live.
  server_->_emit("k", 2);
  EXPECT_EQ(live().size(), 1u);
  EXPECT_TRUE(server_->_debug_recent().empty());
}

TEST_F(CpServerCore, ANoSinkOrAThrowingSinkStillNumbersFramesAndTheRingKeepsAHundred) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  // A sink that throws costs only the publication. The failure is logged with the frame's kind,
  // and the frame keeps its number, 1.
  server_->set_live_sink([](Json) { throw std::runtime_error("down"); });
  server_->_emit("first", 2);
  EXPECT_TRUE(cap.contains("cp_pipe: live frame first not published"));
  // An empty std::function means no sink at all, and frames are still numbered and stored.
  server_->set_live_sink(std::function<void(Json)>{});
  for (int i = 0; i < 59; ++i) {
    server_->_emit("k" + std::to_string(i), 2);
    // One second per frame refills more than the single frame spent, so the rate budget plays no
    // part in the counts below.
    clock_.advance(1s);
  }
  for (int i = 0; i < 50; ++i) {
    server_->_emit("late", 2);
    clock_.advance(1s);
  }
  // One frame from the throwing sink, 59 and then 50 make 110. The ring keeps the last hundred, so
  // sequence numbers 1 to 10 have been pushed out and 11 is the oldest.
  EXPECT_EQ(server_->durer_seq(), 110);
  const auto ring = server_->_debug_recent();
  ASSERT_EQ(ring.size(), 100u);
  EXPECT_EQ(ring.front()["seq"], 11);
  EXPECT_EQ(ring.back()["seq"], 110);
}

TEST_F(CpServerCore, ConnectEmittersFillTheirData) {
  // Without a session, the data still carries "session" as null while the envelope leaves the key
  // out. The budget is passed in seconds and reported in milliseconds, so 10.0 becomes 10000.
  server_->_emit_connect_requested(nullptr, "h", "accepted", nullptr, 10.0);
  auto f = live().back();
  EXPECT_EQ(f["data"].dump(), R"({"session":null,"outcome":"accepted","reason":null,"budget_ms":10000})");
  EXPECT_FALSE(f.contains("session"));
  auto s = session("conn#4");
  server_->_emit_connect_requested(s.get(), "h", "rejected", "busy", 0.0025);
  f = live().back();
  EXPECT_EQ(f["session"], "conn#4");
  EXPECT_EQ(f["data"]["budget_ms"], 2) << "2.5 ms rounds half to even";

  // The hint id is cut from 100 characters to 64. The pairing state is sent with its number, 5,
  // but has no name of its own in the frame, so readers must accept "unknown" here.
  server_->_emit_connect_progress(std::string(100, 'h'), CONNECT_PAIRING);
  f = live().back();
  EXPECT_EQ(f["data"].dump(), R"({"state":5,"state_name":"unknown"})");
  EXPECT_EQ(f["hint_id"].get<std::string>().size(), 64u);
  server_->_emit_connect_progress("h", CONNECT_CONNECTED);
  EXPECT_EQ(live().back()["data"]["state_name"], "connected");

  // The start time is given in seconds on the server's monotonic clock. Starting at now + 5.0
  // would give minus 5000 ms, which has to be clamped to 0.
  const double now = std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
  struct Case {
    Json code;
    int want;
    const char* name;
  };
  // Codes arrive as loose JSON. Null and text that is not wholly a number fall back to 110, padded
  // digits are accepted, and 102.9 is cut to 102 rather than rounded. True counts as 1, and a
  // number without a known name keeps its value.
  const Case cases[] = {{nullptr, 110, "internal"}, {"12x", 110, "internal"}, {999, 999, "unknown"},
                        {" 104 ", 104, "connect_timeout"}, {102.9, 102, "bridge_busy"}, {true, 1, "unknown"}};
  for (const auto& c : cases) {
    // The ok argument is the number 1 and must come out as the boolean true. The hardware address
    // in the message must be masked before the frame leaves.
    server_->_emit_outcome("connect_result", "h", 1, c.code, "badge AA:BB:CC:DD:EE:01 gone", now + 5.0);
    f = live().back();
    EXPECT_EQ(f["data"]["error_code"], c.want) << c.code.dump();
    EXPECT_EQ(f["data"]["error_name"], c.name) << c.code.dump();
    EXPECT_EQ(f["data"]["duration_ms"], 0) << "a start in the future";
    EXPECT_EQ(f["data"]["message"], "badge <badge> gone");
    EXPECT_EQ(f["data"]["ok"], true);
  }
}

TEST_F(CpServerCore, QuietTimeCountsFromTheLatestMarkAndIsZeroDuringAConnect) {
  clock_.advance(7s);
  // Nothing has been marked yet, so the whole seven seconds since the fixture was built count as
  // quiet.
  EXPECT_DOUBLE_EQ(server_->logon_screen_quiet_for(), 7.0);
  // The ceremony sets the activity mark at 7 s. Two seconds later the clock reads 9 s, which gives
  // 2.0.
  server_->_note_activity(Json{{"kind", "ceremony_started"}});
  clock_.advance(2s);
  EXPECT_DOUBLE_EQ(server_->logon_screen_quiet_for(), 2.0);
  // A rebuild five seconds idle puts the input mark five seconds back: no later than the activity.
  server_->_note_activity(Json{{"kind", "rebuild"}, {"data", {{"idle_ms", 500}}}});
  // With the clock at 9 s, an idle time of 500 ms puts the input mark at 8.5 s. That is later than
  // the ceremony's 7 s, and the later mark wins.
  EXPECT_DOUBLE_EQ(server_->logon_screen_quiet_for(), 0.5);
  // A boolean, a negative number, a string and NaN are no usable idle times, so each of these
  // records must leave the input mark where it was.
  for (const Json& bad : {Json(true), Json(-1), Json("5"), Json(std::numeric_limits<double>::quiet_NaN())}) {
    server_->_note_activity(Json{{"kind", "rebuild"}, {"data", {{"idle_ms", bad}}}});
  }
  // Idle for 5000 ms would put the mark at 4 s, behind the 8.5 s already known, so it is ignored.
  server_->_note_activity(Json{{"kind", "rebuild"}, {"data", {{"idle_ms", 5000}}}});
  EXPECT_DOUBLE_EQ(server_->logon_screen_quiet_for(), 0.5) << "the input mark never moves back";
  // A held connect hint forces zero without touching the marks. Once it is cleared, the earlier
  // 0.5 comes back, since the clock has not moved.
  server_->set_connect_hint("h");
  EXPECT_EQ(server_->logon_screen_quiet_for(), 0.0);
  server_->set_connect_hint(std::nullopt);
  EXPECT_DOUBLE_EQ(server_->logon_screen_quiet_for(), 0.5);
}

// The fast copies in cp_bridge_detail must give the same result as _jsonable and _ring_copy.
// Comparing the dumped text also catches a difference in key order. A change to one side's limits
// or key filter has to be made on the other side too.
TEST(CpServerCopies, FastCopiesEqualTheTelemetryCopies) {
  Json deep = 1;
  // Forty levels go past the depth at which copying stops, so both sides must cut at the same
  // place.
  for (int i = 0; i < 40; ++i) deep = Json{{"d", deep}};
  const Json datas[] = {
      Json{{"a", 1}, {"b", {1.5, "x", nullptr}}},
      Json{{"a", std::numeric_limits<double>::quiet_NaN()}},
      deep,
      Json{{"user_sid", "S-1"}, {"n", {{"sid", 1}, {"k", 2}}}},
      Json{{"blob", std::string(5000, 'x')}},
      Json::array({1}),
  };
  for (const auto& d : datas) {
    // _jsonable is the reference for objects only; for other data, such as the array in the list,
    // the expected copy is an empty object.
    EXPECT_EQ(cp_bridge_detail::safe_data_copy(d).dump(), (d.is_object() ? _jsonable(d) : Json::object()).dump());
    const Json safe = cp_bridge_detail::safe_data_copy(d);
    // The first frame has an overlong kind and an unknown key "x", and the second lacks tier, seq,
    // session and source. Both carry data that has already been copied, which is the form the ring
    // entry is built from.
    for (const Json& frame : {Json{{"kind", std::string(80, 'k')}, {"tier", 2}, {"seq", 1}, {"data", safe}, {"session", "s"}, {"source", "cp"}, {"x", 1}},
                              Json{{"kind", "k"}, {"data", safe}}}) {
      EXPECT_EQ(cp_bridge_detail::ring_entry(frame).dump(), _ring_copy(frame).dump()) << frame.dump().substr(0, 200);
    }
  }
}

// ---- intake ----------------------------------------------------------------------------

TEST_F(CpServerCore, PayloadsWithoutAKindChangeNothing) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto s = session("conn#1");
  // An array, a numeric kind, an empty kind and a missing kind are all turned away before the
  // budget is touched: no log line, no drop counted, no ring entry.
  for (const Json& bad : {Json::array(), Json{{"kind", 5}}, Json{{"kind", ""}}, Json{{"tier", 2}}}) {
    server_->on_cp_event(s, bad);
  }
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(server_->ev_dropped(), 0u);
  EXPECT_TRUE(server_->_debug_recent().empty());
  // The 120 events equal the full burst. Had even one bad payload taken a token, the last of them
  // would be dropped.
  for (int i = 0; i < 120; ++i) server_->on_cp_event(s, event("fido"));
  EXPECT_EQ(server_->ev_dropped(), 0u) << "the budget is still full";
}

TEST_F(CpServerCore, TheTelemetryBudgetAdmitsABurstOf120ThenTwoPerSecond) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  std::vector<Json> sunk;
  server_->set_event_sink([&](Json f) { sunk.push_back(std::move(f)); });
  auto s = session("conn#1");
  // The clock does not move, so 120 events pass and the 121st is the first drop.
  for (int i = 0; i < 121; ++i) server_->on_cp_event(s, event("fido"));
  EXPECT_EQ(sunk.size(), 120u);
  EXPECT_EQ(server_->ev_dropped(), 1u);
  // Half a second at two per second refills one token, which the next event takes. The following
  // 149 are refused, and with the first drop that makes 150.
  clock_.advance(500ms);
  server_->on_cp_event(s, event("fido"));
  EXPECT_EQ(sunk.size(), 121u);
  for (int i = 0; i < 149; ++i) server_->on_cp_event(s, event("fido"));
  EXPECT_EQ(server_->ev_dropped(), 150u);
  EXPECT_TRUE(cap.contains("cp_pipe: telemetry rate limit, 1 dropped"));
  EXPECT_TRUE(cap.contains("cp_pipe: telemetry rate limit, 101 dropped"));
  EXPECT_FALSE(cap.contains("rate limit, 2 dropped"));
  // A dropped sign-in result still counts as activity.
  clock_.advance(3s);
  // Three seconds refill six tokens, so six of these ten results are admitted and four are
  // refused, all at the same clock reading.
  for (int i = 0; i < 10; ++i) server_->on_cp_event(s, event("logon_result"));
  EXPECT_DOUBLE_EQ(server_->logon_screen_quiet_for(), 0.0);
}

TEST_F(CpServerCore, DumpRepliesPassAnEmptyBudgetAndRequestedCallRecordsSkipTheDisk) {
  // Registers the request id with one expected reply. Only a record that names this id can use
  // that allowance, and only once.
  server_->_note_dump_request("r1", 1);
  std::vector<Json> sunk;
  server_->set_event_sink([&](Json f) { sunk.push_back(std::move(f)); });
  auto s = session("conn#1");
  // Five more than the burst, so the budget is certainly empty when the reply arrives.
  for (int i = 0; i < 125; ++i) server_->on_cp_event(s, event("fido"));
  const std::size_t before = sunk.size();
  server_->on_cp_event(s, event("logonui_calls", {{"request_id", "r1"}, {"trigger", "request"}}));
  EXPECT_EQ(sunk.size(), before + 1) << "a requested reply passes the empty budget";
  server_->on_cp_event(s, event("logonui_calls", {{"request_id", "r1"}, {"trigger", "request"}}));
  EXPECT_EQ(sunk.size(), before + 1) << "its replies used up, the budget applies again";
  EXPECT_EQ(server_->_debug_recent().size(), 100u) << "call records never enter the ring";

  // Ten seconds refill twenty tokens, so the three records below are all admitted and the number
  // of files depends on their trigger alone.
  clock_.advance(10s);
  // A record with the trigger "request" is not written to disk. The one marked "crash" and the one
  // with no trigger are, which gives the two files expected below.
  server_->on_cp_event(s, event("logonui_calls", {{"trigger", "request"}}));
  server_->on_cp_event(s, event("logonui_calls", {{"trigger", "crash"}}));
  server_->on_cp_event(s, event("logonui_calls"));
  // CpIncidentWriter::flush waits in real time; the written count tells which went to disk.
  // The writer was built with the server's defaults (system clock).
  std::this_thread::sleep_for(50ms);
  int files = 0;
  // Polls for up to ten real seconds, 500 rounds of 20 ms, and stops early at two files. The count
  // restarts in each round, and the existence check is needed because iterating over a missing
  // directory throws.
  for (int i = 0; i < 500 && files < 2; ++i) {
    files = 0;
    if (std::filesystem::exists(dir_.path() / "incidents")) {
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path() / "incidents")) ++files;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(files, 2);
}

TEST_F(CpServerCore, TheProviderFrameHoldsTenCleanedKeys) {
  auto s = session("conn#2");
  std::vector<Json> sunk;
  server_->set_event_sink([&](Json f) { sunk.push_back(std::move(f)); });
  // Each member tests one rule: a boolean is no tier, 2**64 - 1 is the largest sequence number
  // that fits in 64 bits, a hint id must be text, data must be an object, and "extra" must not be
  // relayed.
  Json obj = Json::parse(R"({"kind":"ceremony_started","tier":true,"seq":18446744073709551615,
      "ts_ms":18446744073709551616,"corr":"","hint_id":5,"data":[1],"extra":1})");
  // Replaces the empty correlation id from the literal with 200 characters, so that the cut to 128
  // can be seen.
  obj["corr"] = std::string(200, 'c');
  server_->on_cp_event(s, obj);
  ASSERT_EQ(sunk.size(), 1u);
  const Json& f = sunk[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "tier", "seq", "ts_ms", "durer_ts_ms", "corr", "hint_id", "data",
                                            "session", "source"}));
  EXPECT_TRUE(f["tier"].is_null());
  EXPECT_EQ(f["seq"].get<std::uint64_t>(), 18446744073709551615u) << "2**64 - 1 passes";
  EXPECT_TRUE(f["ts_ms"].is_null()) << "2**64 does not";
  EXPECT_EQ(f["corr"].get<std::string>().size(), 128u);
  EXPECT_TRUE(f["hint_id"].is_null());
  EXPECT_EQ(f["data"], Json::object());
  EXPECT_EQ(f["session"], "conn#2");
  EXPECT_EQ(f["source"], "cp");

  // Core's parser keeps no integer below -2**63: -2**64 + 1 arrives as a float of
  // magnitude 2**64 and is dropped, where Python would keep it.
  const Json low = Json::parse(R"({"kind":"x","ts_ms":-18446744073709551615,"seq":3.0,"tier":3.0})");
  // The third argument fixes the server's own time stamp, which makes durer_ts_ms predictable. A
  // real number such as 3.0 is kept as a sequence number but refused as a tier, which must be an
  // integer.
  const Json lf = server_->provider_frame(low, "t", 1);
  EXPECT_TRUE(lf["ts_ms"].is_null());
  EXPECT_EQ(lf["seq"], 3.0);
  EXPECT_TRUE(lf["tier"].is_null());
  EXPECT_EQ(lf["durer_ts_ms"], 1);
  const Json nan = server_->provider_frame(Json{{"kind", "x"}, {"ts_ms", std::numeric_limits<double>::quiet_NaN()}}, "t");
  EXPECT_TRUE(nan["ts_ms"].is_null());
}

TEST_F(CpServerCore, EnvelopeMembersOfEveryJsonKindAreCleanedNotTrusted) {
  const Json kinds[] = {nullptr, true, false, 0, -1, 3.5, std::numeric_limits<double>::infinity(),
                        "", std::string(300, 'z'), Json::array({1, 2}), Json{{"a", 1}},
                        Json(18446744073709551615u), -9.3e18};
  // The same value is put into all six members at once, so each cleaning rule meets each JSON
  // kind. The checks state only what may come out: null or the right type within its limit, and
  // for data an object in every case.
  for (const auto& v : kinds) {
    Json obj = Json{{"kind", "fido"}, {"tier", v}, {"seq", v}, {"ts_ms", v}, {"corr", v}, {"hint_id", v}, {"data", v}};
    const Json f = server_->provider_frame(obj, "t", 1);
    SCOPED_TRACE(v.dump());
    EXPECT_TRUE(f["tier"].is_null() || (f["tier"].is_number_integer() && !f["tier"].is_boolean()));
    for (const char* k : {"seq", "ts_ms"}) {
      EXPECT_TRUE(f[k].is_null() || (f[k].is_number() && !f[k].is_boolean())) << k;
    }
    for (const auto& [k, limit] : {std::pair<const char*, std::size_t>{"corr", 128}, {"hint_id", 128}}) {
      EXPECT_TRUE(f[k].is_null() || (f[k].is_string() && f[k].get<std::string>().size() <= limit)) << k;
    }
    EXPECT_TRUE(f["data"].is_object());
  }
  // Nesting past 32 becomes null, SID keys stay out of the ring, 200 knobs keep 128.
  Json deep = "leaf";
  for (int i = 0; i < 40; ++i) deep = Json{{"d", deep}};
  auto s = session("conn#1");
  std::vector<Json> sunk;
  server_->set_event_sink([&](Json f) { sunk.push_back(std::move(f)); });
  server_->on_cp_event(s, event("fido", {{"deep", deep}, {"user_sid", "S-1-5-21-7"}}));
  ASSERT_EQ(sunk.size(), 1u);
  const Json* node = &sunk[0]["data"]["deep"];
  // Depth 1 is the value of "deep" itself, one below data. Objects survive at depths 1 to 32, and
  // the null takes the place of what stood at depth 33.
  int depth = 1;
  while (node->is_object()) {
    node = &(*node)["d"];
    ++depth;
  }
  EXPECT_TRUE(node->is_null());
  EXPECT_EQ(depth, 33);
  // The ring copy is filtered further than the frame given to the sink, so this looks at the
  // ring's newest entry.
  EXPECT_FALSE(server_->_debug_recent().back()["data"].contains("user_sid"));
  Json knobs = Json::object();
  for (int i = 0; i < 200; ++i) knobs["knob" + std::to_string(i)] = i;
  server_->on_cp_event(s, event("provider_loaded", {{"knobs", knobs}}));
  EXPECT_EQ(server_->cp_settings()["knobs"].size(), CP_SETTINGS_MAX_KNOBS);
}

TEST_F(CpServerCore, LogLevelsFollowKindOutcomeAndTier) {
  struct Case {
    Json frame;
    int level;
  };
  // For rebuild records the outcome decides first: fired and deferred are quiet, held is not. The
  // other rows show that tier 3 lowers a record to DEBUG, except for logonui_calls, and that a
  // null tier stays at INFO.
  const Case cases[] = {
      {Json{{"kind", "rebuild"}, {"data", {{"outcome", "fired"}}}}, DEBUG},
      {Json{{"kind", "rebuild"}, {"data", {{"outcome", "deferred"}}}}, DEBUG},
      {Json{{"kind", "rebuild"}, {"data", {{"outcome", "held"}}}}, INFO},
      {Json{{"kind", "rebuild"}, {"data", {{"outcome", "other"}}}, {"tier", 3}}, DEBUG},
      {Json{{"kind", "logonui_calls"}, {"tier", 3}}, INFO},
      {Json{{"kind", "ceremony_started"}, {"tier", nullptr}}, INFO},
      {Json{{"kind", "ceremony_started"}, {"tier", 3}}, DEBUG},
  };
  for (const auto& c : cases) EXPECT_EQ(server_->_cp_event_log_level(c.frame), c.level) << c.frame.dump();
}

TEST_F(CpServerCore, ScreenSummariesLogAtInfoOnChangeAndPerSession) {
  const auto screen = [](const char* tag, int count) {
    return Json{{"kind", "screen_tiles"}, {"session", tag}, {"data", {{"count", count}, {"hidden_reason", nullptr}}}};
  };
  // Asking for the level also remembers the summary for that session, so the identical second call
  // answers DEBUG. Calling it twice for one record would therefore hide a real change.
  EXPECT_EQ(server_->_cp_event_log_level(screen("A", 2)), INFO);
  EXPECT_EQ(server_->_cp_event_log_level(screen("A", 2)), DEBUG);
  EXPECT_EQ(server_->_cp_event_log_level(screen("A", 3)), INFO);
  EXPECT_EQ(server_->_cp_event_log_level(screen("B", 3)), INFO);
  // Sixteen new session tags fill the bounded memory of last summaries. A's entry is gone, so its
  // unchanged count of 3 is treated as new.
  for (int i = 0; i < 16; ++i) server_->_screen_log_changed(screen(("S" + std::to_string(i)).c_str(), 1));
  EXPECT_EQ(server_->_cp_event_log_level(screen("A", 3)), INFO) << "A was pushed out";
}

TEST_F(CpServerCore, PageStateKeepsBoundedBodiesAndKnobs) {
  auto s = session("conn#1");
  Json big = Json::object();
  big["blob"] = std::string(9000, 'x');
  big["user_sid"] = "S-1-5-21";
  server_->on_cp_event(s, event("screen_tiles", big));
  // With the SID key removed, the body is 9000 characters plus the 11 of {"blob":""}, which makes
  // 9011. Too large to keep, it is replaced by that size.
  EXPECT_EQ(server_->screen()["data"], Json({{"truncated_bytes", 9011}})) << "the size after the SID key went";
  server_->on_cp_event(s, event("screen_tiles", {{"count", 1}, {"nested", {{"sid", "x"}, {"k", 1}}}}));
  EXPECT_EQ(server_->screen()["data"], Json({{"count", 1}, {"nested", {{"k", 1}}}}));
  EXPECT_EQ(server_->screen()["session"], "conn#1");
  EXPECT_EQ(server_->screen()["session_closed"], false);
  // Data that is not an object is stored as an empty one, so the page never has to handle a bare
  // number.
  server_->on_cp_event(s, Json{{"kind", "rebuild"}, {"data", 5}});
  EXPECT_EQ(server_->rebuild()["data"], Json::object());
  server_->on_cp_event(s, event("cp_error", {{"code", 7}}));
  EXPECT_EQ(server_->cp_health()["cp_error"]["data"], Json({{"code", 7}}));

  // A change record lists each knob with its new value under "to", and only that value goes into
  // the table. It may arrive before any provider_loaded has supplied a full table.
  server_->on_cp_event(s, event("settings_changed", {{"changed", {{"k1", {{"to", 1}}}}}}));
  EXPECT_EQ(server_->cp_settings()["knobs"], Json({{"k1", 1}})) << "from an empty table";
  // A full table replaces the old one: k1 is gone afterwards, and b_sid is filtered out by its
  // name.
  server_->on_cp_event(s, event("provider_loaded", {{"knobs", {{"a", "x"}, {"b_sid", 1}}}}));
  EXPECT_EQ(server_->cp_settings()["knobs"], Json({{"a", "x"}}));
  server_->on_cp_event(s, event("provider_loaded", {{"no_knobs", 1}}));
  EXPECT_EQ(server_->cp_settings()["knobs"], Json({{"a", "x"}})) << "kept without a knobs object";
  EXPECT_EQ(server_->provider_loaded()["session"], "conn#1");
  EXPECT_EQ(server_->provider_loaded()["data"], Json({{"no_knobs", 1}}));

  // Dropping the session keeps the last screen and only marks it closed. An unrelated tag or a
  // null one leaves that record as it is.
  server_->_drop_session(s);
  EXPECT_EQ(server_->screen()["session_closed"], true);
  server_->_forget_session_screen("conn#9");
  server_->_forget_session_screen(nullptr);
  EXPECT_EQ(server_->screen()["session_closed"], true);
}

TEST_F(CpServerCore, RelayedFramesEnterTheRingByTierAndCloudSync) {
  auto s = session("conn#1");
  // Tier 3, a missing tier and a boolean tier are all kept out of the ring. The last two show that
  // an unreadable tier is not treated as a low one.
  server_->on_cp_event(s, Json{{"kind", "fido"}, {"tier", 3}});
  server_->on_cp_event(s, Json{{"kind", "fido"}});
  server_->on_cp_event(s, Json{{"kind", "fido"}, {"tier", true}});
  EXPECT_TRUE(server_->_debug_recent().empty());
  server_->on_cp_event(s, Json{{"kind", "fido"}, {"tier", 1}});
  EXPECT_EQ(server_->_debug_recent().size(), 1u);
  set_cloud(false);
  // With cloud sync off the ring stays at one entry, yet the page state still takes the new
  // provider_loaded data.
  server_->on_cp_event(s, event("provider_loaded", {{"v", 2}}));
  EXPECT_EQ(server_->_debug_recent().size(), 1u);
  EXPECT_EQ(server_->provider_loaded()["data"], Json({{"v", 2}}));
}

TEST_F(CpServerCore, TelemetryStepsThatFailNeverReachTheSession) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  CpServerHooks hooks;
  // Both recorders throw on purpose. The intake has to catch each one separately:
  // ceremony_finished calls both, and the second must run even though the first failed.
  hooks.note_ceremony = [](const Json&, const std::string&, const Json&, const Json&, const Json&, const Json&) {
    throw std::runtime_error("attribution broken");
  };
  hooks.note_cp_event = [](const std::string&, const Json&, const Json&, const Json&) {
    throw std::runtime_error("tagging broken");
  };
  server_->set_hooks(hooks);
  std::vector<Json> sunk;
  server_->set_event_sink([&](Json f) { sunk.push_back(std::move(f)); });
  auto s = session("conn#1");
  EXPECT_NO_THROW(server_->on_cp_event(s, event("logonui_calls", {{"request_id", "r"}})));
  EXPECT_NO_THROW(server_->on_cp_event(s, event("ceremony_finished", {{"subject_sid", "S-1"}})));
  EXPECT_NO_THROW(server_->on_cp_event(s, event("logon_result")));
  EXPECT_EQ(sunk.size(), 3u) << "each record still reaches the sink";
  EXPECT_TRUE(cap.contains("cp_pipe: sign-in attribution not noted for ceremony_finished"));
  EXPECT_TRUE(cap.contains("cp_pipe: smart-card sign-in not noted for ceremony_finished"));
  EXPECT_TRUE(cap.contains("cp_pipe: smart-card sign-in not noted for logon_result"));
}

// A clock whose monotonic reading can be made to fail: the dump-reply check
// and the telemetry budget both read it.
struct FailingClock : core::Clock {
  WallTime now() const override { return base.now(); }
  MonoTime monotonic() const override {
    if (fail.load()) throw std::runtime_error("clock broken");
    return base.monotonic();
  }
  core::FakeClock base;
  // Atomic because the test thread sets it while the session's thread reads the clock. Wall time
  // keeps working, so only code that reads monotonic() fails.
  std::atomic<bool> fail{false};
};

TEST_F(CpServerCore, EveryTelemetryStepThatFailsLeavesTheSessionServing) {
  // Each case breaks one guarded step of the intake; the session that carried
  // the record must still answer, and the record still reaches the sink
  // unless the step that failed was its admission.
  const struct {
    const char* name;
    Json record;
    bool clock_fails;
    const char* log;
    bool sunk;
  } cases[] = {
      {"dump-reply check", event("logonui_calls", {{"request_id", "r"}}), true,
       "cp_pipe: dump reply check failed for logonui_calls", false},
      {"rate limiter", event("screen_tiles", {{"count", 1}}), true, "cp_pipe: telemetry rate limit failed for screen_tiles",
       false},
      {"note_ceremony", event("ceremony_finished", {{"subject_sid", "S-1"}}), false,
       "cp_pipe: sign-in attribution not noted for ceremony_finished", true},
      {"note_cp_event", event("logon_result"), false, "cp_pipe: smart-card sign-in not noted for logon_result", true},
  };
  // A server of its own is needed, because the fixture's server is bound to a clock that cannot
  // fail. The clock is declared before the server so that it outlives it.
  FailingClock clock;
  CpBridgeServer::Options o;
  o.clock = &clock;
  o.incident_dir = (dir_.path() / "incidents-serving").string();
  CpBridgeServer server(std::move(o));
  CpServerHooks hooks;
  hooks.note_ceremony = [](const Json&, const std::string&, const Json&, const Json&, const Json&, const Json&) {
    throw std::runtime_error("attribution broken");
  };
  hooks.note_cp_event = [](const std::string&, const Json&, const Json&, const Json&) {
    throw std::runtime_error("tagging broken");
  };
  server.set_hooks(hooks);
  std::mutex mu;
  std::vector<Json> sunk;
  // This sink runs on the serving thread, so sunk is shared with the test thread and both take mu.
  server.set_event_sink([&](Json f) {
    std::lock_guard lock(mu);
    sunk.push_back(std::move(f));
  });
  auto [peer, conn] = PipePeer::pair();
  auto sess = std::make_shared<Session>(std::move(conn), server, "conn#1");
  std::thread serving([sess] { sess->serve(); });
  // The handshake is completed, reply included, before the first case, so that each answer read in
  // the loop belongs to the request sent there.
  peer.send_json(MSG_HELLO, 1, Json{{"protocol", 1}});
  ASSERT_TRUE(peer.recv());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, DEBUG);
    std::size_t before;
    {
      std::lock_guard lock(mu);
      before = sunk.size();
    }
    // Set before the record is sent and cleared only after the answer is read, so the clock is
    // failing for the whole time the record is handled.
    clock.fail = c.clock_fails;
    peer.send_json(MSG_CP_EVENT, 2, c.record);
    // The session handles its messages in order, so an answer to this request proves that the
    // record before it is finished. That makes the sink count below final without any waiting.
    peer.send_frame(MSG_GET_HINTS, 3, "");
    const auto answer = peer.recv();
    clock.fail = false;
    ASSERT_TRUE(answer) << "the session stopped serving";
    EXPECT_EQ(answer->msg_type, MSG_HINTS);
    EXPECT_TRUE(cap.contains(c.log));
    EXPECT_FALSE(sess->dead());
    std::lock_guard lock(mu);
    // When the clock fails, the record is never admitted and the count stays the same. When a
    // recorder fails, the record was already admitted and the count rises by one.
    EXPECT_EQ(sunk.size(), before + (c.sunk ? 1 : 0));
  }
  // Closing ends serve() so that the join can return. The join must come before this scope ends,
  // because the sink refers to the local mu and sunk.
  sess->close(CLOSE_BY_DURER);
  serving.join();
  EXPECT_EQ(sess->close_reason(), std::string(CLOSE_BY_DURER));
}

TEST_F(CpServerCore, RecordersGetTheFrameFieldsAndTheResolvedAddress) {
  std::vector<Json> calls;
  CpServerHooks hooks;
  hooks.note_ceremony = [&](const Json& corr, const std::string& kind, const Json& sid, const Json& ok,
                            const Json& hint, const Json& mac) {
    calls.push_back(Json{{"corr", corr}, {"kind", kind}, {"sid", sid}, {"ok", ok}, {"hint", hint}, {"mac", mac}});
  };
  server_->set_hooks(hooks);
  auto s = session("conn#1");
  Json e = event("ceremony_finished", {{"subject_sid", "S-1-5"}, {"ok", true}});
  e["corr"] = "c1";
  // No connect hint with this id was ever registered, so it resolves to no address: the recorder
  // gets the id as sent and a null mac.
  e["hint_id"] = "unknown-hint";
  server_->on_cp_event(s, e);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dump(),
            R"({"corr":"c1","kind":"ceremony_finished","sid":"S-1-5","ok":true,"hint":"unknown-hint","mac":null})");
}

TEST_F(CpServerCore, TelemetryStatsReportCountersSinkAndTrace) {
  Json st = server_->telemetry_stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dropped", "durer_dropped", "sink", "level", "armed", "seconds_remaining",
                                            "base_level", "max_seconds", "attribution"}));
  // The fixture has already set a live sink, so this false shows that "sink" speaks of the event
  // sink alone.
  EXPECT_EQ(st["sink"], false);
  EXPECT_TRUE(st["attribution"].is_null());
  server_->set_event_sink([](Json) {});
  EXPECT_EQ(server_->telemetry_stats()["sink"], true);
}

TEST_F(CpServerCore, ReconfigureMergesLogsBroadcastsAndReportsChangedKeys) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  // An empty object and null both count as nothing to apply: no log line and no config_applied
  // frame.
  server_->reconfigure(Json::object());
  server_->reconfigure(nullptr);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(live().empty());

  std::vector<bool> cache_calls;
  CpServerHooks hooks;
  hooks.set_use_credential = [&](bool on) { cache_calls.push_back(on); };
  server_->set_hooks(hooks);
  // The keys are given unsorted and must be logged and reported in sorted order. Only the
  // credential hook is set, so that call arrives while the monitor's part is logged as not
  // applied, and the rest of the merge still takes effect.
  server_->reconfigure(Json{{"rssi_min", -80}, {"enabled", true}, {"name_from_credential", false}});
  EXPECT_TRUE(cap.contains("cp_pipe: reconfigured (enabled,name_from_credential,rssi_min)"));
  EXPECT_EQ(cache_calls, std::vector<bool>{false});
  EXPECT_TRUE(cap.contains("cp_pipe: could not apply the credential-name setting to the WebAuthN monitor"));
  EXPECT_EQ(server_->roster().config()->rssi_min, -80);
  auto f = live().back();
  EXPECT_EQ(f["kind"], "config_applied");
  EXPECT_EQ(f["data"]["changed_keys"], Json({"enabled", "name_from_credential", "rssi_min"}));

  cap.clear();
  // Sending the same value again separates the two lists: the log names the keys that were
  // supplied, while changed_keys holds those whose value differs, here none. The credential hook
  // is not called again, as its key is absent.
  server_->reconfigure(Json{{"rssi_min", -80}});
  EXPECT_TRUE(cap.contains("cp_pipe: reconfigured (rssi_min)"));
  f = live().back();
  EXPECT_EQ(f["data"]["changed_keys"], Json::array());
  EXPECT_EQ(cache_calls.size(), 1u);
}

}  // namespace
}  // namespace talvenor::logon
