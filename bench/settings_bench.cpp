// The effective settings read path: the console document held in the
// settings cache, with the machine's and the Group Policy registry documents
// (cached layers) and the session layer laid over it, as every consumer
// reads it. Reports calls per second and heap allocations per call.
#include "core/logging.h"
#include "settings/local_overrides.h"
#include "platform/registry_fake.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/allocation_counter.h"

namespace talvenor {
namespace {

using settings::Json;

// A console document of about 256 KiB: the usual sections, and a large
// roster of legacy badge hints.
Json console_document() {
  Json doc = Json::parse(R"({
    "version": 812, "hash": "9f2c",
    "bridge_settings": {"fido_bridge_enabled": true, "smartcard_bridge_enabled": false,
                        "rssi_connect_threshold": -60, "rssi_disconnect_threshold": -80,
                        "adv_stream_format": "compact", "harvest_advertisements": true},
    "credential_provider": {"credprov_enabled": true, "credprov_logon_method": "smartcard",
                            "credprov_max_tiles": 5, "credprov_rssi_min": -70, "credprov_owner_check": 2},
    "fw_policy": {"mode": "latest", "channel_url": "https://releases.talvenor.invalid/fw"},
    "durer_update_policy": {"mode": "latest"},
    "machine_settings": {"mqtt": {"host": "broker.talvenor.invalid", "port": 8883, "tls": true,
                                  "topic_prefix": "talvenor/m1", "username": "m1", "jwt_token": "x.y.z",
                                  "keepalive_sec": 60, "settings_push": true, "event_ingestion": false}},
    "badgelink_pairing": {"mode": "remember", "logon_screen": true}})");
  Json hints = Json::object();
  int i = 0;
  while (doc.dump().size() + hints.dump().size() < 256 * 1024) {
    hints["badge-" + std::to_string(i)] = {{"name", "Holder number " + std::to_string(i)},
                                           {"serial", "SN" + std::to_string(100000 + i)},
                                           {"rssi_min", -70},
                                           {"groups", {"staff", "floor-" + std::to_string(i % 7)}}};
    ++i;
  }
  doc["logon_badge_hints"] = std::move(hints);
  return doc;
}

class Fixture {
 public:
  Fixture() {
    core::logging::root_logger().set_level(core::logging::ERROR);  // no merge warnings in the loop
    registry_.hive()
        .create_key(platform::HKLM, settings::registry_settings::LOCAL_KEY)
        .set_value(settings::registry_settings::VALUE_NAME,
                   platform::RegistryValue::sz(R"({"bridge_settings": {"rssi_connect_threshold": -70}})"));
    registry_.hive()
        .create_key(platform::HKLM, settings::registry_settings::POLICY_KEY)
        .set_value(settings::registry_settings::VALUE_NAME,
                   platform::RegistryValue::sz(R"({"fw_policy": {"mode": "hold"}})"));
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    const Json doc = console_document();
    document_bytes = doc.dump().size();
    settings::settings_cache::set_effective_settings(doc);
    settings::registry_settings::layers(true);  // both layers cached
  }
  std::size_t document_bytes = 0;

 private:
  platform::TempRegistry registry_{true};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state) {
  std::uint64_t before = g_allocations.load();
  std::size_t sections = 0;
  for (auto _ : state) {
    auto eff = settings::settings_cache::get_effective_settings();
    sections += eff->size();
    benchmark::DoNotOptimize(eff);
  }
  const std::uint64_t allocations = g_allocations.load() - before;
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["doc_bytes"] = static_cast<double>(fixture().document_bytes);
  benchmark::DoNotOptimize(sections);
}

// Registry layers over bridge_settings and fw_policy; the session layer empty.
void BM_GetEffectiveSettings(benchmark::State& state) {
  fixture();
  settings::local_overrides::reset_for_tests();
  run(state);
}
BENCHMARK(BM_GetEffectiveSettings);

// The same with a session layer that also overlays credential_provider.
void BM_GetEffectiveSettingsWithSessionLayer(benchmark::State& state) {
  fixture();
  settings::local_overrides::set_overrides(Json::parse(R"({"credential_provider": {"credprov_max_tiles": 3}})"));
  run(state);
  settings::local_overrides::reset_for_tests();
}
BENCHMARK(BM_GetEffectiveSettingsWithSessionLayer);

// The whole view as one JSON value (a full copy of the 256 KiB document).
void BM_GetEffectiveSettingsJson(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(settings::settings_cache::get_effective_settings_json());
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetEffectiveSettingsJson);

}  // namespace
}  // namespace talvenor
