#include <gtest/gtest.h>

#include <thread>

#include "badge/link/badgelink_progress.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/agent/durer_plugin.h"
#include "core/http_client.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;
using fake::KEY;
using fake::TAG;

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct RunsTest : ::testing::Test {
  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
  std::vector<Json> events;
  badgelink_progress::Scope scope{[this](const Json& e) { events.push_back(e); }, Json("112233445566"), nullptr,
                                  &w.clock};
  LivePtr live = w.relayed();

  void SetUp() override {
    w.route_on(2);
    w.st._put(KEY, live);
  }
  std::int64_t run() { return c.run_commands(w.machine, KEY, live); }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e.value("stage", ""));
    return out;
  }
  // The fields of every clock report, in order.
  std::vector<Json> clock_reports() {
    const std::string head = "report badge_clock_desync ";
    std::vector<Json> out;
    for (const auto& call : w.calls)
      if (call.rfind(head, 0) == 0) out.push_back(Json::parse(call.substr(head.size())));
    return out;
  }
  bool logged(const std::string& text) {
    for (const auto& m : logs.handler().messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(RunsTest, CommandsRunInOrderAndEachAnswerIsReported) {
  w.queue = {{"c1", b("one")}, {"c2", b("two")}, {"c3", b("three")}};
  w.run = [](const Bytes& cmd) -> std::pair<Bytes, Bytes> {
    if (cmd == b("two")) throw bl::durer_plugin::CommandRefused(0x6a80);
    return {Bytes{0x01}, Bytes{0xaa}};
  };
  EXPECT_EQ(run(), 2);
  ASSERT_EQ(w.results.size(), 3u);
  EXPECT_EQ(w.results[0], (std::pair<std::string, std::string>("c1", "reply:aa")));
  EXPECT_EQ(w.results[1], (std::pair<std::string, std::string>("c2", "sw:27264")));
  EXPECT_EQ(w.results[2].first, "c3");
  EXPECT_TRUE(logged("badgelink: " + TAG + ": signed command c1 ran (over bridge)"));
  EXPECT_TRUE(logged("badgelink: " + TAG + ": signed command c2 refused (SW 6A80)"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"session", "ran", "refused", "ran"}));
  EXPECT_EQ(w.count("attest"), 0u);  // no status nonce
  EXPECT_EQ(w.st.get(KEY), live);
}

TEST_F(RunsTest, EmptyListWithNonceAttestsStatus) {
  w.status_nonce = {0xee};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(w.count("attest"), 1u);
  EXPECT_EQ(w.count("status ee 5a"), 1u);
}

TEST_F(RunsTest, FetchFailureRecordsStatusOrCutReason) {
  w.fetch_error = [] { throw core::http::HttpError("QDM said no", 503); };
  EXPECT_EQ(run(), 0);
  auto f = badgelink_progress::failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "fetch_failed");
  EXPECT_EQ(f->second["status"], 503);
  EXPECT_EQ(f->second["reason"], "QDM answered HTTP 503");

  w.fetch_error = [] { throw std::runtime_error(std::string(300, 'x')); };
  EXPECT_EQ(run(), 0);
  f = badgelink_progress::failure();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->second.contains("status") && !f->second["status"].is_null());
  EXPECT_EQ(f->second["reason"].get<std::string>().size(), 120u);

  w.fetch_error = nullptr;
  run();
  EXPECT_FALSE(badgelink_progress::failure());  // cleared by a good fetch
  EXPECT_EQ(w.count("attest"), 0u);
}

TEST_F(RunsTest, CriticalCommandIsSignedOnceAgainstTheBadgesChallenge) {
  w.queue = {{"crit", std::nullopt}, {"next", b("n")}};
  int busy = 1;
  w.run = [&](const Bytes& cmd) -> std::pair<Bytes, Bytes> {
    if (cmd != b("n") && busy-- > 0) throw bt::BadgeBusy("prompt");
    return {Bytes{0x01}, Bytes{0x01}};
  };
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(w.count("challenge"), 1u);  // busy after signing: the signed form is kept
  EXPECT_EQ(w.count("sign crit"), 1u);
  EXPECT_EQ(w.count("run crit\xc0"), 2u);
  EXPECT_EQ(stages(), (std::vector<std::string>{"session", "retry", "ran", "ran"}));
  EXPECT_EQ(events[1]["attempt"], 1);
}

