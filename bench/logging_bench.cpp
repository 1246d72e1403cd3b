// Logging throughput: the caller's cost of one record put into the bounded
// queue with 16 producer threads (records/s and p99 latency), and the
// listener's rate of writing short lines to a rotating file. The p99 figure
// is BM_EnqueueAccepted's: every put accepted, on cells touched beforehand.
// BM_EnqueueServiceQueue/threads:16 mostly measures the drop path (its
// "dropped" counter says how much).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "discarding_sink.h"
#include "core/logging.h"

namespace lg = talvenor::core::logging;
namespace fs = std::filesystem;

namespace {

// Counts what the listener hands it; writes nothing.
using NullHandler = talvenor::bench::DiscardingSink;

struct QueuedSetup {
  std::shared_ptr<lg::LogQueue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<NullHandler> sink = std::make_shared<NullHandler>();
  std::unique_ptr<lg::QueueListener> listener;
  lg::Logger& logger;

  QueuedSetup(std::string_view name, std::size_t capacity)
      : queue(std::make_shared<lg::LogQueue>(capacity)), logger(lg::get_logger(name)) {
    logger.set_propagate(false);
    logger.set_level(lg::INFO);
    logger.add_handler(std::make_shared<lg::BoundedDroppingQueueHandler>(queue, dropped));
    listener = std::make_unique<lg::QueueListener>(queue, std::vector<lg::HandlerPtr>{sink});
    listener->start();
  }
};

// The service's queue (10000 records): 16 producers outrun one listener, so
// most puts meet a full queue and take the drop path.
QueuedSetup& service_queue() {
  static auto* s = new QueuedSetup("bench.enqueue.service", 10000);  // lives for the whole run
  return *s;
}

// A queue large enough that no put is dropped: the cost of an accepted put.
// One lap through it before any timing makes and touches every cell, so the
// figure is the put's and not the first-touch faults of 2^20 cells.
QueuedSetup& roomy_queue() {
  static auto* s = [] {
    auto* q = new QueuedSetup("bench.enqueue.roomy", 1 << 20);  // lives for the whole run
    lg::Record r;
    r.message = "warm-up";
    for (std::size_t i = 0; i < q->queue->capacity(); ++i) {
      while (!q->queue->try_put(r)) std::this_thread::yield();
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (q->queue->size() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return q;
  }();
  return *s;
}

void run_enqueue(benchmark::State& state, QueuedSetup& s) {
  std::vector<std::uint32_t> ns;
  ns.reserve(1 << 20);
  std::int64_t i = 0;
  const std::uint64_t dropped_before = s.dropped->load();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    s.logger.info("bridge %s heartbeat seq=%d", "COM3", i++);
    auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) {
      ns.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!ns.empty()) {
    std::size_t k = ns.size() * 99 / 100;
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
    state.counters["p99_us"] = benchmark::Counter(ns[k] / 1000.0, benchmark::Counter::kAvgThreads);
  }
  state.counters["dropped"] = benchmark::Counter(
      static_cast<double>(s.dropped->load() - dropped_before), benchmark::Counter::kAvgThreads);
}

void BM_EnqueueServiceQueue(benchmark::State& state) { run_enqueue(state, service_queue()); }
BENCHMARK(BM_EnqueueServiceQueue)->Threads(1)->Threads(16)->UseRealTime();

// 16 x 30000 records stay well inside the roomy queue's 1048576 cells.
void BM_EnqueueAccepted(benchmark::State& state) {
  run_enqueue(state, roomy_queue());
  state.SetLabel("accepted path: the p99 figure");
}
BENCHMARK(BM_EnqueueAccepted)->Threads(16)->Iterations(30000)->UseRealTime();

// A call on a logger that is not enabled for the level: the level check only.
void BM_DisabledTrace(benchmark::State& state) {
  lg::Logger& l = lg::get_logger("bench.disabled");
  l.set_level(lg::INFO);
  std::int64_t i = 0;
  for (auto _ : state) l.trace("value %d", i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledTrace);

// The listener's work per record: take from the queue, format, write one
// line to the rotating file (10 MiB, 5 backups), as its thread does.
void BM_ListenerToRotatingFile(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "logging_bench_XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  auto file = std::make_shared<lg::RotatingFileHandler>(dir / "MyService.log");
  file->set_formatter(std::make_shared<lg::Formatter>(lg::LINE_FORMAT));
  file->set_level(lg::DEBUG);
  lg::LogQueue q(10000);
  lg::Record proto;
  proto.name = "talvenor_durer.bridge_service";
  proto.level = lg::INFO;
  proto.levelname = "INFO";
  proto.message = "bridge COM3 heartbeat ok";
  std::int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10000; ++i) {
      proto.created = std::chrono::system_clock::now();
      q.try_put(proto);
    }
    state.ResumeTiming();
    while (auto item = q.try_take()) {
      file->handle(item->record);
      ++written;
    }
  }
  state.SetItemsProcessed(written);
  file->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ListenerToRotatingFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
