// The bridge service's per-pass walk for the legacy computer-name program over
// this machine's /proc (nothing to kill, no file to delete), beside
// `pgrep -x` for the same name, which a shell-out would cost.
#include <benchmark/benchmark.h>

#include "bridge/legacy_name_service.h"
#include "core/process.h"
#include "platform/processes.h"

namespace {

void BM_LegacyNameServiceWalk(benchmark::State& state) {
  talvenor::platform::ProcProcesses processes;
  const std::filesystem::path absent = "/nonexistent/Windows/System32/TalvenorComputerNameService.exe";
  for (auto _ : state) talvenor::bridge::disable_TalvenorComputerNameServiceExe(processes, absent);
  state.counters["processes"] = static_cast<double>(processes.pids().size());
}
BENCHMARK(BM_LegacyNameServiceWalk)->Unit(benchmark::kMillisecond);

void BM_PgrepExact(benchmark::State& state) {
  const auto pgrep = talvenor::core::find_program("pgrep");
  if (!pgrep) {
    state.SkipWithError("pgrep not installed");
    return;
  }
  for (auto _ : state) {
    auto result = talvenor::core::run_process({pgrep->string(), "-x", "TalvenorComputerNameService.exe"});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PgrepExact)->Unit(benchmark::kMillisecond);

}  // namespace
