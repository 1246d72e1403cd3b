// libFuzzer target: any report through the stream packet parser and the reproduction
// test's stream handler. Nothing reads past the report; the parse keeps only whole
// summaries, and the handler counts exactly the packets that carry one summary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/test_adv_stream.h"
#include "tools/test_durer_repro.h"

using namespace talvenor::tools::adv_stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string report(reinterpret_cast<const char*>(bytes), size);
  const auto packet = parse_stream_packet(report);
  const bool stream = size >= 2 && bytes[0] == ADV_STREAM_DATA;
  if (packet.has_value() != stream) std::abort();
  if (packet) {
    if (packet->count != bytes[1]) std::abort();
    const std::size_t fit = (size - 2) / SUMMARY_SIZE;
    if (packet->summaries.size() != std::min<std::size_t>(fit, packet->count)) std::abort();
    for (const auto& s : packet->summaries) {
      if (s.addr().size() != 17 || s.rssi < -128 || s.rssi > 127 || s.ts_delta_ms > 0xFFFFFF) std::abort();
    }
  }
  StreamCounters counters;
  counters.stream_handler(report);
  counters.stream_handler(report);
  const auto snap = counters.snapshot();
  const bool counted = size >= 8 && bytes[0] == ADV_STREAM_DATA_INS && bytes[1] == 1;
  if (snap.stream_count != (counted ? 2 : 0) || snap.unique_macs != (counted ? 1u : 0u)) std::abort();
  return 0;
}
