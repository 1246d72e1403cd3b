// Enhanced device monitor, over a fake tree of 20 composite devices of the
// maker, lines to a discarding sink at INFO and no console:
// - an arrival through wnd_proc and handle_usb_event (which walks the Enum
//   keys twice) against two bare get_composite_devices_by_serial calls, and
//   one walk against one bare listing of the tree (tree_listings counts the
//   listings each makes);
// - extract_serial_from_path over 1 MiB and 2 MiB names holding no serial
//   (every scan runs to the end);
// - one quiet-period skip pass of the running loop (pump, expiry, due test,
//   the skip line) against one bare logging call of the skip line to the
//   same sink (and, for reference, the line alone through the monitor's log).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "discarding_sink.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_usb.h"
#include "platform/device_change.h"
#include "platform/device_change_fake.h"
#include "platform/device_tree_fake.h"
#include "platform/hid_fake.h"
#include "platform/pnp_devices.h"
#include "platform/std_streams.h"
#include "platform/usb_device_events.h"

namespace talvenor::monitors::monitor_enhanced {
namespace {

namespace lg = core::logging;
using talvenor::bench::DiscardingSink;
namespace dc = platform::device_change;
using platform::DeviceNodeKind;

// The module logger at INFO into one discarding sink, and no console.
DiscardingSink& sink() {
  static DiscardingSink& s = []() -> DiscardingSink& {
    platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
    return talvenor::bench::discard_logs({LOGGER_NAME});
  }();
  return s;
}

std::string serial_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "C0FFEE%06X", i);
  return buf;
}

// Counts the listings taken of the tree it forwards to.
class CountingTree final : public platform::DeviceTree {
 public:
  explicit CountingTree(platform::DeviceTree& inner) : inner_(inner) {}
  std::vector<platform::DeviceNode> nodes() override {
    ++listings;
    return inner_.nodes();
  }
  int reenumerate(std::string_view id) override { return inner_.reenumerate(id); }
  platform::RestartOutcome restart(std::string_view id) override { return inner_.restart(id); }
  std::optional<std::string> path_to_instance_id(std::string_view p) override { return inner_.path_to_instance_id(p); }
  bool listable() override { return inner_.listable(); }
  std::uint64_t listings = 0;

 private:
  platform::DeviceTree& inner_;
};

// 20 composite devices (two interfaces, one HID node each) with their strings.
struct Machine {
  platform::FakeDeviceTree fake;
  CountingTree tree{fake};
  std::unique_ptr<platform::pnp::PnpDevices> pnp = platform::pnp::tree_pnp_devices(&tree);
  platform::hid::VirtualHidBus hid;
  core::FakeClock clock;
  dc::FakeDeviceChange layer;

  Machine() {
    for (int i = 0; i < 20; ++i) {
      const std::string serial = serial_of(i);
      const std::string dev = "USB\\VID_1915&PID_520B\\" + serial;
      auto& d = fake.add(DeviceNodeKind::usb_device, dev);
      d.hardware_ids = {"USB\\VID_1915&PID_520B&REV_0100", "USB\\VID_1915&PID_520B"};
      d.description = "Talvenor Badge";
      d.manufacturer = "Talvenor";
      d.setup_class = "USB";
      d.service = "usb";
      d.sysfs_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(i + 1);
      d.address = static_cast<std::uint32_t>(i + 1);
      for (int mi = 0; mi < 2; ++mi) {
        const std::string sys = "1-" + std::to_string(i + 1) + ":1." + std::to_string(mi);
        const std::string itf = "USB\\VID_1915&PID_520B&MI_0" + std::to_string(mi) + "\\" + sys;
        auto& n = fake.add(DeviceNodeKind::usb_interface, itf, dev);
        n.interface_class = mi == 0 ? 0x03 : 0x0B;
        n.setup_class = mi == 0 ? "HIDClass" : "SmartCardReader";
        n.description = mi == 0 ? "FIDO" : "PIV";
        if (mi == 0) {
          auto& h = fake.add(DeviceNodeKind::hid, "HID\\VID_1915&PID_520B&MI_00\\" + sys, itf);
          h.setup_class = "HIDClass";
          h.description = "HID-compliant fido";
          h.interface_paths[std::string(platform::GUID_DEVINTERFACE_HID)] = {"/dev/hidraw" + std::to_string(i)};
        }
      }
    }
  }
};

// The device-interface name of device `i`, as an arrival names it.
std::string arrival_name(int i) {
  return "\\\\?\\USB#VID_1915&PID_520B#" + serial_of(i) + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

void BM_ArrivalThroughWndProc(benchmark::State& state) {
  sink();
  Machine m;
  EnhancedDeviceMonitor mon(nullptr, 10.0, false, false, m.clock, m.pnp.get(), &m.hid, &m.tree, &m.layer);
  const auto record = dc::interface_broadcast(arrival_name(7));
  const dc::LParam lparam{record.data(), record.size()};
  mon.wnd_proc(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, lparam);
  if (!mon.connected_devices.contains(serial_of(7)) ||
      mon.connected_devices.find(serial_of(7))->at("connection_type") != "USB_DIRECT") {
    state.SkipWithError("the arrival was not correlated as a direct USB device");
    return;
  }
  const std::uint64_t listings0 = m.tree.listings;
  const std::uint64_t lines0 = sink().seen.load();
  for (auto _ : state) benchmark::DoNotOptimize(mon.wnd_proc(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, lparam));
  const double n = static_cast<double>(state.iterations());
  state.counters["tree_listings"] = static_cast<double>(m.tree.listings - listings0) / n;
  state.counters["lines"] = static_cast<double>(sink().seen.load() - lines0) / n;
}
BENCHMARK(BM_ArrivalThroughWndProc)->Unit(benchmark::kMicrosecond);

void BM_BareTwoCompositeWalks(benchmark::State& state) {
  sink();
  Machine m;
  if (get_composite_devices_by_serial(*m.pnp).size() != 20) {
    state.SkipWithError("the walk does not find the 20 devices");
    return;
  }
  const std::uint64_t listings0 = m.tree.listings;
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_composite_devices_by_serial(*m.pnp));
    benchmark::DoNotOptimize(get_composite_devices_by_serial(*m.pnp));
  }
  state.counters["tree_listings"] = static_cast<double>(m.tree.listings - listings0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareTwoCompositeWalks)->Unit(benchmark::kMicrosecond);

