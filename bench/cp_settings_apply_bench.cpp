// Provider settings and the logon-screen sampler: the plan of a full
// credential-provider group beside core's parse of the same document; the
// registry writer's apply of an unchanged and a changed plan beside the same
// sixteen bare hive calls; the sampler's snapshot beside a bare walk reading
// every /proc/<pid>/stat; and the GDI cell count over 65,536 cells beside a
// plain 16-bit pass.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.h"
#include "logon/pipe/cp_registry_writer.h"
#include "logon/pipe/cp_settings_apply.h"
#include "logon/sessions/logonui_monitor.h"
#include "platform/process_stats.h"
#include "platform/registry_fake.h"

namespace {

using talvenor::logon::cp_settings_apply::Json;
using talvenor::logon::cp_settings_apply::RegistryWrite;
namespace apply_ns = talvenor::logon::cp_settings_apply;
namespace writer = talvenor::logon::cp_registry_writer;

// Every member the plan reads, as a console would send them.
const char* kGroup = R"({"credential_provider": {
  "credprov_enabled": true, "credprov_logon_method": "aad_fido", "credprov_fido_nudge": false,
  "credprov_auto_start": true, "credprov_ceremony_retry_attempts": 3,
  "credprov_release_badge_on_foreign_tile": true, "credprov_owner_check": 2,
  "credprov_auto_fido_on_roster_connect": true, "credprov_auto_connect_on_select": true,
  "credprov_rebuild_min_interval_ms": 15000, "credprov_typing_hold_ms": 2000, "credprov_tile_art": 2,
  "credprov_tile_art_step_ms": 125, "credprov_language": "sk", "credprov_rssi_min": -80, "credprov_max_tiles": 6,
  "credprov_hysteresis_db": 6, "credprov_dwell_sec": 4.0, "credprov_arrival_debounce_sec": 1.5,
  "credprov_freshness_sec": 20.0, "credprov_disconnect_grace_sec": 10.0, "credprov_name_display": "full",
  "credprov_name_from_credential": true, "credprov_badge_absent_action": "lock"}})";

Json group_of(const Json& doc) { return doc["credential_provider"]; }

void BM_BuildPlanFullGroup(benchmark::State& state) {
  const Json group = group_of(Json::parse(kGroup));
  for (auto _ : state) benchmark::DoNotOptimize(apply_ns::build_plan(group));
}
BENCHMARK(BM_BuildPlanFullGroup);

void BM_CoreParseOfTheSameDocument(benchmark::State& state) {
  const std::string text = group_of(Json::parse(kGroup)).dump();
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::core::json::parse(text));
}
BENCHMARK(BM_CoreParseOfTheSameDocument);

std::vector<RegistryWrite> plan_writes(bool enabled) {
  Json group = group_of(Json::parse(kGroup));
  group["credprov_enabled"] = enabled;
  return apply_ns::build_plan(group).registry_writes;
}

struct Hive {
  talvenor::platform::TempRegistry hive;
  writer::Deps deps;
  Hive() {
    deps.registry = [this] { return hive.shared(); };
    deps.refresh_language = [] {};
  }
};

void BM_ApplyUnchangedPlan(benchmark::State& state) {
  Hive h;
  const auto writes = plan_writes(true);
  writer::apply(writes, h.deps);
  for (auto _ : state) benchmark::DoNotOptimize(writer::apply(writes, h.deps));
  state.counters["writes"] = static_cast<double>(writes.size());
}
BENCHMARK(BM_ApplyUnchangedPlan);

void BM_ApplyChangedPlan(benchmark::State& state) {
  Hive h;
  const auto on = plan_writes(true);
  const auto off = plan_writes(false);
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer::apply(flip ? on : off, h.deps));
    flip = !flip;
  }
}
BENCHMARK(BM_ApplyChangedPlan);

// What apply does at the least for each value: read it, and write it.
void BM_BareHiveCallsOfTheSamePlan(benchmark::State& state) {
  Hive h;
  const auto writes = plan_writes(true);
  writer::apply(writes, h.deps);  // the keys exist, as after a first apply
  using talvenor::platform::RegistryValue;
  for (auto _ : state) {
    for (const RegistryWrite& w : writes) {
      benchmark::DoNotOptimize(h.hive->find_value(talvenor::platform::HKLM, w.key, w.name));
      h.hive->set_value(talvenor::platform::HKLM, w.key, w.name,
                        w.kind == "dword" ? RegistryValue::dword(static_cast<std::uint32_t>(w.value.get<std::int64_t>()))
                                          : RegistryValue::sz(w.value.get<std::string>()));
    }
  }
}
BENCHMARK(BM_BareHiveCallsOfTheSamePlan);

void BM_SamplerSnapshot(benchmark::State& state) {
  talvenor::logon::logonui_monitor::LogonUiMonitor monitor(talvenor::platform::system_process_stats());
  for (auto _ : state) benchmark::DoNotOptimize(monitor.snapshot(1.0));
}
BENCHMARK(BM_SamplerSnapshot);

void BM_BareProcStatWalk(benchmark::State& state) {
  for (auto _ : state) {
    DIR* dir = ::opendir("/proc");
    std::size_t bytes = 0;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += text.size();
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareProcStatWalk);

std::vector<std::uint8_t> gdi_table() {
  namespace m = talvenor::logon::logonui_monitor;
  std::vector<std::uint8_t> cells(m::_GDI_TABLE_CELLS * m::_GDI_CELL_SIZE);
  for (std::size_t i = 0; i < m::_GDI_TABLE_CELLS; ++i) {
    std::uint8_t* c = &cells[i * m::_GDI_CELL_SIZE];
    const std::uint16_t pid = i % 3 == 0 ? 1234 : static_cast<std::uint16_t>(i);
    c[8] = static_cast<std::uint8_t>(pid & 0xFF);
    c[9] = static_cast<std::uint8_t>(pid >> 8);
    c[14] = static_cast<std::uint8_t>(i % 7);
  }
  return cells;
}

void BM_CountCells65536(benchmark::State& state) {
  const auto cells = gdi_table();
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::logon::logonui_monitor::_count_cells(cells, 1234));
}
BENCHMARK(BM_CountCells65536)->Unit(benchmark::kMicrosecond);

// One 16-bit read per cell and a compare: the least a count can do.
void BM_PlainSixteenBitPass(benchmark::State& state) {
  namespace m = talvenor::logon::logonui_monitor;
  const auto cells = gdi_table();
  for (auto _ : state) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < m::_GDI_TABLE_CELLS; ++i) {
      const std::uint8_t* c = &cells[i * m::_GDI_CELL_SIZE];
      n += static_cast<std::uint16_t>(c[8] | (c[9] << 8)) == 1234;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainSixteenBitPass)->Unit(benchmark::kMicrosecond);

}  // namespace
