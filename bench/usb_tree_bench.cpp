// USB device discovery and the device registry beside the bare work they are
// built on, in the same run, over a temporary sysfs tree of 200 nodes (the
// root hub, 10 maker devices with three interfaces and two HID nodes each,
// other makers' devices with four interfaces each):
//   enumerate_devices against a bare walk that reads the same attribute files
//     (the device tree's and the hub query's) with open/read/close;
//   the descriptor walk over 4084 bytes of configuration data (440
//     endpoints) against a bare loop stepping the same descriptors by bLength,
//     with the allocations of each walk counted;
//   a registry refresh that finds no change, against enumerate_devices alone;
//   a removal event on the fake event source until the registry's removal
//     callback runs (the device unplugged from the tree first), against
//     enumerate_devices alone, also timed in the same state after each event.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"
#include "devices/manager/usb_registry.h"
#include "devices/manager/usb_tree.h"
#include "platform/device_tree.h"
#include "platform/hid_fake.h"
#include "platform/smartcard_fake.h"
#include "platform/usb_device_events_fake.h"
#include "platform/usb_hub.h"
#include "tests/fixtures/usb_sysfs.h"

#include "bench/allocation_counter.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
namespace usb = devices::usb;
using Sysfs = testing::UsbSysfs;

constexpr int MAKER_DEVICES = 10;
constexpr std::size_t TREE_NODES = 200;

std::string prefixed(char c, int n) {
  std::string s(1, c);
  s += std::to_string(n);
  return s;
}

Sysfs::Device maker_device(int i) {
  Sysfs::Device d;
  d.vid = 0x1915;
  d.pid = 0x520B;
  d.serial = prefixed('B', 100000 + i);
  d.product = "Cofferon";
  d.manufacturer = "Talvenor";
  d.interfaces = {Sysfs::Interface{0, 0x03, "HID Interface", "usbhid", {{0x81, 3, 64, 1}, {0x01, 3, 64, 1}}},
                  Sysfs::Interface{1, 0x0B, "CCID Interface", "usbfs", {{0x82, 2, 64, 0}, {0x02, 2, 64, 0}}},
                  Sysfs::Interface{2, 0x03, "Keyboard", "usbhid", {{0x83, 3, 8, 10}}}};
  return d;
}

Sysfs::Device other_device(int i, int interfaces) {
  Sysfs::Device d;
  d.vid = 0x046D;
  d.pid = static_cast<std::uint16_t>(0xC000 + i);
  d.serial = prefixed('X', i);
  d.product = "Other device";
  d.manufacturer = "Another maker";
  for (int k = 0; k < interfaces; ++k)
    d.interfaces.push_back(Sysfs::Interface{static_cast<std::uint8_t>(k), 0xFF, "Vendor", "usbfs",
                                            {{static_cast<std::uint8_t>(0x81 + k), 2, 512, 0}}});
  return d;
}

struct Tree {
  Tree() {
    const auto fido = platform::hid::make_report_descriptor(0xF1D0, 0x01, 64, 64);
    const auto keyboard = platform::hid::make_report_descriptor(0x01, 0x06, 8, 1);
    for (int i = 0; i < MAKER_DEVICES; ++i) {
      const std::string name = sysfs.plug_device("", i + 1, maker_device(i));
      sysfs.add_hidraw(name, 0, 2 * i, fido);
      sysfs.add_hidraw(name, 2, 2 * i + 1, keyboard);
    }
    // Fill to 200 nodes with devices of four interfaces (five nodes each).
    int port = MAKER_DEVICES + 1;
    for (std::size_t n = tree.nodes().size(); n < TREE_NODES; n = tree.nodes().size()) {
      const int interfaces = static_cast<int>(std::min<std::size_t>(4, TREE_NODES - n - 1));
      sysfs.plug_device("", port, other_device(port, interfaces));
      ++port;
    }
    nodes = tree.nodes().size();
    if (usb::enumerate_devices(services()).size() != MAKER_DEVICES) throw std::runtime_error("maker devices");
  }
  usb::TreeServices services() { return {&tree, &card, &platform::usb_hub::system_usb_hub()}; }

  Sysfs sysfs;
  platform::SysfsDeviceTree tree{sysfs.root()};
  platform::smartcard::FakeSmartCard card;
  std::size_t nodes = 0;
};

Tree& tree() {
  static Tree t;
  return t;
}

// ---------------------------------------------------------------- enumeration

void BM_EnumerateDevices(benchmark::State& state) {
  core::logging::root_logger().set_level(core::logging::ERROR);
  Tree& t = tree();
  for (auto _ : state) {
    const auto found = usb::enumerate_devices(t.services());
    if (found.size() != MAKER_DEVICES) state.SkipWithError("not the ten maker devices");
  }
  state.counters["nodes"] = static_cast<double>(t.nodes);
}
BENCHMARK(BM_EnumerateDevices)->Unit(benchmark::kMicrosecond);

