// Debug channel costs on the virtual bus with an instant responder: a locked, timed
// exchange (worker thread, connection lock, flock mutex) against a raw write and
// read of the same device; a big CBOR read of the largest crash record per chunk;
// and the connection-info decoder per call.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "devices/protocol/hid_debug.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/read_ble_adv.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

// A private lock folder for the machine-wide mutex.
struct PipeDir {
  PipeDir() {
    char templ[] = "/tmp/hid-debug-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    path = templ;
    ::setenv("TALVENOR_PIPE_DIR", (path + "/run").c_str(), 1);
  }
  ~PipeDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

struct Bridge {
  PipeDir dir;
  platform::hid::VirtualHidBus bus;
  HidDebugFake fake{bus};
  std::shared_ptr<DebugHidDevice> device = fake.open();
  DebugConnection conn{device};
  ~Bridge() { device->close(); }
};

void BM_RawWriteRead(benchmark::State& state) {
  Bridge b;
  auto connection = b.device->connection();
  const std::string request(64, '\0');
  for (auto _ : state) {
    connection->write_packet(request);
    benchmark::DoNotOptimize(connection->read_packet());
    b.fake.clear_requests();
  }
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawWriteRead)->UseRealTime();

void BM_SafeCallEcho(benchmark::State& state) {
  Bridge b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.conn.echo());
    b.fake.clear_requests();
  }
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SafeCallEcho)->UseRealTime();

void BM_CrashRead15870(benchmark::State& state) {
  Bridge b;
  b.fake.set_crash_record(std::string(BIG_CBOR_MAX_RESPONSE, 'c'));
  // One request chunk, 256 fetches.
  constexpr double chunks = 1 + 256;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.conn.crash_read());
    b.fake.clear_requests();
  }
  state.counters["chunks"] =
      benchmark::Counter(chunks * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["us_per_chunk"] = benchmark::Counter(
      chunks * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CrashRead15870)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseBridgeConnInfo(benchmark::State& state) {
  std::string payload("\x01\x02\x01", 3);
  std::string slot("\x01\x01\xff\xee\xdd\xcc\xbb\xaa\xc4\x05\x00\x10\x27\x00\x00\x0e" "XQ_\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 30);
  payload += slot + slot;
  for (auto _ : state) benchmark::DoNotOptimize(parse_bridge_conn_info(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseBridgeConnInfo);

}  // namespace

namespace {
// The worker alone: start, run nothing, hand the result back, join.
void BM_RunWithTimeoutEmpty(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        talvenor::devices::run_with_timeout([](std::stop_token) { return 1; }, std::chrono::milliseconds(8000)));
  }
}
BENCHMARK(BM_RunWithTimeoutEmpty)->UseRealTime();

// The machine-wide mutex alone: enter and leave.
void BM_NamedMutexEnterLeave(benchmark::State& state) {
  PipeDir dir;
  for (auto _ : state) {
    talvenor::devices::NamedMutex m("Global\\HidDebugBench", 10000);
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_NamedMutexEnterLeave)->UseRealTime();
}  // namespace
