// The sample monitor: one update with a handler (tick, metrics, the two
// maps, the handler call) against the metrics read plus one handler call on
// ready maps alone. Arg 1: metrics measured through /proc; arg 0: no
// process facility, so random substitutes. The handler reads two members.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "monitors/monitor_example.h"

namespace talvenor::monitors::monitor_example {
namespace {

void reading_handler(Json& state, Json& event) {
  benchmark::DoNotOptimize(state["example"]["tick"].get<std::int64_t>());
  benchmark::DoNotOptimize(event["metrics"]["cpu_percent"].is_number());
}

ExampleEnvironment env_for(const benchmark::State& state, const core::Clock& clock) {
  ExampleEnvironment env;
  env.clock = &clock;
  env.seed = 7;
  if (state.range(0) == 0) env.process_info = std::nullopt;
  return env;
}

bool check_facility(benchmark::State& state, const ExampleEnvironment& env) {
  if (state.range(0) == 1 && !env.process_info) {
    state.SkipWithError("no process facility on this machine");
    return false;
  }
  return true;
}

void BM_ExampleUpdateWithHandler(benchmark::State& state) {
  core::FakeClock clock;
  const ExampleEnvironment env = env_for(state, clock);
  if (!check_facility(state, env)) return;
  int calls = 0;
  ExampleMonitor m(
      [&calls](Json& s, Json& e) {
        ++calls;
        reading_handler(s, e);
      },
      5.0, 0.25, nullptr, false, env);
  const std::vector<std::string> reason{"PERIODIC"};
  m._emit_update(reason);
  for (auto _ : state) m._emit_update(reason);
  state.counters["handler_calls"] = static_cast<double>(calls - 1) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExampleUpdateWithHandler)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BareMetricsReadAndHandlerCall(benchmark::State& state) {
  core::FakeClock clock;
  const ExampleEnvironment env = env_for(state, clock);
  if (!check_facility(state, env)) return;
  ExampleMonitor m(nullptr, 5.0, 0.25, nullptr, false, env);
  Json metrics = m._gather_metrics();
  Json st = {{"example", {{"tick", 1}, {"metrics", metrics}, {"timestamp", 1704067200}}}};
  Json ev = {{"change", "EXAMPLE_TICK"}, {"tick", 1}, {"metrics", metrics}, {"timestamp", 1704067200},
             {"reason", {"PERIODIC"}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(m._gather_metrics());
    reading_handler(st, ev);
  }
}
BENCHMARK(BM_BareMetricsReadAndHandlerCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvenor::monitors::monitor_example
