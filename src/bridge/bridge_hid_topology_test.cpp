/*
 * Checks the path conversion, the search for the vendor and product pair, and the walk from a HID
 * node up to its bridge. Most walks run on a fake tree holding one hub and two bridges of the same
 * model, so only the serial part tells the keys apart. Further tests build a deep chain to pin the
 * walk's limit and add an overlong id to show that it is skipped. The last one lays out a sysfs
 * directory on disk and runs the same lookup through the real sysfs reader.
 */
#include "bridge/bridge_hid_topology.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device_tree_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::bridge {
namespace {

using platform::DeviceNodeKind;
using platform::FakeDeviceTree;

// Begins "USB\" and has no "&MI_", so a walk without a pair could stop here; the pair is what
// rules the hub out.
constexpr const char* HUB = "USB\\ROOT_HUB30\\4&1A2B3C&0&0";
constexpr const char* BRIDGE_A = "USB\\VID_1915&PID_520B\\SNA";
constexpr const char* BRIDGE_B = "USB\\VID_1915&PID_520B\\SNB";

// Two bridges on one hub, each with a debug (MI_00) and a FIDO (MI_01) HID interface.
struct Topology : ::testing::Test {
  FakeDeviceTree tree;

  // Builds hub, device, interface and HID node as one parent chain per interface, then maps a
  // hidraw path to the HID node. With tag "1-2" and base 2, the second interface becomes
  // "HID\VID_1915&PID_520B&MI_01\1-2.01" at /dev/hidraw3. The bases of two bridges must lie at
  // least 2 apart or their paths collide.
  void add_bridge(const std::string& id, const std::string& tag, int hidraw_base) {
    tree.add(DeviceNodeKind::usb_device, id, HUB);
    for (int mi = 0; mi < 2; ++mi) {
      const std::string m = "0" + std::to_string(mi);
      const std::string iface = "USB\\VID_1915&PID_520B&MI_" + m + "\\" + tag + ":1." + m;
      const std::string hid = "HID\\VID_1915&PID_520B&MI_" + m + "\\" + tag + "." + m;
      tree.add(DeviceNodeKind::usb_interface, iface, id);
      tree.add(DeviceNodeKind::hid, hid, iface);
      tree.map_path("/dev/hidraw" + std::to_string(hidraw_base + mi), hid);
    }
  }

