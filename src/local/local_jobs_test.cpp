/*
 * Checks the job record on its own first, then the runner that starts jobs and keeps their
 * history. The record tests call the reporting methods directly and compare snapshots, with a fake
 * clock where times matter. The runner tests use an inline starter when the job should be over
 * before start() returns, and real threads when overlap, joining or thread names are the point.
 * With real threads a Gate holds a job in its running state and wait_idle waits for it to end. Log
 * captures show which reports are logged and that refused starts leave no trace.
 */
#include "local/local_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <system_error>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "core/threads.h"

namespace talvenor::local::local_jobs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the job on the calling thread before start() returns.
std::thread inline_starter(std::function<void()> target, const std::string&) {
  target();
  // An empty std::thread is not joinable, so the runner stores nothing to join for this job.
  return {};
}

// A gate a job function waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    // The gate stays open for good, so a job that reaches wait() after this passes straight
    // through.
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both a gate opened before the wait began and a spurious wake-up.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls (briefly) until the runner's active job has ended.
void wait_idle(const JobRunner& runner) {
  // The deadline turns a job that hangs into a test failure instead of an endless loop. The
  // assertion below leaves only this helper, not the test that called it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runner.busy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(runner.busy());
}

// Json is the ordered kind, so the keys come back in the order they were inserted and the tests
// can check that order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Characters as the job counts them: code points, an invalid byte as one.
std::size_t char_count(const std::string& text) { return core::pytext::decode_surrogateescape(text).size(); }

// ------------------------------------------------------------ the job record

TEST(LocalJob, NewSnapshotHasThirteenKeysInOrderAndFreshValues) {
  core::FakeClock clock;
  clock.set_time(1700000000.0);
  Job job("flash_bridge", "Flash bridge", "alice", Json{{"port", "COM3"}}, clock);
  const Json snap = job.snapshot();
  EXPECT_THAT(keys_of(snap), ElementsAre("id", "kind", "title", "caller", "params", "state", "percent", "step", "log",
                                         "error", "result", "started_at", "finished_at"));
  EXPECT_EQ(snap["kind"], "flash_bridge");
  EXPECT_EQ(snap["title"], "Flash bridge");
  EXPECT_EQ(snap["caller"], "alice");
  EXPECT_EQ(snap["params"], (Json{{"port", "COM3"}}));
  EXPECT_EQ(snap["state"], "running");
  EXPECT_TRUE(snap["percent"].is_number_float());
  EXPECT_EQ(snap["percent"], 0.0);
  EXPECT_EQ(snap["step"], "starting");
  EXPECT_EQ(snap["log"], Json::array());
  EXPECT_TRUE(snap["error"].is_null());
  EXPECT_TRUE(snap["result"].is_null());
  EXPECT_TRUE(snap["started_at"].is_number_float());
  EXPECT_EQ(snap["started_at"], 1700000000.0);
  EXPECT_TRUE(snap["finished_at"].is_null());

  const std::string id = snap["id"];
  ASSERT_EQ(id.size(), 12u);
  // The dashes of the UUID must be gone, which leaves lower-case hex digits only.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(Job("k", "t", "c", nullptr).id, Job("k", "t", "c", nullptr).id);
  // Null params are stored as an empty object, so a reader of the snapshot finds an object in
  // either case.
  EXPECT_EQ(Job("k", "t", "c", nullptr).snapshot()["params"], Json::object());
}