TEST_F(RunsTest, BusyDuringChallengeChallengesAgain) {
  w.queue = {{"crit", std::nullopt}};
  int busy = 1;
  w.challenge = [&] {
    if (busy-- > 0) throw bt::BadgeBusy("prompt");
    return Bytes{0xc1};
  };
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(w.count("challenge"), 2u);
  EXPECT_EQ(w.count("sign crit"), 1u);
}

TEST_F(RunsTest, UnsignedCriticalIsSkippedAndStatusStillFollows) {
  w.queue = {{"crit", std::nullopt}, {"next", b("n")}};
  w.status_nonce = {0x01};
  w.sign = [](const std::string&, const Bytes&) -> Bytes { throw std::runtime_error("no"); };
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(w.results.size(), 1u);
  EXPECT_EQ(w.results[0].first, "next");
  EXPECT_EQ(w.count("attest"), 1u);
}

TEST_F(RunsTest, BadgeThatStaysBusyIsGivenFortySecondsForTheWholeRun) {
  w.queue = {{"c1", b("one")}, {"c2", b("two")}};
  w.status_nonce = {0x01};
  w.run = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw bt::BadgeBusy("prompt"); };
  EXPECT_EQ(run(), 0);
  // Retries at 5 s steps while the next one still falls within 40 s of the first busy answer.
  EXPECT_EQ(w.count("run one"), 9u);
  EXPECT_EQ(w.count("run two"), 0u);
  EXPECT_EQ(w.sleeper.sleeps().size(), 8u);
  EXPECT_TRUE(logged("badgelink: " + TAG +
                     ": signed command c1 not carried (the badge stayed busy for 40 s: BadgeBusy: prompt); it waits "
                     "for the next run"));
  EXPECT_EQ(w.count("attest"), 0u);
  EXPECT_TRUE(w.results.empty());
}

TEST_F(RunsTest, SignedReleaseIsReportedThenTheSessionIsDropped) {
  w.queue = {{"rel", b("r")}, {"after", b("a")}};
  w.status_nonce = {0x01};
  w.run = [](const Bytes&) { return std::pair<Bytes, Bytes>(Bytes{MGMT_RELEASE_CODE}, Bytes{0x00}); };
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(w.results.size(), 1u);
  EXPECT_EQ(w.count("run a"), 0u);
  EXPECT_EQ(w.count("attest"), 0u);
  EXPECT_EQ(w.st.get(KEY), nullptr);
  EXPECT_TRUE(logged("the badge left its organisation (signed release)"));
}

TEST_F(RunsTest, LostSessionStopsTheRunAndDropsOnlyThatSession) {
  w.queue = {{"c1", b("one")}, {"c2", b("two")}};
  w.run = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw bl::CryptoError("bad tag"); };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(w.count("run two"), 0u);
  EXPECT_EQ(w.st.get(KEY), nullptr);
  EXPECT_TRUE(logged("badgelink: " + TAG + ": signed command c1 not carried (CryptoError: bad tag)"));

  // An error that does not lose the session leaves it in the table.
  LivePtr again = w.relayed();
  w.st._put(KEY, again);
  w.run = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw std::runtime_error("odd"); };
  EXPECT_EQ(c.run_commands(w.machine, KEY, again), 0);
  EXPECT_EQ(w.st.get(KEY), again);
}

TEST_F(RunsTest, GoneSessionOrBusyLockStopsWithoutReport) {
  w.queue = {{"c1", b("one")}};
  w.routes.clear();  // the route is gone: the session is dropped, the command waits
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(logged("badgelink: " + TAG + ": the session is gone; signed commands wait"));
  EXPECT_TRUE(w.results.empty());

  w.route_on(2);
  live->lock.lock();
  std::int64_t got = -1;
  std::thread t([&] { got = c._run_commands(w.machine, KEY, c.of_live(live, KEY, 0.05), 0.05); });
  t.join();
  live->lock.unlock();
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(logged("badgelink: " + TAG + ": session busy; signed commands wait for the next one"));
}

