// Device manager and event bus: a scan that finds nothing changed against the bare
// work of one map copy and the change test over the same records; a publish to four
// slow handlers against a mutex-guarded deque push; and the time from an arrival to
// the scan's start, with no FIDO gate, against a bare 0.5 s wait on a WaitEvent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wait_event.h"
#include "devices/manager/device_manager.h"

namespace talvenor::devices {
namespace {

std::vector<DevicePtr> fleet() {
  std::vector<DevicePtr> out;
  for (int i = 0; i < 2; ++i)
    out.push_back(std::make_shared<const TalvenorDevice>(TalvenorDevice{
        .serial = "B" + std::to_string(i), .device_type = DeviceType::BRIDGE, .fw_version = "2.1",
        .device_path = "/dev/hidraw" + std::to_string(i)}));
  for (int i = 0; i < 4; ++i) {
    TalvenorDevice d{.serial = "S" + std::to_string(i), .device_type = DeviceType::BADGE_VIA_BRIDGE,
                     .fw_version = "3.0", .battery_level = 80, .bridge_serial = std::string("B0")};
    if (i == 0) d.reader_name = "Talvenor Cofferon 0";  // the one reader
    d.badge_settings = JsonMap{{"hash", "h" + std::to_string(i)}, {"unsupported", false}};
    out.push_back(std::make_shared<const TalvenorDevice>(std::move(d)));
  }
  return out;
}

class Fixed final : public Enumeration {
 public:
  std::vector<DevicePtr> devices = fleet();
  std::function<void()> on_enumerate;
  std::vector<DevicePtr> _enumerate_devices(DeviceManager&) override {
    if (on_enumerate) on_enumerate();
    return devices;
  }
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const TalvenorDevice&) override {}
};

void BM_ScanNothingChanged(benchmark::State& state) {
  EventBus bus;
  DeviceManager m(bus, {.enumeration = std::make_shared<Fixed>(), .forget = [](const std::string&) {}});
  m._scan_devices();  // the first scan fills the table
  for (auto _ : state) m._scan_devices();
}
BENCHMARK(BM_ScanNothingChanged);

void BM_BareMapCopyAndChangeTest(benchmark::State& state) {
  std::map<std::string, DevicePtr> table;
  for (auto& d : fleet()) table[DeviceManager::_device_key(*d)] = d;
  const auto fresh = fleet();
  for (auto _ : state) {
    auto copy = table;
    bool any = false;
    for (auto& d : fresh) any |= DeviceManager::_device_changed(*copy[DeviceManager::_device_key(*d)], *d).first;
    benchmark::DoNotOptimize(any);
  }
}
BENCHMARK(BM_BareMapCopyAndChangeTest);

struct Tick {};

// Bounded: every publish queues four 10 ms calls, drained after the timing.
void BM_PublishFourSleepingHandlers(benchmark::State& state) {
  EventBus bus;
  for (int i = 0; i < 4; ++i)
    bus.subscribe<Tick>("Bench.sleep", "b", [](const Tick&) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  auto ev = std::make_shared<const Tick>();
  bus.publish(ev);  // starts the four workers before the timing
  for (auto _ : state) bus.publish(ev);
}  // the timing ended with the loop; the bus drains here
BENCHMARK(BM_PublishFourSleepingHandlers)->Iterations(200);

void BM_BareMutexDequePush(benchmark::State& state) {
  std::mutex mu;
  std::deque<std::function<void()>> q;
  auto ev = std::make_shared<const Tick>();
  for (auto _ : state) {
    std::lock_guard l(mu);
    q.push_back([ev] { benchmark::DoNotOptimize(ev.get()); });
  }
}
BENCHMARK(BM_BareMutexDequePush)->Iterations(200);

void BM_ArrivalToScanStart(benchmark::State& state) {
  EventBus bus;
  auto en = std::make_shared<Fixed>();
  std::chrono::steady_clock::time_point started;
  en->on_enumerate = [&] { started = std::chrono::steady_clock::now(); };
  DeviceManager m(bus, {.enumeration = en, .forget = [](const std::string&) {}});
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    m._on_device_change_msg(DEVICE_ARRIVAL);
    state.SetIterationTime(std::chrono::duration<double>(started - t0).count());
  }
}
BENCHMARK(BM_ArrivalToScanStart)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_BareHalfSecondWaitEvent(benchmark::State& state) {
  core::WaitEvent never(core::WaitEvent::Reset::manual);
  for (auto _ : state) benchmark::DoNotOptimize(never.wait_for(std::chrono::milliseconds(500)));
}
BENCHMARK(BM_BareHalfSecondWaitEvent)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenor::devices
