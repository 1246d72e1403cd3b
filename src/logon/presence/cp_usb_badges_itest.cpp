// The USB badge watcher over a temporary sysfs tree read by the real device
// tree, the HID virtual bus and scripted readers, on a fake clock.
#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/presence/cp_usb_badges.h"
#include "platform/device_tree.h"
#include "platform/hid_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::logon::cp_usb_badges {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBadgeSerial = "A1B2C3D4E5F6";
constexpr const char* kBridgeSerial = "C0FFEE123456";
constexpr const char* kReader = "Talvenor Cofferon A1B2 00 00";

std::shared_ptr<platform::hid::VirtualHidDevice> plug_mgmt(platform::hid::VirtualHidBus& bus, const char* serial,
                                                           std::uint16_t usage, int number) {
  platform::hid::HidNodeRecord rec;
  rec.number = number;
  rec.vid = 0x1915;
  rec.pid = 0x520B;
  rec.serial_number = serial;
  return bus.plug(rec, platform::hid::make_report_descriptor(MGMT_USAGE_PAGE, usage, 240, 64));
}

TEST(UsbBadgeWatcherPeers, PlugMissUnplugSettleAndRelease) {
  testing::UsbSysfs sysfs;
  platform::SysfsDeviceTree tree(sysfs.root());
  platform::hid::VirtualHidBus bus;
  platform::smartcard::FakeSmartCard cards;
  core::FakeClock clock;

  sysfs.plug_cofferon(2, kBridgeSerial, 0x03);
  plug_mgmt(bus, kBridgeSerial, USAGE_BRIDGE, 94);
  sysfs.plug(3, 0x046D, 0xC52B, "4C2B0E", {{0, 0x03}});  // someone else's device

  std::vector<std::string> released;
  UsbBadgeWatcher w([] { return std::optional<std::set<std::string>>(std::set<std::string>{}); },
                    [&]() -> std::optional<DeviceMap> { return cofferon_usb_devices(tree, bus); },
                    [&] { return usb_reader_map(cards); }, clock);
  w.set_releaser(
      []() -> std::optional<std::map<std::string, std::string>> {
        return std::map<std::string, std::string>{{"f6:e5:d4:c3:b2:a1", "secondary"}};
      },
      [&](const std::string& mac) {
        released.push_back(mac);
        return ReleaseResult{true, ""};
      });

  core::logging::ScopedCapture cap("talvenor_durer.cp_usb_badges");
  w.poll_once();
  EXPECT_TRUE(w.badges().empty());
  EXPECT_EQ(w.bridge_macs(), std::set<std::string>{"C0:FF:EE:12:34:56"});

  // Plug: the badge's sysfs node, its management HID node and its reader.
  const std::string badge = sysfs.plug_cofferon(1, kBadgeSerial, 0x0B);
  auto hid = plug_mgmt(bus, kBadgeSerial, USAGE_BADGE, 95);
  cards.add_reader(kReader, kBadgeSerial);
  clock.advance(1500ms);
  w.poll_once();
  EXPECT_EQ(w.badges(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", ""}}));
  EXPECT_TRUE(w.has("a1-b2-c3-d4-e5-f6"));
  EXPECT_EQ(released, std::vector<std::string>{"F6:E5:D4:C3:B2:A1"});

  // One missed poll (the node flickers): kept; back on the next poll.
  sysfs.unplug(badge);
  clock.advance(1500ms);
  w.poll_once();
  EXPECT_TRUE(w.has("A1:B2:C3:D4:E5:F6"));
  sysfs.plug_cofferon(1, kBadgeSerial, 0x0B);
  clock.advance(1500ms);
  w.poll_once();
  EXPECT_EQ(w.badges().at("A1:B2:C3:D4:E5:F6"), "");

  // The reader settles 4 s after it was first seen with the badge.
  clock.advance(4s);
  w.poll_once();
  EXPECT_EQ(w.badges().at("A1:B2:C3:D4:E5:F6"), kReader);

  // Unplug: gone after two missed polls.
  sysfs.unplug(badge);
  hid->unplug();
  cards.remove_reader(kReader);
  clock.advance(1500ms);
  w.poll_once();
  clock.advance(1500ms);
  w.poll_once();
  EXPECT_TRUE(w.badges().empty());
  EXPECT_EQ(w.bridge_macs(), std::set<std::string>{"C0:FF:EE:12:34:56"});
  EXPECT_EQ(released.size(), 1u);  // within 20 s of the first release

  const std::vector<std::string> lines = {
      "usb_badges: badge A1:B2:C3:D4:E5:F6 plugged in by USB (reader not up yet)",
      "usb_badges: A1:B2:C3:D4:E5:F6 is plugged in by USB AND linked to the bridge (secondary slot) -- releasing the "
      "BLE link so Windows sees one card through one reader",
      "usb_badges: release of A1:B2:C3:D4:E5:F6 done",
      "usb_badges: badge A1:B2:C3:D4:E5:F6 reader is Talvenor Cofferon A1B2 00 00",
      "usb_badges: badge A1:B2:C3:D4:E5:F6 unplugged from USB",
  };
  EXPECT_EQ(cap.messages(), lines);
}

}  // namespace
}  // namespace talvenor::logon::cp_usb_badges
