// The badge connect executor over a scripted transport and a fake clock: the
// connect outcomes, the force-connect override's withdrawal, the handle-0
// shortcut and forced relinks, promotion from the secondary slot, release,
// the card identity bump and the badge-link step.
#include "logon/pipe/bridge_connect_executor.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_transport_fake.h"
#include "logon/cp_l10n.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;

// The slot test stores this same address in lower case, so the two spellings have to compare equal
// there. OTHER stands for a second badge where a call must be refused whatever address it names.
constexpr const char* MAC = "C2:0A:1B:3C:4D:5E";
constexpr const char* OTHER = "D1:D2:D3:D4:D5:D6";

// Drives the executor over a fake clock and a sleeper built on it, so a ten-second budget runs out
// without a real wait. The executor keeps references to both, which is why they are declared
// before it and destroyed after it.
class Executor : public ::testing::Test {
 protected:
  Executor() : sleeper_(clock_) {
    // The hooks are process-wide, so they are emptied here and again in the destructor; otherwise
    // one test's lambdas, which capture its locals, could be called from the next test.
    set_badgelink_hooks({});
    transport_ = std::make_shared<FakeBridgeTransport>();
    BridgeConnectExecutor::Options o;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    // The executor's lock is a std::timed_mutex, whose wait runs in real time and not on the fake
    // clock. A bump that finds the lock held therefore costs the test 50 ms instead of 5 s.
    o.bump_wait_sec = 0.05;
    executor_ = std::make_unique<BridgeConnectExecutor>(transport_, DEFAULT_CONNECT_BUDGET_SEC, o);
  }
  ~Executor() override { set_badgelink_hooks({}); }

  // Connects MAC and appends each progress report to steps_. Nothing clears steps_ between calls,
  // so the tests that check it do so after their first run.
  ConnectResult run(std::optional<double> budget = std::nullopt, bool relink = false,
                    ConnectExecutor::Cancelled cancelled = nullptr) {
    return executor_->connect(
        MAC, budget, [this](int state, const std::string& text) { steps_.emplace_back(state, text); }, cancelled,
        relink);
  }
  // The total covers the whole test so far; to time one connect, take the difference of two
  // readings.
  double slept() const { return std::chrono::duration<double>(sleeper_.total_slept()).count(); }

  core::FakeClock clock_;
  core::FakeSleeper sleeper_;
  std::shared_ptr<FakeBridgeTransport> transport_;
  std::unique_ptr<BridgeConnectExecutor> executor_;
  std::vector<std::pair<int, std::string>> steps_;
};

TEST_F(Executor, ABadgeThatTakesHandleZeroConnectsAndKeepsTheOverride) {
  transport_->attach_after_reads = 2;
  const ConnectResult r = run();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error_code, ERR_SUCCESS);
  EXPECT_EQ(r.message, "Badge connected");
  ASSERT_EQ(steps_.size(), 2u);
  EXPECT_EQ(steps_[0], std::make_pair(CONNECT_CONNECTING, cp_l10n::t("connecting")));
  EXPECT_EQ(steps_[1].first, CONNECT_CONNECTED);
  // The override was set once and, as the next check shows, not withdrawn: success leaves it in
  // place, while the failed and cancelled connects in the later tests take it back.
  EXPECT_EQ(transport_->forced, std::vector<std::string>{MAC});
  EXPECT_EQ(transport_->count("cancel_force_connect"), 0);
  EXPECT_EQ(transport_->lease_depth, 0);
  // One lease covers the whole connect, the slot polls included, and its depth is back at zero by
  // the end.
  EXPECT_EQ(transport_->count("acquire_lease"), 1);
}

