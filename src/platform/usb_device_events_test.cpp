#include "platform/usb_device_events.h"

#include <gtest/gtest.h>

#include "platform/usb_device_events_fake.h"

namespace talvenor::platform {
namespace {

TEST(UsbDeviceEvents, WindowsFormIdFromUdevProduct) {
  struct Case {
    const char* product;
    std::optional<std::string_view> serial;
    const char* expected;  // null: none
  };
  const Case cases[] = {
      {"1915/520b/100", std::string_view("C0FFEE01"), "USB\\VID_1915&PID_520B\\C0FFEE01"},
      {"1915/520b/100", std::nullopt, "USB\\VID_1915&PID_520B\\1-1.4"},
      {"1915/520b/100", std::string_view("bad serial"), "USB\\VID_1915&PID_520B\\1-1.4"},
      {"46d/c52b/1211", std::string_view("X"), "USB\\VID_046D&PID_C52B\\X"},
      {"1915", std::nullopt, nullptr},
      {"zz/520b/1", std::nullopt, nullptr},
      {"12345/1/1", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const auto id = usb_windows_id(c.product, c.serial, "1-1.4");
    if (c.expected) {
      EXPECT_EQ(id, std::optional<std::string>(c.expected)) << c.product;
    } else {
      EXPECT_EQ(id, std::nullopt) << c.product;
    }
  }
}

TEST(UsbDeviceEvents, FakeHandsOutEventsInOrder) {
  FakeUsbDeviceEvents fake;
  EXPECT_EQ(fake.wait(std::chrono::milliseconds(1)), std::nullopt);
  fake.push({"add", "USB\\VID_1915&PID_520B\\A"});
  fake.push({"remove", std::nullopt});
  EXPECT_EQ(fake.wait(std::chrono::milliseconds(1))->action, "add");
  EXPECT_EQ(fake.wait(std::chrono::milliseconds(1))->device_id, std::nullopt);
}


TEST(UsbDeviceEvents, InterfaceLinkAndDevtypeFilter) {
  EXPECT_EQ(device_interface_link("USB\\VID_1915&PID_520B\\0123ABCD"),
            "\\\\?\\USB#VID_1915&PID_520B#0123ABCD#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  auto events = std::make_shared<FakeUsbDeviceEvents>();
  auto devices_only = forwarding_source(events, std::string("usb_device"));
  events->push({"add", "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0", "usb_interface"});
  events->push({"add", "USB\\VID_1915&PID_520B\\A", "usb_device"});
  const auto ev = devices_only->wait(std::chrono::milliseconds(1));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->devtype, "usb_device");
  EXPECT_EQ(devices_only->wait(std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace talvenor::platform
