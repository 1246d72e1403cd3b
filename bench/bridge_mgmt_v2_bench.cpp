// Bridge management channel.
//
// GetClientFor: the common path, a healthy cached client, against BareMutexMap, a
// plain mutex and map lookup returning the same shared pointer; both at 1 and 16
// threads.
// SlotStatusRoundTrip / SlotListRoundTrip / RouteListRoundTrip: one management
// exchange through the channel to the in-process virtual bridge (OP_SLOTS query, the
// slot list of 7 slots, a forced route read); the time is the host's whole cost,
// the simulated bridge's handling on the writer's thread included.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_mgmt_v2_fake.h"

namespace {

using namespace talvenor;

struct Rig {
  Rig() : device(rig.device()) {
    for (int slot = 1; slot <= 2; ++slot) {
      std::string mac(6, static_cast<char>(slot));
      rig.bridge->attach_badge(
          std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = mac, .latency_ms = 0}), slot);
    }
  }
  bridge::VirtualBridgeRig rig;
  std::shared_ptr<devices::DebugHidDevice> device;
  bridge::MgmtChannel ch{{.backend = &rig.bus()}};
};

Rig* g_rig = nullptr;

void GetClientFor(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_rig = new Rig;
    g_rig->ch.get_client_for(*g_rig->device);
  }
  for (auto _ : state) benchmark::DoNotOptimize(g_rig->ch.get_client_for(*g_rig->device));
  if (state.thread_index() == 0) {
    delete g_rig;
    g_rig = nullptr;
  }
}
BENCHMARK(GetClientFor)->Threads(1)->Threads(16)->UseRealTime();

struct BareMap {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<int>> map;
};
BareMap* g_bare = nullptr;

void BareMutexMap(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_bare = new BareMap;
    g_bare->map["/dev/hidraw0"] = std::make_shared<int>(1);
  }
  const std::string key = "/dev/hidraw0";
  for (auto _ : state) {
    std::shared_ptr<int> got;
    {
      std::lock_guard lk(g_bare->mu);
      got = g_bare->map.find(key)->second;
    }
    benchmark::DoNotOptimize(got);
  }
  if (state.thread_index() == 0) {
    delete g_bare;
    g_bare = nullptr;
  }
}
BENCHMARK(BareMutexMap)->Threads(1)->Threads(16)->UseRealTime();

void SlotStatusRoundTrip(benchmark::State& state) {
  Rig r;
  for (auto _ : state) benchmark::DoNotOptimize(r.ch.bridge_slots(*r.device));
}
BENCHMARK(SlotStatusRoundTrip)->UseRealTime();

void SlotListRoundTrip(benchmark::State& state) {
  Rig r;
  r.ch.enable_extended_slots(*r.device);
  for (auto _ : state) benchmark::DoNotOptimize(r.ch.list_slots(*r.device));
}
BENCHMARK(SlotListRoundTrip)->UseRealTime();

void RouteListRoundTrip(benchmark::State& state) {
  Rig r;
  auto cli = r.ch.get_client_for(*r.device);
  for (auto _ : state) benchmark::DoNotOptimize(cli->cached_routes({.force = true}));
}
BENCHMARK(RouteListRoundTrip)->UseRealTime();

}  // namespace
