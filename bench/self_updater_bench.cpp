// The second host's self-updater, each cost against its yardstick in the same run:
// - _file_hash of a 100 MB file against the sha256sum program hashing the same file
//   (both report bytes per second; the file is read once before, so both read from cache);
// - one install-attempt ledger read-modify-write (_record_attempt) on a ledger of 1,000
//   entries, against a bare parse and dump of the same text with nlohmann::json, and
//   (to show where the time goes) the same bare parse and dump followed by core's
//   atomic_write of the result.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "durer_v2/devices/self_updater.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace {

using namespace talvenor;
namespace d2 = durer_v2;
using Json = nlohmann::ordered_json;

constexpr std::size_t kFileBytes = 100u * 1000u * 1000u;
constexpr int kEntries = 1000;

// ---- _file_hash ----------------------------------------------------------------

struct BigFile {
  testing::TempDir dir{"hash-bench"};
  std::filesystem::path path = dir.path() / "installer.msi";
  BigFile() {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
    }
  }
};

BigFile& big_file() {
  static BigFile f;
  return f;
}

void BM_FileHash100MB(benchmark::State& state) {
  const auto& path = big_file().path;
  benchmark::DoNotOptimize(d2::SelfUpdaterService::_file_hash(path));  // into the page cache
  std::string digest;
  for (auto _ : state) digest = d2::SelfUpdaterService::_file_hash(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
  state.counters["digest_chars"] = static_cast<double>(digest.size());
}
BENCHMARK(BM_FileHash100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_Sha256sumProgram(benchmark::State& state) {
  const std::string cmd = "sha256sum " + testing::shell_quote(big_file().path.string());
  std::string out = testing::shell_output(cmd);
  for (auto _ : state) out = testing::shell_output(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
  state.counters["same_digest"] =
      out.substr(0, 64) == d2::SelfUpdaterService::_file_hash(big_file().path) ? 1.0 : 0.0;
}
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// ---- the ledger ------------------------------------------------------------------

std::string hash_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", i);
  return std::string(buf) + std::string(56, 'a');
}

Json thousand_entries() {
  Json ledger = Json::object();
  for (int i = 0; i < kEntries; ++i) {
    ledger[hash_of(i)] = Json{{"attempts", 1}, {"last_attempt", "2026-05-28T12:00:00"}, {"version", "2.1.0"}};
  }
  return ledger;
}

struct LedgerRig {
  testing::TempDir dir{"ledger-bench"};
  testing::ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  core::FakeClock clock;
  LedgerRig() {
    clock.set_time(1780000000.0);
    d2::SelfUpdaterService::_save_attempts(thousand_entries());
  }
};

void BM_LedgerRecordAttempt1000(benchmark::State& state) {
  LedgerRig rig;
  d2::SelfUpdaterService::Options o;
  o.clock = &rig.clock;
  d2::SelfUpdaterService svc(o);
  int i = 0;
  for (auto _ : state) svc._record_attempt(hash_of(i++ % kEntries), "2.1.0");
  state.counters["entries"] = static_cast<double>(d2::SelfUpdaterService::_load_attempts().size());
}
BENCHMARK(BM_LedgerRecordAttempt1000)->Unit(benchmark::kMicrosecond);

void BM_BareParseAndDump1000(benchmark::State& state) {
  LedgerRig rig;
  const std::string text = core::read_file(d2::_ATTEMPTS_FILE());
  int i = 0;
  for (auto _ : state) {
    Json ledger = Json::parse(text);
    ledger[hash_of(i++ % kEntries)]["attempts"] = 2;
    benchmark::DoNotOptimize(ledger.dump(2));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BareParseAndDump1000)->Unit(benchmark::kMicrosecond);

void BM_BareParseDumpAndAtomicWrite1000(benchmark::State& state) {
  LedgerRig rig;
  const std::filesystem::path path = d2::_ATTEMPTS_FILE();
  const std::filesystem::path copy = rig.dir.path() / "copy.json";
  const std::string text = core::read_file(path);
  int i = 0;
  for (auto _ : state) {
    Json ledger = Json::parse(text);
    ledger[hash_of(i++ % kEntries)]["attempts"] = 2;
    core::atomic_write(copy, ledger.dump(2), 0600);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BareParseDumpAndAtomicWrite1000)->Unit(benchmark::kMicrosecond);

}  // namespace
