#include "platform/device_change.h"

#include <gtest/gtest.h>

#include "platform/device_change_fake.h"

namespace talvenor::platform::device_change {
namespace {

struct Seen {
  std::uint32_t msg;
  std::uintptr_t wparam;
  std::optional<std::vector<std::uint8_t>> record;
};

std::vector<std::uint8_t> usb_filter() {
  std::vector<std::uint8_t> f(32, 0);
  f[0] = 32;
  f[4] = 5;
  std::copy(std::begin(USB_DEVICE_CLASS_BYTES), std::end(USB_DEVICE_CLASS_BYTES), f.begin() + 12);
  return f;
}

TEST(DeviceChange, InterfaceRecordLayout) {
  const auto r = interface_broadcast("\\\\?\\USB#A");
  ASSERT_EQ(r.size(), 48u);  // 28 + 2 * (9 + 1) = 48
  EXPECT_EQ(r[0], 48);
  EXPECT_EQ(r[4], 5);
  EXPECT_TRUE(std::equal(std::begin(USB_DEVICE_CLASS_BYTES), std::end(USB_DEVICE_CLASS_BYTES), r.begin() + 12));
  EXPECT_EQ(r[28], '\\');
  EXPECT_EQ(r[29], 0);
  EXPECT_EQ(r[28 + 2 * 8], 'A');
  EXPECT_EQ(r[28 + 2 * 9], 0);
  EXPECT_EQ(interface_broadcast("").size(), 32u);
}

TEST(DeviceChange, ClassNamesAreProcessWide) {
  FakeDeviceChange a, b;
  const Atom atom = a.register_class("ProbeClassX", default_window_procedure);
  EXPECT_NE(atom, 0);
  EXPECT_EQ(b.register_class("ProbeClassX", default_window_procedure), 0);
  EXPECT_EQ(b.last_error(), ERROR_CLASS_ALREADY_EXISTS);
  a.unregister_class(atom);
  EXPECT_NE(b.register_class("ProbeClassX", default_window_procedure), 0);
}

TEST(DeviceChange, UdevNoticesBecomeDeviceChangeMessages) {
  FakeDeviceChange layer;
  std::vector<Seen> seen;
  const Atom atom = layer.register_class("ProbeNotices", [&](Hwnd, std::uint32_t m, std::uintptr_t w, LParam l) {
    seen.push_back({m, w, l.data ? std::optional(std::vector<std::uint8_t>(l.data, l.data + l.size)) : std::nullopt});
    if (w == 0x1234) throw std::runtime_error("procedure broke");
    return std::intptr_t{0};
  });
  const Hwnd hwnd = layer.create_window(atom, "Probe");
  ASSERT_NE(hwnd, 0u);
  EXPECT_EQ(layer.register_device_notification(hwnd, std::vector<std::uint8_t>(8, 0)), 0u);  // no USB filter
  EXPECT_NE(layer.register_device_notification(hwnd, usb_filter()), 0u);
  layer.events()->push({"add", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
  layer.events()->push({"bind", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
  layer.events()->push({"add", "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0", "usb_interface"});
  layer.events()->push({"remove", "USB\\VID_046D&PID_C52B\\X", "usb_device"});
  layer.post_message(hwnd, WM_DEVICECHANGE, 0x1234, std::nullopt);
  layer.post_message(hwnd, 0x0007, 0, std::vector<std::uint8_t>{1, 2});
  layer.peek_and_dispatch(hwnd);
  ASSERT_EQ(seen.size(), 4u);
  // Posted messages first, then what udev said, each dispatched; a throwing procedure stops nothing.
  EXPECT_EQ(seen[0].wparam, 0x1234u);
  EXPECT_FALSE(seen[0].record);
  EXPECT_EQ(seen[1].msg, 0x0007u);
  EXPECT_EQ(seen[2].msg, WM_DEVICECHANGE);
  EXPECT_EQ(seen[2].wparam, DBT_DEVICEARRIVAL);
  EXPECT_EQ(*seen[2].record, interface_broadcast(device_interface_link("USB\\VID_1915&PID_520B\\S1")));
  EXPECT_EQ(seen[3].wparam, DBT_DEVICEREMOVECOMPLETE);  // every USB device, no id filter
  seen.clear();
  layer.peek_and_dispatch(hwnd);
  EXPECT_TRUE(seen.empty());
}

TEST(DeviceChange, RefusalsAndASourceThatCannotOpen) {
  DeviceChange layer([](const std::string&) -> std::unique_ptr<UsbDeviceEventSource> {
    throw UsbDeviceEventError("no udev");
  });
  const Atom atom = layer.register_class("ProbeRefusals", default_window_procedure);
  const Hwnd hwnd = layer.create_window(atom, "Probe");
  EXPECT_EQ(layer.register_device_notification(hwnd, usb_filter()), 0u);
  EXPECT_EQ(layer.create_window(0x7777, "none"), 0u);
  FakeDeviceChange fake;
  fake.refuse_window(true);
  EXPECT_EQ(fake.create_window(fake.register_class("ProbeRefusals2", default_window_procedure), "x"), 0u);
}

}  // namespace
}  // namespace talvenor::platform::device_change
