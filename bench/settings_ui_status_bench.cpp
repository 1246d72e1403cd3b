// The Status page's texts: the dump of a state with 50 bridges of 10 settings against one
// JSON dump of the same state, and the complaint scanner over 100 KB against one find pass.
#include <benchmark/benchmark.h>

#include <string>

#include "core/pytext.h"
#include "ui/settings_ui_status.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

Json big_state() {
  Json bridges = Json::array();
  for (int b = 0; b < 50; ++b) {
    Json settings = Json::object();
    // Values differ between bridges: setting 4 of bridge 3 is 12, while bridge 0 has zeros
    // throughout.
    for (int k = 0; k < 10; ++k) settings["setting_number_" + std::to_string(k)] = k * b;
    bridges.push_back({{"device_id", "bridge-" + std::to_string(b)}, {"connection_id", "c"}, {"settings", settings}});
  }
  return {{"durer", {{"version", "3.2.1"}, {"boot_id", std::string(32, 'a')}}},
          {"registry", {{"local", {{"sections", {"bridge_settings"}}}}}},
          {"bridges", bridges}};
}

void BM_StatusDump(benchmark::State& state) {
  const Json st = big_state();
  for (auto _ : state) benchmark::DoNotOptimize(su::status_dump(st, "PC-01"));
}
BENCHMARK(BM_StatusDump);

void BM_PytextDumpsOfTheSameState(benchmark::State& state) {
  // Built by the same function as the state in BM_StatusDump, so both dumps walk equal content.
  const Json st = big_state();
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::core::pytext::dumps(st));
}
BENCHMARK(BM_PytextDumpsOfTheSameState);

// Built once, on the first call, and returned by reference, so later passes do not pay for the 100
// KB allocation. The text opens with a section and key name, followed by one unbroken run of x.
const std::string& complaint() {
  static const std::string text = "bridge_settings.rssi_connect_threshold: " + std::string(100 * 1024, 'x');
  return text;
}

void BM_PlainComplaint100KB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(su::plain_complaint_text(complaint()));
}
BENCHMARK(BM_PlainComplaint100KB);

void BM_OneFindPass100KB(benchmark::State& state) {
  // The text has no newline, so find must read to the end and returns npos: one full pass.
  for (auto _ : state) benchmark::DoNotOptimize(complaint().find('\n'));
}
BENCHMARK(BM_OneFindPass100KB);

}  // namespace
