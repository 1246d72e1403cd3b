// The diagnostics report's costly pieces, each against its yardstick in the
// same run: eight threads logging warnings into the error ring against the
// same with a handler that only counts (and one ring call's p99 latency), the
// descriptor census over 1,000 open descriptors against a bare readdir and
// readlink loop over /proc/self/fd, and the certificate scan of a process
// holding 300 MB of heap against memmem over a buffer of that size (for an
// absent needle, and for the scan's own two-byte marker).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/logging.h"
#include "diagnostics/diagnostics_tls.h"
#include "diagnostics/error_ring.h"
#include "platform/memory_regions.h"
#include "platform/process_stats.h"

namespace {

using namespace talvenor;
namespace lg = core::logging;
namespace ring = diagnostics::error_ring;

// ---- error ring

// Counts the records it is handed and nothing more; like the ring, it takes
// no handler lock.
class CountingHandler final : public lg::Handler {
 public:
  std::atomic<std::uint64_t> seen{0};
  void handle(const lg::Record&) override { seen.fetch_add(1, std::memory_order_relaxed); }

 protected:
  void emit(const lg::Record&) override {}
};

lg::Logger& bench_logger(std::string_view name, lg::HandlerPtr handler) {
  lg::Logger& log = lg::get_logger(name);
  log.set_propagate(false);
  log.set_level(lg::WARNING);
  log.add_handler(std::move(handler));
  return log;
}

lg::Logger& ring_logger() {
  static lg::Logger& log = bench_logger("bench.ring.ring", std::make_shared<ring::_RingHandler>());
  return log;
}

lg::Logger& counting_logger() {
  static lg::Logger& log = bench_logger("bench.ring.count", std::make_shared<CountingHandler>());
  return log;
}

// One recurring warning per thread, as a reconnect loop writes it.
void log_warnings(benchmark::State& state, lg::Logger& log) {
  const int port = state.thread_index();
  for (auto _ : state) log.warning("bridge COM%d reconnect failed, retrying in %d s", port, 5);
  state.SetItemsProcessed(state.iterations());
}

void BM_RingWarnings8Threads(benchmark::State& state) { log_warnings(state, ring_logger()); }
BENCHMARK(BM_RingWarnings8Threads)->Threads(8)->UseRealTime();

void BM_CountingHandlerWarnings8Threads(benchmark::State& state) { log_warnings(state, counting_logger()); }
BENCHMARK(BM_CountingHandlerWarnings8Threads)->Threads(8)->UseRealTime();

// One uncontended ring call timed by itself: its p99 bounds the time the
// ring lock is held (the call also does the cutting before the lock).
void BM_RingHandleLatency(benchmark::State& state) {
  ring::_RingHandler handler;
  lg::Record record;
  record.name = "talvenor_durer.bridge_service";
  record.level = lg::WARNING;
  record.levelname = "WARNING";
  record.message = "bridge COM3 reconnect failed, retrying in 5 s";
  record.created = std::chrono::system_clock::now();
  record.file = "/src/bridge/bridge_service.cpp";
  record.line = 412;
  std::vector<std::uint32_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    handler.handle(record);
    const auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) {
      ns.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
  }
  if (!ns.empty()) {
    const std::size_t k = ns.size() * 99 / 100;
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
    state.counters["p99_ns"] = static_cast<double>(ns[k]);
  }
}
BENCHMARK(BM_RingHandleLatency);

// ---- descriptor census

// 1,000 descriptors held open for the rest of the run: pipes, eventfds and
// socket pairs.
int hold_descriptors() {
  static const int held = [] {
    int n = 0;
    int fds[2];
    for (int i = 0; i < 200; ++i)
      if (::pipe2(fds, O_CLOEXEC) == 0) n += 2;
    for (int i = 0; i < 200; ++i)
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) n += 2;
    for (int i = 0; i < 200; ++i)
      if (::eventfd(0, EFD_CLOEXEC) >= 0) ++n;
    return n;
  }();
  return held;
}

void BM_DescriptorCensus(benchmark::State& state) {
  hold_descriptors();
  platform::ProcDescriptorCensus census;
  std::int64_t total = 0;
  for (auto _ : state) {
    const diagnostics::Json out = diagnostics::_handle_type_census(census);
    total = out.value("total", std::int64_t{-1});
    benchmark::DoNotOptimize(out);
  }
  state.counters["descriptors"] = static_cast<double>(total);
}
BENCHMARK(BM_DescriptorCensus)->Unit(benchmark::kMicrosecond);

