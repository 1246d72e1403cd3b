#include "bridge/hid_reenumerate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging_fake.h"
#include "platform/device_tree_fake.h"

namespace talvenor::bridge {
namespace {

using core::logging::INFO;
using core::logging::WARNING;
using platform::DeviceNodeKind;
using platform::FakeDeviceTree;

void add(FakeDeviceTree& tree, DeviceNodeKind kind, const std::string& id,
         std::vector<std::string> hwids, const std::string& parent = {}) {
  tree.add(kind, id, parent).hardware_ids = std::move(hwids);
}

TEST(HidReenumerate, IdTagsAreUpperHexPaddedToFour) {
  EXPECT_EQ(usb_id_tag("VID", 0x1915), "VID_1915");
  EXPECT_EQ(usb_id_tag("PID", 0x520B), "PID_520B");
  EXPECT_EQ(usb_id_tag("PID", 0xB), "PID_000B");
  EXPECT_EQ(usb_id_tag("VID", 0xffff), "VID_FFFF");
}

TEST(HidReenumerate, ReenumeratesEveryUsbNodeOfTheBridgesOnly) {
  FakeDeviceTree tree;
  const std::string dev = "USB\\VID_1915&PID_520B\\SN1";
  const std::string mi0 = "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0";
  const std::string mi1 = "USB\\VID_1915&PID_520B&MI_01\\1-1:1.1";
  add(tree, DeviceNodeKind::usb_device, dev,
      {"USB\\VID_1915&PID_520B&REV_0100", "USB\\VID_1915&PID_520B"});
  add(tree, DeviceNodeKind::usb_interface, mi0, {"USB\\VID_1915&PID_520B&REV_0100&MI_00"}, dev);
  // Matched after upper-casing.
  add(tree, DeviceNodeKind::usb_interface, mi1, {"usb\\vid_1915&pid_520b&rev_0100&mi_01"}, dev);
  // Not USB-enumerated, though its id carries the pair.
  add(tree, DeviceNodeKind::hid, "HID\\VID_1915&PID_520B&MI_00\\1-1.00",
      {"HID\\VID_1915&PID_520B&REV_0100&MI_00"}, mi0);
  // Same vendor, other product; the pair only in a later hardware id; no hardware id.
  add(tree, DeviceNodeKind::usb_device, "USB\\VID_1915&PID_0001\\X", {"USB\\VID_1915&PID_0001"});
  add(tree, DeviceNodeKind::usb_device, "USB\\VID_0001&PID_0002\\Y",
      {"USB\\VID_0001&PID_0002", "USB\\VID_1915&PID_520B"});
  add(tree, DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\Z", {});

  core::logging::ScopedCapture capture("talvenor_durer.hid_reenumerate");
  EXPECT_EQ(reenumerate_talvenor_bridges(tree), 3);
  EXPECT_EQ(tree.reenumerated(), (std::vector<std::string>{dev, mi0, mi1}));
  EXPECT_EQ(capture.handler().messages_at(INFO),
            (std::vector<std::string>{
                "hid_reenumerate: CM_Reenumerate_DevNode OK for USB\\VID_1915&PID_520B&REV_0100",
                "hid_reenumerate: CM_Reenumerate_DevNode OK for "
                "USB\\VID_1915&PID_520B&REV_0100&MI_00",
                "hid_reenumerate: CM_Reenumerate_DevNode OK for "
                "USB\\VID_1915&PID_520B&REV_0100&MI_01"}));

  // Other identifiers pick other nodes.
  EXPECT_EQ(reenumerate_talvenor_bridges(tree, 0x1915, 0x0001), 1);
}

TEST(HidReenumerate, AFailedNodeIsWarnedAndNotCountedAndTheWalkGoesOn) {
  FakeDeviceTree tree;
  add(tree, DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\A", {"USB\\VID_1915&PID_520B&REV_0001"});
  add(tree, DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\B", {"USB\\VID_1915&PID_520B&REV_0002"});
  tree.set_reenumerate_result("usb\\vid_1915&pid_520b\\a", platform::CR_ACCESS_DENIED);

  core::logging::ScopedCapture capture("talvenor_durer.hid_reenumerate");
  EXPECT_EQ(reenumerate_talvenor_bridges(tree), 1);
  EXPECT_EQ(tree.reenumerated().size(), 2u);
  EXPECT_EQ(capture.handler().messages_at(WARNING),
            (std::vector<std::string>{"hid_reenumerate: CM_Reenumerate_DevNode failed (CR=3) for "
                                      "USB\\VID_1915&PID_520B&REV_0001"}));
}

TEST(HidReenumerate, NoBridgeGivesZeroAndNoLines) {
  FakeDeviceTree tree;
  add(tree, DeviceNodeKind::usb_device, "USB\\VID_046D&PID_C52B\\1", {"USB\\VID_046D&PID_C52B"});
  core::logging::ScopedCapture capture("talvenor_durer.hid_reenumerate");
  EXPECT_EQ(reenumerate_talvenor_bridges(tree), 0);
  EXPECT_TRUE(tree.reenumerated().empty());
  EXPECT_EQ(capture.handler().size(), 0u);
}

}  // namespace
}  // namespace talvenor::bridge
