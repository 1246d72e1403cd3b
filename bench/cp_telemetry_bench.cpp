// The provider's call recording and call dump:
//   BM_CallRecord/threads:N   one CpCallRecord per iteration on N threads at once; counters:
//                             x_mutex = its CPU time over that of an uncontended std::mutex
//                             lock/unlock on the same thread in the same run (goal <= 3),
//                             allocs = heap allocations per call (goal 0)
//   BM_MutexLockUnlock        the yardstick alone
//   BM_DumpFit                a ring of 2000 calls with long method names fitted to 49,152
//                             bytes; counters: builds (goal <= 3), bytes, included
#include <benchmark/benchmark.h>

#include <algorithm>
#include <time.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "allocation_counter.h"
#include "provider/cp_telemetry.h"

namespace {

using talvenor::provider::CpBuildDump;
using talvenor::provider::CpTelemetry;

CpTelemetry& Telemetry() {
  static CpTelemetry telemetry(CpTelemetry::Options{});
  return telemetry;
}

// CPU time of the calling thread: on a loaded machine wall time also counts
// the time a thread waited for a core.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double MutexNsPerOp() {
  std::mutex mu;
  constexpr int kOps = 2'000'000;
  const double start = ThreadCpuNs();
  for (int i = 0; i < kOps; ++i) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
  return (ThreadCpuNs() - start) / kOps;
}

// glibc skips the atomic operations of a mutex while the process has only
// ever had one thread; LogonUI never is that, so neither is this program.
const bool kMultiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

void BM_CallRecord(benchmark::State& state) {
  CpTelemetry& t = Telemetry();
  t.CallRecord(7, 0, -1, true, 0);  // first call of the thread picks its shard
  const double yardstick = MutexNsPerOp();
  // Counters exist before the loop, so setting them afterwards allocates
  // nothing while other threads are still measuring.
  state.counters["x_mutex"] = 0;
  state.counters["mutex_ns"] = 0;
  state.counters["allocs"] = 0;
  std::int32_t i = 0;
  const std::int64_t last = state.max_iterations - 1;
  std::uint64_t allocs_before = 0;
  std::uint64_t allocs_after = 0;
  double start = 0;
  double end = 0;
  // Allocations and CPU time from the first to the last iteration: in that
  // window every thread is in its loop or waits at one of its barriers.
  for (auto _ : state) {
    if (i == 0) [[unlikely]] {
      allocs_before = g_allocations.load();
      start = ThreadCpuNs();
    }
    t.CallRecord(15, i & 7, i, true, 0);
    if (i == last) [[unlikely]] {
      end = ThreadCpuNs();
      allocs_after = g_allocations.load();
    }
    ++i;
  }
  const double calls = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  const double per_call = (end - start) / calls;
  const std::uint64_t allocs = allocs_after - allocs_before;
  state.counters["x_mutex"] = benchmark::Counter(per_call / yardstick, benchmark::Counter::kAvgThreads);
  state.counters["mutex_ns"] = benchmark::Counter(yardstick, benchmark::Counter::kAvgThreads);
  // Every thread's allocations during the loops, per call of this thread.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / calls, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CallRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

void BM_DumpFit(benchmark::State& state) {
  CpTelemetry t(CpTelemetry::Options{});
  for (int i = 0; i < 2000; ++i) {
    // The longest method names, large objects, arguments and results.
    t.CallRecord(i % 2 ? 23 : 19, 4000 + i, 2147483647, true, -2147467259);
  }
  const auto snapshot = t.Snapshot();
  if (snapshot.calls.size() != 2000) throw std::runtime_error("ring");
  talvenor::provider::CpDump dump{};
  for (auto _ : state) {
    dump = CpBuildDump(snapshot, "request", nullptr);
    benchmark::DoNotOptimize(dump);
  }
  if (dump.size > talvenor::provider::CP_DUMP_BUDGET_BYTES) throw std::runtime_error("budget");
  state.counters["builds"] = dump.builds;
  state.counters["bytes"] = static_cast<double>(dump.size);
  state.counters["included"] = static_cast<double>(dump.record.GetInt("included", 0));
}
BENCHMARK(BM_DumpFit)->Unit(benchmark::kMicrosecond);

void BM_SnapshotAndDump(benchmark::State& state) {
  CpTelemetry t(CpTelemetry::Options{});
  for (int i = 0; i < 2000; ++i) t.CallRecord(i % 27 + 1, t.ObjectNew(), i, true, 0);
  for (auto _ : state) {
    auto dump = CpBuildDump(t.Snapshot(), "request", nullptr);
    benchmark::DoNotOptimize(dump);
  }
}
BENCHMARK(BM_SnapshotAndDump)->Unit(benchmark::kMicrosecond);

}  // namespace