TEST_F(RunsTest, ReportIsTriedThreeTimesWithPausesThenTheRunGoesOn) {
  w.queue = {{"c1", b("one")}, {"c2", b("two")}};
  w.result_failures = 3;
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(w.count("result c1"), 3u);
  EXPECT_EQ(w.results.size(), 1u);  // c2's report went through
  const auto sleeps = w.sleeper.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(1));
  EXPECT_EQ(sleeps[1], std::chrono::seconds(2));
  EXPECT_TRUE(logged("badgelink: " + TAG + ": QDM did not take the answer to command c1 ("));
}

TEST_F(RunsTest, SecondRunWaitsForTheTurnAndFetchesAfresh) {
  w.queue = {{"c1", b("one")}};
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};
  w.run = [&](const Bytes& cmd) {
    inside = true;
    while (!release) std::this_thread::yield();
    return std::pair<Bytes, Bytes>(Bytes{1}, cmd);
  };
  std::thread first([&] { run(); });
  while (!inside) std::this_thread::yield();
  std::thread second([&] { run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.count("fetch"), 1u);  // the second waits for the turn
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(w.count("fetch"), 2u);
  EXPECT_EQ(w.results.size(), 2u);
}

// ---------------------------------------------------------------- attested status

TEST(ClockFinding, RepliesOfEveryShapeGetTheirAnswer) {
  const double now = 1000.5;
  struct Case {
    const char* name;
    Json reply;
    bool throws;
    std::int64_t flags;
    bool wanted;
    Json finding;
  };
  const Json empty_list = Json::array();
  std::vector<Case> cases = {
      {"not an object", Json::array({1}), true, 0, false, {}},
      {"anomalies a text", Json{{"anomalies", "clock"}}, true, 0, false, {}},
      {"anomalies numbers", Json{{"anomalies", {1, 2}}}, true, 0, false, {}},
      {"flags text", Json{{"clock_flags", "3"}}, false, 3, true, Json{{"anomalies", empty_list}}},
      {"flags negative", Json{{"clock_flags", -1}}, false, -1, true, Json{{"anomalies", empty_list}}},
      {"flags float", Json{{"clock_flags", 1.5}}, false, 1, true, Json{{"anomalies", empty_list}}},
      {"flags empty", Json{{"clock_flags", ""}, {"anomalies", {"late"}}}, false, 0, false,
       Json{{"anomalies", {"late"}}}},
      {"flags null", Json{{"clock_flags", nullptr}}, false, 0, false, Json{{"anomalies", empty_list}}},
      {"flags unreadable", Json{{"clock_flags", "three"}}, true, 0, false, {}},
      {"flags past int64", Json::parse(R"({"clock_flags": 1180591620717411303424})"), true, 0, false, {}},
      {"clock now behind", Json{{"anomalies", {"clock"}}, {"clock_now", 999}, {"clock_epoch", 4}}, false, 0, true,
       Json{{"anomalies", {"clock"}}, {"skew_sec", -1}, {"clock_epoch", 4}}},
      {"clock now ahead", Json{{"anomalies", {"clock"}}, {"clock_now", 1010}}, false, 0, true,
       Json{{"anomalies", {"clock"}}, {"skew_sec", 9}}},
      {"clock now float", Json{{"clock_now", 1.5}, {"clock_flags", 2}}, false, 2, true,
       Json{{"anomalies", empty_list}}},
      {"clock now bool", Json{{"clock_now", true}, {"clock_epoch", false}, {"clock_flags", 2}}, false, 2, true,
       Json{{"anomalies", empty_list}}},
      {"clock now past int64", Json::parse(R"({"clock_now": 1180591620717411303424, "clock_flags": 8})"), false, 8,
       true, Json{{"anomalies", Json::array()}}},
      {"clock now int64 min", Json{{"clock_now", std::numeric_limits<std::int64_t>::min()}, {"clock_flags", 8}}, false,
       8, true, Json{{"anomalies", Json::array()}}},
  };
  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back("x");
  cases.push_back({"ten thousand items", Json{{"anomalies", many}}, false, 0, false, Json{{"anomalies", many}}});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.throws) {
      EXPECT_THROW(clock_finding(k.reply, now), std::invalid_argument);
      continue;
    }
    ClockRead r;
    ASSERT_NO_THROW(r = clock_finding(k.reply, now)) << k.reply.dump().substr(0, 80);
    EXPECT_EQ(r.flags, k.flags);
    EXPECT_EQ(r.wanted(), k.wanted);
    EXPECT_EQ(r.finding, k.finding);
  }
}