TEST_F(Executor, TheBudgetEndsTheConnectOnTheMonotonicClockAndWithdrawsTheOverride) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  transport_->attach_after_reads = -1;
  // An unset budget and a budget of 0.0 both fall back to the default of 10 s, so zero does not
  // mean "give up at once". A positive value such as 2.5 is used as given.
  struct Case {
    std::optional<double> budget;
    double expect;
    const char* line;
  } cases[] = {{std::nullopt, 10.0, "did not connect within 10.0s"},
               {0.0, 10.0, "did not connect within 10.0s"},
               {2.5, 2.5, "did not connect within 2.5s"}};
  for (const auto& c : cases) {
    // Emptied for each case, so the check below sees only this run's withdrawal and proves there
    // was exactly one.
    transport_->cancelled.clear();
    const double before = slept();
    const ConnectResult r = run(c.budget);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, ERR_CONNECT_TIMEOUT);
    EXPECT_EQ(r.message, cp_l10n::t("connect_timeout"));
    // The tolerance leaves room for the slept total to miss the budget by a fraction of a second.
    EXPECT_NEAR(slept() - before, c.expect, 0.06);
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    EXPECT_EQ(transport_->cancelled, std::vector<std::string>{MAC});
    EXPECT_EQ(transport_->lease_depth, 0);
  }
}

TEST_F(Executor, AWallClockStepMidConnectNeitherEndsNorStretchesIt) {
  transport_->attach_after_reads = 5;
  const ConnectResult r = executor_->connect(
      MAC, 2.0,
      [this](int state, const std::string&) {
        // The jump happens while the connect is under way. With a deadline compared in wall-clock
        // time, the 2 s budget would be used up here and the badge, which attaches only after five
        // reads, would time out.
        if (state == CONNECT_CONNECTING) clock_.set_time(4.0e9);  // a boot-time forward step
      },
      nullptr);
  EXPECT_TRUE(r.ok) << r.message;
}

TEST_F(Executor, AUsbBadgeNeedsNoBridgeNoLockAndReportsOnlyConnected) {
  // With the bridge gone a connect can succeed only if the USB check is asked before the bridge is
  // looked for. The zero lease count below confirms that the transport was not leased.
  transport_->bridge = false;
  executor_->set_usb_check([](std::string_view mac) { return mac == MAC; });
  const ConnectResult r = run();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, cp_l10n::t("badge_connected"));
  ASSERT_EQ(steps_.size(), 1u);
  EXPECT_EQ(steps_[0].first, CONNECT_CONNECTED);
  EXPECT_EQ(transport_->count("acquire_lease"), 0);
  // A failing USB check is no USB badge.
  executor_->set_usb_check([](std::string_view) -> bool { throw std::runtime_error("tree gone"); });
  EXPECT_EQ(run().error_code, ERR_BRIDGE_ABSENT);
}

TEST_F(Executor, NoBridgeAnswersAbsentBeforeAnythingElse) {
  transport_->bridge = false;
  const ConnectResult r = run();
  EXPECT_EQ(r.error_code, ERR_BRIDGE_ABSENT);
  EXPECT_EQ(r.message, "No Talvenor bridge on this computer");
  EXPECT_TRUE(steps_.empty());
  // An executor built without a transport must answer like one whose bridge is absent, and must
  // accept null callbacks while doing so.
  BridgeConnectExecutor none(nullptr);
  EXPECT_FALSE(none.available());
  EXPECT_EQ(none.connect(MAC, std::nullopt, nullptr, nullptr).error_code, ERR_BRIDGE_ABSENT);
}

