/*
 * Tests how State opens a session and how it reports a badge whose clock is off. The first fixture
 * calls _report_clock directly with chosen flags and extras; the second runs a real handshake with
 * a software badge and lets _open find the flags itself. Both collect reports through the report
 * option and log lines through a capture, and both drive the hourly limit with a fake clock. State
 * remembers the last finding of each badge, so the order of calls inside a test matters: a
 * repeated finding is silent until the hour is over.
 */
#include <gtest/gtest.h>

#include <thread>

#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/agent/badge_clock.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/credential.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bl = talvenor::badgelink;
namespace bt = badgelink_transport;

// State gets only a clock and a report callback here, which is all that _report_clock uses besides
// its own table.
struct ClockReportTest : ::testing::Test {
  core::FakeClock clock;
  std::vector<std::pair<std::string, Json>> events;
  // The callback writes to events, which is declared before st and so is ready before State can
  // call it.
  State st{StateOptions{.clock = &clock,
                        .current = {},
                        .plugin_for = {},
                        .latest_bridge = {},
                        .report = [this](const std::string& c, const Json& f) { events.emplace_back(c, f); }}};
  core::logging::ScopedCapture logs{LOGGER_NAME};
  // Events show the MAC in this order, while log lines show the table key with the bytes reversed,
  // 112233445566.
  const std::string mac = "66:55:44:33:22:11";

  std::vector<std::string> warnings() { return logs.handler().messages_at(core::logging::WARNING); }
};

