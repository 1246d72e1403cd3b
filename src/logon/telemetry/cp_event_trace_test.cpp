/*
 * Drives the public functions on a fake clock and checks the returned map, the level and the
 * captured log lines together. The module's state is process-wide, so the fixture installs its
 * clock and clears any arming before each test, and undoes both afterwards. Time moves only when a
 * test advances the clock, which lets the tests hit exact deadlines without sleeping.
 */
#include "logon/telemetry/cp_event_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::logon::cp_event_trace {
namespace {

using namespace std::chrono_literals;

// Owns the fake clock and the log capture that the tests share with the module under test.
class CpEventTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(&clock_);
    // Runs after the clock swap, so no deadline measured on another clock survives into the test.
    reset_for_testing();
    // The reset may itself log a disarm line, which must not be counted by the test.
    capture_.clear();
  }
  void TearDown() override {
    reset_for_testing();
    // The module holds a plain pointer to clock_, which dies with the fixture, so it has to be
    // detached here.
    set_clock(nullptr);
  }
  std::vector<std::string> lines() { return capture_.messages(); }

  core::FakeClock clock_;
  core::logging::ScopedCapture capture_{"talvenor_durer.cp_event_trace"};
};

TEST_F(CpEventTraceTest, ArmWithDefaultsRaisesLevelForFiveMinutes) {
  const Json st = arm();
  EXPECT_EQ(st.dump(), R"({"level":3,"armed":true,"seconds_remaining":300.0,"base_level":2,"max_seconds":1800})");
  EXPECT_EQ(level(), 3);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "cp_trace: level 3 armed for 300s");
  // One second short of the deadline the level still holds; the next advance lands exactly on it
  // and the level drops.
  clock_.advance(299s);
  EXPECT_EQ(level(), 3);
  clock_.advance(1s);
  EXPECT_EQ(level(), 2);
  const Json after = state();
  EXPECT_EQ(after["armed"], false);
  EXPECT_EQ(after["level"], 2);
  EXPECT_EQ(after["seconds_remaining"].get<double>(), 0.0);
  // An expired arming is still an arming for disarm's log line.
  capture_.clear();
  disarm();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "cp_trace: disarmed, back to level 2");
}

TEST_F(CpEventTraceTest, SecondsAreReadLikeFloatAndCapped) {
  struct Case {
    Json seconds;
    double remaining;
    std::string line;
  };
  // Infinity is readable, so it is capped rather than replaced by the default. It prints as "inf",
  // and the "s" of the message makes that "infs".
  const double inf = std::numeric_limits<double>::infinity();
  // Text such as "45.5" keeps its fraction in the map, while the log line rounds to whole seconds
  // and shows 46.
  const std::vector<Case> cases = {
      {5000, 1800.0, "cp_trace: level 3 armed for 1800s (capped from 5000s)"},
      {"45.5", 45.5, "cp_trace: level 3 armed for 46s"},
      {" 12 ", 12.0, "cp_trace: level 3 armed for 12s"},
      {true, 1.0, "cp_trace: level 3 armed for 1s"},
      {nullptr, 300.0, "cp_trace: level 3 armed for 300s"},
      {"abc", 300.0, "cp_trace: level 3 armed for 300s"},
      {Json::array({1}), 300.0, "cp_trace: level 3 armed for 300s"},
      {Json::object(), 300.0, "cp_trace: level 3 armed for 300s"},
      // NaN would survive every comparison and reach the state map: read as unreadable.
      {std::numeric_limits<double>::quiet_NaN(), 300.0, "cp_trace: level 3 armed for 300s"},
      {"nan", 300.0, "cp_trace: level 3 armed for 300s"},
      {inf, 1800.0, "cp_trace: level 3 armed for 1800s (capped from infs)"},
      {"Infinity", 1800.0, "cp_trace: level 3 armed for 1800s (capped from infs)"},
  };
  for (const auto& c : cases) {
    // JSON has no NaN or infinity, so dump() shows those cases as null in a failure message.
    SCOPED_TRACE(c.seconds.dump());
    // Drops the previous case's arming, and the clear that follows removes the disarm line this
    // logs.
    reset_for_testing();
    capture_.clear();
    const Json st = arm(c.seconds);
    EXPECT_EQ(st["seconds_remaining"].get<double>(), c.remaining);
    EXPECT_TRUE(std::isfinite(st["seconds_remaining"].get<double>()));
    EXPECT_EQ(st["armed"], true);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], c.line);
  }
}

// Covers both sides of the disarm log: silent when no deadline is stored, one line when there is
// one.
TEST_F(CpEventTraceTest, ZeroOrNegativeSecondsDisarm) {
  for (const Json& s : {Json(0), Json(-1), Json("-5"), Json(false),
                        Json(-std::numeric_limits<double>::infinity())}) {
    SCOPED_TRACE(s.dump());
    reset_for_testing();
    capture_.clear();
    const Json st = arm(s);
    EXPECT_EQ(st["armed"], false);
    EXPECT_TRUE(lines().empty());  // nothing was armed, so nothing to say
  }
  arm(60);
  capture_.clear();
  EXPECT_EQ(arm(0)["armed"], false);
  EXPECT_EQ(level(), 2);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "cp_trace: disarmed, back to level 2");
}

