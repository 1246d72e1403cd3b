// The USB badge monitor beside what it is built on, in the same run:
//   at rest (no badge, the 3 s poll, the hidraw backend) over a window of
//     WINDOW_S seconds: the process's CPU time with the monitor started,
//     against the same window without it (both also given per 60 s);
//   one poll with 4 known badges on the virtual HID bus, against a bare
//     list_descriptors of the badge interfaces on the same bus.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "badge/link/badge_usb_monitor.h"
#include "core/logging.h"
#include "devices/protocol/fido_hid.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/usb_badge_node.h"

namespace talvenor {
namespace {

constexpr double WINDOW_S = 12.0;

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void report_cpu(benchmark::State& state, double cpu_ms) {
  state.counters["cpu_ms_window"] = cpu_ms;
  state.counters["cpu_ms_per_60s"] = cpu_ms * 60.0 / WINDOW_S;
  state.counters["window_s"] = WINDOW_S;
}

void BM_MonitorAtRest(benchmark::State& state) {
  core::logging::root_logger().set_level(core::logging::ERROR);
  std::atomic<int> polls{0};
  for (auto _ : state) {
    badge::BadgeUsbMonitor monitor({}, badge::BadgeUsbMonitor::DEFAULT_POLL_INTERVAL_S, [&] { ++polls; });
    const double before = process_cpu_ms();
    monitor.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_S));
    monitor.stop();
    report_cpu(state, process_cpu_ms() - before);
    if (monitor.snapshot().size() != 0) state.SkipWithError("a badge is plugged in: not at rest");
  }
  state.counters["polls"] = polls.load();
}
BENCHMARK(BM_MonitorAtRest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoMonitorAtRest(benchmark::State& state) {
  for (auto _ : state) {
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_S));
    report_cpu(state, process_cpu_ms() - before);
  }
}
BENCHMARK(BM_NoMonitorAtRest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four badges plugged in, each with its own identity.
struct FourBadges {
  FourBadges() {
    for (int i = 0; i < 4; ++i) {
      const std::string mac = std::string("\xB0\xB1\xB2\xB3\xB4", 5) + static_cast<char>(i);
      // {1: "BADGE-i", 2: "1.2.3", 3: "B"}
      std::string info = "\xA3\x01\x67";
      info += "BADGE-" + std::to_string(i);
      info += "\x02\x65" "1.2.3" "\x03\x61" "B";
      nodes.push_back(std::make_unique<testing::UsbBadgeNode>(bus, mac, info));
    }
  }
  platform::hid::VirtualHidBus bus;
  std::vector<std::unique_ptr<testing::UsbBadgeNode>> nodes;
};

void BM_PollFourKnownBadges(benchmark::State& state) {
  core::logging::root_logger().set_level(core::logging::ERROR);
  FourBadges rig;
  badge::BadgeUsbMonitor monitor({}, badge::BadgeUsbMonitor::DEFAULT_POLL_INTERVAL_S, {},
                                 badge::BadgeUsbMonitorOptions{&rig.bus, nullptr});
  monitor.tick_once();  // learns the four identities
  if (monitor.snapshot().size() != 4 || !monitor.snapshot().begin()->second.device_id) {
    state.SkipWithError("the four badges were not learned");
    return;
  }
  for (auto _ : state) monitor.tick_once();
  state.counters["known"] = static_cast<double>(monitor.snapshot().size());
}
BENCHMARK(BM_PollFourKnownBadges)->Unit(benchmark::kMicrosecond);

void BM_BareListDescriptorsFour(benchmark::State& state) {
  FourBadges rig;
  for (auto _ : state) {
    const auto found = devices::fido_hid::list_descriptors(rig.bus, false, true);
    if (found.size() != 4) {
      state.SkipWithError("not four badge interfaces");
      break;
    }
  }
}
BENCHMARK(BM_BareListDescriptorsFour)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvenor
