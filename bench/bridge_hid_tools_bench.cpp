// Bridge HID test tools, the pieces that read no device.
//
// ParseStreamPacket/* compares parsing a 240-byte stream report with 18 summaries
// against a bare loop copying the same 18 x 13 bytes; its "allocations" counter is
// the allocations of one parse (the result only). PrintSummary/* compares one
// summary of 10,000 addresses (top 20, console absent) against a bare stable sort of
// 10,000 (count, index) pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#include "platform/std_streams.h"
#include "tools/read_ble_adv_tool.h"
#include "tools/test_adv_stream.h"

namespace {

using namespace talvenor;

std::string stream_report() {
  std::string r(240, '\0');
  r[0] = '\x75';
  r[1] = 18;
  for (int i = 0; i < 18; ++i) {
    const std::size_t at = 2 + 13 * static_cast<std::size_t>(i);
    for (int k = 0; k < 13; ++k) r[at + static_cast<std::size_t>(k)] = static_cast<char>(i * 13 + k + 1);
    r[at + 8] = static_cast<char>(-60 - i);
  }
  return r;
}

void ParseStreamPacket_Parse(benchmark::State& state) {
  const std::string report = stream_report();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    auto packet = tools::adv_stream::parse_stream_packet(report);
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(packet);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(ParseStreamPacket_Parse);

void ParseStreamPacket_BareCopy(benchmark::State& state) {
  const std::string report = stream_report();
  for (auto _ : state) {
    std::array<std::array<char, 13>, 18> out;
    for (std::size_t i = 0; i < 18; ++i) std::memcpy(out[i].data(), report.data() + 2 + 13 * i, 13);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ParseStreamPacket_BareCopy);

struct SummaryState {
  tools::read_ble_adv::Counters counters;
  tools::read_ble_adv::RssiMap rssi;
  tools::read_ble_adv::DeviceInfoMap info;
  tools::read_ble_adv::MacInfoMap latest;
  SummaryState() {
    for (int i = 0; i < 10000; ++i) {
      char mac[24];
      std::snprintf(mac, sizeof mac, "C0:00:00:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
      counters.per_mac.add(mac, 1 + (i * 7919) % 97);
      rssi[mac] = {-60LL * (1 + i % 5), 1 + i % 5};
    }
    counters.total = counters.per_mac.sum();
  }
};

void PrintSummary_TenThousand(benchmark::State& state) {
  static SummaryState s;
  platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
  for (auto _ : state) tools::read_ble_adv::print_summary(s.counters, s.rssi, s.info, s.latest, 20);
}
BENCHMARK(PrintSummary_TenThousand);

void PrintSummary_BareStableSort(benchmark::State& state) {
  std::vector<std::pair<long long, int>> base;
  for (int i = 0; i < 10000; ++i) base.emplace_back(1 + (i * 7919) % 97, i);
  for (auto _ : state) {
    auto pairs = base;
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(PrintSummary_BareStableSort);

}  // namespace