TEST(LocalJob, PercentOfEveryKindIsReadAsFloatReadsItAndClamped) {
  // The start of 37.0 lies apart from each result a readable percent gives here, so an ignored
  // value shows as 37.0 and cannot be mistaken for a reset to zero.
  struct Case {
    const char* what;
    Json percent;
    double expected;  // from a start of 37.0
  } cases[] = {
      {"over", 150, 100.0},
      {"under", -5, 0.0},
      {"nan", std::numeric_limits<double>::quiet_NaN(), 100.0},
      {"inf", std::numeric_limits<double>::infinity(), 100.0},
      {"minus inf", -std::numeric_limits<double>::infinity(), 0.0},
      {"minus zero", -0.0, 0.0},
      {"text", "42", 42.0},
      {"text with blanks and underscores", " 1_2.5\n", 12.5},
      {"text nan", "NaN", 100.0},
      {"text -inf", "-Infinity", 0.0},
      {"integer", 7, 7.0},
      {"big unsigned", std::numeric_limits<std::uint64_t>::max(), 100.0},
      {"true", true, 1.0},
      {"false", false, 0.0},
      {"not a number", "abc", 37.0},
      {"empty text", "", 37.0},
      {"null (not given)", nullptr, 37.0},
      {"list", Json::array({50}), 37.0},
      {"object", Json{{"p", 50}}, 37.0},
  };
  for (const auto& c : cases) {
    Job job("k", "t", "c", nullptr);
    // The empty step leaves "starting" in place, so "working" can only come from the second
    // report.
    job._update(37.0, "");
    job._update(c.percent, "working");
    const Json snap = job.snapshot();
    EXPECT_TRUE(snap["percent"].is_number_float()) << c.what;
    EXPECT_EQ(snap["percent"].get<double>(), c.expected) << c.what;
    // -0.0 compares equal to 0.0, so the check above would pass for it; only the sign bit shows
    // that the clamp returned plain zero.
    EXPECT_FALSE(std::signbit(snap["percent"].get<double>())) << c.what;
    // The step of the same report is applied whatever the percent was.
    EXPECT_EQ(snap["step"], "working") << c.what;
  }
}

TEST(LocalJob, ReportsChangeOnlyWhatTheyCarryAndLogSteps) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  Job job("pair_badge", "Pair", "c", nullptr);
  // A report that carries neither a percent nor a step changes nothing and logs nothing.
  job._update(nullptr, "");
  EXPECT_EQ(job.snapshot()["step"], "starting");
  EXPECT_EQ(job.snapshot()["percent"], 0.0);
  EXPECT_EQ(log.messages().size(), 0u);

  job._update(nullptr, "waiting for the badge");
  EXPECT_EQ(job.snapshot()["step"], "waiting for the badge");
  EXPECT_EQ(job.snapshot()["percent"], 0.0);
  // A percent alone moves the figure without a log line, so the capture below still holds just the
  // one message from the step.
  job._update(55, "");
  EXPECT_EQ(job.snapshot()["step"], "waiting for the badge");
  EXPECT_EQ(job.snapshot()["percent"], 55.0);
  EXPECT_THAT(log.messages(), ElementsAre("job " + job.id + " (pair_badge): waiting for the badge"));
  EXPECT_EQ(log.records()[0].level, core::logging::INFO);
}

TEST(LocalJob, LogLinesAreStrippedCutAndLogged) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  Job job("k", "t", "c", nullptr);
  job._log("   \t\n");
  job._log("");
  // The three bytes form one white space character, so stripping has to work on characters and not
  // on single bytes to empty this line.
  job._log("\xE3\x80\x80");  // only an ideographic space
  EXPECT_EQ(job.snapshot()["log"], Json::array());
  EXPECT_EQ(log.messages().size(), 0u);

  // Only the end is stripped: the two leading blanks survive in the record and in the log.
  job._log("  done\r\n");
  job._log(std::string(500, 'x'));
  std::string accents;
  // Each round adds two bytes but one character, so the cut at 300 characters leaves 600 bytes.
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";  // é
  job._log(accents);
  // None of these bytes can start a UTF-8 character, so each counts as one and 300 of the 350
  // remain.
  job._log(std::string(350, '\xFF'));  // bytes outside UTF-8 count one each
  const Json lines = job.snapshot()["log"];
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  done");
  EXPECT_EQ(lines[1], std::string(300, 'x'));
  EXPECT_EQ(lines[2].get<std::string>().size(), 600u);
  EXPECT_EQ(char_count(lines[2]), 300u);
  EXPECT_EQ(lines[3], std::string(300, '\xFF'));
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 4u);
  // One blank comes from the log format and two from the line itself, hence three after the colon.
  EXPECT_EQ(messages[0], "job " + job.id + " (k):   done");
  EXPECT_EQ(messages[1], "job " + job.id + " (k): " + std::string(300, 'x'));
}

TEST(LocalJob, KeepsTheNewestSixtyLinesAndSnapshotsAreCopies) {
  core::logging::ScopedCapture quiet(LOGGER_NAME, core::logging::WARNING);
  Job job("k", "t", "c", nullptr);
  for (int i = 1; i <= 60; ++i) job._log("line " + std::to_string(i));
  const Json before = job.snapshot();
  job._log("line 61");
  job._update(80, "later");
  const Json after = job.snapshot();
  ASSERT_EQ(after["log"].size(), 60u);
  EXPECT_EQ(after["log"].front(), "line 2");
  EXPECT_EQ(after["log"].back(), "line 61");
  // The earlier snapshot must not follow the job: it keeps its own lines, step and percent after
  // the later reports.
  EXPECT_EQ(before["log"].size(), 60u);
  EXPECT_EQ(before["log"].front(), "line 1");
  EXPECT_EQ(before["step"], "starting");
  EXPECT_EQ(before["percent"], 0.0);
}

TEST(LocalJob, FinishSetsTheOutcomeAndKeepsStepAndLog) {
  core::FakeClock clock;
  clock.set_time(1000.0);
  Job ok("k", "t", "c", nullptr, clock);
  ok._update(20, "copying");
  // The clock moves between creation and finish, so finished_at can only be 1012.5 if the time is
  // read in _finish.
  clock.set_time(1012.5);
  ok._finish(SUCCEEDED, Json{{"version", "1.2"}});
  Json snap = ok.snapshot();
  EXPECT_EQ(snap["state"], "succeeded");
  // Success lifts the percent from 20 to 100 without a report from the job, while the step stays
  // as it was.
  EXPECT_EQ(snap["percent"], 100.0);
  EXPECT_EQ(snap["step"], "copying");
  EXPECT_EQ(snap["result"], (Json{{"version", "1.2"}}));
  EXPECT_EQ(snap["finished_at"], 1012.5);

  Job bad("k", "t", "c", nullptr, clock);
  bad._update(20, "");
  bad._finish(FAILED, nullptr, "disk full");
  snap = bad.snapshot();
  EXPECT_EQ(snap["state"], "failed");
  // Failure leaves the percent where the job stopped.
  EXPECT_EQ(snap["percent"], 20.0);
  EXPECT_EQ(snap["error"], "disk full");
  EXPECT_TRUE(snap["result"].is_null());
  // Later reports change the figures, never the state.
  bad._update(70, "late");
  EXPECT_EQ(bad.snapshot()["state"], "failed");
  EXPECT_EQ(bad.snapshot()["percent"], 70.0);
}

// Reports of every JSON kind and lines of any bytes and length keep the
// record inside its bounds.
TEST(LocalJob, RandomReportsStayWithinTheBounds) {
  core::logging::ScopedCapture quiet(LOGGER_NAME, core::logging::WARNING);
  // The fixed seed makes each run produce the same sequence of reports, so a failure can be
  // repeated.
  std::mt19937 rng(4711);
  auto random_text = [&](std::size_t max_len) {
    // The length runs from 0 to max_len inclusive, so empty texts occur as well.
    std::string s(rng() % (max_len + 1), '\0');
    const int mode = static_cast<int>(rng() % 3);
    // The last mode picks bytes one by one, which mostly yields broken or cut-off UTF-8 sequences.
    // Its index reaches 12, the literal's terminating zero, so NUL bytes turn up too.
    for (auto& c : s) {
      if (mode == 0) c = static_cast<char>(rng());                           // any byte
      else if (mode == 1) c = " \t\n\r\x0b\x0c"[rng() % 6];                   // white space
      else c = "ab \xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"[rng() % 13];          // bits of UTF-8
    }
    return s;
  };
  auto random_percent = [&]() -> Json {
    switch (rng() % 8) {
      case 0: return nullptr;
      case 1: return static_cast<bool>(rng() & 1);
      // The generator gives 0 to 2^32-1, so the shift spreads the value evenly over negative and
      // positive numbers, from -2^31 to 2^31-1.
      case 2: return static_cast<std::int64_t>(rng()) - (1LL << 31);
      // These are multiples of 2^32: each one except zero lies far above 100 and most do not fit a
      // signed 64-bit integer's lower half.
      case 3: return static_cast<std::uint64_t>(rng()) << 32;
      case 4: {
        double d;
        // A random bit pattern can be any double, including NaN, the infinities and the tiniest
        // fractions, which a random number in a range would hardly reach.
        std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 5: return random_text(12);
      case 6: return Json::array({1});
      default: return Json::object();
    }
  };
  for (int round = 0; round < 20; ++round) {
    Job job("k", "t", "c", nullptr);
    for (int i = 0; i < 150; ++i) {
      // Three log texts in four have at most 80 bytes and stay under the cut; the others may reach
      // 2000 bytes and so can run into it.
      if (rng() & 1) job._log(random_text(rng() % 4 ? 80 : 2000));
      else job._update(random_percent(), random_text(10));
      const Json snap = job.snapshot();
      const double p = snap["percent"];
      // Both comparisons are false for NaN, so this rules it out along with values outside the
      // range.
      ASSERT_TRUE(p >= 0.0 && p <= 100.0) << p;
      ASSERT_LE(snap["log"].size(), LOG_LINES_KEPT);
      for (const auto& line : snap["log"]) {
        const std::string text = line;
        ASSERT_FALSE(text.empty());
        ASSERT_LE(char_count(text), LOG_LINE_MAX_CHARS);
        // Stripped before the cut: only a cut line may end in white space.
        if (char_count(text) < LOG_LINE_MAX_CHARS) {
          ASSERT_EQ(core::pytext::rstrip(text).size(), text.size());
        }
      }
    }
  }
}

// ------------------------------------------------------------ the runner

TEST(LocalJobRunner, InlineStarterReturnsTheFinishedJob) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  JobRunner runner(inline_starter);
  std::string seen_id;
  const Json snap = runner.start(
      "install_durer", "Install the agent",
      [&](JobContext& ctx) {
        // Writing to a local of the test is fine without a lock, as the inline starter runs the
        // job on this same thread.
        seen_id = ctx.job_id();
        return Json{{"installed", true}, {"version", "2.0"}};
      },
      "bob", Json{{"msi", "x.msi"}});
  EXPECT_EQ(snap["id"], seen_id);
  EXPECT_EQ(snap["state"], "succeeded");
  EXPECT_EQ(snap["percent"], 100.0);
  // The job reported no step, so the initial one is still there after success.
  EXPECT_EQ(snap["step"], "starting");
  EXPECT_TRUE(snap["error"].is_null());
  EXPECT_EQ(snap["result"], (Json{{"installed", true}, {"version", "2.0"}}));
  EXPECT_TRUE(snap["finished_at"].is_number_float());
  EXPECT_FALSE(runner.busy());
  EXPECT_EQ(runner.thread_count(), 0u);
  // Params and result are logged in Python's notation, with single quotes and True, not as JSON
  // text.
  EXPECT_THAT(log.messages(),
              ElementsAre("job " + seen_id + " (install_durer) started by bob: Install the agent {'msi': 'x.msi'}",
                          "job " + seen_id + " (install_durer) finished: {'installed': True, 'version': '2.0'}"));
  // Leaving out the last two arguments gives the default caller and null params.
  EXPECT_EQ(runner.start("k", "t", [](JobContext&) { return Json(); })["caller"], "(unknown)");
}

TEST(LocalJobRunner, AFailingJobEndsFailedWithItsMessageOrTypeName) {
  // A type local to the test has a long qualified name, with the namespaces and the enclosing
  // function in front; only the part after the last "::" is expected as the error.
  struct Quiet : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::string error;
  } cases[] = {
      {"message", [] { throw std::runtime_error("no bridge on COM3"); }, "no bridge on COM3"},
      {"empty message", [] { throw std::invalid_argument(""); }, "invalid_argument"},
      {"own empty type", [] { throw Quiet(); }, "Quiet"},
      {"not an exception", [] { throw 42; }, "unknown error"},
  };
  for (const auto& c : cases) {
    core::logging::ScopedCapture log(LOGGER_NAME);
    JobRunner runner(inline_starter);
    const Json snap = runner.start("flash_bridge", "Flash", [&](JobContext& ctx) -> Json {
      // Progress made before the failure gives the record a percent of 30 that must survive it.
      ctx.progress(30.0, "writing");
      c.fail();
      return "never";
    });
    EXPECT_EQ(snap["state"], "failed") << c.what;
    EXPECT_EQ(snap["error"], c.error) << c.what;
    EXPECT_TRUE(snap["result"].is_null()) << c.what;
    EXPECT_EQ(snap["percent"], 30.0) << c.what;
    EXPECT_TRUE(snap["finished_at"].is_number_float()) << c.what;
    const auto errors = log.handler().messages_at(core::logging::ERROR);
    // One failure must give one error record, and its exception text has to be present even when
    // the thrown value is a plain int.
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0], "job " + snap["id"].get<std::string>() + " (flash_bridge) failed");
    EXPECT_FALSE(log.records().back().exc_text.empty()) << c.what;
    EXPECT_FALSE(runner.busy());
  }
}

TEST(LocalJobRunner, RefusesASecondJobWhileOneRunsAndChangesNothing) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  JobRunner runner;
  Gate gate;
  const Json first = runner.start(
      "flash_bridge", "Flash bridge 1", [&](JobContext&) {
        // The job cannot end before the gate opens, so the runner is certain to be busy at the
        // second start.
        gate.wait();
        return Json("flashed");
      },
      "alice");
  const Json before = runner.state();
  EXPECT_TRUE(runner.busy());
  try {
    runner.start("pair_badge", "Pair a badge", [](JobContext&) { return Json(); }, "bob");
    ADD_FAILURE() << "no JobBusy";
  } catch (const JobBusy& e) {
    EXPECT_STREQ(e.what(), "Flash bridge 1 is still running (started by alice). Wait for it to finish.");
  }
  const Json after = runner.state();
  // The first job reports nothing while it waits, so its record stands still and the two states
  // can be compared whole.
  EXPECT_EQ(after, before);
  EXPECT_EQ(after["recent"].size(), 1u);
  // The refusal comes before the "started by" message, so the refused kind must not appear in the
  // log at all.
  for (const auto& m : log.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("pair_badge")));

  gate.open();
  // The gate is destroyed before the runner joins its threads, so the job has to be past it before
  // the test ends.
  wait_idle(runner);
  const Json done = *runner.get(first["id"].get<std::string>());
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["result"], "flashed");
  // Accepted again once the job has ended, whatever its outcome.
  runner.start("k", "fails", [](JobContext&) -> Json { throw std::runtime_error("x"); });
  wait_idle(runner);
  EXPECT_EQ(runner.start("k", "next", [](JobContext&) { return Json(1); })["title"], "next");
}

TEST(LocalJobRunner, StateFollowsTheActiveJob) {
  JobRunner runner;
  EXPECT_EQ(runner.state(), (Json{{"active", nullptr}, {"recent", Json::array()}}));
  EXPECT_THAT(keys_of(runner.state()), ElementsAre("active", "recent"));
  EXPECT_FALSE(runner.busy());

  Gate gate;
  const Json started = runner.start("find_badge", "Find", [&](JobContext& ctx) {
    // An empty percent leaves the figure alone. The test does not check the step, since the
    // snapshot below may be taken before or after this report.
    ctx.progress(std::nullopt, "blinking");
    gate.wait();
    return Json();
  });
  const std::string id = started["id"];
  const Json running = runner.state();
  ASSERT_FALSE(running["active"].is_null());
  EXPECT_EQ(running["active"]["id"], id);
  EXPECT_EQ(running["active"]["state"], "running");
  ASSERT_EQ(running["recent"].size(), 1u);
  EXPECT_EQ(running["recent"][0]["id"], id);

  gate.open();
  wait_idle(runner);
  const Json ended = runner.state();
  // The runner keeps its pointer to the ended job, but the state shows a job as active only while
  // it is running. The job remains under "recent".
  EXPECT_TRUE(ended["active"].is_null());
  EXPECT_EQ(ended["recent"][0]["id"], id);
  EXPECT_EQ(ended["recent"][0]["state"], "succeeded");
}

TEST(LocalJobRunner, KeepsTheLastFiveJobsNewestFirst) {
  core::logging::ScopedCapture quiet(LOGGER_NAME, core::logging::WARNING);
  JobRunner runner(inline_starter);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(runner.start("k", "job " + std::to_string(i), [](JobContext&) { return Json(); })["id"]);
  // Six jobs were started and five are kept, so the first can no longer be looked up.
  EXPECT_FALSE(runner.get(ids[0]).has_value());
  for (int i = 1; i < 6; ++i) EXPECT_EQ((*runner.get(ids[i]))["title"], "job " + std::to_string(i));
  const Json recent = runner.state()["recent"];
  ASSERT_EQ(recent.size(), 5u);
  // The order is reversed: recent[0] is ids[5] and recent[4] is ids[1].
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recent[i]["id"], ids[5 - i]);
  EXPECT_FALSE(runner.get("000000000000").has_value());
}

TEST(LocalJobRunner, DefaultThreadIsRegisteredUnderItsWholeName) {
  JobRunner runner;
  std::promise<std::pair<std::string, std::string>> names;
  runner.start("forget_all_pairings", "Forget", [&](JobContext&) {
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    names.set_value({core::current_thread_name(), os_name});
    return Json();
  });
  // get() blocks until the job's thread has delivered both names, so nothing is read too early.
  const auto [registered, os] = names.get_future().get();
  EXPECT_EQ(registered, "local_job_forget_all_pairings");
  // The kernel's copy ends after 15 bytes, in the middle of "forget", while the registry above
  // holds the whole name.
  EXPECT_EQ(os, "local_job_forge");
  // The job writes to `names`, which is destroyed before the runner, so it must have ended before
  // the test returns.
  wait_idle(runner);
}

TEST(LocalJobRunner, AStarterThatFailsLeavesTheJobFailedAndTheRunnerIdle) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  bool ran = false;
  auto job = [&](JobContext&) {
    ran = true;
    return Json();
  };
  {
    JobRunner runner([](std::function<void()>, const std::string&) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    });
    // The starter's own exception type has to reach the caller, although the runner has caught it
    // in between to mark the job.
    EXPECT_THROW(runner.start("flash_bridge", "Flash", job, "alice"), std::system_error);
    EXPECT_FALSE(runner.busy());
    const Json recent = runner.state()["recent"];
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0]["state"], "failed");
    // Only the start is compared, because system_error appends the platform's wording for the
    // error code.
    EXPECT_THAT(recent[0]["error"].get<std::string>(), ::testing::StartsWith("the job could not be started: thread: "));
    EXPECT_TRUE(recent[0]["finished_at"].is_number_float());
    EXPECT_TRUE(log.contains("could not be started"));
  }
  {
    // A thrown int has no message to read, so the reason falls back to "unknown error".
    JobRunner runner([](std::function<void()>, const std::string&) -> std::thread { throw 7; });
    EXPECT_ANY_THROW(runner.start("k", "t", job));
    EXPECT_EQ(runner.state()["recent"][0]["error"], "the job could not be started: unknown error");
    EXPECT_FALSE(runner.busy());
  }
  // Both starters drop the target without calling it, so the job function must not have run.
  EXPECT_FALSE(ran);
}

TEST(LocalJobRunner, RefusesParamsThatAreNotAnObject) {
  JobRunner runner(inline_starter);
  EXPECT_THROW(runner.start("k", "t", [](JobContext&) { return Json(); }, "c", Json::array({1})),
               std::invalid_argument);
  // The params are checked before the job is registered, so a refused call leaves nothing in the
  // history.
  EXPECT_EQ(runner.state()["recent"].size(), 0u);
}

TEST(LocalJobRunner, ReapsFinishedThreadsAndJoinsTheRestOnDestruction) {
  core::logging::ScopedCapture quiet(LOGGER_NAME, core::logging::WARNING);
  // Declared outside the inner block so that it outlives the runner and can be read after the
  // runner's destructor.
  std::atomic<bool> finished{false};
  {
    // The default starter, with word of when each target has returned.
    auto returned = std::make_shared<std::atomic<int>>(0);
    // The counter rises only after the target has returned, and by then the target has set its
    // done flag. Waiting for the counter therefore guarantees that the next start finds the thread
    // ready to be reaped; busy() turning false would come too early for that.
    JobRunner runner([returned](std::function<void()> target, const std::string& name) {
      return JobRunner::_thread(
          [target = std::move(target), returned] {
            target();
            ++*returned;
          },
          name);
    });
    for (int i = 1; i <= 4; ++i) {
      runner.start("k", "t", [](JobContext&) { return Json(); });
      EXPECT_EQ(runner.thread_count(), 1u) << "earlier threads reaped at start " << i;
      while (returned->load() < i) std::this_thread::yield();
    }
    // The sleep makes it likely that the job is still running when the block ends, so the
    // destructor has something to wait for.
    runner.start("k", "slow", [&](JobContext& ctx) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ctx.log("still here");
      finished = true;
      return Json();
    });
    EXPECT_EQ(runner.thread_count(), 1u);
  }
  // Once the runner is gone, this can be relied on only because its destructor joined the slow
  // job's thread.
  EXPECT_TRUE(finished.load());
}

// Starts from many threads at once never run two jobs together, and every
// accepted job runs exactly once.
TEST(LocalJobRunner, ConcurrentStartsRunOneJobAtATime) {
  core::logging::ScopedCapture quiet(LOGGER_NAME, core::logging::WARNING);
  JobRunner runner;
  std::atomic<int> inside{0}, most{0}, ran{0}, accepted{0};
  auto body = [&](JobContext& ctx) {
    const int now = ++inside;
    int seen = most.load();
    // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends once
    // the stored value is at least `now`.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ctx.progress(50.0, "half");
    ctx.log("a line");
    ++ran;
    // This comes before the runner marks the job finished, so the next accepted job cannot find
    // the count still raised.
    --inside;
    return Json();
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      // Six callers with 150 tries each make 900 starts, many of which may meet a running job; a
      // refusal is expected and not counted.
      for (int i = 0; i < 150; ++i) {
        try {
          runner.start("k", "t", body);
          ++accepted;
        } catch (const JobBusy&) {
        }
        (void)runner.state();
      }
    });
  }
  for (auto& c : callers) c.join();
  // Joining the callers does not end the last accepted job, which runs on the runner's own thread.
  // After this wait `ran` no longer changes and can be compared with `accepted`.
  wait_idle(runner);
  EXPECT_EQ(most.load(), 1);
  // The runner begins idle, so at least the first start to get its lock must be accepted.
  EXPECT_GE(accepted.load(), 1);
  EXPECT_EQ(ran.load(), accepted.load());
}

}  // namespace
}  // namespace talvenor::local::local_jobs
