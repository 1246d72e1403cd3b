// The settings cache's section getters, no machine or session layer present (the usual
// case), over a console document of the usual sections:
// - get_effective_bridge_settings (a deep copy of the section) against a bare copy of the
//   same section's JSON value, in the same loop, with allocations per call;
// - get_effective_section (the section shared, as held) against one shared-pointer copy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "bench/allocation_counter.h"
#include "bench/same_run_ratio.h"
#include "core/logging.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"

namespace talvenor {
namespace {

using settings::Json;

// Compares two getters of the settings cache with the cheapest copy that could give the same
// section. Each benchmark calls fixture() first, which installs one fixed document in the
// process-wide cache, and then hands same_run_ratio a getter and its yardstick. With the default
// batch of 1 the two alternate call by call. The getter lambda counts its own allocations, so
// those of the yardstick stay out of path_allocs_per_call.
Json console_document() {
  return Json::parse(R"({
    "version": 812, "hash": "9f2c",
    "bridge_settings": {"fido_bridge_enabled": true, "smartcard_bridge_enabled": false,
                        "rssi_connect_threshold": -60, "rssi_disconnect_threshold": -80,
                        "adv_stream_format": "compact", "harvest_advertisements": true,
                        "adv_report_other": false, "adv_other_name_regex": "", "adv_other_data_regex": ""},
    "credential_provider": {"credprov_enabled": true, "credprov_logon_method": "smartcard",
                            "credprov_max_tiles": 5, "credprov_rssi_min": -70, "credprov_owner_check": 2},
    "fw_policy": {"mode": "latest", "channel_url": "https://releases.talvenor.invalid/fw"},
    "durer_update_policy": {"mode": "latest"},
    "machine_settings": {"mqtt": {"host": "broker.talvenor.invalid", "port": 8883, "tls": true,
                                  "topic_prefix": "talvenor/m1", "username": "m1", "jwt_token": "x.y.z",
                                  "keepalive_sec": 60, "settings_push": true, "event_ingestion": false}},
    "badgelink_pairing": {"mode": "remember", "logon_screen": true}})");
}

class Fixture {
 public:
  // registry_ is a member, so the temporary registry exists before this body runs. Nothing is
  // written to its hive, so no layer lies over the document.
  Fixture() {
    core::logging::root_logger().set_level(core::logging::ERROR);
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    settings::settings_cache::set_effective_settings(console_document());
    // Loads the layers now, so that this work does not fall on the first timed call.
    settings::registry_settings::layers(true);
  }

 private:
  platform::TempRegistry registry_{true};
};

// Built on the first call and kept until exit, so repeated runs of a benchmark pay for the set-up
// once.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BridgeSettingsCopyAgainstABareCopy(benchmark::State& state) {
  fixture();
  const Json bare = console_document()["bridge_settings"];
  std::uint64_t allocations = 0, calls = 0;
  // The bound is 3.0: 900 ns against 400 ns gives 2.25 and within = 1, while 1300 ns gives 3.25
  // and within = 0. A miss only shows in the counter.
  bench::same_run_ratio(
      state, 3.0,
      [&] {
        const std::uint64_t before = g_allocations.load();
        benchmark::DoNotOptimize(settings::settings_cache::get_effective_bridge_settings());
        allocations += g_allocations.load() - before;
        ++calls;
      },
      [&] {
        // The copy is destroyed inside the lambda, so its release is timed too, as it is for the
        // getter's temporary.
        Json copy = bare;
        benchmark::DoNotOptimize(copy);
      });
  state.counters["path_allocs_per_call"] = calls ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}
BENCHMARK(BM_BridgeSettingsCopyAgainstABareCopy);

void BM_SharedSectionAgainstAPointerCopy(benchmark::State& state) {
  fixture();
  const std::shared_ptr<const Json> held = std::make_shared<const Json>(console_document()["bridge_settings"]);
  std::uint64_t allocations = 0, calls = 0;
  bench::same_run_ratio(
      state, 3.0,
      [&] {
        const std::uint64_t before = g_allocations.load();
        benchmark::DoNotOptimize(settings::settings_cache::get_effective_section("bridge_settings"));
        allocations += g_allocations.load() - before;
        ++calls;
      },
      [&] {
        // Copying the pointer and dropping it only moves the reference count; the section itself
        // is not copied.
        std::shared_ptr<const Json> copy = held;
        benchmark::DoNotOptimize(copy);
      });
  state.counters["path_allocs_per_call"] = calls ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}
BENCHMARK(BM_SharedSectionAgainstAPointerCopy);

}  // namespace
}  // namespace talvenor
