// The management frame codec on its hot path: one 64-byte request packet encoded into
// a report buffer and one 240-byte reply report decoded, as the client does per
// exchange. Reports nanoseconds per pair and heap allocations per pair.
#include "devices/protocol/mgmt_hid_frame.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/allocation_counter.h"

namespace talvenor::devices {
namespace {

// A full IN report: RESP_INIT with a 232-byte payload.
std::string reply_report() {
  std::string payload(RESP_PAYLOAD_MAX, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string report = {static_cast<char>(INS_V2_RESP_INIT), 1, 0, FLAG_FIRST, 0,
                        static_cast<char>(RESP_PAYLOAD_MAX), 0, static_cast<char>(OP_ECHO)};
  report += payload;
  return report;
}

void count_allocations(benchmark::State& state, std::uint64_t before) {
  const std::uint64_t allocations = g_allocations.load() - before;
  state.counters["allocs_per_pair"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// Encode into the caller's report buffer, decode into an inline-payload frame.
void BM_EncodeRequestDecodeReply(benchmark::State& state) {
  const std::string request_payload(REQ_PAYLOAD_MAX, 'r');
  const std::string reply = reply_report();
  std::array<std::uint8_t, OUT_REPORT_SIZE> report{};
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    encode_req_init_to(report, 1, OP_ECHO, request_payload);
    benchmark::DoNotOptimize(report.data());
    auto frame = decode(reply);
    benchmark::DoNotOptimize(frame);
  }
  count_allocations(state, before);
}
BENCHMARK(BM_EncodeRequestDecodeReply);

// The same with the encoder that returns a new report string.
void BM_EncodeRequestStringDecodeReply(benchmark::State& state) {
  const std::string request_payload(REQ_PAYLOAD_MAX, 'r');
  const std::string reply = reply_report();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::string report = encode_req_init(1, OP_ECHO, request_payload);
    benchmark::DoNotOptimize(report);
    auto frame = decode(reply);
    benchmark::DoNotOptimize(frame);
  }
  count_allocations(state, before);
}
BENCHMARK(BM_EncodeRequestStringDecodeReply);

// Splitting a 1020-byte request into its 19 chunks and encoding each.
void BM_FragmentAndEncode1020(benchmark::State& state) {
  const std::string payload(1020, 'f');
  std::array<std::uint8_t, OUT_REPORT_SIZE> report{};
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::int64_t seq = 0;
    for (const Fragment f : fragment_payload(payload)) {
      if (seq == 0) {
        encode_req_init_multichunk_to(report, 2, OP_TUNNEL_FORWARD, 1020, f.chunk, f.is_last);
      } else {
        encode_req_cont_to(report, 2, seq, f.chunk, f.is_last);
      }
      ++seq;
      benchmark::DoNotOptimize(report.data());
    }
  }
  count_allocations(state, before);
}
BENCHMARK(BM_FragmentAndEncode1020);

}  // namespace
}  // namespace talvenor::devices
