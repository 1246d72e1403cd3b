/*
 * Drives a Carriage against the fake World and checks how signed commands reach a badge: over its
 * live session, over a session opened on request, or not at all. Each test sets up the World's
 * state, routes, tunnels and scripted callbacks, then makes one or more Carriage calls. Outcomes
 * are read from the return value, the captured log, the progress events, the World's record of
 * calls and its counter of closed transports. The World belongs to the fixture, so whatever one
 * call leaves behind is there for the next call in the same test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "badge/link/badgelink_progress.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/agent/durer_plugin.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;
using fake::KEY;
using fake::TAG;

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Member order matters: the carriage is built from the World and so follows it, and the scope's
// callback writes into `events`, which must exist first and outlive it.
struct ConnectTest : ::testing::Test {
  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
  std::vector<Json> events;
  badgelink_progress::Scope scope{[this](const Json& e) { events.push_back(e); }, Json(TAG), nullptr, &w.clock};

  bool deliver() { return c.deliver_command(w.machine, KEY, "fw1", b("auth")); }
  // An empty log gives "", so a search for an expected line fails as a normal expectation instead
  // of calling back() on an empty list.
  std::string last_line() {
    const auto msgs = logs.handler().messages();
    return msgs.empty() ? "" : msgs.back();
  }
};

TEST_F(ConnectTest, DeliveryOutcomes) {
  struct Case {
    const char* name;
    bool live;             // a relayed live session on slot 2
    bool route;            // its route is there
    bool one_off_route;    // a transport for a one-off session
    // Scripts the run of the command: the second element of the pair is the reply that gets
    // reported, and a throw stands for a failed run.
    std::function<std::pair<Bytes, Bytes>(const Bytes&)> run;
    bool result;
    std::string line;
    std::string reported;  // "" : nothing reported
    bool one_off_opened;
  };
  auto ran = [](const Bytes&) { return std::pair<Bytes, Bytes>(Bytes{1}, Bytes{0xab}); };
  // The same status word shows up in two bases: the log prints it in hex as 6985, the report in
  // decimal, 0x6985 = 27013.
  auto refused = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw bl::durer_plugin::CommandRefused(0x6985); };
  auto busy = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw bt::BadgeBusy("prompt"); };
  auto odd = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw std::runtime_error("odd"); };
  // The busy and odd cases offer a one-off transport and still expect none to be opened: those
  // failures end the delivery. A live session whose route is gone does move on to the one-off way.
  const std::vector<Case> cases = {
      {"live ran", true, true, false, ran, true, "badgelink: " + TAG + ": signed command fw1 ran", "reply:ab", false},
      {"live refused", true, true, false, refused, false, "badgelink: " + TAG + ": signed command fw1 refused (SW 6985)",
       "sw:27013", false},
      {"live busy", true, true, true, busy, false, "not carried (badge busy: BadgeBusy: prompt)", "", false},
      {"live odd", true, true, true, odd, false, "badgelink: " + TAG + ": signed command fw1 not carried (", "",
       false},
      {"no session, no route", false, false, false, ran, false,
       "badgelink: " + TAG + ": no badgelink route for signed command fw1", "", false},
      {"gone live session, one-off", true, false, true, ran, true, "signed command fw1 ran", "reply:ab", true},
      {"one-off refused", false, false, true, refused, false, "refused (SW 6985)", "sw:27013", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One World serves all cases, so results, calls, sessions and routes are emptied on each pass.
    // The log is not, which is why only its last line is compared.
    w.results.clear();
    w.calls.clear();
    w.st.forget_all();
    if (k.live) w.st._put(KEY, w.relayed());
    w.routes.clear();
    if (k.route) w.route_on(2);
    w.transport_for = [&](const MacArg&) { return k.one_off_route ? w.tunnel("bridge") : TunnelPtr(); };
    w.run = k.run;
    // The counter keeps running across cases, so a close is checked as a difference from here.
    const int closes = *w.closes;
    EXPECT_EQ(deliver(), k.result);
    EXPECT_NE(last_line().find(k.line), std::string::npos) << last_line();
    if (k.reported.empty()) {
      EXPECT_TRUE(w.results.empty());
    } else {
      ASSERT_EQ(w.results.size(), 1u);
      EXPECT_EQ(w.results[0].second, k.reported);
    }
    EXPECT_EQ(w.count("open bridge"), k.one_off_opened ? 1u : 0u);
    if (k.one_off_opened) {
      EXPECT_EQ(*w.closes, closes + 1);       // the one-off transport is closed
      EXPECT_EQ(w.st.get(KEY), nullptr);      // and leaves no live session
    }
  }
}

TEST_F(ConnectTest, LostLiveSessionIsDroppedAndTheOneOffPathFollows) {
  LivePtr live = w.relayed();
  w.st._put(KEY, live);
  // With the route present the live session is tried first, so the first run, the one that throws,
  // falls on it and the second on the one-off session.
  w.route_on(2);
  int n = 0;
  w.run = [&](const Bytes&) -> std::pair<Bytes, Bytes> {
    if (n++ == 0) throw bl::ReplayError("counter");
    return {Bytes{1}, Bytes{2}};
  };
  w.transport_for = [&](const MacArg&) { return w.tunnel("bridge"); };
  EXPECT_TRUE(deliver());
  bool dropped = false;
  // All messages are searched, since the run that follows the drop logs lines of its own.
  for (const auto& m : logs.handler().messages())
    dropped = dropped || m.find("(signed command failed: ReplayError: counter)") != std::string::npos;
  EXPECT_TRUE(dropped);
  EXPECT_EQ(w.count("open bridge"), 1u);
}

// Stated behaviour: a live session whose lock stays busy is dropped by the one-off path.
TEST_F(ConnectTest, BusyLiveLockTakesTheOneOffPath) {
  LivePtr live = w.relayed();
  w.st._put(KEY, live);
  w.transport_for = [&](const MacArg&) { return w.tunnel("bridge"); };
  live->lock.lock();
  bool got = false;
  // A second thread makes the delivery contend for a lock this thread holds. It is joined before
  // the unlock, so the call must return while the lock is still taken; joining also makes `got`
  // readable here.
  std::thread t([&] { got = c.deliver_command(w.machine, KEY, "fw1", b("auth"), 0.05); });
  t.join();
  live->lock.unlock();
  EXPECT_TRUE(got);
  EXPECT_EQ(w.st.get(KEY), nullptr);
}

TEST_F(ConnectTest, RunCommandsNotesTheLink) {
  w.route_on(2);
  struct Case {
    bool usb_session;
    bool plugged;
    const char* link;
  };
  // A relayed session still counts as "usb" while the badge is plugged in; only a relayed session
  // with no cable is noted as "live".
  for (const Case& k : {Case{true, true, "usb"}, Case{false, true, "usb"}, Case{false, false, "live"}}) {
    events.clear();
    w.usb.clear();
    if (k.plugged) w.usb.insert(KEY);
    LivePtr live = k.usb_session ? w.over_usb() : w.relayed();
    w.st._put(KEY, live);
    c.run_commands(w.machine, KEY, live);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["stage"], "session");
    EXPECT_EQ(events[0]["link"], k.link);
  }
}

TEST_F(ConnectTest, ConnectPrefersTheRelayedWay) {
  w.bridge = BridgeServiceTransport::create({});  // a real transport over no bridge service
  w.route_on(2);
  w.queue = {{"c1", b("one")}};
  // The scripted hand-off stores the live session itself; the connect is then expected to carry
  // the one queued command, hence the result 1, without asking for a badge transport.
  w.handoff = [this]() {
    w.st._put(KEY, w.relayed(true));
    return std::string("handed off");
  };
  w.info = bt::BridgeInfo{};
  w.info->session_prefix = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(c.run_commands_connected(w.machine, KEY), 1);
  EXPECT_EQ(w.count("handoff reuse=0 followups=0"), 1u);
  EXPECT_EQ(w.count("badge_transport_for"), 0u);
  EXPECT_NE(w.st.get(KEY), nullptr);  // an ordinary live session stays
  bool logged = false;
  for (const auto& m : logs.handler().messages())
    logged = logged || m == "badgelink: " + TAG + ": session opened on request for signed commands, relay key handed off";
  EXPECT_TRUE(logged);
}

// The results differ by how far the connect got: none when no session could be opened, 0 when one
// opened but its command failed.
TEST_F(ConnectTest, ConnectFallsBackToAOneOffSession) {
  w.queue = {{"c1", b("one")}};
  // No bridge transport: straight to the one-off way.
  EXPECT_EQ(c.run_commands_connected(w.machine, KEY), std::nullopt);
  EXPECT_EQ(last_line(), "badgelink: " + TAG + ": not reachable from here; nothing to connect to");

  w.bridge = BridgeServiceTransport::create({});  // a real transport over no bridge service
  w.handoff = []() -> std::string { throw bl::StateError("relay refused"); };
  w.transport_for = [&](const MacArg&) { return w.tunnel("bridge"); };
  // Puts a live session in place so that its absence afterwards shows the fallback dropped it.
  w.st._put(KEY, w.relayed());
  const int closes = *w.closes;
  w.run = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw bl::CryptoError("x"); };
  EXPECT_EQ(c.run_commands_connected(w.machine, KEY), 0);
  EXPECT_EQ(w.st.get(KEY), nullptr);  // dropped before the one-off opening, not by its `lost`
  EXPECT_EQ(*w.closes, closes + 1);
  bool failed_line = false;
  for (const auto& m : logs.handler().messages())
    failed_line = failed_line ||
                  m == "badgelink: " + TAG + ": connect through the bridge failed (StateError: relay refused); one-off session";
  EXPECT_TRUE(failed_line);
  ASSERT_FALSE(events.empty());
  // Events are not cleared between the connects, so one reported by the unreachable attempt would
  // sit at index 0 instead.
  EXPECT_EQ(events[0]["link"], "opened");

  // A refused opening collects a late release receipt and closes the transport.
  w.open = []() -> AgentSession { throw bl::StateError("unexpected answer"); };
  EXPECT_EQ(c.run_commands_connected(w.machine, KEY), std::nullopt);
  // The count covers the whole test, so the earlier connect, whose session did open, collected
  // nothing.
  EXPECT_EQ(w.count("collect_late_release"), 1u);
  EXPECT_EQ(*w.closes, closes + 2);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
