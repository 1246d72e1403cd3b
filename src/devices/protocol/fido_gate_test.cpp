#include "devices/protocol/fido_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
namespace logging = core::logging;

const std::string CLEAR = "CTAPHID pipe clear \u2014 proceeding";

std::string start_line(const char* secs) {
  return "FIDO op in progress \u2014 waiting up to " + std::string(secs) + "s for the CTAPHID pipe to clear";
}
std::string timeout_line(const char* secs) {
  return "Timed out after " + std::string(secs) + "s waiting for FIDO op to clear on CTAPHID pipe";
}

TEST(FidoGate, WaitsForThePredicateWithinTheDeadline) {
  const struct {
    const char* what;
    std::vector<int> answers;  // successive predicate results; the last repeats
    double max_wait;
    double poll;
    bool result;
    std::size_t probes;
    std::size_t sleeps;
    std::vector<testing::LogLine> log;
  } cases[] = {
      {"idle at once", {0}, 5.0, 0.1, true, 1, 0, {}},
      {"busy then idle", {1, 0}, 5.0, 0.1, true, 2, 1,
       {{logging::DEBUG, start_line("5.00")}, {logging::DEBUG, CLEAR}}},
      {"always busy", {1}, 5.0, 0.1, false, 51, 50,
       {{logging::DEBUG, start_line("5.00")}, {logging::WARNING, timeout_line("5.00")}}},
      {"non-boolean truth", {2, 2, 0}, 1.0, 0.25, true, 3, 2,
       {{logging::DEBUG, start_line("1.00")}, {logging::DEBUG, CLEAR}}},
      {"no wait allowed", {1}, 0.0, 0.1, false, 1, 0,
       {{logging::DEBUG, start_line("0.00")}, {logging::WARNING, timeout_line("0.00")}}},
      {"negative wait", {1}, -3.0, 0.1, false, 1, 0,
       {{logging::DEBUG, start_line("-3.00")}, {logging::WARNING, timeout_line("-3.00")}}},
      // the pause that crosses the deadline is still followed by a probe
      {"idle during the last pause", {1, 1, 1, 0}, 0.25, 0.1, true, 4, 3,
       {{logging::DEBUG, start_line("0.25")}, {logging::DEBUG, CLEAR}}},
      {"busy past an overrunning pause", {1}, 0.25, 0.1, false, 4, 3,
       {{logging::DEBUG, start_line("0.25")}, {logging::WARNING, timeout_line("0.25")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::FakeClock clock;
    core::FakeSleeper sleeper(clock);
    logging::ScopedCapture cap(FIDO_GATE_LOGGER);
    std::size_t probes = 0;
    const auto t0 = clock.monotonic();
    const bool result = wait_until_fido_idle(
        [&]() -> int { return c.answers[std::min(probes++, c.answers.size() - 1)]; }, c.max_wait, c.poll,
        {&clock, &sleeper});
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(sleeper.sleeps().size(), c.sleeps);
    for (auto d : sleeper.sleeps()) EXPECT_EQ(d, std::chrono::duration_cast<core::Clock::Duration>(
                                                     std::chrono::duration<double>(c.poll)));
    EXPECT_EQ(testing::log_lines(cap), c.log);
    if (!c.result && c.max_wait > 0) {
      // never sooner than the wait, at most one pause later
      const auto waited = clock.monotonic() - t0;
      EXPECT_GE(waited, std::chrono::duration<double>(c.max_wait));
      EXPECT_LE(waited, std::chrono::duration<double>(c.max_wait + c.poll));
    }
  }
}

// A sleeper whose stop has been requested: every pause returns at once
// saying so. It moves the clock on anyway, so a gate that ignored the answer
// would still reach its deadline here instead of spinning for ever.
class StoppedSleeper final : public core::Sleeper {
 public:
  explicit StoppedSleeper(core::FakeClock& clock) : clock_(clock) {}
  bool sleep_for(core::Clock::Duration d) override {
    ++sleeps;
    clock_.advance(d);
    return true;
  }
  using core::Sleeper::sleep_for;
  int sleeps = 0;

 private:
  core::FakeClock& clock_;
};

TEST(FidoGate, AStopReportedByTheSleeperEndsTheWaitAtOnce) {
  core::FakeClock clock;
  StoppedSleeper sleeper(clock);
  logging::ScopedCapture cap(FIDO_GATE_LOGGER);
  int probes = 0;
  const auto t0 = clock.monotonic();
  EXPECT_FALSE(wait_until_fido_idle([&] { return ++probes < 1000; }, 30.0, 0.1, {&clock, &sleeper}));
  EXPECT_EQ(sleeper.sleeps, 1);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::duration_cast<core::Clock::Duration>(100ms));
  // No time-out warning: the pipe did not stay busy, the caller is stopping.
  EXPECT_EQ(testing::log_lines(cap), (std::vector<testing::LogLine>{{logging::DEBUG, start_line("30.00")}}));
}

TEST(FidoGate, NoPredicateMeansNoGate) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  logging::ScopedCapture cap(FIDO_GATE_LOGGER);
  EXPECT_TRUE(wait_until_fido_idle(nullptr, 5.0, 0.1, {&clock, &sleeper}));
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(FidoGate, PredicateErrorsPassThroughUnlogged) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  logging::ScopedCapture cap(FIDO_GATE_LOGGER);
  int calls = 0;
  auto raising = [&]() -> bool {
    if (++calls == 2) throw std::runtime_error("monitor gone");
    return true;
  };
  EXPECT_THROW(wait_until_fido_idle(raising, 5.0, 0.1, {&clock, &sleeper}), std::runtime_error);
  EXPECT_EQ(sleeper.sleeps().size(), 1u);
  EXPECT_EQ(testing::log_lines(cap), (std::vector<testing::LogLine>{{logging::DEBUG, start_line("5.00")}}));

  calls = 1;  // raises on the first probe
  cap.clear();
  EXPECT_THROW(wait_until_fido_idle(raising, 5.0, 0.1, {&clock, &sleeper}), std::runtime_error);
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(FidoGate, SecondServiceNameWritesToItsOwnLogger) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  logging::ScopedCapture own(FIDO_GATE_LOGGER);
  logging::ScopedCapture durer(DURER_FIDO_GATE_LOGGER);
  EXPECT_FALSE(wait_until_fido_idle([] { return true; }, 0.2, 0.1, {&clock, &sleeper, DURER_FIDO_GATE_LOGGER}));
  EXPECT_EQ(own.records().size(), 0u);
  ASSERT_EQ(durer.records().size(), 2u);
  EXPECT_EQ(durer.records()[0].name, std::string(DURER_FIDO_GATE_LOGGER));
  EXPECT_EQ(durer.records()[1].message, timeout_line("0.20"));
}

}  // namespace
}  // namespace talvenor::devices