void BM_OneCompositeWalk(benchmark::State& state) {
  sink();
  Machine m;
  const std::uint64_t listings0 = m.tree.listings;
  for (auto _ : state) benchmark::DoNotOptimize(get_composite_devices_by_serial(*m.pnp));
  state.counters["tree_listings"] = static_cast<double>(m.tree.listings - listings0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneCompositeWalk)->Unit(benchmark::kMicrosecond);

void BM_BareTreeListing(benchmark::State& state) {
  Machine m;
  for (auto _ : state) benchmark::DoNotOptimize(m.fake.nodes());
  state.counters["nodes"] = static_cast<double>(m.fake.nodes().size());
}
BENCHMARK(BM_BareTreeListing)->Unit(benchmark::kMicrosecond);

// A name of `bytes` bytes with '#' and '\' runs that never close on a
// delimiter: all four scans run to its end.
std::string serial_less_name(std::size_t bytes) {
  std::string s = "\\\\?\\USB#VID_1915&PID_520B";
  const std::string chunk = "#0123456789AZ\\0123456789AZ&";
  while (s.size() + chunk.size() <= bytes) s += chunk;
  s.append(bytes - s.size(), 'z');
  return s;
}

void BM_ExtractSerialFromPath(benchmark::State& state) {
  const std::string name = serial_less_name(static_cast<std::size_t>(state.range(0)));
  if (extract_serial_from_path(name)) {
    state.SkipWithError("the name holds a serial");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(extract_serial_from_path(name));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(name.size()));
}
BENCHMARK(BM_ExtractSerialFromPath)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// Each pause ends one timed iteration of the loop; the last raises the
// monitor's exit flag. Counts the sink's records over the timed passes.
class BenchSleeper final : public core::Sleeper {
 public:
  BenchSleeper(benchmark::State& state, DiscardingSink& sink) : state_(state), sink_(sink) {}
  bool sleep_for(core::Clock::Duration) override {
    if (!started_) {
      started_ = true;
      lines0_ = sink_.seen.load();
    }
    if (!state_.KeepRunning()) {
      lines = sink_.seen.load() - lines0_;
      monitor->exit_flag = true;
    }
    return false;
  }
  using core::Sleeper::sleep_for;
  EnhancedDeviceMonitor* monitor = nullptr;
  std::uint64_t lines = 0;

 private:
  benchmark::State& state_;
  DiscardingSink& sink_;
  bool started_ = false;
  std::uint64_t lines0_ = 0;
};

// A notice source with nothing waiting, answering at once (the fake's
// source pauses a few milliseconds per empty read, which would swamp a pass).
class NoNotices final : public platform::UsbDeviceEventSource {
 public:
  std::optional<platform::UsbDeviceEvent> wait(std::chrono::milliseconds) override { return std::nullopt; }
};

void BM_QuietPeriodSkipPass(benchmark::State& state) {
  Machine m;
  dc::DeviceChange layer([](const std::string&) { return std::make_unique<NoNotices>(); });
  BenchSleeper sleeper(state, sink());
  EnhancedDeviceMonitor mon(nullptr, 10.0, false, false, m.clock, m.pnp.get(), &m.hid, &m.tree, &layer, &sleeper);
  sleeper.monitor = &mon;
  // An arrival just now and a clock that stands still: every pass finds the
  // poll due and inside the quiet period.
  mon.last_device_arrival_time = m.clock.time();
  mon.last_device_arrival_mono = m.clock.monotonic();
  mon.run();  // start-up and the first pass run before the first KeepRunning
  state.counters["lines_per_pass"] = static_cast<double>(sleeper.lines) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QuietPeriodSkipPass);

void BM_BareSkipLineLog(benchmark::State& state) {
  DiscardingSink& s = sink();
  auto& log = module_logger();
  const std::string line = "[01:02:03.456] CORR: Skipping poll cycle - in quiet period (0.0s since arrival)";
  const std::uint64_t lines0 = s.seen.load();
  for (auto _ : state) log.log(lg::INFO, std::string_view(line));
  state.counters["lines_per_call"] = static_cast<double>(s.seen.load() - lines0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareSkipLineLog);

// Reference: the skip line alone through the monitor's log (time stamp,
// prefix, level mapping, the absent console), to split a pass's cost.
void BM_SkipLineThroughMonitorLog(benchmark::State& state) {
  Machine m;
  EnhancedDeviceMonitor mon(nullptr, 10.0, false, false, m.clock, m.pnp.get(), &m.hid, &m.tree, &m.layer);
  for (auto _ : state) mon.clog.correlation_event("Skipping poll cycle - in quiet period (0.0s since arrival)");
}
BENCHMARK(BM_SkipLineThroughMonitorLog);

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