struct AttestTest : RunsTest {
  std::optional<Json> attest() { return c.attest_status(w.machine, KEY, live, Bytes{0x0e}); }
};

TEST_F(AttestTest, AnomaliesWithoutClockWarnOnly) {
  w.status_reply = Json{{"anomalies", {"late", "odd"}}, {"clock_flags", 0}};
  EXPECT_EQ(attest(), w.status_reply);
  EXPECT_TRUE(logged("badgelink: " + TAG + ": QDM flags the badge's signed status: late, odd"));
  EXPECT_EQ(w.count("correct"), 0u);
  EXPECT_TRUE(clock_reports().empty());
}

TEST_F(AttestTest, ClockAnomalyIsCorrectedOncePerTenMinutes) {
  w.status_reply = Json{{"anomalies", {"clock"}}, {"clock_now", 0}};
  attest();
  ASSERT_EQ(w.count("correct"), 1u);
  ASSERT_EQ(clock_reports().size(), 1u);
  const Json fields = clock_reports()[0];
  EXPECT_EQ(fields["correction"], "reset");
  EXPECT_EQ(fields["source"], "signed_status");
  EXPECT_TRUE(fields.contains("skew_sec"));
  EXPECT_TRUE(logged("badgelink: " + TAG + ": badge clock set from a QDM-signed time (its own nonce)"));

  w.clock.advance(std::chrono::seconds(599));
  attest();
  EXPECT_EQ(w.count("correct"), 1u);  // within 600 s: no attempt, no line
  w.clock.advance(std::chrono::seconds(2));
  w.correct = [] { return std::string("wrong_nonce"); };
  attest();
  EXPECT_EQ(w.count("correct"), 2u);
  EXPECT_TRUE(logged("badgelink: " + TAG + ": badge kept its clock (wrong_nonce)"));
}

TEST_F(AttestTest, FlagsAloneTriggerACorrectionAndFailuresBecomeTheCorrection) {
  w.status_reply = Json{{"clock_flags", 4}};
  w.correct = []() -> std::string { throw bl::StateError("no nonce"); };
  attest();
  EXPECT_EQ(w.st.get(KEY), nullptr);  // a lost session is dropped through the carrier
  const auto reports = clock_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["anomalies"], Json::array());
  EXPECT_EQ(reports[0]["correction"], "failed: StateError: no nonce");
}

TEST_F(AttestTest, NoCorrectorAndBusySession) {
  w.status_reply = Json{{"clock_flags", 2}};
  w.can_correct = false;
  attest();
  EXPECT_TRUE(logged("badge clock off, but this agent has no QDM to sign a time"));
  EXPECT_EQ(w.count("correct"), 0u);
  ASSERT_EQ(clock_reports().size(), 1u);  // reported without a correction
  EXPECT_FALSE(clock_reports()[0].contains("correction"));

  // A correction skipped for a busy session still starts the 600 s interval.
  w.can_correct = true;
  auto carrier = c.of_live(live, KEY, 0.05);
  live->lock.lock();
  std::optional<std::string> got = "x";
  std::thread t([&] { got = c._fix_clock(w.machine, KEY, carrier, 0.05); });
  t.join();
  live->lock.unlock();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(logged("session busy; badge clock not corrected this time"));
  EXPECT_EQ(c._fix_clock(w.machine, KEY, carrier, 0.05), std::nullopt);
  EXPECT_EQ(w.count("correct"), 0u);
}

TEST_F(AttestTest, UndeliveredStatusEndsQuietly) {
  w.status_reply = Json::array();  // no object: a malformed reply reaches the caller
  EXPECT_THROW(attest(), std::invalid_argument);
  w.attest = []() -> Bytes { throw bt::BadgeBusy("prompt"); };
  EXPECT_EQ(attest(), std::nullopt);
  EXPECT_EQ(w.st.get(KEY), live);  // busy does not lose the session
  EXPECT_TRUE(logged("badgelink: " + TAG + ": no signed status (BadgeBusy: prompt)"));
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
