// One poll cycle of a badge connect without its pause, over the scripted
// bridge transport: the slot read that looks for the badge on handle 0 (with
// the forced-link age check), and the extra read of the promotion watch. The
// budget is a tenth of one connection-info exchange at the USB full-speed HID
// ceiling (two reports, 2 ms): 200 us.
#include <benchmark/benchmark.h>

#include "core/logging.h"
#include "logon/pipe/bridge_connect_executor.h"
#include "logon/pipe/cp_bridge_transport_fake.h"

namespace {

using talvenor::logon::BridgeConnectExecutor;
using talvenor::logon::FakeBridgeTransport;

constexpr const char* MAC = "C2:0A:1B:3C:4D:5E";

void BM_PollCycleWaitingForHandleZero(benchmark::State& state) {
  auto transport = std::make_shared<FakeBridgeTransport>();
  transport->put("primary", "D1:D2:D3:D4:D5:D6", 5000.0);
  BridgeConnectExecutor executor(transport);
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    if (cancel.load()) break;
    benchmark::DoNotOptimize(executor._find_connected(MAC, 1250.0));
  }
}
BENCHMARK(BM_PollCycleWaitingForHandleZero);

void BM_PollCycleWatchingThePromotion(benchmark::State& state) {
  auto transport = std::make_shared<FakeBridgeTransport>();
  transport->put("secondary", MAC, 5000.0);
  BridgeConnectExecutor executor(transport);
  // The secondary-slot line is written at info level on every cycle; it is
  // part of the cycle's cost only where the log takes it.
  for (auto _ : state) {
    benchmark::DoNotOptimize(executor._find_connected(MAC));
    benchmark::DoNotOptimize(executor._slot_of(MAC));
  }
}
BENCHMARK(BM_PollCycleWatchingThePromotion);

}  // namespace
