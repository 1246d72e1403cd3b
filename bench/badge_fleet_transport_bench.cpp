// Bridge service transport.
//
// Snapshot: the heard-badge list of 2 bridges x 500 cache entries, against
// BareCopy, a copy of the 1000 entry pointers under the same monitor locks.
// ConnectedMacs: one connected-badge read answered from the management
// client's route snapshot (two badges linked), against ListRoutes, the route
// read alone.
// FreshReread: one connection-info read over a new debug connection (listing,
// connection, exchange), on the virtual HID bus.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "badge/badge_fleet_transport.h"
#include "badge/badge_fleet_transport_fake.h"
#include "bridge/bridge_advertisement_monitor.h"
#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"

namespace {

using namespace talvenor;

using Monitor = badge::FakeCacheMonitor;

struct Rig {
  platform::hid::VirtualHidBus bus;
  std::vector<std::unique_ptr<devices::HidDebugFake>> fakes;
  std::vector<std::shared_ptr<devices::DebugHidDevice>> devs;
  std::vector<std::shared_ptr<Monitor>> monitors;
  bridge::MgmtChannel channel{{.backend = &bus}};
  std::shared_ptr<bridge::BridgeService> service = std::make_shared<bridge::BridgeService>();

  void add_bridge(const std::string& id, int entries) {
    fakes.push_back(std::make_unique<devices::HidDebugFake>(bus));
    devs.push_back(fakes.back()->open());
    auto conn = std::make_shared<devices::DebugConnection>(devs.back());
    bridge::BridgeEntry e;
    e.connection = conn;
    service->connected_bridges.put(id, std::make_shared<const bridge::BridgeEntry>(e));
    monitors.push_back(std::make_shared<Monitor>(conn));
    service->advertisement_monitors.put(id, monitors.back());
    for (int i = 0; i < entries; ++i) {
      char mac[18];
      std::snprintf(mac, sizeof mac, "AA:BB:CC:DD:%02X:%02X", i >> 8, i & 0xFF);
      for (int k = 0; k < 8; ++k)
        monitors.back()->hear("id-" + std::to_string(i), mac, 403, -50 - k, 1700000000.0 + k, "XQ-" + std::to_string(i));
    }
  }

  std::shared_ptr<badge::BridgeServiceTransport> transport() {
    badge::TransportDeps d;
    d.mgmt = &channel;
    d.list_devices = [this] { return devs; };
    d.bridge_key = [](const std::string&) { return std::optional<std::string>(); };
    return badge::BridgeServiceTransport::create(service, d);
  }
};

void Snapshot(benchmark::State& state) {
  Rig rig;
  rig.add_bridge("A", 500);
  rig.add_bridge("B", 500);
  auto t = rig.transport();
  for (auto _ : state) benchmark::DoNotOptimize(t->snapshot());
}
BENCHMARK(Snapshot);

void BareCopy(benchmark::State& state) {
  Rig rig;
  rig.add_bridge("A", 500);
  rig.add_bridge("B", 500);
  for (auto _ : state) {
    std::vector<const bridge::BadgeCacheEntry*> out;
    for (const auto& m : rig.monitors) {
      std::lock_guard lock(m->mon->mu_);
      for (const auto& kv : m->mon->adv_cache) out.push_back(&kv.second);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BareCopy);

std::string raw(int last) { return std::string("\xAA\xBB\xCC\xDD\xEE", 5) + static_cast<char>(last); }

void with_badges(Rig& rig) {
  rig.add_bridge("A", 0);
  auto v2 = rig.fakes[0]->v2_bridge();
  v2->attach_badge(std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = raw(1), .latency_ms = 0}), 1);
  v2->attach_badge(std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = raw(2), .latency_ms = 0}), 2);
}

void ConnectedMacs(benchmark::State& state) {
  Rig rig;
  with_badges(rig);
  auto t = rig.transport();
  for (auto _ : state) benchmark::DoNotOptimize(t->connected_macs());
  rig.fakes[0]->v2_bridge()->stop();
}
BENCHMARK(ConnectedMacs);

void ListRoutes(benchmark::State& state) {
  Rig rig;
  with_badges(rig);
  for (auto _ : state) benchmark::DoNotOptimize(rig.channel.list_routes(*rig.devs[0], 3.0));
  rig.fakes[0]->v2_bridge()->stop();
}
BENCHMARK(ListRoutes);

void FreshReread(benchmark::State& state) {
  Rig rig;
  rig.add_bridge("A", 0);
  auto t = rig.transport();
  for (auto _ : state) benchmark::DoNotOptimize(t->_fresh_conn_info());
}
BENCHMARK(FreshReread);

}  // namespace
