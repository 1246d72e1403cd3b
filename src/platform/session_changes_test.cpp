/*
 * Checks the retry back-off and subscribe_when_available() without real pauses, and makes one real
 * subscribe() call against a bus address that does not exist. In BusRig the wait callback moves
 * `now` forward and switches the hub between refusing and accepting, so a try sees the bus as it
 * would be at that moment. The tests then compare the recorded pauses and callbacks with the
 * expected ones.
 */
#include "platform/session_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/session_changes_fake.h"

namespace talvenor::platform::session_changes {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SessionChangesRetry, DelayStartsAtOneSecondAndDoublesToThirtySeconds) {
  // Plain doubling would give 32 s at the sixth failure, so the cap first shows there; 1000 and
  // INT_MAX check that huge counts still give the cap.
  const std::pair<int, milliseconds> cases[] = {
      {1, seconds(1)},  {2, seconds(2)},  {3, seconds(4)},  {4, seconds(8)},
      {5, seconds(16)}, {6, seconds(30)}, {7, seconds(30)}, {1000, seconds(30)}, {INT_MAX, seconds(30)},
  };
  for (const auto& [failures, want] : cases) EXPECT_EQ(retry_delay(failures), want) << failures;
}

// A fake clock for the wait: records each pause and moves its time by it;
// the bus comes once the time reaches `bus_at`, a stop comes at `stop_at`.
struct BusRig {
  FakeSessionChanges hub;
  milliseconds now{0};
  milliseconds bus_at{0};
  milliseconds stop_at = milliseconds::max();
  std::vector<milliseconds> waits;
  std::vector<std::string> unavailable;
  std::vector<int> available;

  WaitForBus how() {
    // Set before the first try, so bus_at 0 succeeds without a pause. The callbacks capture this,
    // so the rig must outlive the returned WaitForBus.
    hub.refuse_subscriptions(now < bus_at);
    WaitForBus w;
    w.subscribe = hub.subscriber();
    w.wait = [this](milliseconds d) {
      waits.push_back(d);
      // A stop inside the pause ends it early: with now at 3 s, stop_at 5 s and d 4 s, 2 <= 4
      // holds and now becomes 5 s, though the full 4 s is recorded.
      if (stop_at - now <= d) {
        now = stop_at;
        return true;
      }
      now += d;
      hub.refuse_subscriptions(now < bus_at);
      return false;
    };
    w.unavailable = [this](const SessionChangesError& e) { unavailable.emplace_back(e.what()); };
    w.available = [this](int failures) { available.push_back(failures); };
    return w;
  }
};

TEST(SessionChangesRetry, AMissingBusIsWaitedForWithTheBackOffAndToldOnce) {
  const std::vector<milliseconds> no_waits;
  // Tries fall at the running sum of the pauses: for bus_at 5 s they come at 0, 1, 3 and 7 s, and
  // the last one succeeds after three pauses.
  const struct {
    const char* name;
    milliseconds bus_at;
    std::vector<milliseconds> waits;
  } cases[] = {
      {"bus there at once", milliseconds(0), no_waits},
      {"bus after the first pause", seconds(1), {seconds(1)}},
      {"bus within the third pause", seconds(5), {seconds(1), seconds(2), seconds(4)}},
      {"bus after two minutes",
       seconds(120),
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30), seconds(30)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusRig rig;
    rig.bus_at = c.bus_at;
    auto source = subscribe_when_available(rig.how());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(rig.waits, c.waits);
    EXPECT_EQ(rig.hub.subscriptions(), 1);
    EXPECT_EQ(rig.hub.open_sources(), 1);
    if (c.waits.empty()) {
      EXPECT_TRUE(rig.unavailable.empty());
      EXPECT_TRUE(rig.available.empty());
    } else {
      EXPECT_EQ(rig.unavailable, std::vector<std::string>{"cannot reach the system bus: fake"});
      // One pause follows each failed try, so the failure count equals the number of pauses.
      EXPECT_EQ(rig.available, std::vector<int>{static_cast<int>(c.waits.size())});
    }
  }
}

TEST(SessionChangesRetry, AStopCutsTheWaitShortAndNoTryFollows) {
  BusRig rig;
  rig.bus_at = seconds(3600);
  rig.stop_at = seconds(5);  // within the third pause
  EXPECT_EQ(subscribe_when_available(rig.how()), nullptr);
  EXPECT_EQ(rig.waits, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4)}));
  EXPECT_EQ(rig.now, seconds(5));
  EXPECT_EQ(rig.hub.subscriptions(), 0);
  EXPECT_EQ(rig.unavailable.size(), 1u);
  EXPECT_TRUE(rig.available.empty());
}

TEST(SessionChangesRetry, OtherErrorsAreNotWaitedOut) {
  WaitForBus how;
  how.subscribe = []() -> std::unique_ptr<SessionChangeSource> { throw std::logic_error("broken"); };
  how.wait = [](milliseconds) -> bool {
    ADD_FAILURE() << "no wait";
    return true;
  };
  EXPECT_THROW(subscribe_when_available(how), std::logic_error);
}

TEST(SessionChangesRetry, WithoutASystemBusTheSubscriptionFailsAtOnce) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because setenv() may invalidate the pointer from getenv().
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenor-test/system_bus_socket", 1);
  const auto started = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT, so the variable is restored even when a check fails.
  EXPECT_THROW(subscribe(), SessionChangesError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
  if (old) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace talvenor::platform::session_changes
