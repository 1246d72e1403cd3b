// Tile list costs on LogonUI's thread: GetCredentialCount re-enumerating 17
// tiles (5 legacy users and 12 hint tiles, scripted), and the in-place
// update of 12 hint tiles (the lock held only to match ids, the pushes
// outside it; its log line starts at 15 ms). Log lines are dropped in the
// first pair and written to a scratch program-data folder in the second.
// Also one idle pass of the AutoConnect watcher (its idle CPU at 20 a second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "provider/cp_log.h"
#include "provider/talvenor_provider.h"
#include "provider/talvenor_provider_enumeration.h"
#include "provider/talvenor_provider_enumeration_fake.h"
#include "provider/tile_automation.h"

namespace fs = std::filesystem;
using namespace talvenor::provider;
using namespace talvenor::platform;

namespace {

const fs::path& bench_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tile-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("PROGRAMDATA", pattern.c_str(), 1);
    ::setenv("TALVENOR_REGISTRY", (fs::path(pattern) / "registry.db").c_str(), 1);
    return fs::path(pattern);
  }();
  return root;
}

std::vector<DurerHint> Hints(char first) {
  std::vector<DurerHint> hints;
  for (int i = 0; i < 12; ++i) {
    DurerHint h;
    h.hint_id = u"badge-" + std::u16string(1, static_cast<char16_t>(first + i));
    h.display = u"Badge " + h.hint_id;
    h.subtitle = u"Bridge 1";
    hints.push_back(h);
  }
  return hints;
}

struct Setup {
  explicit Setup(bool write_log) {
    bench_root();
    ProviderSeams s;
    s.hint_client_start = [](std::function<void()>, std::function<void()>) { return true; };
    s.hint_client_stop = [] {};
    s.computer_name_service_running = [] { return true; };
    WireEnumerationSeams(s);
    SetProviderSeams(std::move(s));
    std::vector<BridgeUser> users;
    for (int i = 0; i < 5; ++i) users.push_back({u"S-1-5-21-100-" + std::u16string(1, u'0' + i), u"user", 0});
    legacy = MakeCredentialTable(users);
    EnumerationHooks h;
    h.tick_ms = [] { return CpTickMs(); };
    if (write_log) h.log = [](const std::string& line) { CpLog("%s", line.c_str()); };
    h.link_up = [] { return true; };
    h.hints = [this] { return std::make_pair(hints, std::uint64_t{1}); };
    h.legacy_table = [this] { return legacy; };
    h.durer_badge_hints = [] { return true; };
    h.automation = &automation;
    h.tiles = ScriptedTileHooks();
    SetEnumerationHooks(std::move(h));
    hints = Hints('a');
    void* out = nullptr;
    CTalvenorProvider_CreateInstance(IID_ICredentialProvider, &out);
    provider = static_cast<CTalvenorProvider*>(static_cast<ICredentialProvider*>(out));
  }
  ~Setup() {
    provider->Release();
    SetEnumerationHooks(DefaultEnumerationHooks());
    SetProviderSeams({});
  }
  TileAutomation automation{TileAutomationHooks{}};
  std::vector<DurerHint> hints;
  std::shared_ptr<const CredentialTable> legacy;
  CTalvenorProvider* provider = nullptr;
};

void Reenumerate(benchmark::State& state, bool write_log) {
  Setup s(write_log);
  DWORD count = 0, def = 0;
  BOOL auto_logon = FALSE;
  for (auto _ : state) {
    s.provider->dirty = 1;
    s.provider->GetCredentialCount(&count, &def, &auto_logon);
    benchmark::DoNotOptimize(count);
  }
  if (count != 17) state.SkipWithError("expected 17 tiles");
}

void InPlaceUpdate(benchmark::State& state, bool write_log) {
  Setup s(write_log);
  s.provider->dirty = 1;
  DWORD count = 0, def = 0;
  BOOL auto_logon = FALSE;
  s.provider->GetCredentialCount(&count, &def, &auto_logon);
  const std::vector<DurerHint> a = Hints('a');
  const std::vector<DurerHint> b = Hints('A');
  bool flip = false;
  for (auto _ : state) {
    s.hints = flip ? a : b;  // every tile moves to a new badge
    flip = !flip;
    s.provider->OnDurerHintsTextChanged();
  }
  if (s.provider->hint_tiles.size() != 12) state.SkipWithError("expected 12 hint tiles");
}

void BM_GetCredentialCountReenumerating17(benchmark::State& state) { Reenumerate(state, false); }
void BM_InPlaceUpdateOf12(benchmark::State& state) { InPlaceUpdate(state, false); }
void BM_GetCredentialCountReenumerating17Logged(benchmark::State& state) { Reenumerate(state, true); }
void BM_InPlaceUpdateOf12Logged(benchmark::State& state) { InPlaceUpdate(state, true); }

// One idle pass of the AutoConnect watcher with the library's own hooks (the
// knobs it reads from the hive at each step, no client, no live provider):
// at 20 passes a second this is the watcher's idle CPU.
void BM_WatcherIdlePass(benchmark::State& state) {
  bench_root();
  TileAutomation automation(DefaultTileAutomationHooks());
  for (auto _ : state) automation.Tick();
  state.counters["idle_cpu_percent"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 2000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_GetCredentialCountReenumerating17)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatcherIdlePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InPlaceUpdateOf12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCredentialCountReenumerating17Logged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InPlaceUpdateOf12Logged)->Unit(benchmark::kMicrosecond);

}  // namespace
