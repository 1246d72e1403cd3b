// Credential-provider telemetry on the logon pipe's session thread:
//   BM_AcceptedEvent/bytes:N/held:H    ring copy, summary line, durable filter and the two
//                                      enqueues for a stored kind whose "data" has that
//                                      compact size; counter x_dumps_compact = its cost over
//                                      one dumps_compact of the same data, measured in the run
//   BM_DumpsCompact/...                the yardstick alone
//   BM_RefusedSmallEvent/held:H        the event sink for a small kind the filter refuses
// held:1 keeps the workers from running (the session thread's own work); held:0 lets
// them drain alongside, so the figure includes handing the items over to them.
// No broker and a store that keeps nothing: the workers drain at once. The library
// is whatever CMAKE_BUILD_TYPE the bench tree has (Release for figures).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>

#include "core/clock_fake.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_event_telemetry.h"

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

// The sinks as make_cp_event_sinks builds them, with the filter on a clock of its own
// so the bench can open a new hourly window without the workers idling out.
// With `hold_workers` the workers start only when the rig goes, so the figure is the
// session thread's own work (a full queue then drops its oldest entry, as it would).
struct Rig {
  explicit Rig(bool hold_workers = false) : held(hold_workers) {}
  ~Rig() { release->store(true); }
  logon::SinkOptions options() {
    logon::SinkOptions o;
    if (held) {
      o.start_thread = [gate = release](const std::string& name, std::function<void()> body) {
        return core::NamedThread(name, [gate, body = std::move(body)] {
          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          body();
        });
      };
    }
    return o;
  }
  bool held;
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  core::FakeClock filter_clock;
  std::shared_ptr<logon::CpDurableWriter> writer = std::make_shared<logon::CpDurableWriter>(
      [](const Json&, const std::string&, const Json&, const Json&) {}, options());
  std::shared_ptr<logon::CpLivePublisher> live =
      std::make_shared<logon::CpLivePublisher>([] { return std::shared_ptr<cloud::DurerMqtt>(); }, options());
  logon::CpEventSink sink{
      std::make_shared<logon::CpDurableFilter>([] { return Json{{"state", "unlocked"}}; }, &filter_clock),
      [](const std::string&) -> std::optional<std::string> { return "AA:BB:CC:DD:EE:FF"; }, writer, live};
};

double dumps_seconds(const Json& data) {
  const int reps = 200;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(core::pytext::dumps_compact(data));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_AcceptedEvent(benchmark::State& state) {
  Rig rig(state.range(1) != 0);
  const Json env = envelope(data_of_size(static_cast<std::size_t>(state.range(0))));
  const double yardstick = dumps_seconds(env["data"]);
  double spent = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (n % 60 == 0) {
      state.PauseTiming();
      rig.filter_clock.advance(std::chrono::hours(1));  // a new window: every event is admitted
      if (!rig.held) {
        rig.writer->flush(5.0);
        rig.live->flush(5.0);
      }
      state.ResumeTiming();
    }
    Json handed_over = env;  // the pipe server's own envelope, which it gives up to the sink
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(logon::_ring_copy(handed_over));
    benchmark::DoNotOptimize(logon::_summarize_cp_event(handed_over));
    rig.sink(std::move(handed_over));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  state.counters["x_dumps_compact"] = (spent / static_cast<double>(n)) / yardstick;
  state.counters["stored"] = rig.writer->stats()["stored"].get<double>();
}
BENCHMARK(BM_AcceptedEvent)->ArgNames({"bytes", "held"})->ArgsProduct({{1024, 61440}, {0, 1}});

void BM_DumpsCompact(benchmark::State& state) {
  const Json data = data_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::pytext::dumps_compact(data));
}
BENCHMARK(BM_DumpsCompact)->Arg(1024)->Arg(61440);

void BM_RefusedSmallEvent(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  const Json env = {{"kind", "tile_selected"}, {"tier", 2}, {"seq", 1}, {"durer_ts_ms", 1700000000000},
                    {"data", {{"tile", {{"kind", "hint"}}}, {"by", "user"}}}, {"session", "s"}, {"source", "cp"}};
  for (auto _ : state) rig.sink(env);
  state.counters["dropped_queue_full"] = rig.live->stats()["dropped_queue_full"].get<double>();
}
BENCHMARK(BM_RefusedSmallEvent)->ArgName("held")->Arg(0)->Arg(1);

}  // namespace