  void SetUp() override {
    tree.add(DeviceNodeKind::usb_device, HUB);
    add_bridge(BRIDGE_A, "1-1", 0);
    add_bridge(BRIDGE_B, "1-2", 2);
  }
};

TEST(TopologyPath, WindowsInterfacePathsConvert) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"\\\\?\\hid#vid_1915&pid_520b&mi_00#7&2a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "HID\\VID_1915&PID_520B&MI_00\\7&2A&0&0000"},
      {"hid#vid_1915&pid_520b&mi_00#7&2a&0&0000", "HID\\VID_1915&PID_520B&MI_00\\7&2A&0&0000"},
      {"\\\\?\\usb#vid_1915&pid_520b#sn1", "USB\\VID_1915&PID_520B\\SN1"},
      {"plain-text", "PLAIN-TEXT"},
      // The prefix is matched exactly; a class piece only counts when last.
      {"\\\\.\\x#{guid}#y", "\\\\.\\X\\{GUID}\\Y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(interface_path_to_instance_id(c.path), c.want) << c.path;
}

TEST(TopologyPath, VidPidSearch) {
  EXPECT_EQ(find_vidpid("HID\\VID_1915&PID_520B&MI_00\\X"), "VID_1915&PID_520B");
  // The pair needs no separator around it, and the result is upper-cased.
  EXPECT_EQ(find_vidpid("XVID_abcd&PID_00efY"), "VID_ABCD&PID_00EF");
  // "G" is no hex digit, so the search goes on to the second pair.
  EXPECT_EQ(find_vidpid("VID_19G5&PID_520B then VID_0001&PID_0002"), "VID_0001&PID_0002");
  EXPECT_EQ(find_vidpid("vid_1915&pid_520b"), std::nullopt);  // case-sensitive
  // One digit short: 16 characters never fill the 17-character window.
  EXPECT_EQ(find_vidpid("VID_1915&PID_520"), std::nullopt);
}

TEST_F(Topology, BothInterfacesOfOneBridgeShareItsKeyAndBridgesDiffer) {
  const auto debug_a = bridge_key_for_path(tree, "/dev/hidraw0");
  const auto fido_a = bridge_key_for_path(tree, "/dev/hidraw1");
  const auto debug_b = bridge_key_for_path(tree, "/dev/hidraw2");
  // Guards the dereferences below; fido_a is compared as an optional and needs no guard.
  ASSERT_TRUE(debug_a && debug_b);
  EXPECT_EQ(*debug_a, BRIDGE_A);
  EXPECT_EQ(fido_a, debug_a);
  EXPECT_EQ(*debug_b, BRIDGE_B);
  // The path's own id still names the interface; the shared key appears only after the walk.
  EXPECT_EQ(path_to_instance_id(tree, "/dev/hidraw1"), "HID\\VID_1915&PID_520B&MI_01\\1-1.01");
}

TEST_F(Topology, WalkRules) {
  // Starting at the composite node returns it at once, upper-cased.
  EXPECT_EQ(walk_to_composite(tree, "usb\\vid_1915&pid_520b\\sna", "VID_1915&PID_520B"), BRIDGE_A);
  // No pair: the first USB node without "&MI_" is taken.
  EXPECT_EQ(walk_to_composite(tree, "USB\\VID_1915&PID_520B&MI_01\\1-2:1.01", std::nullopt),
            BRIDGE_B);
  // A pair no examined node holds: past the bridge and its hub to the top.
  EXPECT_EQ(walk_to_composite(tree, "HID\\VID_1915&PID_520B&MI_00\\1-1.00", "VID_1234&PID_0001"),
            std::nullopt);
  // Absent node, non-ASCII id: none rather than an error.
  EXPECT_EQ(walk_to_composite(tree, "USB\\VID_1915&PID_520B\\GONE", std::nullopt), std::nullopt);
  EXPECT_EQ(walk_to_composite(tree, "USB\\VID_1915&PID_520B\\S\xE9", std::nullopt), std::nullopt);
  // The tree does not know this path, so it is converted as text; the high bytes survive and the
  // walk then refuses the id.
  EXPECT_EQ(bridge_key_for_path(tree, std::string("\\\\?\\hid#vid_1915&pid_520b#\xFF\xFE")),
            std::nullopt);
}

TEST_F(Topology, WalkStopsAfterEightNodes) {
  // A chain of hubs: the composite node sits 8 levels above the start, out of reach;
  // 7 levels above it is found.
  FakeDeviceTree deep;
  // Empty for the first pass, so the composite node has no parent.
  std::string parent;
  for (int i = 0; i < 9; ++i) {
    // The levels begin "HID\" so that none can match on the way; only node 0 can end the walk.
    const std::string id = i == 0 ? std::string(BRIDGE_A) : "HID\\LEVEL" + std::to_string(i);
    deep.add(DeviceNodeKind::usb_device, id, parent);
    parent = id;
  }
  // Examines levels 8 down to 1; the composite node would be the ninth. From level 7 it is the
  // eighth and still counts.
  EXPECT_EQ(walk_to_composite(deep, "HID\\LEVEL8", std::nullopt), std::nullopt);
  EXPECT_EQ(walk_to_composite(deep, "HID\\LEVEL7", std::nullopt), BRIDGE_A);
}

TEST_F(Topology, UnreadableIdsArePassedOverAndUnplugGivesNone) {
  // An interface whose id does not fit the buffer is skipped; its parent still matches.
  const std::string long_iface = "USB\\VID_1915&PID_520B\\" + std::string(DEVICE_ID_BUFFER, 'X');
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\SNC", HUB);
  tree.add(DeviceNodeKind::usb_interface, long_iface, "USB\\VID_1915&PID_520B\\SNC");
  EXPECT_EQ(walk_to_composite(tree, long_iface, "VID_1915&PID_520B"),
            "USB\\VID_1915&PID_520B\\SNC");

  tree.remove(BRIDGE_A);
  EXPECT_EQ(bridge_key_for_path(tree, "/dev/hidraw0"), std::nullopt);
  // The other bridge on the same hub keeps its key.
  EXPECT_EQ(bridge_key_for_path(tree, "/dev/hidraw2"), BRIDGE_B);
}

// A sysfs root with a root hub and one bridge whose two interfaces each carry a hidraw.
TEST(TopologySysfs, HidrawPathsOfOneBridgeGiveItsSerialKey) {
  namespace fs = std::filesystem;
  testing::TempDir dir{"topology"};
  const fs::path root = dir.path();
  const auto put = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  };
  // The bus directory is a flat list of links, while the real directories nest by parent.
  const auto link = [&](const fs::path& target, const std::string& name) {
    fs::create_directory_symlink(target, root / "bus/usb/devices" / name);
  };
  fs::create_directories(root / "bus/usb/devices");
  fs::create_directories(root / "bus/usb/drivers/usbhid");
  fs::create_directories(root / "class/hidraw");
  const fs::path usb1 = root / "devices/pci0000:00/0000:00:14.0/usb1";
  const fs::path bridge = usb1 / "1-1";
  // The first row is the root hub and the second the bridge below it; the bridge's serial is the
  // last part of the expected key.
  for (const auto& [dir_path, vid, pid, serial] :
       {std::tuple{usb1, "1d6b", "0002", "0000:00:14.0"}, {bridge, "1915", "520b", "C0FFEE01"}}) {
    fs::create_directories(dir_path);
    put(dir_path / "idVendor", std::string(vid) + "\n");
    put(dir_path / "idProduct", std::string(pid) + "\n");
    put(dir_path / "bcdDevice", "0100\n");
    put(dir_path / "serial", std::string(serial) + "\n");
    link(dir_path, dir_path.filename());
  }
  for (int mi = 0; mi < 2; ++mi) {
    const std::string name = "1-1:1." + std::to_string(mi);
    const fs::path iface = bridge / name;
    fs::create_directories(iface);
    put(iface / "bInterfaceNumber", "0" + std::to_string(mi) + "\n");
    fs::create_directory_symlink(root / "bus/usb/drivers/usbhid", iface / "driver");
    link(iface, name);
    // For mi = 1 this gives "0003:1915:520B.0002", with node hidraw4 beneath it.
    const std::string hid = "0003:1915:520B.000" + std::to_string(mi + 1);
    const std::string hidraw = "hidraw" + std::to_string(3 + mi);
    const fs::path node = iface / hid / "hidraw" / hidraw;
    fs::create_directories(node);
    // The target is relative to the node directory: three steps up lead from hidrawN past "hidraw"
    // and the HID directory to the interface, and the name then leads back down to the HID
    // directory.
    fs::create_directory_symlink("../../../" + hid, node / "device");
    fs::create_directory_symlink(node, root / "class/hidraw" / hidraw);
  }

  platform::SysfsDeviceTree tree(root);
  EXPECT_EQ(bridge_key_for_path(tree, "/dev/hidraw3"), "USB\\VID_1915&PID_520B\\C0FFEE01");
  EXPECT_EQ(bridge_key_for_path(tree, "/dev/hidraw4"), "USB\\VID_1915&PID_520B\\C0FFEE01");
  // No such node was made, so the path is converted as text and names no device.
  EXPECT_EQ(bridge_key_for_path(tree, "/dev/hidraw5"), std::nullopt);
}

}  // namespace
}  // namespace talvenor::bridge
