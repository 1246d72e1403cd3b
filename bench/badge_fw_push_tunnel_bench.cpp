// The tunnel device finder against its yardstick in the same loop
// (same_run_ratio.h gives the ratio counter): one pass over 2 virtual v2
// bridges with their route lists cached (the badge on the second) against
// two bare cached_routes calls on the same bridges' clients (bound 1.5x);
// a retrying tunnel push of 512 KiB through the virtual bridge, no BUSY
// answered, against a bare TunnelFwPushSession push of the same image, in
// turn (throughput at least 0.95x the bare one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "badge/firmware/badge_fw_push_tunnel.h"
#include "bench/same_run_ratio.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/clock_fake.h"
#include "devices/upkeep/fw_push_session.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/fw_update_target.h"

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

// Pauses cost nothing: only the transfer is timed.
class NoSleeper final : public talvenor::core::Sleeper {
 public:
  bool sleep_for(talvenor::core::Clock::Duration) override { return false; }
  using talvenor::core::Sleeper::sleep_for;
};
// Quick real pauses for the client's polling.
class BriefSleeper final : public talvenor::core::Sleeper {
 public:
  bool sleep_for(talvenor::core::Clock::Duration d) override {
    std::this_thread::sleep_for(std::min<talvenor::core::Clock::Duration>(d, std::chrono::microseconds(200)));
    return false;
  }
  using talvenor::core::Sleeper::sleep_for;
};

void BM_RetryingTunnelPushAgainstBareSession(benchmark::State& state) {
  auto bridge = std::make_shared<dv::VirtualBridge>();
  auto target = std::make_shared<talvenor::testing::FwUpdateTarget>(talvenor::testing::FwUpdateTarget::Options{.erase_polls = 1});
  bridge->attach_badge(std::make_shared<dv::VirtualBadge>(dv::VirtualBadgeFields{
                           .mac = std::string("\x11\x22\x33\x44\x55\x66", 6),
                           .latency_ms = 0,
                           .custom_cmd_handler = talvenor::testing::fw_update_apdu_handler(target)}),
                       1);
  BriefSleeper brief;
  auto client = dv::VirtualBridge::open_client(bridge, dv::MgmtHidClientOptions{nullptr, &brief});
  NoSleeper sleeper;
  const std::string fw = talvenor::testing::fw_image(512 * 1024);
  using Clock = std::chrono::steady_clock;
  Clock::duration in_retry{}, in_bare{};
  double n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tun::_RetryingTunnelFwPushSession retrying(*client, dv::route_for_slot(0), {.sleeper = &sleeper});
    const bool retry_ok = retrying.push("", fw).state == dv::commands::FwUpdateState::READY;
    const auto t1 = Clock::now();
    dv::TunnelFwPushSession bare(*client, dv::route_for_slot(0), {.sleeper = &sleeper});
    const bool bare_ok = bare.push("", fw).state == dv::commands::FwUpdateState::READY;
    const auto t2 = Clock::now();
    if (!retry_ok || !bare_ok) {
      state.SkipWithError("a push failed");
      break;
    }
    in_retry += t1 - t0;
    in_bare += t2 - t1;
    ++n;
  }
  client->close();
  bridge->stop();
  if (n == 0) return;
  const double retry_ms = std::chrono::duration<double, std::milli>(in_retry).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(in_bare).count() / n;
  const double writes = static_cast<double>(fw.size() / dv::TUNNEL_FW_CHUNK_SIZE);
  state.counters["retry_ms"] = retry_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["retry_writes_per_s"] = writes / (retry_ms / 1000.0);
  state.counters["ratio"] = bare_ms / retry_ms;  // throughput of the retrying push over the bare one
  state.counters["bound"] = 0.95;
  state.counters["within"] = bare_ms / retry_ms >= 0.95 ? 1 : 0;
}
BENCHMARK(BM_RetryingTunnelPushAgainstBareSession)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