TEST_F(Executor, ASecondConnectOrAReleaseIsBusyWhileOneRuns) {
  std::atomic<bool> inside{false}, go{false};
  transport_->attach_after_reads = 0;
  std::thread first([&] {
    // The callback runs while the connect holds the executor's lock. Parking the thread in it
    // keeps the lock held for as long as the checks below need, with no guess about timing.
    executor_->connect(MAC, std::nullopt, [&](int state, const std::string&) {
      if (state != CONNECT_CONNECTING) return;
      inside = true;
      while (!go) std::this_thread::sleep_for(1ms);
    }, nullptr);
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  // A different address is refused too, since the lock belongs to the executor and not to a badge.
  EXPECT_EQ(executor_->connect(OTHER, std::nullopt, nullptr, nullptr).error_code, ERR_BRIDGE_BUSY);
  const ConnectResult rel = executor_->release_from_bridge(OTHER);
  EXPECT_EQ(rel.error_code, ERR_BRIDGE_BUSY);
  EXPECT_EQ(rel.message, cp_l10n::t("bridge_busy"));
  // Unlike connect and release, the bump has no busy result: once its short wait is over it
  // throws.
  EXPECT_THROW(executor_->bump_card_identity(), std::runtime_error);
  // Must come before the join, because the first thread leaves its callback only when it sees this
  // flag.
  go = true;
  first.join();
  // The answer is 1, as for the first bump on a fresh fixture, so the refused attempt above did
  // not bump anything.
  EXPECT_EQ(executor_->bump_card_identity(), 1);
}

TEST_F(Executor, PairingInTheSettingsWindowIsBusyAndAFailingCheckGoesOn) {
  BadgeLinkHooks h;
  h.pairing_in_settings = [](const std::string& mac) { return mac == MAC; };
  set_badgelink_hooks(h);
  const ConnectResult r = run();
  EXPECT_EQ(r.error_code, ERR_BRIDGE_BUSY);
  EXPECT_EQ(r.message, cp_l10n::t("pairing_in_settings"));
  h.pairing_in_settings = [](const std::string&) -> bool { throw std::runtime_error("settings unreadable"); };
  // The hooks are passed by value, so a change to h takes effect only after it is registered
  // again.
  set_badgelink_hooks(h);
  // A check that throws counts as "no pairing running"; unreadable settings must not lock the user
  // out of connecting.
  EXPECT_TRUE(run().ok);
}

TEST_F(Executor, AlreadyOnHandleZeroIsDoneWithoutAForceUnlessARelinkIsAsked) {
  transport_->put("primary", MAC, 60000.0);
  ConnectResult r = run();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(transport_->forced.empty());
  // The shortcut is answered by holds_primary alone, without a slot read.
  EXPECT_EQ(transport_->count("conn_info"), 0);

  // A relink takes only a link younger than the override plus 250 ms.
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::INFO);
  transport_->attach_after_reads = 3;
  transport_->attach_age_ms = 20.0;
  // The relink must not accept the link that is already there. At 60000 ms it is far older than
  // the override plus the 250 ms slack, so it is logged as old and polling goes on; the link that
  // appears after three reads is 20 ms old and is accepted.
  r = run(std::nullopt, /*relink=*/true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(transport_->forced, std::vector<std::string>{MAC});
  EXPECT_TRUE(cap.contains("is the OLD link (60000 ms old)"));
  EXPECT_EQ(transport_->count("holds_primary"), 1);  // not asked for the relink
}

TEST_F(Executor, ABadgeOnTheSecondarySlotIsPromotedOrForcedOnceItLeaves) {
  transport_->put("secondary", MAC);
  transport_->attach_after_reads = -1;
  // Promoted by the bridge: handle 0 freed, no override.
  int reads = 0;
  // The cancel callback doubles as a hook into the poll loop: it counts its own calls, changes the
  // slots at a chosen one and returns false, so the connect is not cancelled. Here the badge moves
  // to the primary slot at the third call.
  const ConnectResult promoted = executor_->connect(MAC, 2.0, nullptr, [&] {
    if (++reads == 3) transport_->put("primary", MAC, 10.0);
    return false;
  });
  EXPECT_TRUE(promoted.ok);
  EXPECT_TRUE(transport_->forced.empty());
  // Freeing handle 0 is what gives the bridge room to promote the badge, and it is asked for once,
  // not at each poll.
  EXPECT_EQ(transport_->count("free_primary_slot"), 1);

  // Gone from both slots before promotion: forced then, withdrawn on failure.
  transport_->slots = {};
  transport_->put("secondary", MAC);
  reads = 0;
  const ConnectResult left = executor_->connect(MAC, 1.0, nullptr, [&] {
    // An empty address clears the slot, so from the second call on the badge is on neither slot
    // and waiting for a promotion has no point any more.
    if (++reads == 2) transport_->put("secondary", "");
    return false;
  });
  EXPECT_EQ(left.error_code, ERR_CONNECT_TIMEOUT);
  // The override comes only after the badge has left its slot. The one withdrawal checked next
  // belongs to this run, because the promoted connect forced nothing and so had nothing to take
  // back.
  EXPECT_EQ(transport_->forced, std::vector<std::string>{MAC});
  EXPECT_EQ(transport_->cancelled, std::vector<std::string>{MAC});
}

// A failed slot read while a badge waits for promotion tells nothing about
// the badge: the executor keeps waiting and forces nothing, so the bridge's
// other slot is not dropped.
TEST_F(Executor, AFailedSlotReadKeepsTheWaitForPromotion) {
  transport_->put("secondary", MAC);
  transport_->attach_after_reads = -1;
  int polls = 0;
  const ConnectResult r = executor_->connect(MAC, 1.0, nullptr, [&] {
    if (++polls == 2) {
      // The flag is set directly on the fake, so its mutex is taken by hand, and only for this
      // block.
      std::lock_guard lock(transport_->mu);
      transport_->fail_conn_info = true;
    }
    return false;
  });
  EXPECT_EQ(r.error_code, ERR_CONNECT_TIMEOUT);
  // Reads start to fail at the second poll, so a count above two shows that polling went on after
  // a failure until the budget ended.
  EXPECT_GT(transport_->count("conn_info"), 2);
  EXPECT_TRUE(transport_->forced.empty()) << "a failed read was taken for the badge leaving its slot";
  // Without an override there is nothing to withdraw, even though the connect timed out.
  EXPECT_TRUE(transport_->cancelled.empty());
  EXPECT_EQ(transport_->lease_depth, 0);
}

TEST_F(Executor, WithoutTheOptionalOperationsTheSlowPathRunsAndNothingIsWithdrawn) {
  transport_->missing = {TransportOp::holds_primary, TransportOp::free_primary_slot, TransportOp::force_connect_fast,
                         TransportOp::cancel_force_connect};
  transport_->attach_after_reads = 1;
  EXPECT_TRUE(run().ok);
  // With force_connect_fast not offered, the connect falls back to connect_exclusive.
  EXPECT_EQ(transport_->count("connect_exclusive"), 1);
  EXPECT_EQ(transport_->count("holds_primary"), 0);
  transport_->fail_force = true;  // connect_exclusive runs out of time
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::INFO);
  const ConnectResult r = run();
  EXPECT_EQ(r.error_code, ERR_CONNECT_FAILED);
  // The text of the transport's exception is passed on behind the "Connect failed: " prefix.
  EXPECT_EQ(r.message, std::string("Connect failed: timed out connecting ") + MAC);
  // A transport that cannot withdraw the override gets a log line; the connect's own error is
  // still the one returned.
  EXPECT_TRUE(cap.contains("transport has no cancel_force_connect"));
}

TEST_F(Executor, CancelAndFailingCallbacksEndInTheirResultsWithTheLockFreeAgain) {
  transport_->attach_after_reads = -1;
  ConnectResult r = run(std::nullopt, false, [] { return true; });
  EXPECT_EQ(r.error_code, ERR_CANCELLED);
  EXPECT_EQ(r.message, "Cancelled");
  // The override had already been set when the cancel was seen, so it is withdrawn just as on a
  // timeout.
  EXPECT_EQ(transport_->cancelled.size(), 1u);

  // The exception comes from the first progress report, which precedes the lease; that is why the
  // lease count below stays at 1.
  r = executor_->connect(MAC, std::nullopt, [](int, const std::string&) { throw std::runtime_error("boom"); }, nullptr);
  EXPECT_EQ(r.error_code, ERR_CONNECT_FAILED);
  EXPECT_EQ(r.message, "Connect failed: boom");
  EXPECT_EQ(transport_->count("acquire_lease"), 1);  // only the cancelled connect leased

  // A lease that fails after the gate recorded the hold is given back.
  transport_->fail_lease = true;
  r = run();
  EXPECT_EQ(r.message, "Connect failed: gate refused");
  // One release belongs to the cancelled connect and one to the acquire that has just failed. The
  // connect whose callback threw adds none, as it held no lease.
  EXPECT_EQ(transport_->count("release"), 2);
  EXPECT_EQ(transport_->lease_depth, 0);
  transport_->fail_lease = false;
  transport_->attach_after_reads = 0;
  EXPECT_TRUE(run().ok);  // the lock was free again
}

TEST_F(Executor, ReleaseFromTheBridge) {
  BadgeLinkHooks h;
  std::vector<std::string> forgotten;
  h.forget = [&](const std::string& mac, const std::string& why) { forgotten.push_back(mac + "|" + why); };
  set_badgelink_hooks(h);

  ConnectResult r = executor_->disconnect(MAC);  // reported done although on no slot
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, cp_l10n::t("badge_disconnected"));
  // The badge's live session is dropped together with its link, with this fixed text as the
  // reason.
  EXPECT_EQ(forgotten, std::vector<std::string>{std::string(MAC) + "|released from the bridge"});
  EXPECT_EQ(transport_->cancelled.size(), 1u);  // withdrawn although never forced
  EXPECT_EQ(transport_->lease_depth, 0);

  transport_->missing = {TransportOp::disconnect_badge};
  r = executor_->disconnect(MAC);
  EXPECT_EQ(r.error_code, ERR_CONNECT_FAILED);
  EXPECT_EQ(r.message, cp_l10n::t("disconnect_failed"));
  // The override is withdrawn even when the transport cannot disconnect the badge; left in place,
  // it could pull the badge back to the bridge.
  EXPECT_EQ(transport_->cancelled.size(), 2u);

  transport_->fail_lease = true;
  const int releases = transport_->count("release");
  r = executor_->disconnect(MAC);
  EXPECT_EQ(r.message, "Disconnect failed: gate refused");
  EXPECT_EQ(transport_->count("release"), releases + 1);  // the hold the failed acquire recorded
  EXPECT_EQ(transport_->lease_depth, 0);
  EXPECT_EQ(transport_->cancelled.size(), 3u);

  executor_->set_usb_check([](std::string_view) { return true; });
  r = executor_->disconnect(MAC);
  EXPECT_TRUE(r.ok);
  // A USB badge has no bridge link to give up, so the call succeeds with an empty message and, as
  // the next line checks, withdraws nothing.
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(transport_->cancelled.size(), 3u);

  // Removes the USB check, which would otherwise go on claiming the badge as a USB one.
  executor_->set_usb_check(nullptr);
  transport_->bridge = false;
  r = executor_->release_from_bridge(MAC);
  EXPECT_EQ(r.error_code, ERR_BRIDGE_ABSENT);
  EXPECT_EQ(transport_->cancelled.size(), 3u);
}

