// One registry pass over 1, 8 and 32 bridges on the virtual bus, all present
// and held (the steady state): the listing, the opens of the interfaces it
// hands over, the closes of the duplicates, and the STATE event. Each
// iteration is one pass, driven by an interval step of a fake clock; the
// time includes waking the registry's thread. Counted: interfaces opened per
// pass. The goal is under 1% of the 2 s interval at 8 bridges.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_device_registry.h"
#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"

namespace {

using namespace std::chrono_literals;
using namespace talvenor;

// The virtual bus, counting opens.
class CountingBackend final : public platform::hid::HidBackend {
 public:
  explicit CountingBackend(platform::hid::HidBackend& inner) : inner_(inner) {}
  std::vector<platform::hid::HidDeviceInfo> enumerate() override { return inner_.enumerate(); }
  std::unique_ptr<platform::hid::ReportConnection> open(const std::string& path, std::size_t size,
                                                        bool uses_report_ids) override {
    opens.fetch_add(1, std::memory_order_relaxed);
    return inner_.open(path, size, uses_report_ids);
  }
  std::atomic<long> opens{0};

 private:
  platform::hid::HidBackend& inner_;
};

void BM_RegistryPass(benchmark::State& state) {
  const int bridges = static_cast<int>(state.range(0));
  platform::hid::VirtualHidBus bus;
  std::vector<std::unique_ptr<devices::HidDebugFake>> fakes;
  for (int i = 0; i < bridges; ++i) {
    devices::HidDebugFakeOptions o;
    o.serial_number = "BRIDGE" + std::to_string(i);
    o.v2_bridge = false;
    fakes.push_back(std::make_unique<devices::HidDebugFake>(bus, o));
  }
  CountingBackend backend(bus);
  core::FakeClock clock;

  std::mutex mu;
  std::condition_variable cv;
  long passes = 0;  // guarded by mu
  {
    bridge::BridgeDeviceRegistryOptions o;
    o.backend = &backend;
    o.clock = &clock;
    o.bridge_exclusive_active = [] { return false; };
    bridge::BridgeDeviceRegistry registry(std::move(o));
    registry.add_listener(bridge::make_registry_listener([&](const std::string& evt, const bridge::RegistryPayload&) {
      if (evt != bridge::REGISTRY_STATE) return;
      std::lock_guard g(mu);
      ++passes;
      cv.notify_all();
    }));
    const auto wait_passes = [&](long n) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return passes >= n; });
    };
    registry.start();
    wait_passes(1);
    if (registry.get_state().count != static_cast<std::size_t>(bridges)) state.SkipWithError("bridges not all held");
    backend.opens = 0;
    long done = 1;
    for (auto _ : state) {
      clock.wait_for_waiters(1);
      clock.advance(2s);
      wait_passes(++done);
    }
    state.counters["opens_per_pass"] =
        static_cast<double>(backend.opens.load()) / static_cast<double>(state.iterations());
    state.counters["held"] = static_cast<double>(registry.get_state().count);
    registry.stop();
  }
}
BENCHMARK(BM_RegistryPass)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
