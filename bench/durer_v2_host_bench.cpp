// The second service host's own costs against their yardsticks in the same
// loop (same_run_ratio.h gives the ratio counter), with the host's JSON line
// sink installed as the host installs it (its writer drops the lines):
// - a 10-key JSON line against core's bare dump of the same map (bound 1.5x),
//   and against python3's json.dumps of it, timed by python3 itself in the
//   same run (goal: at least 5x faster);
// - a call below the threshold against one relaxed atomic load and compare
//   (bound 2x);
// - a health check of 10 healthy services against 10 bare is_healthy calls
//   and one bare render of its line (bound 1.2x);
// - the shutdown of 10 services that each take 10 ms to stop against the
//   sum of their stops (bound 1.1x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/same_run_ratio.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/structlog.h"
#include "devices/manager/device_manager.h"
#include "durer_v2/host/durer_v2_entry.h"
#include "durer_v2/orchestrator.h"
#include "platform/processes_fake.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace sl = talvenor::core::structlog;
using talvenor::bench::same_run_ratio;
using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> g_written{0};

// The host's sink, installed once before any logger of this program is used.
void install_host_sink() {
  static const bool once = [] {
    sl::install_sink(std::make_shared<v2::LineSink>(talvenor::core::logging::INFO, v2::LineSink::Renderer::json,
                                                    [](std::string_view line) { g_written += line.size(); }));
    return true;
  }();
  (void)once;
}

sl::Fields ten_keys() {
  return {{"service", "cloud_sync"},      {"bridge_id", "BR-7F3A"},  {"rows", 50},
          {"elapsed_ms", 12.5},           {"ok", true},              {"path", "/var/lib/talvenor/durer_v2.db"},
          {"attempt", 3},                 {"next_in_s", 30},         {"topic", "talvenor/M-0001/events"},
          {"reason", "batch sent"}};
}

// python3's own time for one json.dumps of `text`'s object, in ns; 0 when
// python3 cannot be run.
double python_dumps_ns(const std::string& json_text) {
  talvenor::testing::TempDir dir("bench-pyjson");
  const auto file = dir.write("map.json", json_text);
  const std::string cmd = "python3 -c 'import json,timeit,sys; m=json.load(open(sys.argv[1]));"
                          "n=20000; print(timeit.timeit(lambda: json.dumps(m), number=n)/n*1e9)' " +
                          file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  double ns = 0;
  if (std::fscanf(p, "%lf", &ns) != 1) ns = 0;
  ::pclose(p);
  return ns;
}

void BM_TenKeyJsonLine(benchmark::State& state) {
  install_host_sink();
  const sl::Logger log = sl::get_logger("durer_v2.bench.json_line");
  const sl::Fields fields = ten_keys();
  sl::Value bare = sl::Value::object();
  for (const auto& [k, v] : fields) bare[k] = v;
  const std::size_t before = g_written.load();
  log.info("batch_sent", fields);
  if (g_written.load() == before) {
    state.SkipWithError("the sink wrote no line");
    return;
  }
  const auto r = same_run_ratio(
      state, 1.5, [&] { log.info("batch_sent", fields); }, [&] { benchmark::DoNotOptimize(bare.dump()); });
  const double py = python_dumps_ns(bare.dump());
  state.counters["python_dumps_ns"] = py;
  state.counters["python_over_path"] = r.path_ns > 0 ? py / r.path_ns : 0;
  state.counters["python_goal"] = 5;
}
BENCHMARK(BM_TenKeyJsonLine);

void BM_CallBelowTheThreshold(benchmark::State& state) {
  install_host_sink();
  const sl::Logger log = sl::get_logger("durer_v2.bench.below");
  std::atomic<int> threshold{talvenor::core::logging::INFO};
  const std::size_t before = g_written.load();
  same_run_ratio(
      state, 2.0, [&] { log.debug("tick"); },
      [&] { benchmark::DoNotOptimize(talvenor::core::logging::DEBUG >= threshold.load(std::memory_order_relaxed)); },
      64);
  if (g_written.load() != before) state.SkipWithError("a call below the threshold wrote a line");
}
BENCHMARK(BM_CallBelowTheThreshold);

class QuietService final : public v2::Service {
 public:
  explicit QuietService(std::chrono::milliseconds stop_takes = {}) : stop_takes_(stop_takes) {}
  void start(const v2::ServiceContext&) override {}
  void stop() override {
    if (stop_takes_.count() > 0) std::this_thread::sleep_for(stop_takes_);
  }
  std::optional<bool> is_healthy() override { return true; }