TEST_F(Executor, CardIdentityBump) {
  EXPECT_EQ(executor_->bump_card_identity(), 1);
  transport_->missing = {TransportOp::bump_card_identity};
  // No value means there is nothing that could bump, either because the operation is not offered
  // or because the bridge is absent. A held lock is reported differently, by an exception.
  EXPECT_EQ(executor_->bump_card_identity(), std::nullopt);
  transport_->bridge = false;
  EXPECT_EQ(executor_->bump_card_identity(), std::nullopt);
}

TEST_F(Executor, SlotReadsCompareAddressesWithoutCaseAndCheckTheLinkAge) {
  // The address is on both slots, in lower case on the primary one, so the checks below show both
  // that case is ignored and that the primary slot wins.
  transport_->put("primary", "c2:0a:1b:3c:4d:5e", 1000.0);
  transport_->put("secondary", MAC);
  EXPECT_EQ(executor_->_slot_of(MAC), "primary");
  EXPECT_EQ(executor_->_find_connected(MAC), "primary");
  // The age limit is inclusive: a link of 1000 ms passes a limit of 1000 and fails one of 999.
  EXPECT_EQ(executor_->_find_connected(MAC, 1000.0), "primary");
  EXPECT_EQ(executor_->_find_connected(MAC, 999.0), std::nullopt);
  // With a limit given, an age of zero and a missing age are both refused, since neither proves
  // that the link is new.
  for (std::optional<double> age : {std::optional<double>(0.0), std::optional<double>()}) {
    transport_->slots.primary.connected_for_ms = age;
    EXPECT_EQ(executor_->_find_connected(MAC, 1000.0), std::nullopt);
  }
  transport_->slots.primary = {};
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::INFO);
  // A badge on the secondary slot does not count as connected, because the FIDO proxy serves
  // handle 0 only.
  EXPECT_EQ(executor_->_find_connected(MAC), std::nullopt);
  EXPECT_TRUE(cap.contains("is on the secondary slot"));
  transport_->fail_conn_info = true;
  EXPECT_EQ(executor_->_find_connected(MAC), std::nullopt);
  // _find_connected turns a failed read into "not found", while _slot_of lets the exception
  // through, so its caller can tell a failed read from a badge that is on no slot.
  EXPECT_THROW(executor_->_slot_of(MAC), std::runtime_error);
}

