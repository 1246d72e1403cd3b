/*
 * Drives State with readings of the bridge's links and checks which arrivals start, how each ends
 * and what it leaves behind. In most tests the rig queues the arrival instead of starting a
 * thread, so a test can look at the busy marks, move the fake clock or change the rig before
 * run_queued carries it out. The last two tests use real threads to race readings against each
 * other and against the stop. Tables are read under the state's lock, because arrivals change them
 * from their own threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "badge/link/badgelink_sessions_fake.h"
#include "badgelink/agent/durer_plugin.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
using namespace std::chrono_literals;

ConnectedBadges reading(std::initializer_list<std::pair<std::string, std::string>> entries) {
  ConnectedBadges out;
  for (const auto& [mac, slot] : entries) out.put(mac, slot);
  return out;
}

// Gives the same address with its bytes in the opposite order, so 02:10:20:30:00:01 becomes
// 01:00:30:20:10:02. The text takes 17 characters and a terminator, which fits the buffer.
std::string reversed_text(const std::string& colon) {
  Bytes b = bt::mac_bytes(colon);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[5], b[4], b[3], b[2], b[1], b[0]);
  return buf;
}

struct ArrivalsTest : ::testing::Test {
  BadgeLinkBridgeRig rig;
  // Refers into the rig, so the rig must be declared first; the key below is read from it as well.
  State& st = *rig.st;
  Bytes key = bt::mac_key(rig.mac);
  core::logging::ScopedCapture logs{LOGGER_NAME};

  void read(const ConnectedBadges& cur) { st.links_changed(rig.transport, &cur); }
  // The time recorded for the last failed arrival, or none when there is no entry; the retry wait
  // is measured from it.
  std::optional<double> stamp() {
    std::lock_guard g(st._lock);
    const auto it = st._arrivals_failed.find(key);
    return it == st._arrivals_failed.end() ? std::nullopt : std::optional<double>(it->second);
  }
  bool busy() {
    std::lock_guard g(st._lock);
    // Looks at both marks, as they are set and cleared together and either one left over would be
    // an error.
    return st._arrivals_busy.count(key) || st._arrivals_started.count(key);
  }
};

// Follows one badge through its whole stay: queued, pending, handed off, passed over while
// relayed, and dropped once it leaves the primary slot.
TEST_F(ArrivalsTest, ArrivesOnceHandsOffAndDropsTheSessionWhenTheBadgeLeaves) {
  // Both byte orders of one badge in one reading: one arrival.
  read(reading({{rig.mac, "primary"}, {reversed_text(rig.mac), "primary"}}));
  EXPECT_EQ(rig.queued_count(), 1u);
  EXPECT_TRUE(st.arrival_pending(rig.mac));
  read(reading({{rig.mac, "primary"}}));  // still under way: no second arrival
  EXPECT_EQ(rig.run_queued(), 1u);
  EXPECT_FALSE(st.arrival_pending(rig.mac));
  EXPECT_FALSE(busy());
  EXPECT_EQ(stamp(), std::nullopt);
  const LivePtr live = st.get(key);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->relay_to, std::optional<std::string>("BR-7"));
  // Named by the route's address reversed, which is the display order here.
  EXPECT_TRUE(logs.contains("badgelink: " + rig.mac + " arrived - relay key handed off in "));

  read(reading({{rig.mac, "primary"}}));  // relayed: nothing to do
  EXPECT_EQ(rig.queued_count(), 0u);
  read(reading({{rig.mac, "secondary"}}));  // moved to the other slot: dropped, never arrived
  EXPECT_EQ(rig.queued_count(), 0u);
  EXPECT_EQ(st.get(key), nullptr);
  EXPECT_TRUE(logs.contains("dropped (its badge left the bridge's slot)"));
}

TEST_F(ArrivalsTest, AnEmptyReadingDropsRelayedSessionsAndRefusalsOnly) {
  // The relayed session stands for a badge the bridge holds a key for. The other, over USB and
  // with no relay, must survive although its badge is not in the reading either.
  auto relayed = std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{1}, std::nullopt, std::nullopt, key, 0.0,
                                               std::string("BR-7"));
  const Bytes other = {0x01, 0x01, 0x01, 0x01, 0x01, 0x02};
  auto unrelayed = std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{}, std::nullopt, std::nullopt, other,
                                                 0.0, std::nullopt, true);
  st._put(key, relayed);
  st._put(other, unrelayed);
  {
    std::lock_guard g(st._lock);
    st._refused[key] = "retired";
  }
  // A null reading is treated as an empty one, so no badge is in the primary slot.
  st.links_changed(rig.transport, nullptr);
  EXPECT_EQ(st.get(key), nullptr);
  EXPECT_EQ(st.get(other), unrelayed);
  EXPECT_EQ(st.refused(key), std::nullopt);
  EXPECT_EQ(rig.queued_count(), 0u);
}

// Expected per badge: a arrives once, b arrives once although it is listed in both byte orders, c
// is passed over because it is relayed, and d is only in the secondary slot. The two unreadable
// texts are skipped without disturbing the rest.
TEST_F(ArrivalsTest, AMixedReadingKeysEveryTextOnceWhateverItsShape) {
  const Bytes a = {0x02, 0x10, 0x20, 0x30, 0x00, 0x01};
  const Bytes b = {0x02, 0x10, 0x20, 0x30, 0x00, 0x02};
  const Bytes c = {0x02, 0x10, 0x20, 0x30, 0x00, 0x03};
  const Bytes d = {0x02, 0x10, 0x20, 0x30, 0x00, 0x04};
  auto relayed = std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{1}, std::nullopt, std::nullopt,
                                               bt::mac_key(c), 0.0, std::string("BR-7"));
  st._put(c, relayed);
  {
    std::lock_guard g(st._lock);
    st._refused[bt::mac_key(c)] = "retired";
    st._refused[bt::mac_key(d)] = "retired";
  }
  read(reading({{" 02:10:20:30:00:01\t", "primary"},  // blanks round the text: the full reader
                {"not a mac", "primary"},
                {"02-10-20-30-00-04", "secondary"},
                {"0210203000", "primary"},
                {"02:00:30:20:10:02", "primary"},  // b, reversed
                {"021020300003", "primary"},
                {"02:10:20:30:00:02", "primary"}}));
  std::lock_guard g(st._lock);
  EXPECT_EQ(st._arrivals_busy, (std::set<Bytes>{bt::mac_key(a), bt::mac_key(b)}));
  // Being in the reading as plain hex digits is enough for c to keep both its session and its
  // refusal.
  EXPECT_EQ(st._live.count(bt::mac_key(c)), 1u);
  EXPECT_EQ(st._refused.count(bt::mac_key(c)), 1u);
  // The secondary slot does not count, so d loses its refusal.
  EXPECT_EQ(st._refused.count(bt::mac_key(d)), 0u);
}

TEST_F(ArrivalsTest, WithoutAPluginOrARememberedBadgeOnlyTheTransportIsNoted) {
  // With no agent and no remembered badge, the reading stops before it drops anything, so the
  // relayed session stays although its badge is absent.
  rig.machine = false;
  const LivePtr relayed = std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{1}, std::nullopt, std::nullopt,
                                                        key, 0.0, std::string("BR-7"));
  st._put(key, relayed);
  st.links_changed(rig.transport, nullptr);
  EXPECT_EQ(st.get(key), relayed);
  EXPECT_EQ(rig.queued_count(), 0u);
}

// What each way an arrival ends logs, records and leaves for the next reading.
TEST(ArrivalOutcomes, EachExceptionClassHasItsOutcome) {
  // What the arrival leaves as its retry stamp: no entry after success, a back-dated one after a
  // busy badge, and the current time after other endings.
  enum class Stamp { none, busy, clock };
  struct Case {
    const char* what;
    std::function<void(BadgeLinkBridgeRig&)> setup;
    std::string log;  // a line that must be there; empty: no line at all
    std::optional<std::string> refusal;
    Stamp stamp;
  };
  const Case cases[] = {
      {"handed off", [](BadgeLinkBridgeRig&) {}, "arrived - relay key handed off in", std::nullopt, Stamp::none},
      {"no plugin",
       [](BadgeLinkBridgeRig& r) {
         r.machine = false;  // a remembered badge lets the reading through; no ticket for this one
         r.pairing_on = true;
         r.remembers = true;
       },
       "", std::nullopt, Stamp::clock},
      {"retired",
       [](BadgeLinkBridgeRig& r) {
         // Opening a session first yields the badge's credential, whose subject is then listed as
         // retired.
         auto s = r.bench.open();
         r.bench.pc->set_retired_owners({s->peer_cred->subject_kid()});
       },
       "arrived - the organisation retired this badge; its logon tile is held", std::string("retired"), Stamp::clock},
      {"not badge link, enforce",
       [](BadgeLinkBridgeRig& r) {
         r.badge->set_caps(devices::DEFAULT_BADGE_CAPS);
         r.mode = "enforce";
       },
       "arrived - the badge does not advertise badgelink; the organisation refuses such badges: its logon tile is held",
       std::string("not_badgelink"), Stamp::clock},
      {"not badge link, observe", [](BadgeLinkBridgeRig& r) { r.badge->set_caps(devices::DEFAULT_BADGE_CAPS); },
       "arrived - the badge does not advertise badgelink; legacy relay", std::nullopt, Stamp::clock},
      {"skipped", [](BadgeLinkBridgeRig& r) { r.fake.v2_bridge()->set_relay_handler({}); },
       "arrived - the bridge has no badgelink relay endpoint (0x52); legacy relay", std::nullopt, Stamp::clock},
      {"busy", [](BadgeLinkBridgeRig& r) { r.transport->raise = [] { throw bt::BadgeBusy("badge busy"); }; },
       "arrived - busy (BadgeBusy: badge busy; a prompt on its screen?); relay key handoff again in 5 s",
       std::nullopt, Stamp::busy},
      {"bridge fails", [](BadgeLinkBridgeRig& r) { r.transport->fail = true; },
       "arrived - no secure relay (BadgeTransportError: no connected bridge available); legacy relay", std::nullopt,
       Stamp::clock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BadgeLinkBridgeRig rig;
    c.setup(rig);
    State& st = *rig.st;
    const Bytes key = bt::mac_key(rig.mac);
    {
      std::lock_guard g(st._lock);
      // The arrival that succeeds must remove this entry, and the retired one must replace it with
      // its own reason. A failure that sets no refusal leaves it alone, so those cases don't check
      // it.
      st._refused[key] = "not_badgelink";  // an arrival that ends well clears it
    }
    // Starts after the setup, so lines logged while preparing the rig don't count towards the
    // case.
    core::logging::ScopedCapture logs(LOGGER_NAME);
    const ConnectedBadges cur = reading({{rig.mac, "primary"}});
    st.links_changed(rig.transport, &cur);
    ASSERT_EQ(rig.run_queued(), 1u);
    if (c.log.empty()) {
      // A badge without a plugin ends silently, yet the check below still expects a stamp, which
      // keeps each new reading from trying it again.
      EXPECT_TRUE(logs.messages().empty());
    } else {
      EXPECT_TRUE(logs.contains(c.log)) << ::testing::PrintToString(logs.messages());
    }
    std::lock_guard g(st._lock);
    const auto refusal = st._refused.find(key);
    if (c.stamp == Stamp::none) {
      EXPECT_EQ(refusal, st._refused.end());
    } else if (c.refusal) {
      ASSERT_NE(refusal, st._refused.end());
      EXPECT_EQ(refusal->second, *c.refusal);
    }
    const auto stamp = st._arrivals_failed.find(key);
    const double now = st.mono();
    switch (c.stamp) {
      case Stamp::none:
        EXPECT_EQ(stamp, st._arrivals_failed.end());
        break;
      case Stamp::busy:
        ASSERT_NE(stamp, st._arrivals_failed.end());
        // Only the short busy wait is left until the badge is due again.
        EXPECT_NEAR(stamp->second, now - ARRIVAL_RETRY_SEC + BUSY_RETRY_SEC, 1e-6);
        break;
      case Stamp::clock:
        ASSERT_NE(stamp, st._arrivals_failed.end());
        EXPECT_NEAR(stamp->second, now, 1e-6);
        break;
    }
    EXPECT_TRUE(st._arrivals_busy.empty());
    EXPECT_TRUE(st._arrivals_started.empty());
    // A retired badge is also reported, exactly once and with the arrival named as the place.
    if (c.refusal == std::optional<std::string>("retired")) {
      const auto events = rig.reports_of("retired_badge_refused");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].second["where"], "arrival");
    }
  }
}

TEST_F(ArrivalsTest, AMissingRouteIsLoggedByTheBadgeKey) {
  // With the badge detached, the route look-up finds nothing, so the arrival never learns the
  // route's address and its log line falls back to the key.
  rig.fake.v2_bridge()->detach_badge(1);
  read(reading({{rig.mac, "primary"}}));
  rig.run_queued();
  EXPECT_TRUE(logs.contains("badgelink: " + key_hex(key) +
                            " arrived - no secure relay (BadgeTransportError: the badge is not on the bridge's route "
                            "list); legacy relay"));
}

// Walks through both waits on the fake clock. After a failure, 299 s is too early and 301 s is
// enough; after a busy end, 4.9 s is too early and 5.1 s is enough.
TEST_F(ArrivalsTest, RetriesWaitForTheirStamp) {
  rig.transport->fail = true;
  read(reading({{rig.mac, "primary"}}));
  rig.run_queued();
  rig.clock.advance(299s);
  read(reading({{rig.mac, "primary"}}));
  EXPECT_EQ(rig.queued_count(), 0u);
  rig.clock.advance(2s);
  rig.transport->fail = false;
  // Replaces the failure by a busy badge, so the next stamp is the back-dated kind.
  rig.transport->raise = [] { throw bt::BadgeBusy(); };
  read(reading({{rig.mac, "primary"}}));
  EXPECT_EQ(rig.run_queued(), 1u);  // busy now
  rig.clock.advance(4900ms);
  read(reading({{rig.mac, "primary"}}));
  EXPECT_EQ(rig.queued_count(), 0u);
  rig.clock.advance(200ms);
  rig.transport->raise = nullptr;
  read(reading({{rig.mac, "primary"}}));
  EXPECT_EQ(rig.run_queued(), 1u);
  EXPECT_TRUE(st.get(key) && st.get(key)->relay_to);
  // forget_all clears the stamps.
  rig.transport->fail = true;
  // The badge is relayed by now and would be passed over; the empty reading drops its session so
  // that it can arrive and fail once more.
  read(reading({}));
  read(reading({{rig.mac, "primary"}}));
  rig.run_queued();
  EXPECT_TRUE(stamp());
  st.forget_all();
  EXPECT_FALSE(stamp());
}

TEST_F(ArrivalsTest, ALockedBadgeIsLeftToItsHolder) {
  {
    std::lock_guard g(st._lock);
    st._refused[key] = "not_badgelink";
    // Old enough for the badge to be due, so the arrival is queued; its end must remove the stamp
    // along with the refusal.
    st._arrivals_failed[key] = -1000.0;
  }
  read(reading({{rig.mac, "primary"}}));
  const auto badge_lock = st._badge_lock(key);
  std::lock_guard held(*badge_lock);
  // A separate thread is needed because trying a std::timed_mutex again from the thread that
  // already owns it is undefined behaviour.
  std::thread runner([&] { rig.run_queued(); });  // the lock is held by this thread
  runner.join();
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(stamp(), std::nullopt);
  EXPECT_EQ(st.refused(key), std::nullopt);
  EXPECT_EQ(st.get(key), nullptr);
  // Not a single frame went to the badge while its lock was held elsewhere.
  EXPECT_EQ(rig.frames.load(), 0);
}

TEST_F(ArrivalsTest, PendingOnlyWithinTheBudget) {
  EXPECT_FALSE(st.arrival_pending(std::string("not a mac")));
  EXPECT_FALSE(st.arrival_pending(rig.mac));
  read(reading({{rig.mac, "primary"}}));
  // Either byte order of the address leads to the same key, so both find the arrival.
  EXPECT_TRUE(st.arrival_pending(reversed_text(rig.mac)));
  // The arrival stays queued while the clock moves: at 4.99 s it is within the budget, and at 5.01
  // s it is past it.
  rig.clock.advance(4990ms);
  EXPECT_TRUE(st.arrival_pending(key));
  rig.clock.advance(20ms);
  EXPECT_FALSE(st.arrival_pending(key));  // still running, no longer pending
  EXPECT_TRUE(busy());
  // Lets the queued arrival run to its end while the rig is still there.
  rig.run_queued();
}

// A failed start must leave no busy mark and no stamp, otherwise the next reading would pass over
// the badge. It is logged as one warning.
TEST_F(ArrivalsTest, AThreadThatCannotStartIsUndoneWithoutAStamp) {
  {
    std::lock_guard g(rig.mu);
    rig.spawn_ok = false;
  }
  read(reading({{rig.mac, "primary"}}));
  EXPECT_FALSE(busy());
  EXPECT_EQ(stamp(), std::nullopt);
  EXPECT_EQ(logs.handler().messages_at(core::logging::WARNING).size(), 1u);
  {
    std::lock_guard g(rig.mu);
    rig.spawn_ok = true;
  }
  read(reading({{rig.mac, "primary"}}));
  EXPECT_EQ(rig.queued_count(), 1u);  // the next reading tries again
  rig.run_queued();
}

// Overlapping readings on real threads start one arrival per badge.
TEST(ArrivalThreads, OverlappingReadingsStartOneArrival) {
  BadgeLinkBridgeRig rig;
  StateOptions o = rig.options();
  o.spawn = nullptr;  // the module's own spawner
  State st(std::move(o));
  rig.transport->fail = true;  // ends at once
  const ConnectedBadges cur = reading({{rig.mac, "primary"}});
  std::vector<std::thread> readers;
  // Eighty readings in all, from four threads that share one unchanging reading.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) st.links_changed(rig.transport, &cur);
    });
  for (auto& t : readers) t.join();
  // Comes before the count below, so arrivals still running have ended by then.
  EXPECT_EQ(st._spawner.shutdown(5s), 0u);
  // A claim is made under the lock, and the failure stamp replaces the busy mark under the same
  // lock, so no reading finds a gap to start a second arrival.
  EXPECT_EQ(rig.transport->calls.load(), 1);  // one arrival; its stamp holds the others back
}

// Readings racing the ordered stop: arrivals started before it end and clear
// their marks, those refused after it are undone; no badge stays marked busy.
TEST(ArrivalThreads, ReadingsRacingTheStopLeaveNoBadgeBusy) {
  BadgeLinkBridgeRig rig;
  StateOptions o = rig.options();
  o.spawn = nullptr;
  State st(std::move(o));
  rig.transport->fail = true;
  const ConnectedBadges cur = reading({{rig.mac, "primary"}});
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      st.links_changed(rig.transport, &cur);
      std::lock_guard g(st._lock);
      // Without this, the first failure's stamp would hold back the later readings, and few of
      // them would try to start a thread around the stop.
      st._arrivals_failed.clear();  // every reading tries again
    }
  });
  // Stops the spawner at some point during the readings, so some starts succeed and others may be
  // refused.
  std::thread stopper([&] { st._spawner.shutdown(5s); });
  reader.join();
  stopper.join();
  // Asked again once both threads are joined, to show that no arrival is left before the marks are
  // read.
  EXPECT_EQ(st._spawner.shutdown(5s), 0u);
  std::lock_guard g(st._lock);
  EXPECT_TRUE(st._arrivals_busy.empty());
  EXPECT_TRUE(st._arrivals_started.empty());
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
