// The settings model against its yardsticks, same run: build_rows over the
// whole schema with four layers populated vs one deep copy of that state;
// format_value plus parse_value over 1,000 entries vs python3 running the
// same loop (its time printed once); preset_not_reached plus Reach vs one
// predicted_effective of the same state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/logging_fake.h"
#include "settings/settings_schema.h"
#include "tests/fixtures/shell_output.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui::settings_ui {
namespace {

// Every field stated by every layer, with its default or a neighbour value.
Json full_state() {
  Json qdm = Json::object(), machine = Json::object(), policy = Json::object(), session = Json::object();
  int i = 0;
  for (const auto& f : settings::settings_schema::FIELDS()) {
    const Json v = f.default_value.is_null() ? Json("x") : f.default_value;
    _plant(qdm, f.section, f.key, v);
    if (i % 2 == 0) _plant(machine, f.section, f.key, v);
    if (i % 3 == 0) _plant(policy, f.section, f.key, v);
    if (i % 5 == 0) _plant(session, f.section, f.key, v);
    ++i;
  }
  return Json{{"qdm", qdm},
              {"effective", qdm},
              {"registry", {{"local", {{"overlay", machine}}}, {"policy", {{"overlay", policy}}}}},
              {"overrides", {{"overrides", session}}}};
}

void BM_BuildRowsAllLayers(benchmark::State& state) {
  const Json s = full_state();
  for (auto _ : state) benchmark::DoNotOptimize(build_rows(s));
}
BENCHMARK(BM_BuildRowsAllLayers);

void BM_DeepCopyOfTheState(benchmark::State& state) {
  const Json s = full_state();
  for (auto _ : state) {
    Json copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyOfTheState);

void BM_FormatAndParse1000(benchmark::State& state) {
  const Field* f = _schema_field("bridge_settings", "rssi_connect_threshold");
  std::vector<Json> raws;
  for (int i = 0; i < 1000; ++i) raws.push_back(std::to_string(-(i % 100)));
  for (auto _ : state) {
    for (const auto& r : raws) benchmark::DoNotOptimize(format_value(*f, parse_value(*f, r)));
  }
}
BENCHMARK(BM_FormatAndParse1000)->Unit(benchmark::kMicrosecond);

// python3 doing the same loop (int() with a range check, then the text), timed inside python.
void BM_Python3SameLoop(benchmark::State& state) {
  const std::string script =
      "import time\n"
      "raws=[str(-(i%100)) for i in range(1000)]\n"
      "def parse(t):\n"
      "    t=t.strip()\n"
      "    v=int(t)\n"
      "    if v<-100 or v>0: raise ValueError(t)\n"
      "    return v\n"
      "def show(v):\n"
      "    return '0 (any distance)' if v==0 else '%s dBm' % v\n"
      "n=200\n"
      "t=time.perf_counter()\n"
      "for _ in range(n):\n"
      "    for r in raws: show(parse(r))\n"
      "print((time.perf_counter()-t)/n*1e6)\n";
  const std::string micros =
      talvenor::testing::shell_output("/usr/bin/python3 -c " + talvenor::testing::shell_quote(script));
  const double us = std::stod(micros);
  for (auto _ : state) state.SetIterationTime(us / 1e6);
}
BENCHMARK(BM_Python3SameLoop)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

Json reach_state() {
  Json s = full_state();
  s["registry"]["policy"]["overlay"]["credential_provider"]["credprov_logon_method"] = "aad_fido";
  return s;
}

void BM_NotReachedAndReach(benchmark::State& state) {
  core::logging::ScopedCapture quiet("");
  const Json s = reach_state();
  for (auto _ : state) {
    benchmark::DoNotOptimize(preset_not_reached(s));
    benchmark::DoNotOptimize(Reach(s, PRESETS()[0].second));
  }
}
BENCHMARK(BM_NotReachedAndReach);

void BM_OnePredictedEffective(benchmark::State& state) {
  core::logging::ScopedCapture quiet("");
  const Json s = reach_state();
  const Json doc = preset_document(s);
  for (auto _ : state) benchmark::DoNotOptimize(predicted_effective(s, doc));
}
BENCHMARK(BM_OnePredictedEffective);

}  // namespace
}  // namespace talvenor::ui::settings_ui
