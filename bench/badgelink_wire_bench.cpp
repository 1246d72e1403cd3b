// Badge link frame codec: decode plus encode of a 1 KiB SESSION_DATA-shaped
// frame (channel, sequence, ciphertext) beside a memcpy of the same bytes in
// the same run; the counter `allocs_per_op` shows what the round trip
// allocates (map nodes and field values on decode, the output on encode).
// The per-record paths (a session's open and peek) read frames in place
// instead: `BM_FrameViewReadFields1KiB` times that read of the same frame.
#include <benchmark/benchmark.h>

#include <cstring>

#include "allocation_counter.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace {

using namespace talvenor::badgelink;

wire::Bytes session_data_frame() {
  wire::Bytes ciphertext(1024 - 2 - 3 * 3 - 1 - 8, 0xA5);
  return wire::Frame(messages::SESSION_DATA, {{messages::S_CIPHERTEXT, ciphertext},
                                              {messages::S_SEQ, wire::u64(42)},
                                              {messages::S_CHANNEL, wire::u8(1)}})
      .encode();
}

void BM_FrameDecodeEncode1KiB(benchmark::State& state) {
  const wire::Bytes bytes = session_data_frame();
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    const wire::Frame frame = wire::Frame::decode(bytes);
    wire::Bytes again = frame.encode();
    benchmark::DoNotOptimize(again.data());
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameDecodeEncode1KiB);

void BM_FrameViewReadFields1KiB(benchmark::State& state) {
  const wire::Bytes bytes = session_data_frame();
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    const wire::FrameView view = wire::FrameView::decode(bytes);
    const auto ciphertext = view.get(messages::S_CIPHERTEXT);
    const auto seq = wire::read_u64(view.get(messages::S_SEQ));
    const auto channel = view.find(messages::S_CHANNEL);
    benchmark::DoNotOptimize(ciphertext.data());
    benchmark::DoNotOptimize(seq);
    benchmark::DoNotOptimize(channel);
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameViewReadFields1KiB);

void BM_Memcpy1KiB(benchmark::State& state) {
  const wire::Bytes bytes = session_data_frame();
  wire::Bytes out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Memcpy1KiB);

}  // namespace
