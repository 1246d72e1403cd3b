/*
 * Runs Carriage::notify_paired against a fake world whose routes, random draws, hand-off and badge
 * answers each test sets. Most calls go through refusal(), which turns a NotifyError into its
 * text, so the exact words shown to the user are compared. The cases follow the method's own
 * order: organisation check, live session or hand-off, locks, then the send and its errors. The
 * world also records what was asked of the badge, and tests count those entries to see which flags
 * or id really went out.
 */
#include <gtest/gtest.h>

#include <thread>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/agent/durer_notify.h"
#include "badgelink/agent/paired_plugin.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;
using fake::KEY;
using fake::TAG;

// Starts each test on a PC without an organisation, with a route for the badge but no session,
// plugin or bridge. Tests add what they need.
struct NotifyTest : ::testing::Test {
  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  // Built from the world's state, clock and sleeper, so it has to be declared after w.
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};

  void SetUp() override {
    w.org = false;
    w.route_on(2);
  }
  // Supplies the two things a call without a session asks for first: a plugin and a bridge. The
  // signer returns 64 zero bytes, which is enough because the hand-off itself is played by
  // w.handoff.
  void pair_and_bridge() {
    w.paired = std::make_shared<bl::paired_plugin::PairedPlugin>(
        bl::credential::Signer(bl::credential::Signer::SignFunction([](bl::credential::ByteView) { return Bytes(64, 0); })),
        Bytes{}, Bytes{}, Bytes{});
    w.bridge = BridgeServiceTransport::create({});  // a real transport over no bridge service
  }
  // The user text of the refusal, or "" when none came.
  std::string refusal(const std::function<void()>& call) {
    // Catches NotifyError alone, so an exception of another type leaves the helper and fails the
    // test instead of passing for a refusal.
    try {
      call();
    } catch (const NotifyError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(NotifyTest, OrganisationPcRefusesEverything) {
  w.org = true;
  EXPECT_EQ(refusal([&] { c.notify_paired(KEY, "find"); }),
            "this PC belongs to an organisation: Find and messages for its badges are sent from QDM");
  // The unknown kind gets the organisation text here and invalid_argument further down, which
  // fixes the order of the two checks.
  EXPECT_EQ(refusal([&] { c.notify_paired(KEY, "dance"); }),
            "this PC belongs to an organisation: Find and messages for its badges are sent from QDM");
  w.org = false;
  EXPECT_THROW(c.notify_paired(KEY, "dance"), std::invalid_argument);
}

TEST_F(NotifyTest, FindFlagsFollowSecondsAndCallerFlags) {
  w.st._put(KEY, w.relayed());
  // The fake answers with the seconds it was given, so the return value shows that the agent's
  // result is passed through. The entries counted below hold the seconds and then the flags.
  EXPECT_EQ(c.notify_paired(KEY, "find"), 30);
  EXPECT_EQ(c.notify_paired(KEY, "find", 0), 0);
  // Flags of 0 from the caller must not be taken for missing flags: "find 30 0" is expected, not
  // "find 30 7".
  EXPECT_EQ(c.notify_paired(KEY, "find", 30, 0), 30);
  EXPECT_EQ(c.notify_paired(KEY, "find", 10, 5), 10);
  EXPECT_EQ(w.count("find 30 7"), 1u);
  EXPECT_EQ(w.count("find 0 0"), 1u);
  EXPECT_EQ(w.count("find 30 0"), 1u);
  EXPECT_EQ(w.count("find 10 5"), 1u);
  EXPECT_EQ(w.count("handoff reuse=0 followups=0"), 0u);  // served over the live session
  EXPECT_EQ(logs.handler().messages().back(), "badgelink: " + TAG + ": find sent from this PC (10)");
}

TEST_F(NotifyTest, MessageIdIsDrawnNeverZeroOrPassedUnchanged) {
  w.st._put(KEY, w.relayed());
  // The two zeros must be skipped. The third draw is the largest 32-bit value and has to come
  // through as a positive number.
  w.draws = {0, 0, 4294967295u};
  EXPECT_EQ(c.notify_paired(KEY, "message", 30, std::nullopt, "hi"), 4294967295);
  EXPECT_EQ(c.notify_paired(KEY, "message", 30, std::nullopt, "hi", 0), 0);
  EXPECT_EQ(w.count("message 0 hi"), 1u);
}

TEST_F(NotifyTest, BadgeRefusalsBecomeUserTexts) {
  struct Case {
    std::function<std::int64_t()> raise;
    std::string text;
    // Whether the session must be gone from the table afterwards; that is so only for the error
    // that means a broken session.
    bool dropped;
  };
  const std::vector<Case> cases = {
      {[]() -> std::int64_t { throw bl::durer_notify::NotifyRefused(0x6985); },
       "the badge belongs to an organisation: only its QDM may send it a Find or a message", false},
      {[]() -> std::int64_t { throw bl::durer_notify::NotifyRefused(0x6D00); },
       "the badge's firmware has no Find or messages", false},
      {[]() -> std::int64_t { throw bl::durer_notify::NotifyRefused(0x6a80); }, "the badge refused (SW 6A80)", false},
      {[]() -> std::int64_t { throw bt::BadgeBusy("prompt"); },
       "the badge is busy (a prompt on its screen?); try again in a moment", false},
      {[]() -> std::int64_t { throw bl::WireFormatError("short answer"); },
       "the session with the badge broke (WireFormatError: short answer)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Each row gets a new session, and the local pointer keeps it alive so its lock can still be
    // tested after the table has dropped it.
    LivePtr live = w.relayed();
    w.st._put(KEY, live);
    w.find = [&k](std::int64_t, std::int64_t) { return k.raise(); };
    EXPECT_EQ(refusal([&] { c.notify_paired(KEY, "find"); }), k.text);
    EXPECT_EQ(w.st.get(KEY) == nullptr, k.dropped);
    // Whichever way the call ended, it must have given the session's lock back.
    EXPECT_TRUE(live->lock.try_lock());
    live->lock.unlock();
  }
  bool reason = false;
  for (const auto& m : logs.handler().messages())
    reason = reason || m.find("(find failed: WireFormatError: short answer)") != std::string::npos;
  EXPECT_TRUE(reason);
  // Another error passes unchanged.
  w.st._put(KEY, w.relayed());
  // A logic_error does not count as a lost session, so it must arrive with its own type and not as
  // a NotifyError.
  w.find = [](std::int64_t, std::int64_t) -> std::int64_t { throw std::logic_error("bug"); };
  EXPECT_THROW(c.notify_paired(KEY, "find"), std::logic_error);
}

// Walks one badge through the stages in turn: not paired, not on the bridge, handed off without a
// session, handed off with one, and finally gone from the bridge. Each stage builds on the state
// the one before left.
TEST_F(NotifyTest, WithoutSessionTheBadgeIsHandedOffThroughTheBridge) {
  EXPECT_EQ(refusal([&] { c.notify_paired(KEY, "find"); }),
            "this PC holds no session with the badge and is not paired with it: pair it first (Pair the selected "
            "badge)");
  pair_and_bridge();
  EXPECT_EQ(refusal([&] { c.notify_paired(KEY, "find"); }), "the badge is not on this PC's bridge (not on the bridge)");
  EXPECT_TRUE(w.st._badge_lock(KEY)->try_lock());  // free again at once after the skip
  w.st._badge_lock(KEY)->unlock();

  w.handoff = [] { return std::string("handed off"); };  // but no session came of it
  EXPECT_EQ(refusal([&] { c.notify_paired(KEY, "find"); }), "no session with the badge");

  // The session appears in the table during the hand-off, which is where notify_paired looks once
  // the call returns.
  w.handoff = [this] {
    w.st._put(KEY, w.relayed());
    return std::string("handed off");
  };
  EXPECT_EQ(c.notify_paired(KEY, "find"), 30);

  // The session from the previous step is still live, so no hand-off is tried; the missing route
  // shows only when a tunnel is wanted.
  w.routes.clear();  // the badge left the bridge
  EXPECT_EQ(refusal([&] { c.notify_paired(KEY, "find"); }), "the badge left the bridge");
}

TEST_F(NotifyTest, BusyLocksRefuse) {
  pair_and_bridge();
  auto badge = w.st._badge_lock(KEY);
  badge->lock();
  std::string text;
  // The call runs in a second thread because this one holds the lock, and a standard timed mutex
  // must not be tried by its owner. The last argument limits the wait to 0.05 s.
  std::thread t([&] { text = refusal([&] { c.notify_paired(KEY, "find", 30, {}, "", {}, false, false, 0.05); }); });
  t.join();
  badge->unlock();
  EXPECT_EQ(text, "the badge is busy; try again");

  LivePtr live = w.relayed();
  // With a session in the table the badge's lock is no longer asked for, so this part reaches the
  // session's own lock.
  w.st._put(KEY, live);
  live->lock.lock();
  std::thread u([&] { text = refusal([&] { c.notify_paired(KEY, "find", 30, {}, "", {}, false, false, 0.05); }); });
  u.join();
  live->lock.unlock();
  EXPECT_EQ(text, "the session with the badge is busy; try again");
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
