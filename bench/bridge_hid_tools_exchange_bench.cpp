// Bridge HID test tools: the test connection's exchange on the virtual HID bus.
//
// Echo/* compares one guarded echo (the bridge's lock file taken and let go, the
// exchange on its worker under the limit) against a bare write_report and
// read_report of the same reports on the same bus. Flock/* compares the exchange's
// lock pair (open, acquire, release of the named mutex) against a bare flock lock
// and unlock of a file. FpImageRead reads the 33856-byte fingerprint image in its
// 529 exchanges; its "s_per_exchange" counter is one exchange's share.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devices/simulated/hid_debug_fake.h"
#include "platform/named_mutex.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scratch.h"
#include "tools/hid_unit_test_debug.h"

namespace {

using namespace talvenor;

struct Bench {
  Bench() {
    ::setenv("TALVENOR_PIPE_DIR", (dir.path() / "run").c_str(), 1);
    platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
  }
  testing::TempDir dir{"bridge-hid-tools-bench"};
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake bridge{bus};
};

Bench& bench() {
  static Bench b;
  return b;
}

void Echo_TestConnection(benchmark::State& state) {
  tools::hid_unit_test::DebugConnection conn(bench().bus);
  for (auto _ : state) benchmark::DoNotOptimize(conn.safe_call(tools::hid_unit_test::INS::ECHO));
  bench().bridge.clear_requests();
}
BENCHMARK(Echo_TestConnection)->UseRealTime();

void Echo_BareReports(benchmark::State& state) {
  auto connection = bench().bus.open(bench().bridge.path(), 64);
  const std::vector<std::uint8_t> request(64, 0);
  for (auto _ : state) {
    connection->write_report(request);
    benchmark::DoNotOptimize(connection->read_report());
  }
  bench().bridge.clear_requests();
}
BENCHMARK(Echo_BareReports)->UseRealTime();

void Flock_NamedMutexPair(benchmark::State& state) {
  const std::string name = devices::debug_mutex_name(bench().bridge.path());
  for (auto _ : state) {
    platform::NamedMutex mutex(name);
    mutex.acquire(std::chrono::milliseconds(5000));
    mutex.release();
  }
}
BENCHMARK(Flock_NamedMutexPair);

void Flock_BareLockUnlock(benchmark::State& state) {
  const std::string file = (bench().dir.path() / "bare.lock").string();
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  for (auto _ : state) {
    ::flock(fd, LOCK_EX);
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}
BENCHMARK(Flock_BareLockUnlock);

void FpImageRead(benchmark::State& state) {
  tools::hid_unit_test::DebugConnection conn(bench().bus);
  for (auto _ : state) benchmark::DoNotOptimize(conn.read_fpimage_buffer());
  bench().bridge.clear_requests();
  // Seconds per exchange: the inverted rate of exchanges.
  state.counters["s_per_exchange"] = benchmark::Counter(529.0 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FpImageRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
