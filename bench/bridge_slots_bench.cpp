// Slot store.
//
// UpdateUnchanged/N: one bridge's monitor pass whose N slots only changed
// RSSI (the common case: stored, nothing sent); "allocs_per_op" counts heap
// allocations of one update.
// UpdateChanged/B: a pass that publishes, building the whole picture of B
// bridges with three slots each, into a publisher that drops it.
// UnchangedBehindSlowPublisher: an unchanged update on one thread while
// another thread's publishes each take 100 ms under the store's lock; the time
// is the caller's wait (real time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "bridge/bridge_slots.h"
#include "core/clock_fake.h"

namespace {

using namespace talvenor;
using bridge::bridge_slots::Json;
using bridge::bridge_slots::SlotEntries;
using bridge::bridge_slots::SlotEntry;
using bridge::bridge_slots::SlotStore;

SlotEntries entries(int n, int rssi_shift = 0) {
  SlotEntries out;
  for (int i = 0; i < n; ++i) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "A1B2C3D4E5%02X", i & 0xFF);
    out.push_back(SlotEntry{i, i == 0 ? "primary" : i == 1 ? "secondary" : "extended", "up", mac,
                            -40 - (i + rssi_shift) % 30, i % 2 == 0});
  }
  return out;
}

void UpdateUnchanged(benchmark::State& state) {
  core::FakeClock clock;
  SlotStore store(clock);
  store.set_publisher([](const Json& e) { benchmark::DoNotOptimize(e); });
  const int n = static_cast<int>(state.range(0));
  const SlotEntries a = entries(n, 0), b = entries(n, 1);
  store.update("BRIDGE-1", a, 0.0);
  const double now = 1.0;
  std::uint64_t allocs = 0;
  std::int64_t published = 0;
  bool flip = false;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    published += store.update("BRIDGE-1", flip ? a : b, now);
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    flip = !flip;
  }
  if (published != 0) state.SkipWithError("an RSSI-only pass published");
  state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocs) / state.iterations());
}
BENCHMARK(UpdateUnchanged)->Arg(2)->Arg(7);

void UpdateChanged(benchmark::State& state) {
  core::FakeClock clock;
  SlotStore store(clock);
  store.set_publisher([](const Json& e) { benchmark::DoNotOptimize(e); });
  const int bridges = static_cast<int>(state.range(0));
  for (int i = 0; i < bridges; ++i) store.update("BRIDGE-" + std::to_string(i), entries(3), 0.0);
  SlotEntries a = entries(3), b = entries(3);
  b[2].state = "connecting";
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.update("BRIDGE-0", flip ? a : b, 1.0));
    flip = !flip;
  }
}
BENCHMARK(UpdateChanged)->Arg(1)->Arg(8);

void UnchangedBehindSlowPublisher(benchmark::State& state) {
  core::FakeClock clock;
  SlotStore store(clock);
  store.set_publisher([](const Json&) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  const SlotEntries a = entries(2), b = entries(3);
  store.update("BRIDGE-1", a, 0.0);
  std::atomic<bool> stop{false};
  // Another bridge whose every pass changes: each one publishes for 100 ms.
  std::thread busy([&] {
    bool flip = false;
    while (!stop.load()) {
      store.update("BRIDGE-2", flip ? a : b, 1.0);
      flip = !flip;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto _ : state) benchmark::DoNotOptimize(store.update("BRIDGE-1", a, 1.0));
  stop.store(true);
  busy.join();
}
BENCHMARK(UnchangedBehindSlowPublisher)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
