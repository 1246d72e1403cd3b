#include <gtest/gtest.h>

#include <stdexcept>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_usb.h"
#include "platform/pnp_devices_fake.h"

namespace talvenor::monitors::monitor_enhanced {
namespace {

namespace dc = platform::device_change;
namespace logging = core::logging;

const std::string kName = "\\\\?\\USB#VID_1915&PID_520B#0123456789AB#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

struct WndFixture {
  core::FakeClock clock;
  platform::pnp::FakePnpDevices pnp;
  logging::ScopedCapture cap{LOGGER_NAME};
  std::vector<Json> changes;
  std::function<void()> in_handler;
  EnhancedDeviceMonitor monitor{[this](const Json&, const Json& c) {
                                  changes.push_back(c);
                                  if (in_handler) in_handler();
                                },
                                10.0, true, false, clock, &pnp};
  WndFixture() {
    pnp.add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
    cap.clear();
  }
  std::intptr_t post(std::uintptr_t wparam, const std::string& name) {
    const auto rec = dc::interface_broadcast(name);
    return monitor.wnd_proc(1, WM_DEVICECHANGE, wparam, {rec.data(), rec.size()});
  }
  bool logged(std::string_view tail) const {
    for (const auto& m : cap.messages()) {
      if (m.ends_with(tail)) return true;
    }
    return false;
  }
};

TEST(EnhancedWndProc, FilteredArrivalAndRemovalReachTheTables) {
  WndFixture f;
  const std::intptr_t expected = dc::default_window_procedure(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {});
  EXPECT_EQ(f.post(DBT_DEVICEARRIVAL, kName), expected);
  EXPECT_TRUE(f.logged("[USB001] USB: Raw USB ARRIVAL: " + kName));
  EXPECT_TRUE(f.logged("[USB002] USB: Filtered device detected: 0123456789AB from " + kName));
  ASSERT_EQ(f.changes.size(), 1u);
  EXPECT_EQ(f.changes[0]["change"], "PLUGGED_IN");
  EXPECT_EQ(f.changes[0]["device_info"]["connection_type"], "USB_DIRECT");
  EXPECT_EQ(f.changes[0]["device_info"]["usb_instance_path"], "USB\\VID_1915&PID_520B\\0123456789AB");

  f.post(DBT_DEVICEREMOVECOMPLETE, kName);
  EXPECT_TRUE(f.logged("USB: Raw USB REMOVAL: " + kName));
  ASSERT_EQ(f.changes.size(), 2u);
  EXPECT_EQ(f.changes[1]["change"], "PLUGGED_OUT");
  EXPECT_TRUE(f.monitor.connected_devices.empty());
}

TEST(EnhancedWndProc, UnfilteredAndOtherMessages) {
  WndFixture f;
  f.monitor.wnd_proc(1, 0x0010, 0, {});
  EXPECT_TRUE(f.cap.messages().empty());

  // Device-nodes-changed: no broadcast record.
  f.monitor.wnd_proc(1, WM_DEVICECHANGE, 7, {});
  EXPECT_TRUE(f.logged("DEBUG: Other USB event (wparam=7): "));
  EXPECT_TRUE(f.logged("DEBUG: Device not in filter: "));

  f.cap.clear();
  const std::string lower = "\\\\?\\usb#vid_1915&pid_520b#0123456789ab#{x}";
  f.post(DBT_DEVICEARRIVAL, lower);
  EXPECT_TRUE(f.logged("DEBUG: Device not in filter: " + lower));

  // A filtered name with another code: detected, not handled.
  f.post(0x8006, kName);
  EXPECT_TRUE(f.logged("Filtered device detected: 0123456789AB from " + kName));
  EXPECT_TRUE(f.changes.empty());
}

TEST(EnhancedWndProc, DeviceIdFromTheThirdFieldAndItsGuard) {
  WndFixture f;
  // Empty third field: an empty id, still handled.
  const std::string empty_third = "X#VID_1915&PID_520B##Y";
  f.post(DBT_DEVICEARRIVAL, empty_third);
  EXPECT_TRUE(f.logged("Filtered device detected:  from " + empty_third));
  EXPECT_EQ(f.changes.size(), 1u);

  // Two fields: the guard logs the failure; nothing is handled.
  const std::string two = "HID#VID_1915&PID_520B";
  f.post(DBT_DEVICEARRIVAL, two);
  EXPECT_TRUE(f.logged("ERROR: Failed to parse device_id from " + two));
  EXPECT_EQ(f.changes.size(), 1u);

  // An out-of-range error from the handler is the guard's; another kind ends
  // the message at the procedure's boundary with 0.
  f.in_handler = [] { throw std::out_of_range("index"); };
  const std::intptr_t dflt = dc::default_window_procedure(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {});
  EXPECT_EQ(f.post(DBT_DEVICEARRIVAL, kName), dflt);
  EXPECT_TRUE(f.logged("ERROR: Failed to parse device_id from " + kName));
  f.in_handler = [] { throw std::runtime_error("other"); };
  f.cap.clear();
  EXPECT_EQ(f.post(DBT_DEVICEARRIVAL, kName), 0);
  EXPECT_FALSE(f.logged("ERROR: Failed to parse device_id from " + kName));
}

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