TEST_F(CpEventTraceTest, LevelIsClampedAndDefaultsToTrace) {
  struct Case {
    Json level;
    int expected;
  };
  // The number 2.9 is truncated to 2, but the text "2.5" is no integer and so counts as
  // unreadable, which gives 3.
  const std::vector<Case> cases = {
      {7, 3},          {0, 2},       {true, 2},     {false, 2},  {2, 2},
      {3.9, 3},        {2.9, 2},     {-1e300, 2},   {1e300, 3},  {"2", 2},
      {" 3 ", 3},      {"2.5", 3},   {"x", 3},      {nullptr, 3}, {Json::array(), 3},
      {std::numeric_limits<double>::quiet_NaN(), 3}, {"-99999999999999999999999", 2},
      {"99999999999999999999999", 3},               {18446744073709551615ull, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.dump());
    reset_for_testing();
    const Json st = arm(60, c.level);
    EXPECT_EQ(st["level"], c.expected);
    EXPECT_EQ(st["armed"], true);
    EXPECT_EQ(level(), c.expected);
  }
}

TEST_F(CpEventTraceTest, ExtendKeepsTheLaterDeadlineAndTheHigherLevel) {
  arm(1800);
  capture_.clear();
  // Both parts of the request lose: 60 s is earlier than the running 1800 s, and level 2 is lower
  // than 3.
  Json st = arm(60, 2, true);
  EXPECT_EQ(st["level"], 3);
  EXPECT_EQ(st["seconds_remaining"].get<double>(), 1800.0);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "cp_trace: level 3 armed for 60s (extend: kept the later deadline)");

  reset_for_testing();
  arm(60, 3);
  capture_.clear();
  // Here the two rules split: the deadline moves out to 600 s, so the log has no "kept" note,
  // while the level stays at 3.
  st = arm(600, 2, true);
  EXPECT_EQ(st["level"], 3);
  EXPECT_EQ(st["seconds_remaining"].get<double>(), 600.0);
  EXPECT_EQ(lines()[0], "cp_trace: level 3 armed for 600s");

  reset_for_testing();
  arm(60, 3);
  st = arm(600, 2);  // without extend the new, lower level replaces the old one
  EXPECT_EQ(st["level"], 2);
  EXPECT_EQ(st["seconds_remaining"].get<double>(), 600.0);

  // From an expired arming, extend acts like a plain arming.
  reset_for_testing();
  arm(10, 3);
  // One second past the deadline; the old level 3 is still stored but must not win over the
  // requested 2.
  clock_.advance(11s);
  st = arm(20, 2, true);
  EXPECT_EQ(st["level"], 2);
  EXPECT_EQ(st["seconds_remaining"].get<double>(), 20.0);
}

TEST_F(CpEventTraceTest, RemainingRoundsToOneDecimalButArmedUsesTheExactTime) {
  arm(1);
  // Leaves 0.04 s, which rounds to 0.0 although the arming is still running.
  clock_.advance(960ms);
  const Json st = state();
  EXPECT_EQ(st["armed"], true);
  EXPECT_EQ(st["seconds_remaining"].get<double>(), 0.0);
  clock_.advance(10ms);
  EXPECT_EQ(state()["seconds_remaining"].get<double>(), 0.0);
  // Without extend this replaces the nearly expired arming, so the countdown starts again from 10
  // s.
  arm(10);
  clock_.advance(8750ms);  // 1.25 left: half-even on the binary value
  EXPECT_EQ(state()["seconds_remaining"].get<double>(), 1.2);
}

// Moves the wall clock far back and then far ahead; the deadline is kept in monotonic time, so 60
// s remain.
TEST_F(CpEventTraceTest, WallClockChangeDoesNotMoveTheDeadline) {
  arm(60);
  clock_.set_time(0.0);
  EXPECT_EQ(state()["seconds_remaining"].get<double>(), 60.0);
  clock_.set_time(4e9);
  EXPECT_EQ(level(), 3);
}

// Four readers poll while this thread arms, extends and disarms. The fake clock stands still, so
// level changes come from those calls and not from expiry.
TEST_F(CpEventTraceTest, ConcurrentReadersSeeOnlyValidLevels) {
  // Atomic because several readers may set it; the assertion itself waits until they have been
  // joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        const int l = level();
        if (l != 2 && l != 3) bad = true;
        if (!state().contains("armed")) bad = true;
      }
    });
  }
  for (int k = 0; k < 200; ++k) {
    // Alternates levels 3 and 2 and extends on every third round, so replacing and merging both
    // run against the readers.
    arm(5, k % 2 ? 2 : 3, k % 3 == 0);
    if (k % 7 == 0) disarm();
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace talvenor::logon::cp_event_trace
