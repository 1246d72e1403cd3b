/*
 * Checks the order, the waits and the failure paths of the work that follows a new session, and
 * how a module stop cuts that work short. The fixture puts one relayed session and a route into a
 * fake world whose hooks stand for the console and the badge; the world records each step by name,
 * and the tests count those names or compare their positions. Most waiting runs on a fake clock,
 * so a full quiet window costs no real time. Tests that start threads let them finish before
 * reading results, since the threads use the Carriage and the session.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/errors.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;
using fake::KEY;
using fake::TAG;

// The world is declared first and so destroyed last, as the Carriage works on its State and clock.
struct FollowupsTest : ::testing::Test {
  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
  LivePtr live = w.relayed();

  void SetUp() override {
    // Without a route a renewal ends as "the session is gone", so the fixture needs one before the
    // session is of use.
    w.route_on(2);
    w.st._put(KEY, live);
  }
  // Follow-up threads hold a pointer to `c`, so they must end before the fixture's members go.
  void TearDown() override { w.st._spawner.shutdown(std::chrono::seconds(5)); }
  void settle() {
    // Waits in real time, up to 5000 naps of 1 ms, because the spawned threads are real even
    // though their clock is fake.
    for (int i = 0; i < 5000 && w.st._spawner.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A failed ASSERT leaves only settle(); the calling test still goes on to its own checks.
    ASSERT_EQ(w.st._spawner.running(), 0u);
  }
  // Has no paired plug-in, so scheduling gets past its early return.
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

TEST_F(FollowupsTest, PairedBadgeStartsNoThread) {
  Plugin p;
  p.paired = std::make_shared<bl::paired_plugin::PairedPlugin>(
      bl::credential::Signer(bl::credential::Signer::SignFunction([](bl::credential::ByteView) { return Bytes(64, 0); })), Bytes{}, Bytes{}, Bytes{});
  c._schedule_followups(p, KEY, live);
  EXPECT_EQ(w.st._spawner.running(), 0u);
  EXPECT_EQ(w.count("fetch"), 0u);
}

TEST_F(FollowupsTest, DueRenewalThenCommandsOnTheSpawnedThread) {
  w.renewal_due = [] { return true; };
  c._schedule_followups(org(), KEY, live);
  settle();
  ASSERT_EQ(w.count("membership_from_qdm"), 1u);
  EXPECT_EQ(w.count("renew"), 1u);
  EXPECT_EQ(w.count("fetch"), 1u);
  EXPECT_TRUE(logged("badgelink: membership renewed for " + TAG));
  // The console is asked before the badge.
  const auto first = std::find(w.calls.begin(), w.calls.end(), "membership_from_qdm");
  // Compares positions in the call record: a smaller index means an earlier call.
  EXPECT_LT(first - w.calls.begin(), std::find(w.calls.begin(), w.calls.end(), "renew") - w.calls.begin());
}

TEST_F(FollowupsTest, FailedMembershipCheckStillCarriesCommands) {
  // The throw is taken as "not due", which is why no renewal is expected but the fetch still is.
  w.renewal_due = []() -> bool { throw std::runtime_error("no credential"); };
  c._schedule_followups(org(), KEY, live);
  settle();
  EXPECT_EQ(w.count("renew"), 0u);
  EXPECT_EQ(w.count("fetch"), 1u);
}

TEST_F(FollowupsTest, QuietWindowIsWaitedForAtMostSixtySeconds) {
  int asked = 0;
  // Questions one to three answer true and each costs one sleep; the fourth answers false and ends
  // the loop, giving three sleeps.
  c.set_ctap_quiet_active([&] { return ++asked <= 3; });
  c._wait_quiet();
  EXPECT_EQ(w.sleeper.sleeps().size(), 3u);  // closed on the fourth question

  const auto before = w.sleeper.sleeps().size();
  c.set_ctap_quiet_active([] { return true; });  // open for two minutes
  c._wait_quiet();
  // The query never closes here, so only the deadline can end the loop, and the fake clock reaches
  // it after 60 sleeps.
  EXPECT_EQ(w.sleeper.sleeps().size() - before, 60u);

  c.set_ctap_quiet_active({});  // no query bound: no wait
  c._wait_quiet();
  // Still 60: the unbound query added no sleep.
  EXPECT_EQ(w.sleeper.sleeps().size() - before, 60u);
}

TEST_F(FollowupsTest, RenewalOutcomes) {
  // `line` may be just a part of the message. `dropped` tells whether the session must be gone
  // from the State afterwards.
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool result;
    std::string line;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"console refuses", [&] { w.membership = []() -> Bytes { throw std::runtime_error("403"); }; }, false,
       "badgelink: membership renewal for " + TAG + ": QDM did not issue one (", false},
      {"session gone", [&] { w.routes.clear(); }, false,
       "badgelink: membership renewal for " + TAG + ": the session is gone; next time", true},
      {"badge refuses", [&] { w.renew = [] { throw bl::CredentialError("badge refused the membership credential"); }; },
       false, "badgelink: membership renewal for " + TAG + " failed (CredentialError", false},
      {"session lost", [&] { w.renew = [] { throw bl::CryptoError("bad tag"); }; }, false,
       "failed (CryptoError: bad tag)", true},
      {"busy", [&] { w.renew = [] { throw bt::BadgeBusy("prompt"); }; }, false, "failed (BadgeBusy: prompt)", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a new session, route and default hooks before its own setup runs, so cleared
    // routes or a throwing hook do not carry over.
    LivePtr s = w.relayed();
    w.st._put(KEY, s);
    w.route_on(2);
    w.membership = [] { return Bytes{0x4d}; };
    w.renew = [] {};
    k.setup();
    EXPECT_EQ(c.renew_membership(w.machine, KEY, s), k.result);
    // The capture spans all cases, so each expected text has to differ from the lines earlier
    // cases wrote.
    EXPECT_TRUE(logged(k.line)) << k.line;
    // A refusal or a busy badge keeps the session, while a CryptoError drops it. In the "session
    // gone" case renew_membership() itself only logs and returns, so that drop happens in a call
    // it makes.
    EXPECT_EQ(w.st.get(KEY) == nullptr, k.dropped);
  }
}

TEST_F(FollowupsTest, LostRenewalDropsOnlyItsOwnSession) {
  LivePtr newer = w.relayed();
  // Replaces the fixture's session under the same key; the failing renewal below still runs on the
  // old one.
  w.st._put(KEY, newer);
  w.renew = [] { throw bl::CryptoError("bad tag"); };
  EXPECT_FALSE(c.renew_membership(w.machine, KEY, live));
  EXPECT_EQ(w.st.get(KEY), newer);
}

TEST_F(FollowupsTest, BusySessionLockGivesSessionBusy) {
  // Held on this thread while another one tries, as the owner of a mutex cannot play its second
  // user.
  live->lock.lock();
  // Starts as true so that the check fails if the thread never stores a result. It is read only
  // after join().
  bool got = true;
  std::thread t([&] { got = c.renew_membership(w.machine, KEY, live, 0.05); });
  t.join();
  live->lock.unlock();
  EXPECT_FALSE(got);
  EXPECT_TRUE(logged("badgelink: membership renewal for " + TAG + ": session busy"));
  EXPECT_EQ(w.count("renew"), 0u);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions

namespace talvenor::badge::badgelink_sessions {
namespace {

// The ordered stop cuts a follow-up's quiet-window wait short, from another thread.
TEST(FollowupsStop, StopEndsAWaitingFollowup) {
  // The stop may land before the follow-up is scheduled, before its wait or during it; repeated
  // rounds give these orders a chance, and the outcome must be the same.
  for (int round = 0; round < 20; ++round) {
    fake::World w;
    w.route_on(2);
    Carriage c{w.st, w.deps(), &w.clock, nullptr};  // its own stop-aware sleeper on the fake clock
    c.set_ctap_quiet_active([] { return true; });
    LivePtr live = w.relayed();
    w.st._put(fake::KEY, live);
    Plugin p;
    p.machine = w.machine;
    std::thread stopper([&] { c.stop(); });
    c._schedule_followups(p, fake::KEY, live);
    stopper.join();
    // Comes before the count, so the follow-up is done when the record is read, and before the
    // Carriage it uses is destroyed.
    EXPECT_EQ(w.st._spawner.shutdown(std::chrono::seconds(5)), 0u);
    EXPECT_EQ(w.count("fetch"), 1u);  // the commands are still carried once the wait ends
  }
}

TEST(RunsStop, BusyRetriesEndWhenTheModuleStops) {
  fake::World w;
  w.route_on(2);
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
  w.queue = {{"c1", Bytes{'x'}}};
  w.run = [](const Bytes&) -> std::pair<Bytes, Bytes> { throw badgelink_transport::BadgeBusy("prompt"); };
  // The stop is already requested when the run starts, so the first busy answer must not lead to a
  // second attempt: one "run x" and a result of 0.
  w.sleeper.request_stop();
  LivePtr live = w.relayed();
  w.st._put(fake::KEY, live);
  EXPECT_EQ(c.run_commands(w.machine, fake::KEY, live), 0);
  EXPECT_EQ(w.count("run x"), 1u);
}

// Follow-ups and USB arrivals start through the state's starter, so that a stop
// test (and the service) decides where they run.
TEST(FollowupsStop, FollowupsAndUsbArrivalsStartThroughTheStatesStarter) {
  fake::World w;
  std::vector<std::function<void()>> queued;
  std::mutex mu;
  // A separate State with its own spawn hook; the world's State would use its built-in spawner.
  State st(StateOptions{.clock = &w.clock,
                        .sleeper = &w.sleeper,
                        .current = [&w] { return w.machine; },
                        .plugin_for = [](const MacArg&) { return std::shared_ptr<bl::paired_plugin::PairedPlugin>(); },
                        .latest_bridge = [] { return std::shared_ptr<BridgeServiceTransport>(); },
                        .report = [](const std::string&, const Json&) {},
                        .spawn = [&](std::function<void()> body) {
                          std::lock_guard g(mu);
                          // Stored but never run: one body from the follow-ups and one from the
                          // USB tick make the two expected below, while the built-in spawner stays
                          // at zero.
                          queued.push_back(std::move(body));
                          return true;
                        }});
  Carriage c{st, w.deps(), &w.clock, &w.sleeper};
  Plugin p;
  p.machine = w.machine;
  c._schedule_followups(p, fake::KEY, w.relayed());
  w.usb.insert(fake::KEY);
  c.usb_tick();
  EXPECT_EQ(st._spawner.running(), 0u);
  std::lock_guard g(mu);
  EXPECT_EQ(queued.size(), 2u);
}

// A run waiting for the badge's run turn (up to 56 s of real time) ends at the stop.
TEST(RunsStop, StopEndsAWaitForTheRunTurn) {
  fake::World w;
  w.route_on(2);
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
  auto turn = std::make_shared<std::timed_mutex>();
  {
    std::lock_guard g(w.st._lock);
    // Planted under the State's lock before the run starts, so that run_commands() waits on the
    // very mutex this test holds.
    w.st._run_turns[fake::KEY] = turn;
  }
  std::unique_lock held(*turn);  // an earlier run holds the turn
  LivePtr live = w.relayed();
  w.st._put(fake::KEY, live);
  std::promise<std::int64_t> ran;
  std::future<std::int64_t> result = ran.get_future();
  std::thread waiter([&] { ran.set_value(c.run_commands(w.machine, fake::KEY, live)); });
  // Gives the waiter time to reach its wait. If it is slower, the stop comes first and the same
  // result is expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.stop();
  // Measured while the turn is still held, so a true here means that the stop ended the wait and
  // not the release below.
  const bool ended = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.unlock();  // lets a waiter that missed the stop through
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(result.get(), 0);
  // The run gave up before asking the console, so no command was taken and then left undone.
  EXPECT_EQ(w.count("fetch"), 0u);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
