// Building the canonical event of a typical bridge event (what the pipeline
// does for every event it stores), and of a credential-provider record.
#include <benchmark/benchmark.h>

#include "events/canonical_event.h"

namespace {

using talvenor::events::Json;

// Parsed once during static initialization and shared by both benchmarks, so its parsing is not in
// their timings.
const Json kMachine = Json::parse(R"({"machine_id":"M-0001","hostname":"pc-0001","durer_version":"1.0.42"})");

void BM_BuildCanonicalEventBridge(benchmark::State& state) {
  // Parsed ahead of the loop, so the loop measures building the event and not reading JSON text.
  const Json inner = Json::parse(R"({"change":"BRIDGE_CONNECTED","device_id":"BR-7F3A",
      "bridge_info":{"device_id":"BR-7F3A","fw_version":"2.3.1","hw_version":"B2","hw_version_integer":2,
        "bl_version":"1.1.0","pin_set":false,"fingerprint_templates":0,"battery_voltage_mv":null,
        "battery_level":null,"battery_level_full":null,"serial":"0042","usb_path":"1-3.2"},
      "settings":{"tx_power":4,"scan_interval_ms":100,"scan_window_ms":50,"led":true,"name":"Bridge 7F3A",
        "adv_filter":"talvenor","keepalive_s":30}})");
  std::int64_t seq = 0;
  for (auto _ : state) {
    // The id string is constructed anew in each iteration and the finished event is destroyed at
    // its end, so both costs are in the measured time. The sequence number is incremented before
    // use: the first event gets 1, the second 2.
    Json env = talvenor::events::build_canonical_event(inner, "bridge", Json(), kMachine,
                                                       std::string("5a1c3c2e-8d57-4a39-9c61-1b8f2c7e9d11"),
                                                       4, ++seq);
    benchmark::DoNotOptimize(env);
  }
  // Makes the report show events per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildCanonicalEventBridge);

void BM_BuildCanonicalEventCp(benchmark::State& state) {
  // Nests deeper than the bridge event: objects sit inside "data", and "timeline" is an array of
  // arrays whose rows have two or three elements.
  const Json inner = Json::parse(R"({"kind":"ceremony_finished","tier":1,"seq":12,"ts_ms":5120,
      "durer_ts_ms":1750000000123,"hint_id":"h-42","corr":"{0F8FAD5B-D9CB-469F-A165-70867728950E}",
      "data":{"ok":true,"hr":0,"duration_ms":2310,"method":"fido","outcome":"success",
        "trigger":{"kind":"tile","by":"user","t_ms":0,"attempt":1,"of":3},
        "timeline":[["select",0],["connect",120],["assert",900,0],["done",2310]],
        "context":{"scenario":"logon","tile_count":2,"rssi":-61,"first_time_user":false}}})");
  std::int64_t seq = 0;
  for (auto _ : state) {
    // The id here is one character against 36 in the bridge benchmark, so the two timings differ
    // by more than the shape of the inner event.
    Json env = talvenor::events::build_canonical_event(inner, "cp", Json(), kMachine, std::string("i"), 4,
                                                       ++seq);
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildCanonicalEventCp);

}  // namespace
