// Badge hint roster: a refresh pass (50, 500, 2000 observations, every source
// present, names from a 1000-entry map), resolve_for_connect while a pass holds
// the lock behind a 100 ms source, and wire_payload for 5 tiles beside one
// compact dump of that payload.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "core/clock_fake.h"
#include "core/pytext.h"
#include "logon/pipe/cp_hint_roster.h"

namespace {

using talvenor::logon::cp_hint_roster::HintRoster;
using talvenor::logon::cp_hint_roster::Json;
using talvenor::logon::cp_hint_roster::RosterConfig;

std::string mac_of(int i) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "AA:BB:CC:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return mac;
}

struct Bench {
  talvenor::core::FakeClock clock;
  std::unordered_map<std::string, Json> names;
  std::unique_ptr<HintRoster> roster;
  std::chrono::milliseconds connected_delay{0};
  std::atomic<bool> in_source{false};

  Bench() {
    for (int i = 0; i < 1000; ++i) {
      names[mac_of(i * 2)] = Json{{"display", "Person " + std::to_string(i)}, {"subtitle", "Team"}, {"sid", "S-1-5-21-" + std::to_string(i)}};
    }
    HintRoster::Options o;
    o.config = std::make_shared<const RosterConfig>(RosterConfig::from_dict(Json{{"enabled", true}}));
    o.clock = &clock;
    o.sources.name_lookup = [this](const std::string& mac) -> Json {
      auto it = names.find(mac);
      return it == names.end() ? Json(nullptr) : it->second;
    };
    o.sources.container_lookup = [](const std::string&) { return Json("Talvenor PIV"); };
    o.sources.exclude_macs = [] { return Json::array({"11:22:33:44:55:66", "11:22:33:44:55:67"}); };
    o.sources.connected_macs = [this] {
      if (connected_delay.count() > 0) {
        in_source = true;
        std::this_thread::sleep_for(connected_delay);
      }
      return Json{{mac_of(3), "primary"}, {mac_of(5), "secondary"}};
    };
    o.sources.bridge_status = [] { return Json{{"count", 2}, {"scanning", true}}; };
    o.sources.usb_badges = [] { return Json{{"22:33:44:55:66:77", "Talvenor Badge Reader"}}; };
    o.sources.not_ready = [](const std::string&) { return Json(false); };
    o.sources.refused = [](const std::string&) { return Json(nullptr); };
    roster = std::make_unique<HintRoster>(std::move(o));
  }

  Json observations(int n) const {
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    Json obs = Json::array();
    for (int i = 0; i < n; ++i) {
      obs.push_back(Json::array({mac_of(i), 3, "1.4.2", -40 - (i * 7) % 50, i % 3 ? "" : "Badge", now - 0.5}));
    }
    return obs;
  }
};

void BM_RefreshPass(benchmark::State& state) {
  Bench b;
  const Json obs = b.observations(static_cast<int>(state.range(0)));
  b.roster->refresh(obs);
  for (auto _ : state) {
    b.clock.advance(std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(b.roster->refresh(obs));
  }
  state.counters["tiles"] = static_cast<double>(b.roster->hints().size());
}
BENCHMARK(BM_RefreshPass)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

// How long a connect request waits for the roster while a pass is held up by
// a 100 ms source (it waits by design: the pass holds the lock).
void BM_ResolveForConnectBehindSlowPass(benchmark::State& state) {
  Bench b;
  const Json obs = b.observations(50);
  b.roster->refresh(obs);
  const std::string id = b.roster->hints().front().hint_id;
  b.connected_delay = std::chrono::milliseconds(100);
  for (auto _ : state) {
    b.in_source = false;
    std::thread pass([&] { b.roster->refresh(obs); });
    while (!b.in_source) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b.roster->resolve_for_connect(id));
    const auto waited = std::chrono::steady_clock::now() - start;
    pass.join();
    state.SetIterationTime(std::chrono::duration<double>(waited).count());
  }
}
BENCHMARK(BM_ResolveForConnectBehindSlowPass)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ResolveForConnectUncontended(benchmark::State& state) {
  Bench b;
  b.roster->refresh(b.observations(50));
  const std::string id = b.roster->hints().front().hint_id;
  for (auto _ : state) benchmark::DoNotOptimize(b.roster->resolve_for_connect(id));
}
BENCHMARK(BM_ResolveForConnectUncontended);

void BM_WirePayload5Tiles(benchmark::State& state) {
  Bench b;
  b.roster->refresh(b.observations(50));
  for (auto _ : state) benchmark::DoNotOptimize(b.roster->wire_payload());
  state.counters["tiles"] = static_cast<double>(b.roster->hints().size());
}
BENCHMARK(BM_WirePayload5Tiles);

void BM_DumpsCompactOfPayload5Tiles(benchmark::State& state) {
  Bench b;
  b.roster->refresh(b.observations(50));
  const Json payload = b.roster->wire_payload();
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::core::pytext::dumps_compact(payload));
  state.counters["bytes"] = static_cast<double>(talvenor::core::pytext::dumps_compact(payload).size());
}
BENCHMARK(BM_DumpsCompactOfPayload5Tiles);

}  // namespace
