// Management HID client: exchanges per second through the whole client over the
// virtual bridge (writer, bridge, reply queue, reader thread, session inbox), with the
// bridge's handle_out_packet alone in the same run for comparison; a 1020-byte tunnel
// FILL (forward, polls, fetches) in bytes per second; and the advertisement puller
// against a scripted ring on the HID bus, plus a subscription read of a full cache.
//
// Full-speed USB ceilings for comparison: about 1,000 one-report exchanges per second,
// 64 KB/s, and about 16,000 summaries per second for 32-entry ring reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

void BM_ClientEcho(benchmark::State& state) {
  auto bridge = std::make_shared<VirtualBridge>();
  auto client = VirtualBridge::open_client(bridge);
  auto session = client->open_session();
  const std::string data(32, 'e');
  for (auto _ : state) {
    std::string reply = session->echo(data);
    if (reply != data) {
      state.SkipWithError("echo differs");
      break;
    }
  }
  state.counters["exchanges_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  session->close();
}
BENCHMARK(BM_ClientEcho)->UseRealTime();

void BM_BridgeEchoAlone(benchmark::State& state) {
  VirtualBridge bridge;
  const std::string request = encode_req_init(1, OP_ECHO, std::string(32, 'e'));
  for (auto _ : state) benchmark::DoNotOptimize(bridge.handle_out_packet(request));
  state.counters["exchanges_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeEchoAlone);

void BM_ClientTunnelFill1020(benchmark::State& state) {
  auto bridge = std::make_shared<VirtualBridge>();
  bridge->attach_badge(
      std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = std::string(6, '\x42'), .latency_ms = 0}), 1);
  auto client = VirtualBridge::open_client(bridge);
  auto session = client->open_session();
  const std::string request = encode_tunnel_sub_request(TUNNEL_OP_FILL, 7, std::string("\x11\x03\xFC", 3));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const TunnelResult r =
        session->tunnel_forward(ROUTE_SLOT_PRIMARY, request, {.timeout = 5.0, .poll_interval = 0.0});
    if (!r.ok() || parse_tunnel_sub_response(r.blob).payload.size() != 1020) {
      state.SkipWithError("fill failed");
      break;
    }
    bytes += 1020;
  }
  state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  session->close();
}
BENCHMARK(BM_ClientTunnelFill1020)->UseRealTime();

// A client on a scripted ring that never overwrites.
struct RingRig {
  platform::hid::VirtualHidBus bus;
  testing::MgmtRingDevice ring{bus, 1 << 20};
  MgmtHidClient client{bus.open(ring.path(), 240), bus.open(ring.path(), 240), 64};
};

void BM_PullerSummaries(benchmark::State& state) {
  RingRig rig;
  auto& ring = rig.ring;
  auto& client = rig.client;
  auto sub = client.subscribe_adv();
  std::int64_t summaries = 0;
  constexpr std::int64_t BATCH = 3200;
  std::int64_t target = client.adv_cache_stats().bridge_cursor;
  for (auto _ : state) {
    ring.add(BATCH);
    target += BATCH;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.adv_cache_stats().bridge_cursor < target && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    if (client.adv_cache_stats().bridge_cursor < target) {
      state.SkipWithError("puller fell short");
      break;
    }
    summaries += BATCH;
  }
  state.counters["summaries_per_s"] =
      benchmark::Counter(static_cast<double>(summaries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PullerSummaries)->UseRealTime();

void BM_SubscriptionReadOf512(benchmark::State& state) {
  RingRig rig;
  auto& ring = rig.ring;
  auto& client = rig.client;
  auto sub = client.subscribe_adv();
  ring.add(600);
  while (client.adv_cache_stats().bridge_cursor < 600)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client.pause_puller();
  const std::int64_t oldest = *client.adv_cache_stats().oldest_seq;
  std::int64_t entries = 0;
  for (auto _ : state) {
    // A reader whose cursor is at the oldest cached entry gets all 512.
    AdvSubscription reader(client, oldest, client.adv_epoch(), 0.0);
    auto got = reader.read();
    entries += static_cast<std::int64_t>(got.size());
    benchmark::DoNotOptimize(got);
  }
  state.counters["entries_per_read"] =
      benchmark::Counter(static_cast<double>(entries) / static_cast<double>(state.iterations()));
  state.counters["reads_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubscriptionReadOf512);

}  // namespace
