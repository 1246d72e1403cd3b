// The second host's cloud sync paths against their yardsticks in the same
// loop (same_run_ratio.h gives the ratio counter): the canonical envelope of
// a bridge-settings record whose details come to about 8 KB, against one bare
// compact dump of those details (bound 2x).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/same_run_ratio.h"
#include "core/clock_fake.h"
#include "devices/manager/events.h"
#include "durer_v2/cloud/canonical_event.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace dv = talvenor::devices;
using talvenor::bench::same_run_ratio;
using v2::Json;

// Settings of a bridge whose details dump to just under the details bound.
Json eight_kb_settings() {
  Json s = Json::object();
  for (int i = 0; Json{{"settings", s}}.dump().size() < v2::DETAILS_MAX_BYTES - 200; ++i) {
    s["slot_" + std::to_string(i)] = {{"name", "Badge slot " + std::to_string(i)}, {"tx_power", i % 8},
                                      {"scan_ms", 100 + i}, {"enabled", i % 3 != 0}};
  }
  return s;
}

void BM_CanonicalBuildOfEightKbDetails(benchmark::State& state) {
  talvenor::core::FakeClock clock;
  const dv::BridgeSettingsApplied record("BR-7F3A", eight_kb_settings(), clock);
  const Json machine = {{"machine_id", "M-0001"}, {"hostname", "pc-0001"}, {"durer_version", "1.0.42"}};
  const std::string instance = "5a1c3c2e-8d57-4a39-9c61-1b8f2c7e9d11";
  const Json details = {{"settings", record.settings}};
  const Json env = v2::build_canonical_from_typed(&record, machine, instance, 4, 1, {}, clock);
  if (!env.contains("details") || env["details"] != details) {
    state.SkipWithError("the envelope does not carry the settings as its details");
    return;
  }
  std::int64_t seq = 1;
  same_run_ratio(
      state, 2.0,
      [&] { benchmark::DoNotOptimize(v2::build_canonical_from_typed(&record, machine, instance, 4, ++seq, {}, clock)); },
      [&] { benchmark::DoNotOptimize(details.dump()); });
  state.counters["details_bytes"] = static_cast<double>(details.dump().size());
}
BENCHMARK(BM_CanonicalBuildOfEightKbDetails)->Unit(benchmark::kMicrosecond);

}  // namespace