// The bare loop; with `with_stat` also the fstatat the census makes per
// descriptor to tell its kind (not part of the yardstick, shows where the
// census's time goes).
void readdir_readlink(benchmark::State& state, bool with_stat) {
  hold_descriptors();
  std::int64_t total = 0;
  for (auto _ : state) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
      state.SkipWithError("cannot list /proc/self/fd");
      return;
    }
    const int own = ::dirfd(dir);
    total = 0;
    char buf[4096];
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(own, e->d_name, buf, sizeof buf);
      if (n > 0) ++total;
      benchmark::DoNotOptimize(buf);
      if (with_stat) {
        struct stat st{};
        benchmark::DoNotOptimize(::fstatat(own, e->d_name, &st, 0));
      }
    }
    ::closedir(dir);
  }
  state.counters["descriptors"] = static_cast<double>(total);
}

void BM_BareReaddirReadlink(benchmark::State& state) { readdir_readlink(state, false); }
BENCHMARK(BM_BareReaddirReadlink)->Unit(benchmark::kMicrosecond);

void BM_BareReaddirReadlinkFstatat(benchmark::State& state) { readdir_readlink(state, true); }
BENCHMARK(BM_BareReaddirReadlinkFstatat)->Unit(benchmark::kMicrosecond);

// ---- certificate memory scan

constexpr std::size_t HEAP_BYTES = 300'000'000;

// 300 MB of heap, touched, of pseudo-random bytes (so the scan's marker
// turns up about once in 64 KiB, as in live memory).
const std::vector<unsigned char>& heap_300mb() {
  static const std::vector<unsigned char>* heap = [] {
    auto* v = new std::vector<unsigned char>(HEAP_BYTES);  // held for the whole run
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i + 8 <= v->size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(v->data() + i, &x, 8);
    }
    return v;
  }();
  return *heap;
}

// The whole scan of this process (mappings listed, every accepted mapping read
// through process_vm_readv and searched); MB/s over what it scanned.
void BM_CertScanOfProcessWith300MBHeap(benchmark::State& state) {
  benchmark::DoNotOptimize(heap_300mb().data());
  platform::SelfMemoryRegions memory;
  double scanned_mb = 0;
  double certs = 0;
  bool truncated = false;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const diagnostics::Json out =
        diagnostics::_native_cert_scan(memory, core::system_clock(), std::numeric_limits<double>::max());
    scanned_mb = out["scanned_mb"].get<double>();
    certs = static_cast<double>(out["cert_der_count"].get<std::int64_t>());
    truncated = out["truncated"].get<bool>();
    bytes += static_cast<std::int64_t>(scanned_mb * 1e6);
  }
  state.SetBytesProcessed(bytes);
  state.counters["scanned_mb"] = scanned_mb;
  state.counters["cert_der_count"] = certs;
  state.counters["truncated"] = truncated ? 1 : 0;
}
BENCHMARK(BM_CertScanOfProcessWith300MBHeap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The certificate search alone over the 300 MB buffer (no reads, no copies).
void BM_SearchCertificates300MB(benchmark::State& state) {
  const auto& heap = heap_300mb();
  for (auto _ : state) {
    diagnostics::CertCount count;
    diagnostics::search_certificates(std::span<const unsigned char>(heap), 0, count);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(heap.size()));
}
BENCHMARK(BM_SearchCertificates300MB)->Unit(benchmark::kMillisecond);

// memmem over the same buffer for a needle it does not hold: one full pass.
void BM_Memmem300MB(benchmark::State& state) {
  const auto& heap = heap_300mb();
  static constexpr char needle[] = "talvenor-absent!";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::memmem(heap.data(), heap.size(), needle, sizeof needle - 1));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(heap.size()));
}
BENCHMARK(BM_Memmem300MB)->Unit(benchmark::kMillisecond);

// memmem for the scan's own two-byte marker (30 82) over the same buffer,
// every hit stepped over: the search's first stage by itself.
void BM_MemmemMarker300MB(benchmark::State& state) {
  const auto& heap = heap_300mb();
  static constexpr unsigned char marker[] = {0x30, 0x82};
  std::int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    const unsigned char* p = heap.data();
    const unsigned char* const end = p + heap.size();
    while (const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), marker, sizeof marker)) {
      ++hits;
      p = static_cast<const unsigned char*>(hit) + 2;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(heap.size()));
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_MemmemMarker300MB)->Unit(benchmark::kMillisecond);

}  // namespace
