// The tunnel device finder against its yardstick in the same loop
// (same_run_ratio.h gives the ratio counter): one pass over 2 virtual v2
// bridges with their route lists cached (the badge on the second) against
// two bare cached_routes calls on the same bridges' clients (bound 1.5x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "badge/firmware/badge_fw_push_tunnel.h"
#include "bench/same_run_ratio.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/clock_fake.h"
#include "devices/hid_debug_fake.h"
#include "devices/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"

namespace {

namespace tun = talvenor::badge::badge_fw_push_tunnel;
namespace dv = talvenor::devices;
namespace br = talvenor::bridge;
using talvenor::bench::same_run_ratio;

const std::string BADGE_MAC("\xAA\xBB\xCC\xDD\xEE\x01", 6);  // as the bridge sends it
constexpr const char* BADGE_SERIAL = "aa:bb:cc:dd:ee:01";

struct Rig {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  talvenor::platform::hid::VirtualHidBus bus;
  br::MgmtChannel channel{{.backend = &bus, .clock = &clock, .sleeper = &sleeper}};
  std::vector<std::unique_ptr<dv::HidDebugFake>> fakes;
  std::vector<std::shared_ptr<dv::DebugHidDevice>> held;
  std::shared_ptr<br::BridgeService> service = std::make_shared<br::BridgeService>();

  ~Rig() {
    for (auto& f : fakes) f->v2_bridge()->stop();
    channel.shutdown();
  }
  dv::HidDebugFake& add_bridge(const std::string& id) {
    fakes.push_back(std::make_unique<dv::HidDebugFake>(bus));
    held.push_back(fakes.back()->open());
    br::BridgeEntry e;
    e.connection = std::make_shared<dv::DebugConnection>(held.back());
    service->connected_bridges.put(id, std::make_shared<const br::BridgeEntry>(e));
    return *fakes.back();
  }
  void attach(dv::HidDebugFake& bridge, const std::string& mac) {
    bridge.v2_bridge()->attach_badge(
        std::make_shared<dv::VirtualBadge>(dv::VirtualBadgeFields{.mac = mac, .caps = dv::DEFAULT_BADGE_CAPS,
                                                                  .max_blob = 180, .latency_ms = 0}),
        1);
  }
  tun::TunnelFinderDeps deps() {
    tun::TunnelFinderDeps d;
    d.mgmt = &channel;
    d.backend = &bus;
    d.clock = &clock;
    d.sleeper = &sleeper;
    return d;
  }
};

void BM_TunnelFinderPassAgainstTwoCachedRouteReads(benchmark::State& state) {
  Rig rig;
  rig.attach(rig.add_bridge("b1"), std::string("\x10\x20\x30\x40\x50\x60", 6));
  rig.attach(rig.add_bridge("b2"), BADGE_MAC);
  const tun::TunnelFinder finder = tun::make_tunnel_device_finder(rig.service, rig.deps());
  const auto first = finder(BADGE_SERIAL, 0.0);
  if (!dynamic_cast<tun::_TunnelTarget*>(first.get())) {
    state.SkipWithError("the finder did not find the badge's tunnel route");
    return;
  }
  std::vector<br::MgmtClientPtr> clients;
  for (const auto& h : rig.held) clients.push_back(rig.channel.get_client_for(*h));
  same_run_ratio(
      state, 1.5, [&] { benchmark::DoNotOptimize(finder(BADGE_SERIAL, 0.0)); },
      [&] {
        for (const auto& c : clients) benchmark::DoNotOptimize(c->cached_routes({.timeout = 2.0}));
      });
}
BENCHMARK(BM_TunnelFinderPassAgainstTwoCachedRouteReads)->Unit(benchmark::kMicrosecond);

}  // namespace
