// The key-storage vault's backup parser against a bare walk of its elements
// in the same loop (same_run_ratio.h gives the ratio counter):
// _parse_cofferon_backup of a 64 KiB answer against a tlv_iter walk of the
// same bytes (bound 3x).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/same_run_ratio.h"
#include "durer/hardware_wallet.h"

namespace {

using talvenor::bench::same_run_ratio;

namespace hw = talvenor::durer::hw;

std::string tlv(char tag, std::string_view v) { return hw::tlv_pack(static_cast<unsigned char>(tag), v); }

// Metadata, then passkey records up to just under 64 KiB, then 90 00.
std::string backup_answer() {
  std::string out = tlv('m', std::string(32, '\x11')) + tlv('c', std::string("\x00\x07", 2)) +
                    tlv('s', "SN-0001-4471") + tlv('r', "\x00");
  const std::string tail("\x90\x00", 2);
  for (int i = 0; i < 255; ++i) {
    std::string rec = tlv('i', std::string(1, static_cast<char>(i))) + tlv('C', std::string(160, static_cast<char>(i))) +
                      tlv('I', "user-" + std::to_string(i)) + tlv('N', "person" + std::to_string(i) + "@example.invalid") +
                      tlv('D', "Person Number " + std::to_string(i)) + tlv('O', "") +
                      tlv('R', "rp" + std::to_string(i % 5) + ".example.invalid");
    if (out.size() + rec.size() + tail.size() > 65536) break;
    out += rec;
  }
  return out + tail;
}

void BM_ParseBackupAgainstTlvWalk(benchmark::State& state) {
  const std::string raw = backup_answer();
  const hw::CofferonDataset d = hw::parse_cofferon_backup(raw);
  if (!d.metadata || !d.metadata->complete || d.credentials.empty()) {
    state.SkipWithError("the answer did not parse as a complete backup");
    return;
  }
  const std::string_view body(raw.data(), raw.size() - 2);
  same_run_ratio(
      state, 3.0, [&] { benchmark::DoNotOptimize(hw::parse_cofferon_backup(raw)); },
      [&] {
        std::size_t n = 0;
        for (const auto& e : hw::tlv_iter(body)) n += e.value.size() + e.tag;
        benchmark::DoNotOptimize(n);
      });
  state.counters["answer_bytes"] = static_cast<double>(raw.size());
  state.counters["credentials"] = static_cast<double>(d.credentials.size());
}
BENCHMARK(BM_ParseBackupAgainstTlvWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
