// One poll of the USB badge watcher over a sysfs tree of 50 USB devices (8 of
// ours), beside a bare walk that reads the same sysfs files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "logon/presence/cp_usb_badges.h"
#include "platform/device_tree.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/usb_sysfs.h"

namespace usb = talvenor::logon::cp_usb_badges;
namespace fs = std::filesystem;

namespace {

struct Rig {
  talvenor::testing::UsbSysfs sysfs;
  talvenor::platform::hid::VirtualHidBus bus;
  Rig() {
    for (int i = 0; i < 8; ++i) {
      char serial[16];
      std::snprintf(serial, sizeof serial, "A1B2C3D4E5%02X", i);
      const bool badge = i % 2 == 0;
      sysfs.plug_cofferon(i + 1, serial, badge ? 0x0B : 0x03);
      talvenor::platform::hid::HidNodeRecord rec;
      rec.vid = 0x1915;
      rec.pid = 0x520B;
      rec.serial_number = serial;
      bus.plug(rec, talvenor::platform::hid::make_report_descriptor(usb::MGMT_USAGE_PAGE, badge ? 2 : 1, 64, 64));
    }
    for (int i = 0; i < 42; ++i) {
      sysfs.plug(20 + i, 0x046D, static_cast<std::uint16_t>(0xC000 + i), "SN" + std::to_string(i),
                 {{0, 0x03}, {1, 0x08}});
    }
  }
};

Rig& rig() {
  static Rig* r = new Rig();  // lives for the whole run
  return *r;
}

void BM_PollOnce(benchmark::State& state) {
  Rig& r = rig();
  talvenor::platform::SysfsDeviceTree tree(r.sysfs.root());
  usb::ReaderMap readers;
  for (int i = 0; i < 8; i += 2) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "A1B2C3D4E5%02X", i);
    readers[serial] = std::string("Talvenor Cofferon ") + serial;
  }
  usb::UsbBadgeWatcher w([] { return std::optional<std::set<std::string>>(std::set<std::string>{}); },
                         [&]() -> std::optional<usb::DeviceMap> { return usb::cofferon_usb_devices(tree, r.bus); },
                         [&] { return std::optional<usb::ReaderMap>(readers); });
  w.poll_once();
  for (auto _ : state) w.poll_once();
  if (w.badges().size() != 4 || w.bridge_macs().size() != 4) state.SkipWithError("unexpected answer");
}
BENCHMARK(BM_PollOnce)->Unit(benchmark::kMicrosecond);

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The files a poll reads, read once each in a plain walk: each device's ids,
// release and serial; each interface's number, class and driver link.
void BM_BareSysfsWalk(benchmark::State& state) {
  Rig& r = rig();
  const fs::path devices = r.sysfs.root() / "bus/usb/devices";
  for (auto _ : state) {
    std::size_t ours = 0;
    for (const auto& e : fs::directory_iterator(devices)) {
      const fs::path dir = fs::canonical(e.path());
      if (e.path().filename().string().find(':') != std::string::npos) {
        benchmark::DoNotOptimize(read_file(dir / "bInterfaceNumber"));
        benchmark::DoNotOptimize(read_file(dir / "bInterfaceClass"));
        benchmark::DoNotOptimize(fs::exists(dir / "driver"));
        continue;
      }
      const std::string vid = read_file(dir / "idVendor");
      const std::string pid = read_file(dir / "idProduct");
      benchmark::DoNotOptimize(read_file(dir / "bcdDevice"));
      benchmark::DoNotOptimize(read_file(dir / "serial"));
      if (vid == "1915" && pid == "520b") ++ours;
    }
    if (ours != 8) state.SkipWithError("unexpected tree");
  }
}
BENCHMARK(BM_BareSysfsWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