 private:
  std::chrono::milliseconds stop_takes_;
};

// An orchestrator on fakes in a scratch folder, as the host builds one.
struct Host {
  talvenor::testing::TempDir dir{"bench-durer-v2"};
  talvenor::core::FakeClock clock;
  talvenor::core::FakeClock mgr_clock;
  talvenor::core::FakeSleeper mgr_sleeper{mgr_clock};
  std::unique_ptr<v2::Orchestrator> orch;

  Host() {
    install_host_sink();
    v2::OrchestratorOptions o;
    o.load_config = [this] {
      v2::Config c;
      c.db_dir = dir.path().string();
      c.log_level = "INFO";
      return c;
    };
    o.setup_logging = [](const std::string&) {};
    o.init_db = [](const std::string&) {};
    o.make_device_manager = [this](talvenor::devices::EventBus& bus) {
      talvenor::devices::DeviceManagerOptions m;
      m.clock = &mgr_clock;
      m.sleeper = &mgr_sleeper;
      m.processes = std::make_shared<talvenor::platform::FakeProcesses>();
      m.window_available = [] { return false; };
      m.forget = [](const std::string&) {};
      return std::make_shared<talvenor::devices::DeviceManager>(bus, m);
    };
    o.clock = &clock;
    o.listen_signals = false;
    orch = std::make_unique<v2::Orchestrator>(std::move(o));
  }
  v2::ServiceContext ctx() const { return {orch->event_bus(), orch->config(), orch->device_manager()}; }
};

void BM_HealthCheckOfTenHealthyServices(benchmark::State& state) {
  Host h;
  std::vector<std::shared_ptr<QuietService>> services;
  for (int i = 0; i < 10; ++i) {
    services.push_back(std::make_shared<QuietService>());
    h.orch->register_service("service_" + std::to_string(i), services.back());
  }
  const v2::ServiceContext ctx = h.ctx();
  const std::vector<std::string> names = h.orch->service_names();
  const std::size_t before = g_written.load();
  h.orch->_health_check(ctx);
  if (g_written.load() == before) {
    state.SkipWithError("the health check wrote no line");
    return;
  }
  same_run_ratio(
      state, 1.2, [&] { h.orch->_health_check(ctx); },
      [&] {
        sl::Value statuses = sl::Value::object();
        for (std::size_t i = 0; i < services.size(); ++i)
          statuses[names[i]] = services[i]->is_healthy().value_or(true) ? "ok" : "DEAD";
        benchmark::DoNotOptimize(sl::render_json({{"statuses", statuses},
                                                  {"service", "orchestrator"},
                                                  {"event", "health_check"},
                                                  {"level", "info"},
                                                  {"timestamp", sl::utc_timestamp(std::chrono::system_clock::now())}}));
      });
  h.orch->_shutdown();
}
BENCHMARK(BM_HealthCheckOfTenHealthyServices);

void BM_ShutdownOfTenSlowStops(benchmark::State& state) {
  Clock::duration in_shutdown{}, in_stops{};
  std::int64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Host h;
    std::vector<std::shared_ptr<QuietService>> services;
    for (int i = 0; i < 10; ++i) {
      services.push_back(std::make_shared<QuietService>(std::chrono::milliseconds(10)));
      h.orch->register_service("service_" + std::to_string(i), services.back());
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    h.orch->_shutdown();
    const auto t1 = Clock::now();
    for (auto& s : services) s->stop();
    const auto t2 = Clock::now();
    in_shutdown += t1 - t0;
    in_stops += t2 - t1;
    ++rounds;
    state.PauseTiming();
    h.orch.reset();
    state.ResumeTiming();
  }
  const double path = std::chrono::duration<double, std::milli>(in_shutdown).count() / static_cast<double>(rounds);
  const double anchor = std::chrono::duration<double, std::milli>(in_stops).count() / static_cast<double>(rounds);
  state.counters["path_ms"] = path;
  state.counters["anchor_ms"] = anchor;
  state.counters["ratio"] = path / anchor;
  state.counters["bound"] = 1.1;
  state.counters["within"] = path / anchor <= 1.1 ? 1 : 0;
}
BENCHMARK(BM_ShutdownOfTenSlowStops)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
