#include "platform/usb_hub.h"

#include <gtest/gtest.h>

#include "platform/device_tree.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::platform::usb_hub {
namespace {

using testing::UsbSysfs;

std::vector<std::uint8_t> request(std::size_t size, std::uint32_t port) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = static_cast<std::uint8_t>(port);
  return b;
}

std::vector<std::uint8_t> descriptor_request(std::uint32_t port, std::uint16_t w_value, std::uint16_t w_length) {
  auto b = request(4096, port);
  b[4] = 0x80;
  b[5] = 0x06;
  b[6] = static_cast<std::uint8_t>(w_value & 0xFF);
  b[7] = static_cast<std::uint8_t>(w_value >> 8);
  b[10] = static_cast<std::uint8_t>(w_length & 0xFF);
  b[11] = static_cast<std::uint8_t>(w_length >> 8);
  return b;
}

TEST(UsbHub, PureHelpers) {
  const std::pair<const char*, std::uint8_t> speeds[] = {{"1.5", 0},    {"12", 1},    {"480", 2},
                                                         {"5000", 3},   {"10000", 4}, {"20000", 4},
                                                         {"Unknown", SPEED_UNKNOWN}, {"", SPEED_UNKNOWN}};
  for (const auto& [text, code] : speeds) EXPECT_EQ(speed_code(text), code) << text;
  EXPECT_EQ(child_name("usb1", 3), "1-3");
  EXPECT_EQ(child_name("usb12", 1), "12-1");
  EXPECT_EQ(child_name("1-1", 4), "1-1.4");
  EXPECT_EQ(child_name("1-1.2", 4), "1-1.2.4");
  EXPECT_EQ(child_name("1-1:1.0", 1), std::nullopt);
  EXPECT_EQ(child_name("usbx", 1), std::nullopt);
  EXPECT_EQ(child_name("hub", 1), std::nullopt);
  EXPECT_EQ(first_configuration(std::string(18, '\0')), std::nullopt);
}

struct HubTree {
  UsbSysfs sysfs;
  std::string hub_name;
  std::string dev_name;
  UsbSysfs::Device dev;
  HubTree() {
    UsbSysfs::Device hub;
    hub.vid = 0x1A40;
    hub.pid = 0x0101;
    hub.device_class = 9;
    hub_name = sysfs.plug_device("", 2, hub);
    dev.vid = 0x1915;
    dev.pid = 0x520B;
    dev.serial = "S1";
    dev.bcd_device = 0x0102;
    dev.speed = "480";
    dev.interfaces = {{0, 0x03, "", "", {{0x81, 3, 64, 1}}}, {1, 0x0B, "", "", {{0x82, 2, 64, 0}}}};
    dev_name = sysfs.plug_device(hub_name, 3, dev);
  }
};

TEST(UsbHub, OpensOnlyHubFolders) {
  HubTree t;
  auto& api = system_usb_hub();
  EXPECT_NE(api.open(t.sysfs.root_hub().string()), nullptr);
  EXPECT_NE(api.open(t.sysfs.device_dir(t.hub_name).string()), nullptr);
  EXPECT_EQ(api.open(t.sysfs.device_dir(t.dev_name).string()), nullptr);
  EXPECT_EQ(api.open((t.sysfs.root() / "nowhere").string()), nullptr);
  EXPECT_EQ(api.open(""), nullptr);
}

TEST(UsbHub, ConnectionInformationInThePackedLayout) {
  HubTree t;
  auto h = system_usb_hub().open(t.sysfs.device_dir(t.hub_name).string());
  ASSERT_NE(h, nullptr);
  auto buf = request(512, 3);
  std::uint32_t n = 0;
  ASSERT_TRUE(h->device_io_control(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, buf, n));
  EXPECT_EQ(n, CONNECTION_INFORMATION_EX_SIZE);
  EXPECT_EQ(buf[0], 3);
  const std::string desc = UsbSysfs::build_descriptors(t.dev);
  EXPECT_TRUE(std::equal(desc.begin(), desc.begin() + 18, buf.begin() + 4, [](char a, std::uint8_t b) {
    return static_cast<std::uint8_t>(a) == b;
  }));
  EXPECT_EQ(buf[16], 0x02);  // bcdDevice
  EXPECT_EQ(buf[17], 0x01);
  EXPECT_EQ(buf[22], 1);     // bConfigurationValue
  EXPECT_EQ(buf[23], 2);     // 480 Mbit/s
  EXPECT_EQ(buf[24], 0);     // no hub
  EXPECT_EQ(buf[31], 1);     // connected
  auto on_root = request(512, 2);
  auto root = system_usb_hub().open(t.sysfs.root_hub().string());
  ASSERT_TRUE(root->device_io_control(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, on_root, n));
  EXPECT_EQ(on_root[24], 1);  // the hub on port 2 is a hub

  auto empty_port = request(512, 7);
  EXPECT_FALSE(h->device_io_control(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, empty_port, n));
  auto small = request(20, 3);
  EXPECT_FALSE(h->device_io_control(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, small, n));
}

TEST(UsbHub, ConfigurationDescriptorCutToTheRequest) {
  HubTree t;
  auto h = system_usb_hub().open(t.sysfs.device_dir(t.hub_name).string());
  const std::string desc = UsbSysfs::build_descriptors(t.dev);
  const std::string cfg = desc.substr(18);
  std::uint32_t n = 0;
  auto buf = descriptor_request(3, 0x0200, 4084);
  ASSERT_TRUE(h->device_io_control(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buf, n));
  EXPECT_EQ(n, 12 + cfg.size());
  EXPECT_EQ(std::string(buf.begin() + 12, buf.begin() + 12 + static_cast<long>(cfg.size())), cfg);
  auto cut = descriptor_request(3, 0x0200, 9);
  ASSERT_TRUE(h->device_io_control(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, cut, n));
  EXPECT_EQ(n, 21u);
  auto other_index = descriptor_request(3, 0x0201, 4084);
  EXPECT_FALSE(h->device_io_control(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, other_index, n));
  auto no_child = descriptor_request(9, 0x0200, 4084);
  EXPECT_FALSE(h->device_io_control(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, no_child, n));
  EXPECT_EQ(system_usb_hub().descriptors(t.sysfs.device_dir(t.dev_name).string()), desc);
}

}  // namespace
}  // namespace talvenor::platform::usb_hub