// The bare walk: one open/read/close per attribute file.
std::size_t read_file(const fs::path& p) {
  char buf[4096];
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

std::string read_text(const fs::path& p) {
  char buf[64];
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::size_t read_link(const fs::path& p) {
  char buf[256];
  const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t bare_walk(const fs::path& root) {
  std::size_t bytes = 0;
  for (const auto& e : fs::directory_iterator(root / "bus" / "usb" / "devices")) {
    const std::string name = e.path().filename().string();
    if (name.find(':') != std::string::npos) continue;
    const fs::path dir = fs::canonical(e.path());
    for (const char* a : {"idVendor", "idProduct", "bcdDevice", "serial", "manufacturer", "product", "bDeviceClass"})
      bytes += read_file(dir / a);
    bytes += read_link(dir / "driver");
    const bool maker = read_text(dir / "idVendor") == "1915\n";
    for (const auto& i : fs::directory_iterator(dir)) {
      const std::string iname = i.path().filename().string();
      if (!i.is_directory() || i.is_symlink() || iname.find(':') == std::string::npos) continue;
      for (const char* a : {"bInterfaceNumber", "bInterfaceClass", "interface"}) bytes += read_file(i.path() / a);
      bytes += read_link(i.path() / "driver");
      for (const auto& h : fs::directory_iterator(i.path())) {
        if (!h.is_directory() || h.is_symlink() || h.path().filename().string().size() != 19) continue;
        bytes += read_file(h.path() / "report_descriptor");
        bytes += read_link(h.path() / "driver");
        for (const auto& r : fs::directory_iterator(h.path() / "hidraw")) bytes += r.path().filename().string().size();
      }
    }
    // The hub query of a maker device: its hub's class, then its own files.
    if (maker) {
      bytes += read_file(dir.parent_path() / "bDeviceClass");
      for (const char* a : {"descriptors", "bConfigurationValue", "speed", "bDeviceClass", "devnum", "descriptors"})
        bytes += read_file(dir / a);
    }
  }
  return bytes;
}

void BM_BareWalkSameFiles(benchmark::State& state) {
  Tree& t = tree();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = bare_walk(t.sysfs.root());
  state.counters["bytes_read"] = static_cast<double>(bytes);
  state.counters["nodes"] = static_cast<double>(t.nodes);
}
BENCHMARK(BM_BareWalkSameFiles)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- descriptor walk

// A configuration of 4084 bytes: the header, 110 interfaces of four endpoints
// each and one 5-byte class descriptor.
std::vector<std::uint8_t> configuration_4084() {
  std::vector<std::uint8_t> d = {9, 2, 0, 0, 110, 1, 0, 0x80, 50};
  for (int i = 0; i < 110; ++i) {
    const std::uint8_t n = static_cast<std::uint8_t>(i);
    d.insert(d.end(), {9, 4, n, 0, 4, 0xFF, 0, 0, 0});
    for (int e = 0; e < 4; ++e)
      d.insert(d.end(), {7, 5, static_cast<std::uint8_t>((e % 2 ? 0x80 : 0) | (e + 1)), static_cast<std::uint8_t>(e),
                         64, 0, static_cast<std::uint8_t>(e)});
  }
  d.insert(d.end(), {5, 0x24, 0, 1, 2});
  d[2] = static_cast<std::uint8_t>(d.size() & 0xFF);
  d[3] = static_cast<std::uint8_t>(d.size() >> 8);
  return d;
}

void BM_WalkDescriptors4084(benchmark::State& state) {
  const auto data = configuration_4084();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const auto endpoints = usb::_walk_descriptors(data);
    if (endpoints.size() != 440) state.SkipWithError("not 440 endpoints");
    benchmark::DoNotOptimize(endpoints.data());
  }
  state.counters["allocs_per_walk"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_WalkDescriptors4084);

// The same walk into a list kept between calls: what it allocates beyond the list.
void BM_WalkDescriptorsInto4084(benchmark::State& state) {
  const auto data = configuration_4084();
  std::vector<usb::UsbEndpoint> endpoints;
  endpoints.reserve(440);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    endpoints.clear();
    usb::_walk_descriptors_into(data, endpoints);
    benchmark::DoNotOptimize(endpoints.data());
  }
  state.counters["allocs_per_walk"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WalkDescriptorsInto4084);

void BM_BareStepByLength4084(benchmark::State& state) {
  const auto data = configuration_4084();
  for (auto _ : state) {
    std::size_t endpoints = 0;
    for (std::size_t pos = 0; pos + 2 <= data.size() && data[pos] != 0; pos += data[pos])
      endpoints += data[pos + 1] == 5;
    if (endpoints != 440) state.SkipWithError("not 440 endpoints");
    benchmark::DoNotOptimize(endpoints);
  }
}
BENCHMARK(BM_BareStepByLength4084);

// ---------------------------------------------------------------- registry

struct Removals {
  std::mutex mu;  // guards removed; pairs with cv
  std::condition_variable cv;
  int removed = 0;
};

usb::RegistryDeps registry_deps(Tree& t, std::shared_ptr<platform::FakeUsbDeviceEvents> events,
                                platform::hid::VirtualHidBus& bus) {
  usb::RegistryDeps d;
  d.enumerate = [&t] { return usb::enumerate_devices(t.services()); };
  d.open_events = [events](const std::string& devtype) { return platform::forwarding_source(events, devtype); };
  d.hid = &bus;
  return d;
}

void BM_RegistryRefreshNoChange(benchmark::State& state) {
  core::logging::root_logger().set_level(core::logging::ERROR);
  Tree& t = tree();
  platform::hid::VirtualHidBus bus;
  int changes = 0;
  usb::RegistryOptions o;
  o.on_device_added = [&](const std::string&, const usb::DevicePtr&) { ++changes; };
  o.on_device_removed = [&](const std::string&, const usb::DevicePtr&) { ++changes; };
  usb::DeviceRegistry registry(o, registry_deps(t, std::make_shared<platform::FakeUsbDeviceEvents>(), bus));
  registry.refresh();
  changes = 0;
  for (auto _ : state) registry.refresh();
  if (changes != 0 || registry.devices().size() != MAKER_DEVICES) state.SkipWithError("a refresh found a change");
}
BENCHMARK(BM_RegistryRefreshNoChange)->Unit(benchmark::kMicrosecond);

// From the removal event to the removal callback, timed by hand: unplugging
// and plugging the device back lie outside the time.
void BM_RemovalEventToOnRemoved(benchmark::State& state) {
  core::logging::root_logger().set_level(core::logging::ERROR);
  Tree& t = tree();
  platform::hid::VirtualHidBus bus;
  auto events = std::make_shared<platform::FakeUsbDeviceEvents>();
  Removals seen;
  usb::RegistryOptions o;
  o.on_device_removed = [&](const std::string&, const usb::DevicePtr&) {
    std::lock_guard lock(seen.mu);
    ++seen.removed;
    seen.cv.notify_all();
  };
  // Where the time goes: the enumeration inside the refresh is timed too.
  using Clock = std::chrono::steady_clock;
  Clock::time_point enum_start, enum_end;
  usb::RegistryDeps deps = registry_deps(t, events, bus);
  deps.enumerate = [&t, &seen, &enum_start, &enum_end] {
    const auto begin = Clock::now();
    auto found = usb::enumerate_devices(t.services());
    std::lock_guard lock(seen.mu);
    enum_start = begin;
    enum_end = Clock::now();
    return found;
  };
  usb::DeviceRegistry registry(o, std::move(deps));
  registry.start();
  double wake_s = 0, inner_s = 0;
  const int port = MAKER_DEVICES;  // the last maker device
  const Sysfs::Device device = maker_device(port - 1);
  const std::string id = "USB\\VID_1915&PID_520B\\" + *device.serial;
  const auto fido = platform::hid::make_report_descriptor(0xF1D0, 0x01, 64, 64);
  const auto keyboard = platform::hid::make_report_descriptor(0x01, 0x06, 8, 1);
  double enumeration_s = 0;
  for (auto _ : state) {
    const std::string name = "1-" + std::to_string(port);
    t.sysfs.unplug(name);
    int before = 0;
    {
      std::lock_guard lock(seen.mu);
      before = seen.removed;
    }
    const auto start = std::chrono::steady_clock::now();
    events->push({"remove", id, "usb_device"});
    {
      std::unique_lock lock(seen.mu);
      if (!seen.cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.removed > before; })) {
        state.SkipWithError("no removal callback within 5 s");
        break;
      }
    }
    const auto done = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    {
      std::lock_guard lock(seen.mu);
      wake_s += std::chrono::duration<double>(enum_start - start).count();
      inner_s += std::chrono::duration<double>(enum_end - enum_start).count();
    }
    // The yardstick in the same state: one enumeration of the tree without the device.
    const auto alone = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(usb::enumerate_devices(t.services()));
    enumeration_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - alone).count();
    t.sysfs.plug_device("", port, device);
    t.sysfs.add_hidraw(name, 0, 2 * (port - 1), fido);
    t.sysfs.add_hidraw(name, 2, 2 * (port - 1) + 1, keyboard);
    registry.refresh();  // held again
  }
  registry.stop();
  state.counters["nodes_after_removal"] = static_cast<double>(t.nodes - 6);
  const double n = static_cast<double>(state.iterations());
  state.counters["enumeration_alone_us"] = enumeration_s * 1e6 / n;
  state.counters["event_to_enumeration_us"] = wake_s * 1e6 / n;
  state.counters["enumeration_in_refresh_us"] = inner_s * 1e6 / n;
}
BENCHMARK(BM_RemovalEventToOnRemoved)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvenor
