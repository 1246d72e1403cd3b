// The settings window's local jobs over the control pipe, beside the yardstick in the same run:
//   BM_StartJobRoundTrip   "start_job" for "find_badge" on one open connection: the request,
//                          the job's factory, the runner's start (its thread included) and the
//                          answer; the job's end is waited for outside the measured time
//   BM_PingSameServer      "ping" on one open connection to the same kind of server, with the
//                          same factory table and runner (goal: start_job <= 1.5x)
//   BM_RefusedStartJob     a "start_job" the factory refuses ("seconds is 0..60"): the
//                          request, the factory and the refusal, without a runner start
//   BM_RunnerStartAlone    breakdown: the runner's start of the same job called in process
//                          (registration, its thread, the snapshot), no pipe, no factory
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "local/control_pipe.h"
#include "local/local_jobs.h"
#include "platform/pipe.h"
#include "service/monitor_all_jobs.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
namespace cp = talvenor::local::control_pipe;
namespace pp = talvenor::platform::pipe;
using Json = cp::Json;
using Clock = std::chrono::steady_clock;

struct Folder {
  Folder() {
    run = dir.path() / "run";
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run.c_str(), 1);
    path = run / "TalvenorDurerControl";
  }
  talvenor::testing::TempDir dir{"talvenor-bench"};
  std::filesystem::path run;
  std::filesystem::path path;
};

Folder& folder() {
  static Folder f;
  return f;
}

// The server as the supervisor builds it for the window: the eight factories over fake
// badge link entries, and a job runner.
struct Server {
  std::shared_ptr<local::local_jobs::JobRunner> jobs = std::make_shared<local::local_jobs::JobRunner>();
  std::unique_ptr<cp::ControlPipeServer> server;
  std::unique_ptr<pp::Connection> connection;
  std::vector<std::uint8_t> buf;
  std::atomic<int> notices{0};

  Server() {
    service::JobDeps deps;
    deps.notify_paired = [this](const std::string&, const service::BadgeNotice& n) {
      ++notices;
      return n.seconds.value_or(0);
    };
    deps.forget = [](const std::string&) { return true; };
    deps.forget_all = [] { return std::int64_t{0}; };
    cp::Options o;
    o.pipe_name = folder().path.string();
    o.caller_of = [](const pp::Connection&) { return std::string("PC1\\ann"); };
    o.jobs = jobs;
    o.job_factories = service::job_factories(std::move(deps));
    server = std::make_unique<cp::ControlPipeServer>(std::move(o));
    server->start();
    connection = pp::connect(folder().path, std::chrono::seconds(5), cp::MAX_MESSAGE);
  }
  ~Server() {
    connection.reset();
    server->stop();
    server.reset();
  }
  std::string round_trip(const std::string& request) {
    connection->write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                      std::chrono::seconds(5));
    const auto r = connection->read(std::chrono::seconds(5), buf);
    return std::string(reinterpret_cast<const char*>(buf.data()), r.size);
  }
  bool wait_idle() {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (jobs->busy()) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

const std::string kStartFind = R"({"cmd": "start_job", "kind": "find_badge", "mac": "AA:BB:CC:DD:EE:FF", "seconds": 5})";
const std::string kRefusedFind =
    R"({"cmd": "start_job", "kind": "find_badge", "mac": "AA:BB:CC:DD:EE:FF", "seconds": 30.0})";
const std::string kPing = R"({"cmd": "ping"})";

bool says_ok(const std::string& reply) {
  const auto parsed = core::json::try_parse(reply);
  return parsed && parsed->is_object() && parsed->value("ok", false);
}

void BM_StartJobRoundTrip(benchmark::State& state) {
  Server s;
  std::size_t refused = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string reply = s.round_trip(kStartFind);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!says_ok(reply)) ++refused;
    if (!s.wait_idle()) {
      state.SkipWithError("a job did not end");
      break;
    }
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["jobs_run"] = static_cast<double>(s.notices.load());
  state.counters["job_threads_held"] = static_cast<double>(s.jobs->thread_count());
}
BENCHMARK(BM_StartJobRoundTrip)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_PingSameServer(benchmark::State& state) {
  Server s;
  std::size_t refused = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string reply = s.round_trip(kPing);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!says_ok(reply)) ++refused;
  }
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_PingSameServer)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_RefusedStartJob(benchmark::State& state) {
  Server s;
  std::size_t accepted = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string reply = s.round_trip(kRefusedFind);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (says_ok(reply)) ++accepted;
  }
  state.counters["accepted"] = static_cast<double>(accepted);
}
BENCHMARK(BM_RefusedStartJob)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_RunnerStartAlone(benchmark::State& state) {
  local::local_jobs::JobRunner jobs;
  const Json params = {{"mac", "AA:BB:CC:DD:EE:FF"}};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(jobs.start(
        "find_badge", "Find badge AA:BB:CC:DD:EE:FF",
        [](core::JobContext&) -> Json { return Json{{"seconds", 5}}; }, "PC1\\ann", params));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    while (jobs.busy()) std::this_thread::yield();
  }
}
BENCHMARK(BM_RunnerStartAlone)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