TEST_F(Executor, BadgeLinkStep) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  EXPECT_EQ(executor_->_badgelink(MAC, 5.0, false, nullptr, nullptr), std::nullopt);  // no client

  BadgeLinkHooks h;
  std::string mode = "observe";
  std::optional<std::string> answer;
  bool crash = false;
  int handoffs = 0;
  double deadline_seen = 0.0;
  // These lambdas capture by reference, so changing mode, answer or crash below takes effect at
  // once. Only a new or replaced hook needs another registration.
  h.mode = [&] { return mode; };
  h.plugin_installed = [] { return true; };
  h.logon_handoff = [&](BridgeTransport*, const std::string&, double deadline, bool, BadgeLinkHooks::ShowCode,
                        std::function<bool()>) -> std::optional<std::string> {
    ++handoffs;
    deadline_seen = deadline;
    if (crash) throw std::runtime_error("relay key lost");
    return answer;
  };
  set_badgelink_hooks(h);
  const double mono_now = std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
  const double wall_now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  EXPECT_EQ(executor_->_badgelink(MAC, mono_now + 7.0, true, nullptr, nullptr), std::nullopt);
  // The hand-off wants wall-clock seconds: a deadline 7 s ahead on the monotonic clock must arrive
  // as 7 s ahead on the wall clock.
  EXPECT_NEAR(deadline_seen, wall_now + 7.0, 1e-6);

  answer = "ticket refused";
  auto r = executor_->_badgelink(MAC, 5.0, false, nullptr, nullptr);
  ASSERT_TRUE(r);
  // A refusal ends the connect even in "observe" mode, and the user sees a general text, not the
  // reason "ticket refused".
  EXPECT_EQ(r->message, cp_l10n::t("secure_link_failed"));
  h.refused = [](const std::string&) -> std::optional<std::string> { return "retired"; };
  set_badgelink_hooks(h);
  r = executor_->_badgelink(MAC, 5.0, false, nullptr, nullptr);
  ASSERT_TRUE(r);
  // The hand-off's answer is unchanged; the refused hook alone turns the message into the one for
  // a retired badge.
  EXPECT_EQ(r->message, cp_l10n::t("badge_retired"));

  crash = true;
  // A crash is treated differently from a refusal: "observe" logs it and lets the connect succeed,
  // while "enforce", tried below, fails the connect.
  EXPECT_EQ(executor_->_badgelink(MAC, 5.0, false, nullptr, nullptr), std::nullopt);
  EXPECT_TRUE(cap.contains("cp_connect: badgelink step crashed for"));
  mode = "enforce";
  r = executor_->_badgelink(MAC, 5.0, false, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_code, ERR_CONNECT_FAILED);

  // No plug-in: pairing at the logon screen shows the code split after three characters.
  crash = false;
  answer.reset();
  h.plugin_installed = [] { return false; };
  h.pairing_enabled = [] { return true; };
  h.logon_handoff = [&](BridgeTransport*, const std::string&, double, bool, BadgeLinkHooks::ShowCode show,
                        std::function<bool()>) -> std::optional<std::string> {
    ++handoffs;
    if (show) show("123456");
    return std::nullopt;
  };
  set_badgelink_hooks(h);
  const int before = handoffs;
  // The code can be shown only through the progress callback, so without one the pairing is
  // skipped and the connect goes on, although mode still answers "enforce".
  EXPECT_EQ(executor_->_badgelink(MAC, 5.0, false, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(handoffs, before);  // no progress: no hand-off
  std::vector<std::pair<int, std::string>> seen;
  executor_->_badgelink(MAC, 5.0, false, [&](int s, const std::string& t) { seen.emplace_back(s, t); }, nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, CONNECT_PAIRING);
  EXPECT_EQ(seen[0].second, cp_l10n::t("pair_code", Json{{"code", "123 456"}}));
}

}  // namespace
}  // namespace talvenor::logon
