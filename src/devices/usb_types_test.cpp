#include "devices/usb_types.h"

#include <gtest/gtest.h>

namespace talvenor::devices::usb {
namespace {

TEST(UsbTypes, VidPidFilterKnowsOnlyTheMakersProducts) {
  const struct {
    int vid, pid;
    bool want;
  } cases[] = {{0x1915, 0x520B, true}, {0x1915, 0x520F, true}, {0x1915, 0x520C, false},
               {0x1916, 0x520B, false}, {0, 0, false},          {0x1915, 0x1520B, false}};
  for (const auto& c : cases) EXPECT_EQ(is_talvenor_vid_pid(c.vid, c.pid), c.want) << c.vid << ":" << c.pid;
  EXPECT_EQ(KNOWN_PIDS().size(), 2u);
}

TEST(UsbTypes, MembersKeepTheirPositions) {
  EXPECT_EQ(static_cast<int>(DeviceType::UNKNOWN), 4);
  EXPECT_EQ(static_cast<int>(ConnectionType::UNKNOWN), 3);
  EXPECT_EQ(static_cast<int>(InterfaceRole::UNKNOWN), 7);
  EXPECT_EQ(static_cast<int>(InterfaceRole::MSC), 6);
  EXPECT_EQ(name(DeviceType::BADGE_VIA_BRIDGE), "BADGE_VIA_BRIDGE");
  EXPECT_EQ(name(InterfaceRole::KEYBOARD_HID), "KEYBOARD_HID");
}

TEST(UsbTypes, InterfacePropertiesGiveTheFirstHeldRecord) {
  TalvenorDevice d{0x1915, 0x520B, "A1B2"};
  EXPECT_EQ(d.fido_interface(), nullptr);
  EXPECT_EQ(d.ccid_interface(), nullptr);
  EXPECT_EQ(d.keyboard_interface(), nullptr);
  d.interfaces.push_back({"I0", 0, InterfaceRole::CCID});
  d.interfaces.push_back({"I1", 1, InterfaceRole::FIDO_HID});
  d.interfaces.push_back({"I2", 2, InterfaceRole::FIDO_HID});
  ASSERT_NE(d.fido_interface(), nullptr);
  EXPECT_EQ(d.fido_interface()->device_instance_id, "I1");
  EXPECT_TRUE(d.fido_interface()->is_fido());
  EXPECT_TRUE(d.ccid_interface()->is_ccid());
  // The property hands out the held record: a change through it sticks.
  d.fido_interface()->hid_path = "/dev/hidraw3";
  EXPECT_EQ(d.interfaces[1].hid_path, "/dev/hidraw3");
}

TEST(UsbTypes, DisplayNameAndTextForm) {
  const struct {
    DeviceType type;
    std::optional<std::string> fw;
    const char* want;
  } cases[] = {
      {DeviceType::BADGE, "2.0", "Badge (A1B2) v2.0"},
      {DeviceType::BADGE, std::nullopt, "Badge (A1B2)"},
      {DeviceType::BADGE, "", "Badge (A1B2)"},
      {DeviceType::BADGE_VIA_BRIDGE, "1", "Badge Via Bridge (A1B2) v1"},
      {DeviceType::UNKNOWN, std::nullopt, "Unknown (A1B2)"},
  };
  for (const auto& c : cases) {
    TalvenorDevice d{0, 0, "A1B2", c.type};
    d.fw_version = c.fw;
    EXPECT_EQ(d.display_name(), c.want);
  }
  TalvenorDevice d{0x1915, 0x520B, "A1B2", DeviceType::BADGE};
  EXPECT_EQ(d.repr(), "TalvenorDevice(BADGE, serial='A1B2', interfaces=[])");
  for (auto r : {InterfaceRole::FIDO_HID, InterfaceRole::CCID, InterfaceRole::KEYBOARD_HID}) {
    d.interfaces.push_back({"x", 0, r});
  }
  EXPECT_EQ(d.repr(), "TalvenorDevice(BADGE, serial='A1B2', interfaces=[FIDO_HID, CCID, KEYBOARD_HID])");
  d.serial = "it's";
  d.interfaces.clear();
  EXPECT_EQ(d.repr(), "TalvenorDevice(BADGE, serial=\"it's\", interfaces=[])");
}

TEST(UsbTypes, RecordsOwnTheirListsAndCompareWithoutTheAttachment) {
  TalvenorDevice a{1, 2, "S"};
  TalvenorDevice b{1, 2, "S"};
  a.interfaces.push_back({"I", 0});
  EXPECT_TRUE(b.interfaces.empty());
  EXPECT_NE(a, b);
  b.interfaces.push_back({"I", 0});
  b._usb_descriptors = UsbDescriptorInfo{};
  EXPECT_EQ(a, b);
  b.badges_via_ble.push_back("ble:X");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace talvenor::devices::usb
