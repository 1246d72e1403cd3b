// Virtual bridge: reports per second through handle_out_packet, for a one-report echo
// and for a 1020-byte FILL through the badge tunnel (forward, polls until the slot
// worker has answered, then the fetches of the 1027-byte reply). A full-speed USB
// bridge moves at most one report per millisecond each way: the goal is 100 times that.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace {

using namespace talvenor::devices;

// Fails the benchmark run instead of measuring a broken exchange.
bool expect(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
  return ok;
}

void BM_EchoRoundTrip(benchmark::State& state) {
  VirtualBridge bridge;
  const std::string request = encode_req_init(1, OP_ECHO, std::string(32, 'e'));
  std::int64_t reports = 0;
  for (auto _ : state) {
    std::vector<std::string> reply = bridge.handle_out_packet(request);
    benchmark::DoNotOptimize(reply);
    ++reports;
  }
  state.counters["reports_per_s"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EchoRoundTrip);

void BM_Fill1020RoundTrip(benchmark::State& state) {
  VirtualBridge bridge;
  bridge.attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = std::string(6, '\x42'),
                                                                        .latency_ms = 0}),
                      1);
  const std::string forward = encode_req_init(
      1, OP_TUNNEL_FORWARD,
      encode_tunnel_forward_request(ROUTE_SLOT_PRIMARY,
                                    encode_tunnel_sub_request(TUNNEL_OP_FILL, 7, std::string("\x11\x03\xFC", 3))));
  const std::string poll = encode_req_init(1, OP_TUNNEL_POLL);
  std::vector<std::string> fetches;
  for (int seq = 1; seq <= 4; ++seq) fetches.push_back(encode_fetch(1, seq));
  std::int64_t reports = 0;
  std::int64_t polls = 0;
  for (auto _ : state) {
    std::vector<std::string> r = bridge.handle_out_packet(forward);
    ++reports;
    if (!expect(state, r.size() == 1 && static_cast<std::uint8_t>(r[0][HDR_SIZE]) == TUNNEL_PENDING,
                "forward not accepted"))
      break;
    // Poll until the worker's answer is in: the first report of the long reply.
    for (;;) {
      r = bridge.handle_out_packet(poll);
      ++reports;
      ++polls;
      if (static_cast<std::uint8_t>(r[0][HDR_SIZE]) != TUNNEL_PENDING) break;
    }
    if (!expect(state, (static_cast<std::uint8_t>(r[0][3]) & FLAG_LAST) == 0, "reply not chunked")) break;
    std::size_t got = RESP_PAYLOAD_MAX;
    for (const std::string& f : fetches) {
      r = bridge.handle_out_packet(f);
      ++reports;
      got += static_cast<std::uint8_t>(r[0][5]);
    }
    if (!expect(state, got == 3 + 4 + 1020, "reply length")) break;
  }
  state.counters["reports_per_s"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kIsRate);
  // Six reports make a trip when the first poll finds the answer; the polls in between
  // only measure how long the worker thread takes to hand it over.
  state.counters["trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["polls_per_trip"] =
      benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Fill1020RoundTrip)->UseRealTime();

}  // namespace
