// The v1 advertisement parsers per call: a full ring report of four summaries (the
// ring's physical rate is 4 summaries per 1 ms report, 4,000 summaries/s), one
// advertisement's payload reply, and the AD structures of a badge and of a phone.
#include <benchmark/benchmark.h>

#include <string>

#include "devices/protocol/read_ble_adv.h"

namespace {

using namespace talvenor::devices;

// Feeds hand-built reports and advertisement bytes to the parsers, timing parsing alone and
// parsing followed by to_json. The inputs are made before the timed loops, so only parser and
// conversion work is measured. Bytes are appended one by one because the data contains zeros,
// which would end a C string early; each int keeps its low 8 bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string ring_report() {
  // The closing 4 and 13 match the loop below: four entries of 13 bytes. Change them together.
  std::string p = bytes({0, 0x10, 0x27, 0, 0, 4, 13});
  for (int i = 0; i < 4; ++i) {
    p += bytes({0x66, 0x55, 0x44, 0x33, 0x22, 0xC0 + i, 1, 0, 0xC4 - i, 37 + i % 3, 0x10, 0x27, 0});
  }
  // 7 header bytes and 4 * 13 entry bytes make 59, so four zeros pad the report to 63.
  p.resize(63, '\0');
  return p;
}

// Each structure opens with a length that counts its type byte but not itself: 15 covers type 8
// and 14 data bytes. Editing data means updating that length.
const std::string kBadgeAd = bytes({2, 1, 6, 15, 8, 'X', 'Q', '_', 2, 1, 1, 0x2C, 1, 2, 0xB3, 0x65, 0xB1, 0, 0,
                                    3, 3, 0x0F, 0x18, 2, 0x0A, 0xF4});
const std::string kPhoneAd = bytes({2, 1, 0x1A, 2, 0x0A, 0x0C, 11, 0xFF, 0x4C, 0, 0x10, 6, 0x1B, 0x1D, 0xA2,
                                    0x5C, 0x31, 0x4F, 5, 9, 'P', 'i', 'x', 'l'});

void BM_RingSummaryReport(benchmark::State& state) {
  const std::string report = ring_report();
  for (auto _ : state) {
    auto r = parse_adv_ring_response(report);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 4);  // summaries
}
BENCHMARK(BM_RingSummaryReport);

void BM_RingSummaryReportToJson(benchmark::State& state) {
  const std::string report = ring_report();
  for (auto _ : state) {
    // The result is dereferenced unchecked, so ring_report must stay a report the parser accepts.
    auto j = to_json(*parse_adv_ring_response(report));
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_RingSummaryReportToJson);

void BM_RingPayloadReply(benchmark::State& state) {
  // The casts are required, since braces refuse to narrow size_t to int. Both sizes are 26 here,
  // so header and payload fill 33 of the 63 bytes.
  std::string report = bytes({1, 0x10, 0x27, 0, 0, static_cast<int>(kBadgeAd.size()), static_cast<int>(kBadgeAd.size())});
  report += kBadgeAd;
  report.resize(63, '\0');
  for (auto _ : state) {
    auto r = parse_adv_ring_response(report);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPayloadReply);

void BM_AdStructuresBadge(benchmark::State& state) {
  for (auto _ : state) {
    auto r = parse_ad_structures(kBadgeAd, "C1:22:33:44:55:66");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdStructuresBadge);

void BM_AdStructuresPhone(benchmark::State& state) {
  for (auto _ : state) {
    auto r = parse_ad_structures(kPhoneAd);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdStructuresPhone);

void BM_AdStructuresToJson(benchmark::State& state) {
  for (auto _ : state) {
    // Parsing is timed as well; compare with BM_AdStructuresBadge, which has the same input, to
    // see what the conversion adds.
    auto j = to_json(parse_ad_structures(kBadgeAd, "C1:22:33:44:55:66"));
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdStructuresToJson);

}  // namespace
