/*
 * Drives the example monitor in-process and checks its timing, error back-off, metrics, delivery
 * and option parsing. Most tests build a `Fixture`, whose fake clock and sleeper let run() pass
 * through long waits without real time, and read the results from captured log lines or from the
 * handler. run() blocks, so a handler or an overridden update has to call stop() at a chosen tick.
 * Other tests call the update, metrics or wait step directly, without run(). One case uses a
 * second thread and real time to show that stop() cuts a wait short.
 */
#include "monitors/monitor_example.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::monitors::monitor_example {
namespace {

namespace logging = core::logging;
using namespace std::chrono_literals;

double secs(core::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// The sleeper is built on the clock, so `clock` has to be declared first. env() hands out plain
// pointers to both, so a fixture must outlive the monitors made from it.
struct Fixture {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  logging::ScopedCapture cap{LOGGER_NAME};
  // Without `info` the monitor has no process figures and draws random ones; the fixed default
  // seed makes those draws repeatable.
  ExampleEnvironment env(std::optional<ProcessInfo> info = std::nullopt, std::uint32_t seed = 7) {
    ExampleEnvironment e;
    e.clock = &clock;
    e.sleeper = &sleeper;
    e.process_info = std::move(info);
    e.seed = seed;
    return e;
  }
  // Compares whole messages, so a line with extra text does not count.
  bool has(std::string_view message) const {
    for (const auto& m : cap.messages()) {
      if (m == message) return true;
    }
    return false;
  }
};

// When the updates reached the handler.
struct Timeline {
  std::vector<double> at;  // monotonic seconds of each update
};

TEST(ExampleMonitor, StartLineShowsIntervalAndClampedJitter) {
  // A NaN compares false with everything, so it passes through a careless clamp; the third case
  // pins the order of arguments that turns it into 0.0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double interval, jitter;
    double stored_jitter;
    const char* line;
  } cases[] = {
      {5.0, 0.25, 0.25, "Starting ExampleMonitor (interval=5.00s, jitter=0.25s)"},
      {0.2, -1.0, 0.0, "Starting ExampleMonitor (interval=0.20s, jitter=0.00s)"},
      {1.0, nan, 0.0, "Starting ExampleMonitor (interval=1.00s, jitter=0.00s)"},  // max(0.0, nan) keeps 0.0
  };
  for (const auto& c : cases) {
    Fixture f;
    ExampleMonitor m([&](Json&, Json&) {}, c.interval, c.jitter, nullptr, false, f.env());
    EXPECT_EQ(m.jitter, c.stored_jitter);
    // The handler is replaced after construction because it needs `m`. Tick 2 follows the initial
    // update without a pause, so the run ends early whatever the interval.
    m.event_handler = [&](Json&, Json& e) {
      if (e["tick"] == 2) m.stop();
    };
    m.run();
    ASSERT_FALSE(f.cap.messages().empty());
    EXPECT_EQ(f.cap.messages().front(), c.line);
    EXPECT_EQ(f.cap.messages().back(), "ExampleMonitor stopped");
  }
}

// Updates and the sleeps between them: the interval is measured from the
// start of an update, never below 0.05 s.
TEST(ExampleMonitor, SleepsFillTheIntervalFromEachUpdatesStart) {
  // The gap is the work plus the sleep that follows, and the sleep is at least 0.05 s. With
  // interval 1.0 and work 2.0 nothing of the interval is left, so the floor gives 2.0 + 0.05 =
  // 2.05.
  const struct {
    double interval;
    double work;  // seconds each update takes (its handler advances the clock)
    double gap;   // expected seconds between the starts of updates 2 and 3
  } cases[] = {
      {1.0, 0.0, 1.0},
      {1.0, 0.4, 1.0},  // 0.6 s of sleep after 0.4 s of work
      {0.0, 0.0, 0.05},  // the 0.05 s floor
      {1.0, 2.0, 2.05},  // longer than the interval: the floor again
  };
  for (const auto& c : cases) {
    Fixture f;
    Timeline t;
    // The handler is passed to the constructor of the monitor it must stop, so it goes through
    // this pointer, which has to be set before run().
    ExampleMonitor* mp = nullptr;
    ExampleMonitor m(
        [&](Json&, Json& e) {
          t.at.push_back(secs(f.clock.monotonic().time_since_epoch()));
          // Moving the fake clock inside the handler stands for an update that takes this long;
          // the monitor sees the time as spent before it works out its sleep.
          f.clock.advance(std::chrono::duration<double>(c.work));
          if (e["tick"] == 4) mp->stop();
        },
        c.interval, 0.0, nullptr, false, f.env());
    mp = &m;
    m.run();
    // One initial update and three periodic ones. The first gap holds only the work, so the
    // interval is checked on the two later gaps.
    ASSERT_EQ(t.at.size(), 4u);
    EXPECT_NEAR(t.at[1] - t.at[0], c.work, 1e-9) << "no pause between INITIAL and the first PERIODIC";
    EXPECT_NEAR(t.at[2] - t.at[1], c.gap, 1e-9);
    EXPECT_NEAR(t.at[3] - t.at[2], c.gap, 1e-9);
  }
}

TEST(ExampleMonitor, JitterStaysWithinItsBandAndFollowsTheSeed) {
  // Runs 30 updates and returns the gaps between their starts. The handler uses no fake time, so
  // each gap is exactly one jittered sleep. The gap between ticks 1 and 2 has no sleep and is left
  // out, which leaves 28.
  const auto sleeps_of = [](std::uint32_t seed) {
    Fixture f;
    std::vector<double> starts;
    ExampleMonitor* mp = nullptr;
    ExampleMonitor m(
        [&](Json&, Json& e) {
          starts.push_back(secs(f.clock.monotonic().time_since_epoch()));
          if (e["tick"] == 30) mp->stop();
        },
        1.0, 0.5, nullptr, false, f.env(std::nullopt, seed));
    mp = &m;
    m.run();
    std::vector<double> gaps;
    for (std::size_t i = 2; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    return gaps;
  };
  const auto a = sleeps_of(1);
  ASSERT_EQ(a.size(), 28u);
  // Both start outside the possible band of 0.5 to 1.5, so the first gap replaces them.
  double lo = 10, hi = 0;
  for (double g : a) {
    EXPECT_GE(g, 0.5 - 1e-9);
    EXPECT_LE(g, 1.5 + 1e-9);
    lo = std::min(lo, g);
    hi = std::max(hi, g);
  }
  // Gaps on both sides of the interval show that the jitter is added as well as subtracted, not
  // merely kept within bounds.
  EXPECT_LT(lo, 1.0);
  EXPECT_GT(hi, 1.0);
  // The same seed must give exactly the same doubles, so no tolerance is used.
  EXPECT_EQ(sleeps_of(1), a);
}

TEST(ExampleMonitor, WaitWithExitSlicesAndStops) {
  Fixture f;
  ExampleMonitor m(nullptr, 5.0, 0.25, nullptr, false, f.env());
  // The wait is cut into slices of at most 0.1 s so that a stop is noticed between them: 0.25
  // becomes 0.1, 0.1 and 0.05.
  m._wait_with_exit(0.25);
  const auto s = f.sleeper.sleeps();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NEAR(secs(s[0]), 0.1, 1e-9);
  EXPECT_NEAR(secs(s[2]), 0.05, 1e-9);
  // Zero, negative and NaN waits add no sleep, so the count stays at three.
  m._wait_with_exit(0.0);
  m._wait_with_exit(-3.0);
  m._wait_with_exit(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(f.sleeper.sleeps().size(), 3u);
  // With the stop already requested, even a 100 s wait returns before its first slice.
  m.stop();
  m._wait_with_exit(100.0);
  EXPECT_EQ(f.sleeper.sleeps().size(), 3u);
}

// Updates that fail: the tick still counts, the waits double up to 5 s and
// one success starts them again at 0.5 s.
class FailingMonitor final : public ExampleMonitor {
 public:
  using ExampleMonitor::ExampleMonitor;
  std::vector<bool> fail;  // per update, in order; beyond it: success and stop
  std::size_t calls = 0;
  // A failing update never reaches the base class, so it counts the tick itself before throwing.
  // On the first call past the end of `fail`, stop() comes before the base update, which is still
  // carried out, and the run ends after it.
  void _emit_update(const std::vector<std::string>& reason) override {
    const std::size_t i = calls++;
    if (i < fail.size() && fail[i]) {
      ++_tick;
      throw std::runtime_error("update " + std::to_string(i));
    }
    if (i >= fail.size()) stop();
    ExampleMonitor::_emit_update(reason);
  }
};

TEST(ExampleMonitor, FailedUpdatesBackOffAndASuccessResets) {
  Fixture f;
  FailingMonitor m(nullptr, 1.0, 0.0, nullptr, false, f.env());
  // INITIAL fails, then five periodic failures, a success, one failure.
  m.fail = {true, true, true, true, true, true, false, true};
  m.run();
  EXPECT_TRUE(f.has("Initial emit failed"));
  std::vector<std::string> sleeping;
  for (const auto& msg : f.cap.messages()) {
    if (msg.starts_with("Sleeping ")) sleeping.push_back(msg);
  }
  // The initial failure adds no back-off sleep. The five periodic ones wait 0.5, 1, 2, 4 and then
  // 5 s, where doubling would give 8 but the limit holds. The success resets the wait, so the last
  // failure sleeps 0.5 s again.
  EXPECT_EQ(sleeping, (std::vector<std::string>{"Sleeping 0.50s after error", "Sleeping 1.00s after error",
                                                "Sleeping 2.00s after error", "Sleeping 4.00s after error",
                                                "Sleeping 5.00s after error", "Sleeping 0.50s after error"}));
  EXPECT_EQ(m._tick, 9);
  std::size_t failed = 0;
  for (const auto& r : f.cap.records()) {
    if (r.message == "ExampleMonitor iteration failed") {
      ++failed;
      EXPECT_EQ(r.level, logging::ERROR);
      EXPECT_NE(r.exc_text.find("update"), std::string::npos);
    }
  }
  // Five failures before the success and one after it; the initial failure has its own message and
  // is not among these.
  EXPECT_EQ(failed, 6u);
}

TEST(ExampleMonitor, AFailingMetricsReadStillCountsTheTick) {
  class NoMetrics final : public ExampleMonitor {
   public:
    using ExampleMonitor::ExampleMonitor;
    Json _gather_metrics() override { throw std::runtime_error("metrics"); }
  };
  Fixture f;
  int handled = 0;
  NoMetrics m([&](Json&, Json&) { ++handled; }, 1.0, 0.0, nullptr, false, f.env());
  // Called directly, the update lets the metrics error out, and the handler is not reached. The
  // tick is 1 all the same, because it is raised before the metrics are read.
  EXPECT_THROW(m._emit_update({"X"}), std::runtime_error);
  EXPECT_EQ(m._tick, 1);
  EXPECT_EQ(handled, 0);
}

TEST(ExampleMonitor, MetricsFromTheFacilityOrRandom) {
  Fixture f;
  ProcessInfo info;
  info.cpu_percent = [] { return 12.5; };
  info.resident_bytes = [] { return std::uint64_t{123456789}; };
  // env() takes `info` by value, so changing `info` further down does not alter the monitors
  // already built.
  ExampleMonitor measured(nullptr, 5.0, 0.25, nullptr, false, f.env(info));
  // Bytes are divided by 1048576 and rounded to two decimals: 123456789 gives 117.7376, shown as
  // 117.74.
  EXPECT_EQ(measured._gather_metrics().dump(), R"({"cpu_percent":12.5,"memory_mb":117.74})");

  // Processor read, memory refused: the processor figure alone.
  info.resident_bytes = []() -> std::uint64_t { throw std::runtime_error("no status"); };
  ExampleMonitor half(nullptr, 5.0, 0.25, nullptr, false, f.env(info));
  EXPECT_EQ(half._gather_metrics().dump(), R"({"cpu_percent":12.5})");
  EXPECT_TRUE(f.cap.contains("Process metrics query failed: no status"));

  // Processor refused, or no facility: random substitutes for both.
  info.cpu_percent = []() -> double { throw std::runtime_error("no stat"); };
  ExampleMonitor refused(nullptr, 5.0, 0.25, nullptr, false, f.env(info));
  ExampleMonitor absent(nullptr, 5.0, 0.25, nullptr, false, f.env());
  for (ExampleMonitor* m : {&refused, &absent}) {
    // Random figures are drawn 200 times because a single draw would say little about their
    // limits.
    for (int i = 0; i < 200; ++i) {
      const Json j = m->_gather_metrics();
      ASSERT_EQ(j.size(), 2u);
      ASSERT_TRUE(j["cpu_percent"].is_number_integer());
      EXPECT_GE(j["cpu_percent"].get<int>(), 0);
      EXPECT_LE(j["cpu_percent"].get<int>(), 100);
      // Random memory figures are whole tenths from 10.0 to 800.0. Scaled by ten they should be
      // integers from 100 to 8000, apart from binary rounding, which the 1e-6 allows for.
      const double tenths = j["memory_mb"].get<double>() * 10.0;
      EXPECT_NEAR(tenths, std::round(tenths), 1e-6);
      EXPECT_GE(tenths, 100 - 1e-6);
      EXPECT_LE(tenths, 8000 + 1e-6);
    }
  }
}

class RecordingServer final : public PipeServer {
 public:
  std::vector<Json> sent;
  bool fail = false;
  // Stores the message before it may throw, so failed broadcasts are counted in `sent` as well.
  void broadcast_message(Json& message) override {
    sent.push_back(message);
    if (fail) throw std::runtime_error("pipe gone");
  }
};

TEST(ExampleMonitor, UpdateMapsHandlerAndBroadcast) {
  Fixture f;
  // The fraction shows that timestamps are cut to whole seconds: rounding .75 would end in 1
  // instead of 0.
  f.clock.set_time(1765000000.75);
  ProcessInfo info{[] { return 3.0; }, [] { return std::uint64_t{1572864}; }};
  RecordingServer server;
  std::vector<std::pair<Json, Json>> seen;
  ExampleMonitor m(
      [&](Json& state, Json& event) {
        // Both maps are copied before the note is added, so `seen` keeps what the monitor
        // delivered while the broadcast can show what the handler changed.
        seen.emplace_back(state, event);
        event["note"] = "from handler";
      },
      5.0, 0.25, &server, false, f.env(info));
  m._emit_update({"PERIODIC"});
  ASSERT_EQ(seen.size(), 1u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(seen[0].first.dump(),
            R"({"example":{"tick":1,"metrics":{"cpu_percent":3.0,"memory_mb":1.5},"timestamp":1765000000}})");
  EXPECT_EQ(seen[0].second.dump(),
            R"({"change":"EXAMPLE_TICK","tick":1,"metrics":{"cpu_percent":3.0,"memory_mb":1.5},)"
            R"("timestamp":1765000000,"reason":["PERIODIC"]})");
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0]["message_type"], "EXAMPLE_STATUS");
  EXPECT_EQ(server.sent[0]["state"], seen[0].first);
  EXPECT_EQ(server.sent[0]["last_event"]["note"], "from handler");  // the handler's change travels

  // No reason, or an empty list: an empty list.
  m._emit_update();
  EXPECT_EQ(seen[1].second["reason"], Json::array());
  EXPECT_EQ(seen[1].second["tick"], 2);

  // A failing handler keeps the broadcast; a failing broadcast ends the update normally.
  m.event_handler = [](Json&, Json&) { throw std::runtime_error("handler bug"); };
  server.fail = true;
  EXPECT_NO_THROW(m._emit_update({"PERIODIC"}));
  // One broadcast for each of the three updates: the throwing handler did not prevent the last,
  // and the server recorded it before failing.
  EXPECT_EQ(server.sent.size(), 3u);
  EXPECT_TRUE(f.has("event_handler failed"));
  EXPECT_TRUE(f.has("named_pipe_server broadcast failed"));
}

TEST(ExampleMonitor, VerboseLogsBothMapsOnly) {
  Fixture f;
  ExampleMonitor quiet(nullptr, 5.0, 0.25, nullptr, false, f.env());
  quiet._emit_update();
  // Without verbose an update writes no line at all, though its tick still counts.
  EXPECT_TRUE(f.cap.messages().empty());
  EXPECT_EQ(quiet._tick, 1);

  ExampleMonitor loud(nullptr, 5.0, 0.25, nullptr, true, f.env());
  loud._emit_update({"INITIAL"});
  const auto debug = f.cap.handler().messages_at(logging::DEBUG);
  // Exactly two lines at DEBUG, state before event. The tick in them is 1 because each monitor
  // counts its own updates.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[0].starts_with("State: {'example': {'tick': 1, 'metrics': {'cpu_percent': ")) << debug[0];
  EXPECT_TRUE(debug[1].starts_with("Event: {'change': 'EXAMPLE_TICK', 'tick': 1, ")) << debug[1];
  EXPECT_NE(debug[1].find("'reason': ['INITIAL']"), std::string::npos);
}

TEST(ExampleMonitor, StopBeforeRunIsForgottenAndStopDuringAWaitEndsIt) {
  Fixture f;
  ExampleMonitor* mp = nullptr;
  std::int64_t ticks_seen = 0;
  ExampleMonitor m(
      [&](Json&, Json& e) {
        ticks_seen = e["tick"].get<std::int64_t>();
        if (ticks_seen == 3) mp->stop();
      },
      1.0, 0.0, nullptr, false, f.env());
  mp = &m;
  // run() starts by forgetting this earlier stop. If it were kept, the handler would not get as
  // far as tick 3.
  m.stop();
  m.run();
  EXPECT_EQ(ticks_seen, 3);

  // Real time: a stop from another thread during a 100 s wait.
  logging::ScopedCapture cap(LOGGER_NAME);
  ExampleEnvironment real;
  real.process_info = std::nullopt;
  // Atomic because the monitor's thread raises it while this thread polls it.
  std::atomic<int> updates{0};
  ExampleMonitor slow([&](Json&, Json&) { ++updates; }, 100.0, 0.0, nullptr, false, real);
  std::thread t([&] { slow.run(); });
  while (updates < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // well into the 100 s wait
  const auto stopped = std::chrono::steady_clock::now();
  slow.stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_EQ(cap.messages().back(), "ExampleMonitor stopped");
  // The first two updates come without a pause and a third would be due only after 100 s, so a
  // count of two shows that the stop ended the wait without one more update.
  EXPECT_EQ(updates, 2);
}

TEST(ExampleMonitor, DemoHandlerLine) {
  logging::ScopedCapture cap(LOGGER_NAME);
  Json state = Json::object();
  Json full = {{"change", "EXAMPLE_TICK"}, {"tick", 3}, {"metrics", {{"cpu_percent", 12.5}, {"memory_mb", 1.5}}}};
  // An event without tick or metrics must still give a line: each missing value is written as None
  // and nothing is thrown.
  Json bare = {{"change", "EXAMPLE_TICK"}};
  demo_event_handler(state, full);
  demo_event_handler(state, bare);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Event: EXAMPLE_TICK tick=3 cpu=12.5% mem=1.5MB",
                                                       "Event: EXAMPLE_TICK tick=None cpu=None% mem=NoneMB"}));
}

