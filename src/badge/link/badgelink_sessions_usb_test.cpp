/*
 * Checks how sessions with a badge on USB are opened, stored, dropped and retried. The tests drive
 * a Carriage over a fake world whose tunnel factory, session opener and clock they can replace,
 * then read the session store, the world's named event counts and the captured log. Ticks and plug
 * events start work on the store's spawner, so a test calls settle() before it reads the outcome.
 * Retry waits are measured on the fake clock, which lets a test step past them without real delay.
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

struct UsbTest : ::testing::Test {
  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  // Declared after w, whose store, clock and sleeper it uses: members are destroyed in reverse
  // order, so w outlives it.
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};

  void SetUp() override {
    w.usb.insert(KEY);
    // Gives a USB tunnel only while the badge is in w.usb and a null one otherwise; mac_key makes
    // both byte orders match. Tests replace this function to play a bridge route or a busy badge.
    w.transport_for = [this](const MacArg& m) { return w.usb.count(bt::mac_key(m)) ? w.tunnel("USB") : TunnelPtr(); };
  }
  // Runs while c and w still exist, because the spawned work uses both.
  void TearDown() override { w.st._spawner.shutdown(std::chrono::seconds(5)); }
  // Waits in real time, up to 5000 passes of at least 1 ms, since the workers are real threads. A
  // failed ASSERT leaves only this helper, so the calling test carries on.
  void settle() {
    for (int i = 0; i < 5000 && w.st._spawner.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(w.st._spawner.running(), 0u);
  }
  Plugin org() {
    Plugin p;
    p.machine = w.machine;
    return p;
  }
  bool logged(const std::string& text) {
    for (const auto& m : logs.handler().messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(UsbTest, SessionOverTheCableIsStoredAndItsPathClosed) {
  const int closes = *w.closes;
  LivePtr live = c.usb_session(org(), KEY);
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->usb);
  EXPECT_EQ(live->route_mac, KEY);
  EXPECT_TRUE(live->bridge_key.empty());
  EXPECT_EQ(w.st.get(KEY), live);
  // The tunnel is needed only for the opening; the stored session stays valid after its path is
  // closed.
  EXPECT_EQ(*w.closes, closes + 1);
  EXPECT_TRUE(logged("badgelink: " + TAG + ": session over USB"));
  // A second call returns the same record without opening again.
  EXPECT_EQ(c.usb_session(org(), KEY), live);
  EXPECT_EQ(w.count("open USB"), 1u);
}

TEST_F(UsbTest, NoSessionThroughABridgeOrForAFailedOpening) {
  // Transport selection may fall back to a bridge, so a non-null tunnel does not prove the cable
  // was used. This one must be closed without a session being opened over it.
  w.transport_for = [this](const MacArg&) { return w.tunnel("bridge"); };  // the USB probe failed
  const int closes = *w.closes;
  EXPECT_EQ(c.usb_session(org(), KEY), nullptr);
  EXPECT_EQ(*w.closes, closes + 1);
  EXPECT_EQ(w.count("open bridge"), 0u);

  w.transport_for = [this](const MacArg&) { return w.tunnel("USB"); };
  w.open = []() -> AgentSession { throw bl::durer_plugin::BadgeRetired(); };
  EXPECT_EQ(c.usb_session(org(), KEY), nullptr);
  EXPECT_TRUE(logged("badgelink: " + TAG + " on USB - the organisation retired this badge; its logon tile is held"));
  EXPECT_EQ(w.count("retired usb"), 1u);

  // A StateError is told apart from a retired badge: it records a refused ticket and a
  // late-release collection, and it too leaves the store empty.
  w.open = []() -> AgentSession { throw bl::StateError("late"); };
  EXPECT_EQ(c.usb_session(org(), KEY), nullptr);
  EXPECT_TRUE(logged("badgelink: " + TAG + " on USB - no session (StateError: late)"));
  EXPECT_EQ(w.count("ticket_refused"), 1u);
  EXPECT_EQ(w.count("collect_late_release"), 1u);
  EXPECT_EQ(w.st.get(KEY), nullptr);
}

TEST_F(UsbTest, HeldBadgeMutexGivesNone) {
  auto badge = w.st._badge_lock(KEY);
  badge->lock();
  // Starts non-null so that the final check proves the call itself returned null.
  LivePtr got = w.relayed();
  // A second thread makes the attempt because this one holds the badge lock. It is joined before
  // the unlock, so the call has to give up by itself.
  std::thread t([&] { got = c.usb_session(org(), KEY, 0.05); });
  t.join();
  badge->unlock();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(w.count("badge_transport_for"), 0u);
}

TEST_F(UsbTest, UnplugDropsOnlyUsbSessions) {
  LivePtr relayed = w.relayed();
  w.st._put(KEY, relayed);
  c.usb_changed("DISCONNECTED", std::string("11:22:33:44:55:66"));
  EXPECT_EQ(w.st.get(KEY), relayed);
  LivePtr usb = w.over_usb();
  w.st._put(KEY, usb);
  // The same badge with its bytes reversed; the session stored under KEY must still be found and
  // dropped.
  c.usb_changed("DISCONNECTED", std::string("66:55:44:33:22:11"));
  EXPECT_EQ(w.st.get(KEY), nullptr);
  EXPECT_TRUE(logged("(its badge left this PC's USB)"));
  c.usb_changed("DISCONNECTED", std::nullopt);  // not an address: ignored
  c.usb_changed("DISCONNECTED", std::string("zz"));
}

TEST_F(UsbTest, TickArrivesOnceAndFollowUps) {
  w.queue = {{"c1", Bytes{'x'}}};
  c.usb_tick();
  c.usb_tick();  // busy or recently tried: no second arrival
  settle();
  EXPECT_EQ(w.count("open USB"), 1u);
  ASSERT_NE(w.st.get(KEY), nullptr);
  EXPECT_EQ(w.count("fetch"), 1u);  // the follow-ups carried the commands
  // A busy mark left behind would keep later ticks from trying this badge.
  EXPECT_TRUE(w.st._usb_busy.empty());
}

TEST_F(UsbTest, BadgeListedTwiceArrivesOnceAndNonAddressesAreSkipped) {
  CarriageDeps d = w.deps();
  const Bytes reversed(KEY.rbegin(), KEY.rend());
  // The 3-byte and 7-byte entries are no addresses, and KEY, its reversal and KEY again share one
  // key, so five entries lead to one arrival.
  d.usb_badges = [&] { return std::vector<Bytes>{Bytes{1, 2, 3}, KEY, reversed, KEY, Bytes(7, 1)}; };
  Carriage twice(w.st, std::move(d), &w.clock, &w.sleeper);
  twice.usb_tick();
  twice.usb_tick();
  settle();
  EXPECT_EQ(w.count("open USB"), 1u);
  ASSERT_NE(w.st.get(KEY), nullptr);
  std::lock_guard g(w.st._lock);
  EXPECT_EQ(w.st._usb_tried.size(), 1u);
  EXPECT_TRUE(w.st._usb_busy.empty());
}

TEST_F(UsbTest, TriedBadgeWaitsUnlessPluggedInAgain) {
  // The opening fails, so no session is stored and only the memory of the attempt can hold back
  // the next tick.
  w.open = []() -> AgentSession { throw bl::CryptoError("x"); };
  c.usb_tick();
  settle();
  EXPECT_EQ(w.count("open USB"), 1u);
  w.clock.advance(std::chrono::seconds(10));
  c.usb_tick();
  settle();
  EXPECT_EQ(w.count("open USB"), 1u);  // waits 300 s from the attempt
  c.usb_changed("CONNECTED", std::string("112233445566"));
  settle();
  EXPECT_EQ(w.count("open USB"), 2u);  // plugged in again: at once
  // The clock now stands at 311 s, which is 301 s after the second attempt at 10 s and just past
  // the 300 s wait.
  w.clock.advance(std::chrono::seconds(301));
  c.usb_tick();
  settle();
  EXPECT_EQ(w.count("open USB"), 3u);
}

TEST_F(UsbTest, BusyBadgeIsTriedAgainFiveSecondsAfterItsArrival) {
  w.usb_busy = true;
  w.transport_for = [this](const MacArg&) { return TunnelPtr(); };  // busy: no USB path
  c.usb_tick();
  settle();
  w.usb_busy = false;
  w.transport_for = [this](const MacArg&) { return w.tunnel("USB"); };
  w.clock.advance(std::chrono::seconds(4));
  c.usb_tick();
  settle();
  EXPECT_EQ(w.count("open USB"), 0u);
  // Exactly 5 s after the busy arrival, so the limit itself counts as due. The tick at 4 s must
  // not have restarted the wait.
  w.clock.advance(std::chrono::seconds(1));
  c.usb_tick();
  settle();
  EXPECT_EQ(w.count("open USB"), 1u);
}

TEST_F(UsbTest, RelayedSessionIsCarriedOverTheCable) {
  LivePtr relayed = w.relayed();
  w.st._put(KEY, relayed);
  // Called directly on this thread, so no settle() is needed before the checks.
  c._usb_arrive(KEY);
  EXPECT_EQ(w.st.get(KEY), relayed);
  EXPECT_EQ(w.count("open USB"), 0u);
  EXPECT_TRUE(logged("badgelink: " + TAG + " on USB - its session is carried over the cable from now on"));
}

TEST_F(UsbTest, NothingStartsWithoutOrganisationOrPairing) {
  w.org = false;
  c.usb_tick();
  EXPECT_EQ(w.st._spawner.running(), 0u);
  // No attempt is recorded either, so a skipped tick does not cost the badge a retry wait.
  EXPECT_TRUE(w.st._usb_tried.empty());
}

TEST_F(UsbTest, RunsRetryABusyBadgeForFortySeconds) {
  std::vector<Json> events;
  badgelink_progress::Scope scope{[&](const Json& e) { events.push_back(e); }, Json(TAG), nullptr, &w.clock};
  w.usb_busy = true;
  w.transport_for = [this](const MacArg&) { return TunnelPtr(); };
  EXPECT_EQ(c.run_commands_usb(w.machine, KEY), std::nullopt);
  // Waits begin at 0, 5, ... 30 s, which makes seven; at 35 s the sum 35 + 5 is no longer below 40
  // and the run ends.
  EXPECT_EQ(w.sleeper.sleeps().size(), 7u);  // 5 s apart while now + 5 < 40
  EXPECT_EQ(events.size(), 7u);
  EXPECT_TRUE(logged("badge on USB is busy (a prompt on its screen?); signed commands again in 5 s"));

  // Unplugged while waiting: none at once.
  int polls = 0;
  w.transport_for = [&](const MacArg&) {
    // The badge vanishes during the second lookup, so the run must stop there instead of polling
    // until the 40 s limit.
    if (++polls == 2) w.usb.clear();
    return TunnelPtr();
  };
  EXPECT_EQ(c.run_commands_usb(w.machine, KEY), std::nullopt);
  EXPECT_EQ(polls, 2);
}

TEST_F(UsbTest, RunCountsCommandsAndNotesTheCable) {
  std::vector<Json> events;
  badgelink_progress::Scope scope{[&](const Json& e) { events.push_back(e); }, Json(TAG), nullptr, &w.clock};
  w.usb.clear();
  // An absent result means that no run took place, so callers must test for presence and not for
  // zero.
  EXPECT_EQ(c.run_commands_usb(w.machine, KEY), std::nullopt);  // not plugged in
  w.usb.insert(KEY);
  EXPECT_EQ(c.run_commands_usb(w.machine, KEY), 0);  // 0 commands is a result
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["link"], "usb");
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
