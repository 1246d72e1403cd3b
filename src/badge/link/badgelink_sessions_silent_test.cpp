#include <gtest/gtest.h>

#include <thread>

#include "badge/link/badgelink_progress.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;
using fake::KEY;
using fake::TAG;

struct SilentTest : ::testing::Test {
  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
  std::vector<Json> events;
  badgelink_progress::Scope scope{[this](const Json& e) { events.push_back(e); }, Json(TAG), nullptr, &w.clock};

  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e.value("stage", ""));
    return out;
  }
  // Bridges are told apart by their HID handles' addresses.
  std::vector<std::shared_ptr<int>> hids{std::make_shared<int>(1), std::make_shared<int>(2)};
  void two_bridges() {
    w.bridges = {{std::reinterpret_pointer_cast<HidDevice>(hids[0]), std::string("B1")},
                 {std::reinterpret_pointer_cast<HidDevice>(hids[1]), std::nullopt}};
  }
  int which(const HidPtr& h) const { return h.get() == reinterpret_cast<HidDevice*>(hids[0].get()) ? 0 : 1; }
};

devices::SlotInfo slot(bool connected) {
  devices::SlotInfo s;
  s.state = connected ? devices::SLOT_STATE_UP : devices::SLOT_STATE_FREE + 1;
  return s;
}

TEST_F(SilentTest, RunRetriesTransportFailuresWithinPatience) {
  w.silent_for = [this](const MacArg&) { return w.tunnel("bridge"); };
  int opens = 0;
  w.open = [&]() -> AgentSession {
    ++opens;
    throw bt::BadgeTransportError("no answer");
  };
  const int closes = *w.closes;
  EXPECT_EQ(c.run_commands_silent(w.machine, KEY), std::nullopt);
  // Attempts at 0, 2, ... 18 s: one that fails 18 s or more in is the last.
  EXPECT_EQ(opens, 10);
  EXPECT_EQ(*w.closes, closes + 10);  // every attempt's transport is closed
  const auto seen = stages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "retry"), 9);
  EXPECT_EQ(seen.back(), "no_session");
  EXPECT_EQ(events[0]["attempt"], 1);
  EXPECT_EQ(events[0]["bridge"], "B1");
}

TEST_F(SilentTest, RunGivesUpAtOnceForNotCapableAndCountsZero) {
  w.silent_for = [this](const MacArg&) { return w.tunnel("bridge"); };
  w.open = []() -> AgentSession { throw bt::BadgeNotCapable("no badge link"); };
  EXPECT_EQ(c.run_commands_silent(w.machine, KEY), std::nullopt);
  EXPECT_EQ(stages(), (std::vector<std::string>{"no_session"}));
  EXPECT_TRUE(w.sleeper.sleeps().empty());

  events.clear();
  w.open = fake::World().open;
  EXPECT_EQ(c.run_commands_silent(w.machine, KEY), 0);  // a session with nothing to run is a result
  EXPECT_EQ(stages(), (std::vector<std::string>{"session"}));
  EXPECT_EQ(events[0]["link"], "silent");
  EXPECT_EQ(w.st.get(KEY), nullptr);  // never in the table

  w.silent_for = [](const MacArg&) { return TunnelPtr(); };
  EXPECT_EQ(c.run_commands_silent(w.machine, KEY), std::nullopt);
  w.silent_for = [](const MacArg&) -> TunnelPtr { throw bt::BadgeTransportError("list"); };
  EXPECT_EQ(c.run_commands_silent(w.machine, KEY), std::nullopt);
}

TEST_F(SilentTest, SecondRunWaitsForTheTurn) {
  auto turn = std::make_shared<std::timed_mutex>();
  w.st._silent_locks[KEY] = turn;
  turn->lock();
  std::optional<std::int64_t> got = 5;
  std::thread t([&] { got = c.run_commands_silent(w.machine, KEY, 0.02, 0.02); });
  t.join();
  turn->unlock();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_NE(logs.handler().messages().back().find("an earlier silent-link run has not finished"), std::string::npos);
}

TEST_F(SilentTest, BridgeAlreadyHoldingTheBadgeEndsTheAskPhase) {
  two_bridges();
  w.slot_of = [this](const HidPtr& h, bool) { return which(h) == 0 ? std::optional(slot(true)) : std::nullopt; };
  EXPECT_TRUE(c.hold_silently(KEY));
  EXPECT_EQ(stages(), (std::vector<std::string>{"held"}));
  EXPECT_EQ(events[0]["bridge"], "B1");
  EXPECT_TRUE(logs.handler().messages().empty());
}

TEST_F(SilentTest, NoBridgeAcceptsMeansNotHeldAtOnce) {
  two_bridges();
  EXPECT_FALSE(c.hold_silently(KEY));
  EXPECT_EQ(stages(), (std::vector<std::string>{"not_held"}));
  EXPECT_EQ(events[0]["bridges"], Json::array());
  EXPECT_TRUE(w.sleeper.sleeps().empty());
}

TEST_F(SilentTest, ReservationHoldsTheWatchUntilTheLongestWait) {
  two_bridges();
  w.request = [this](const HidPtr& h) { return which(h) == 1; };
  w.slot_of = [](const HidPtr&, bool request) { return request ? std::optional(slot(false)) : std::nullopt; };
  EXPECT_FALSE(c.hold_silently(KEY, 1.0, 3.0, 1.0));
  EXPECT_EQ(stages().front(), "connecting");
  EXPECT_EQ(events[0]["bridges"], Json::array({"None"}));
  EXPECT_EQ(w.sleeper.sleeps().size(), 3u);  // passes at 0, 1, 2; at 3 the longest wait is over
  EXPECT_EQ(stages().back(), "not_held");
}

TEST_F(SilentTest, DroppedRequestIsAskedOnceMoreThenTheBadgeConnects) {
  two_bridges();
  int asks = 0;
  w.request = [&](const HidPtr& h) {
    if (which(h) == 0) ++asks;
    return which(h) == 0;
  };
  int pass = 0;
  w.slot_of = [&](const HidPtr&, bool request) -> std::optional<devices::SlotInfo> {
    if (!request) return std::nullopt;
    ++pass;
    if (pass <= 3) return std::nullopt;  // the request vanished
    return slot(true);
  };
  EXPECT_TRUE(c.hold_silently(KEY, 12.0, 25.0, 0.3));
  EXPECT_EQ(asks, 2);  // once in the ask phase, once more only
  EXPECT_EQ(stages(), (std::vector<std::string>{"connecting", "connect_retry", "held"}));
}

TEST_F(SilentTest, NoReaskNearTheEnd) {
  two_bridges();
  int asks = 0;
  w.request = [&](const HidPtr& h) {
    if (which(h) == 0) ++asks;
    return which(h) == 0;
  };
  // With 5 s left, less than the 6 s a re-ask needs.
  EXPECT_FALSE(c.hold_silently(KEY, 1.0, 5.0, 1.0));
  EXPECT_EQ(asks, 1);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
