// Credential-provider telemetry on the logon pipe's session thread:
//   BM_AcceptedEvent/1024 and /61440   ring copy, summary line, durable filter and the two
//                                      enqueues for a stored kind whose "data" has that
//                                      compact size; counter x_dumps_compact = its cost over
//                                      one dumps_compact of the same data, measured in the run
//   BM_DumpsCompact/...                the yardstick alone
//   BM_RefusedSmallEvent               the event sink for a small kind the filter refuses
// No broker and a store that keeps nothing: the workers drain at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/clock_fake.h"
#include "core/pytext.h"
#include "logon/cp_event_telemetry.h"

namespace {

using namespace talvenor;
using logon::Json;

Json data_of_size(std::size_t target) {
  Json data = {{"ok", true}, {"method", "fido"}, {"duration_ms", 1234}, {"subject_sid", "S-1-5-21-1-2-3-500"},
               {"calls", Json::array()}};
  int i = 0;
  while (core::pytext::compact_size(data) < target) {
    data["calls"].push_back(Json{{"m", "GetSerialization"}, {"i", i++}, {"hr", -2147024891}, {"t", 12.5}});
  }
  return data;
}

Json envelope(const Json& data) {
  return Json{{"kind", "ceremony_finished"}, {"tier", 1},     {"seq", 7},          {"ts_ms", 1.7e12},
              {"durer_ts_ms", 1700000000000}, {"corr", "{0f8e7d6c-1111-2222-3333-444455556666}"},
              {"hint_id", "h-0123456789abcdef0123456789abcdef"}, {"data", data}, {"session", "s"}, {"source", "cp"}};
}

struct Rig {
  core::FakeClock clock;
  logon::CpEventSinks sinks;
  Rig() {
    logon::CpSinkDependencies deps;
    deps.options.clock = &clock;
    deps.console_reader = [] { return Json{{"state", "unlocked"}}; };
    sinks = logon::make_cp_event_sinks([](const Json&, const std::string&, const Json&, const Json&) {},
                                       [] { return std::shared_ptr<cloud::DurerMqtt>(); },
                                       [](const std::string&) -> std::optional<std::string> { return "AA:BB:CC:DD:EE:FF"; },
                                       deps);
  }
};

double dumps_seconds(const Json& data) {
  const int reps = 200;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(core::pytext::dumps_compact(data));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_AcceptedEvent(benchmark::State& state) {
  Rig rig;
  const Json env = envelope(data_of_size(static_cast<std::size_t>(state.range(0))));
  const double yardstick = dumps_seconds(env["data"]);
  double spent = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (n % 60 == 0) {
      state.PauseTiming();
      rig.clock.advance(std::chrono::hours(1));  // a new window: every event is admitted
      rig.sinks.event_sink->durable().flush(5.0);
      rig.sinks.live_sink->flush(5.0);
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(logon::_ring_copy(env));
    benchmark::DoNotOptimize(logon::_summarize_cp_event(env));
    (*rig.sinks.event_sink)(env);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  state.counters["x_dumps_compact"] = (spent / static_cast<double>(n)) / yardstick;
  state.counters["stored"] = rig.sinks.event_sink->durable().stats()["stored"].get<double>();
}
BENCHMARK(BM_AcceptedEvent)->Arg(1024)->Arg(61440);

void BM_DumpsCompact(benchmark::State& state) {
  const Json data = data_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::pytext::dumps_compact(data));
}
BENCHMARK(BM_DumpsCompact)->Arg(1024)->Arg(61440);

void BM_RefusedSmallEvent(benchmark::State& state) {
  Rig rig;
  const Json env = {{"kind", "tile_selected"}, {"tier", 2}, {"seq", 1}, {"durer_ts_ms", 1700000000000},
                    {"data", {{"tile", {{"kind", "hint"}}}, {"by", "user"}}}, {"session", "s"}, {"source", "cp"}};
  for (auto _ : state) (*rig.sinks.event_sink)(env);
  state.counters["dropped_queue_full"] = rig.sinks.live_sink->stats()["dropped_queue_full"].get<double>();
}
BENCHMARK(BM_RefusedSmallEvent);

}  // namespace