TEST_F(ClockReportTest, WarningAndEventFields) {
  struct Case {
    std::int64_t flags;
    Json extra;
    std::string line;
    Json names;
  };
  // The flags are sums of bits: 3 is 1 + 2 (needs_fresh, ahead) and 12 is 4 + 8 (epoch, jump). 16
  // has no name, yet it is still reported, with an empty list of names.
  const Case cases[] = {
      {3, Json::object(), "badgelink: 112233445566: badge clock out of step (session: needs_fresh, ahead)",
       Json::array({"needs_fresh", "ahead"})},
      {16, Json::object(), "badgelink: 112233445566: badge clock out of step (session: no flags)", Json::array()},
      {12, Json{{"skew_sec", -5}},
       "badgelink: 112233445566: badge clock out of step (session: epoch, jump, -5 s from this PC)",
       Json::array({"epoch", "jump"})},
      {1, Json{{"skew_sec", 0}}, "badgelink: 112233445566: badge clock out of step (session: needs_fresh, +0 s from this PC)",
       Json::array({"needs_fresh"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logs.handler().clear();
    events.clear();
    st.forget_all();
    // A skew of 0 must still appear in the line, as "+0 s": what counts is that the field is
    // there, not its value.
    st._report_clock(mac, std::nullopt, "session", c.flags, c.extra);
    EXPECT_EQ(warnings(), std::vector<std::string>{c.line});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "badge_clock_desync");
    const Json& f = events[0].second;
    EXPECT_EQ(f["badge_mac"], "66:55:44:33:22:11");
    EXPECT_EQ(f["source"], "session");
    EXPECT_EQ(f["clock_flags"], c.flags);
    EXPECT_EQ(f["flag_names"], c.names);
    // Without an owner key the field is left out altogether, not sent empty.
    EXPECT_FALSE(f.contains("owner_kid"));
  }
}

TEST_F(ClockReportTest, ComputedFieldsReplaceExtrasAndOwnerKid) {
  // The content does not matter, since the expected id is computed from these same 65 bytes.
  const Bytes owner(65, 4);
  // The extras try to set badge_mac, flag_names and owner_kid themselves. All three must be
  // overwritten, while skew_sec, which is never computed, stays as given.
  st._report_clock(Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, owner, "signed_status", 2,
                   Json{{"badge_mac", "x"}, {"flag_names", 1}, {"owner_kid", "old"}, {"skew_sec", 7}});
  ASSERT_EQ(events.size(), 1u);
  const Json& f = events[0].second;
  EXPECT_EQ(f["badge_mac"], "11:22:33:44:55:66");  // the order the caller gave
  EXPECT_EQ(f["flag_names"], Json::array({"ahead"}));
  EXPECT_EQ(f["owner_kid"], bt::hex_of(bl::credential::kid_of(owner)));
  // Sixteen hex digits, so the key id is 8 bytes long.
  EXPECT_EQ(f["owner_kid"].get<std::string>().size(), 16u);
  EXPECT_EQ(f["skew_sec"], 7);

  events.clear();
  // An empty key is treated like no key at all. The new source makes this a finding of its own, so
  // the hourly limit does not swallow it.
  st._report_clock(mac, Bytes{}, "other", 2, Json{{"owner_kid", "kept"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["owner_kid"], "kept");  // no owner key: the extra stays
}

// Follows the count of events through one badge's findings: a repeat adds nothing, while a change
// of source or anomalies adds one each time.
TEST_F(ClockReportTest, OncePerFindingAndHour) {
  st._report_clock(mac, std::nullopt, "session", 3);
  st._report_clock(mac, std::nullopt, "session", 3);
  EXPECT_EQ(events.size(), 1u);
  st._report_clock(mac, std::nullopt, "signed_status", 3);  // another source: another finding
  EXPECT_EQ(events.size(), 2u);
  st._report_clock(mac, std::nullopt, "signed_status", 3, Json{{"anomalies", {"a", "b"}}});
  // Anomalies are compared as JSON arrays, position by position, so a swapped order is a new
  // finding.
  st._report_clock(mac, std::nullopt, "signed_status", 3, Json{{"anomalies", {"b", "a"}}});
  EXPECT_EQ(events.size(), 4u);  // anomalies in another order differ
  st._report_clock(mac, std::nullopt, "signed_status", 3, Json{{"anomalies", {"b", "a"}}});
  EXPECT_EQ(events.size(), 4u);

  st.forget(mac, "left");  // forgetting keeps the stamp
  st._report_clock(mac, std::nullopt, "signed_status", 3, Json{{"anomalies", {"b", "a"}}});
  EXPECT_EQ(events.size(), 4u);
  // The limit is a strict comparison with 3600 s: at 3599 s the finding is still held back, and
  // one second later, at exactly 3600 s, it is reported again.
  clock.advance(std::chrono::seconds(3599));
  st._report_clock(mac, std::nullopt, "signed_status", 3, Json{{"anomalies", {"b", "a"}}});
  EXPECT_EQ(events.size(), 4u);
  clock.advance(std::chrono::seconds(1));
  st._report_clock(mac, std::nullopt, "signed_status", 3, Json{{"anomalies", {"b", "a"}}});
  EXPECT_EQ(events.size(), 5u);
}

// Shows on which side of the stamp each failure falls. A bad MAC throws before anything is stored;
// a skew that is no integer throws after the finding was stamped.
TEST_F(ClockReportTest, FailuresReachTheCallerAfterTheStamp) {
  EXPECT_THROW(st._report_clock(std::string("nope"), std::nullopt, "session", 1), std::invalid_argument);
  EXPECT_THROW(st._report_clock(mac, std::nullopt, "session", 1, Json{{"skew_sec", "soon"}}), std::invalid_argument);
  EXPECT_TRUE(events.empty());
  // The same call that threw above now returns quietly, because the stamp makes it leave before it
  // reads the skew.
  st._report_clock(mac, std::nullopt, "session", 1, Json{{"skew_sec", "soon"}});  // already counted for the hour
  EXPECT_TRUE(events.empty());
}

// Four threads bring the same finding at once. Check and stamp happen under one lock, so one of
// them gets through, and the callback's unguarded push to events runs only once.
TEST_F(ClockReportTest, ConcurrentSameFindingReportsOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { st._report_clock(mac, std::nullopt, "session", 8); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(warnings().size(), 1u);
}

// A path with no badge behind it: each call succeeds with an empty body, so a tunnel can be built
// without a bridge.
struct SilentPath final : bt::TunnelPath {
  bt::SubAnswer sub_call(int, const Bytes&, double) override { return {bt::ST_OK, {}}; }
};

// Both errors come before the clock flags are looked at, so neither a log line nor an event may
// appear.
TEST_F(ClockReportTest, OpenPassesHandshakeFailuresAndNeedsAPlugin) {
  bt::BadgeTunnel tunnel(std::make_unique<SilentPath>());
  Plugin none;
  EXPECT_THROW(st._open(none, tunnel, mac), std::invalid_argument);
  Plugin fresh;
  // The key store is new and empty, so the plugin exists but has nothing to open a session with.
  fresh.machine = bl::durer_plugin::DurerPlugin::create(std::make_shared<bl::InMemoryKeyStore>());
  EXPECT_THROW(st._open(fresh, tunnel, mac), std::exception);  // no credential installed yet
  EXPECT_EQ(logs.handler().size(), 0u);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions

namespace talvenor::badge::badgelink_sessions {
namespace {

// A real handshake with the software badge through the machine's plug-in.
struct SessionOpen : ::testing::Test {
  // Comes first because the plugin and the link below are both made from it.
  testing::SoftBadgeBench bench;
  core::FakeClock clock;
  std::vector<Json> events;
  State st{StateOptions{.clock = &clock,
                        .current = {},
                        .plugin_for = {},
                        .latest_bridge = {},
                        .report = [this](const std::string& change, const Json& f) {
                          // Any other kind of report fails the test from inside the callback, so
                          // the tests need to look only at the fields.
                          EXPECT_EQ(change, "badge_clock_desync");
                          events.push_back(f);
                        }}};
  core::logging::ScopedCapture logs{LOGGER_NAME};
  Plugin p{bench.pc, nullptr};
  // This is a send function and not a BadgeTunnel, so the tests go through the _open overload that
  // takes a function.
  badgelink::durer_plugin::BadgeTransport link = bench.org.link(*bench.badge, 0);
};

TEST_F(SessionOpen, RealHandshakeWithASteadyClockReportsNothing) {
  AgentSession quiet = st._open(p, link, testing::SoftBadgeBench::kMac);
  // std::get throws if the session is of another kind, so this also checks that the machine's
  // plugin opened it.
  const auto& first = std::get<std::shared_ptr<bl::durer_session::DurerSession>>(quiet);
  ASSERT_TRUE(first);
  // Flags of 0 skip the report entirely, which is why no event and no warning are expected below.
  EXPECT_EQ(first->clock_flags, 0);
  EXPECT_TRUE(session_id_of(quiet).has_value());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logs.handler().messages_at(core::logging::WARNING).empty());
}

TEST_F(SessionOpen, RealHandshakeWithClockFlagsReportsOncePerFinding) {
  // Ahead is 2 and jump is 8, so the session must carry 10 and the names must come in that order.
  bench.badge->clock.flags = badgelink::badge_clock::FLAG_AHEAD | badgelink::badge_clock::FLAG_JUMP;
  AgentSession sess = st._open(p, link, testing::SoftBadgeBench::kMac);
  const auto& opened = std::get<std::shared_ptr<bl::durer_session::DurerSession>>(sess);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->clock_flags, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "session");
  EXPECT_EQ(events[0]["clock_flags"], 10);
  EXPECT_EQ(events[0]["flag_names"], (Json::array({"ahead", "jump"})));
  EXPECT_EQ(events[0]["badge_mac"], "A0:01:02:03:04:05");
  ASSERT_TRUE(opened->peer_cred);
  // The owner comes from the credential the badge showed in the handshake, so the test derives the
  // expected id from that same credential.
  EXPECT_EQ(events[0]["owner_kid"], bt::hex_of(badgelink::credential::kid_of(opened->peer_cred->subject())));
  const auto warnings = logs.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "badgelink: 0504030201a0: badge clock out of step (session: ahead, jump)");

  // The same finding again within the hour: nothing new; after it, once more.
  auto flagged_open = [&] {
    // Set again before each open, so the handshake carries 10 whatever the previous one left on
    // the badge. Without flags the silence checked below would prove nothing.
    bench.badge->clock.flags = badgelink::badge_clock::FLAG_AHEAD | badgelink::badge_clock::FLAG_JUMP;
    AgentSession again = st._open(p, link, testing::SoftBadgeBench::kMac);
    EXPECT_EQ(std::get<std::shared_ptr<bl::durer_session::DurerSession>>(again)->clock_flags, 10);
  };
  flagged_open();
  EXPECT_EQ(events.size(), 1u);
  // One second past the 3600 s limit, so the unchanged finding counts as new.
  clock.advance(std::chrono::seconds(3601));
  flagged_open();
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
