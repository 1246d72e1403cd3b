// Fleet update library.
//
// SelectCandidate / SelectTimeCandidate: the next badge among 1,000
// observations, against BareStableSort, a stable sort of 1,000 (rssi, index)
// pairs. Observe: one advertisement into the locked fleet state, against
// BareInsert, one insert into a vector-plus-index map under a mutex.
// RenderPanel: the panel over 1,000 observations, against ClockCountPasses,
// the four clock-count passes over them alone. StreamPacket: one stream
// packet to on_adv, against ParseAdStructures of its payload alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "badge/firmware/badge_fleet_updater.h"
#include "devices/protocol/read_ble_adv.h"

namespace {

using namespace talvenor;

constexpr std::time_t TEN_UTC = 1767261600;

std::string mac_of(int i) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "AA:BB:CC:DD:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
  return mac;
}

struct Fleet {
  badge::FleetState state{[] { return 1000.0; }, [] { return TEN_UTC; }};
  badge::UpdatePolicy policy;
  Fleet() {
    policy.targets = {{3, {"2.0.210", "/pkg.zip"}}};
    for (int i = 0; i < 1000; ++i) {
      state.observe(mac_of(i), i % 2 ? 3 : 9, i % 3 ? "2.0.209" : "2.0.210", -40 - (i * 7) % 40, "",
                    (i * 37) % 1440);
    }
  }
};

void SelectCandidate(benchmark::State& st) {
  Fleet f;
  for (auto _ : st) {
    auto c = badge::select_candidate(f.state.devices, f.policy, f.state.failures, 1000.0);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(SelectCandidate);

void SelectTimeCandidate(benchmark::State& st) {
  Fleet f;
  for (auto _ : st) {
    auto c = badge::select_time_candidate(f.state.devices, f.policy, f.state.failures, 1000.0, &f.state.time_set,
                                          &f.state.set_attempts, nullptr, TEN_UTC);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(SelectTimeCandidate);

void BareStableSort(benchmark::State& st) {
  std::vector<std::pair<int, int>> base;
  for (int i = 0; i < 1000; ++i) base.emplace_back(-40 - (i * 7) % 40, i);
  for (auto _ : st) {
    auto v = base;
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return -a.first < -b.first; });
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BareStableSort);

void Observe(benchmark::State& st) {
  Fleet f;
  int i = 0;
  for (auto _ : st) {
    f.state.observe(mac_of(i++ % 1000), 3, "2.0.209", -50, "", 600);
  }
}
BENCHMARK(Observe);

void BareInsert(benchmark::State& st) {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> items;
  std::unordered_map<std::string, std::size_t> index;
  for (int i = 0; i < 1000; ++i) {
    index.emplace(mac_of(i), items.size());
    items.emplace_back(mac_of(i), 0);
  }
  int i = 0;
  for (auto _ : st) {
    const std::string mac = mac_of(i++ % 1000);
    std::lock_guard lock(mu);
    auto [it, fresh] = index.try_emplace(mac, items.size());
    if (fresh) items.emplace_back(mac, 0);
    items[it->second].second = -50;
  }
}
BENCHMARK(BareInsert);

void RenderPanel(benchmark::State& st) {
  struct Silent : badge::FleetBridge {
    void scan(double, const badge::AdvCallback&) override {}
    void disconnect_all(double) override {}
    void connect_exclusive(const std::string&, double) override {}
    badge::FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override { return {}; }
  };
  badge::UpdatePolicy policy;
  policy.targets = {{3, {"2.0.210", "/pkg.zip"}}};
  badge::FleetUpdaterOptions o;
  o.wall = [] { return TEN_UTC; };
  o.on_render = [](const std::string&) {};
  badge::FleetUpdater u(std::make_shared<Silent>(), policy, o);
  for (int i = 0; i < 1000; ++i) u.state.observe(mac_of(i), i % 2 ? 3 : 9, "2.0.209", -50, "", (i * 37) % 1440);
  for (auto _ : st) benchmark::DoNotOptimize(u.render_panel());
}
BENCHMARK(RenderPanel);

void ClockCountPasses(benchmark::State& st) {
  Fleet f;
  for (auto _ : st) {
    std::int64_t n = f.state.clocks_wrong(2) + f.state.clocks_unset() + f.state.clocks_ok(2) +
                     f.state.clocks_unconfirmed(2);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(ClockCountPasses);

std::string packet() {
  std::string name = "XQ_";
  name += std::string{2, 0, 0, static_cast<char>(209), 0, 3, 0, 0x60, 0x1A, 0, 0};
  std::string payload = std::string{static_cast<char>(name.size() + 1), 0x08} + name + std::string{4, 0x09} + "Ann";
  std::string p{0x75, 1, 1, 2, 3, 4, 5, 6, 1, 0, static_cast<char>(0xC8), 0, 0, 0, 0,
                static_cast<char>(payload.size())};
  return p + payload;
}

void StreamPacket(benchmark::State& st) {
  const std::string pkt = packet();
  int calls = 0;
  const badge::AdvCallback cb = [&](const std::string&, std::optional<std::int64_t>, std::optional<std::string>, int,
                                    const std::string&, std::optional<int>) { ++calls; };
  for (auto _ : st) badge::handle_adv_packet(pkt, cb);
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(StreamPacket);

void ParseAdStructures(benchmark::State& st) {
  const std::string pkt = packet();
  const std::string payload = pkt.substr(16);
  for (auto _ : st) benchmark::DoNotOptimize(devices::parse_ad_structures(payload, "06:05:04:03:02:01"));
}
BENCHMARK(ParseAdStructures);

}  // namespace