TEST(ExampleMonitor, CommandLine) {
  // `want` is compared only in the rows with status -1; in the others it is just a filler. A lone
  // "--interval" checks a missing value, "extra" an argument that belongs to no option.
  const struct {
    std::vector<std::string> args;
    int status;  // -1: parsed
    Options want;
  } cases[] = {
      {{}, -1, {5.0, 0.25, false}},
      {{"--interval", "0.2", "--jitter", "0", "--verbose"}, -1, {0.2, 0.0, true}},
      {{"--interval=3"}, -1, {3.0, 0.25, false}},
      {{"--interval", "x"}, 2, {}},
      {{"--interval"}, 2, {}},
      {{"--jitter", "1", "extra"}, 2, {}},
      {{"--bogus"}, 2, {}},
      {{"--verbose=maybe"}, 2, {}},
      {{"--help"}, 0, {}},
  };
  for (const auto& c : cases) {
    std::string out, err;
    const auto r = parse_options(c.args, out, err);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (c.status < 0) {
      ASSERT_TRUE(std::holds_alternative<Options>(r)) << label;
      const Options& o = std::get<Options>(r);
      EXPECT_EQ(o.interval, c.want.interval) << label;
      EXPECT_EQ(o.jitter, c.want.jitter) << label;
      EXPECT_EQ(o.verbose, c.want.verbose) << label;
      EXPECT_TRUE(err.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(r)) << label;
      EXPECT_EQ(std::get<int>(r), c.status) << label;
      // A refusal must carry its error text in `err`; help must put the program's description and
      // the option texts in `out`.
      if (c.status == 2) {
        EXPECT_NE(err.find("talvenor_example_monitor: error: "), std::string::npos) << label;
      } else {
        EXPECT_NE(out.find("Polling interval in seconds"), std::string::npos);
        EXPECT_NE(out.find("Run the Example Monitor module"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace talvenor::monitors::monitor_example
