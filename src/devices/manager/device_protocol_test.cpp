#include "devices/manager/device_protocol.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"

namespace talvenor::devices {
namespace {

std::size_t unavailable_warnings(const core::logging::ScopedCapture& cap) {
  std::size_t n = 0;
  for (auto& r : cap.records()) {
    if (r.event != DEVICE_PROTOCOL_UNAVAILABLE) continue;
    ++n;
    EXPECT_EQ(r.level, core::logging::WARNING);
    EXPECT_EQ(r.fields.at(0).second, std::string(DEVICE_PROTOCOL_UNAVAILABLE_MESSAGE));
    EXPECT_EQ(r.fields.back().first, "module");
    EXPECT_EQ(r.fields.back().second, "device_protocol");
  }
  return n;
}

TEST(DeviceProtocol, HidProvidersPresentMeanAvailableAndNoWarning) {
  core::logging::ScopedCapture cap(DEVICE_PROTOCOL_LOGGER);
  DeviceProtocol p = prepare_device_protocol(hid_device_protocol());
  EXPECT_TRUE(p.HID_AVAILABLE);
  EXPECT_TRUE(p.DebugConnection && p.hid_list_devices && p.CofferonDevice);
  EXPECT_FALSE(p.UpdateDatabase || p.BadgeUpdater || p.read_ble_advertisements);
  EXPECT_EQ(unavailable_warnings(cap), 0u);
}

TEST(DeviceProtocol, AGroupBindsWhollyOrNotAtAll) {
  core::logging::ScopedCapture cap(DEVICE_PROTOCOL_LOGGER);
  DeviceProtocol half = hid_device_protocol();
  half.hid_list_devices = nullptr;  // the channel without its listing
  half.BridgeSettings = [](const nlohmann::ordered_json& m) { return m; };
  half.get_bridge_settings = [](std::shared_ptr<DebugConnection>) { return nlohmann::ordered_json::object(); };
  half.monitor_users_get_lock_state = [] { return false; };
  half.UpdateDatabase = [] {};
  DeviceProtocol p = prepare_device_protocol(std::move(half));
  EXPECT_FALSE(p.HID_AVAILABLE);
  EXPECT_FALSE(p.DebugConnection);
  EXPECT_TRUE(p.CofferonDevice);            // the other groups are not affected
  EXPECT_FALSE(p.BridgeSettings || p.get_bridge_settings);  // set_bridge_settings missing
  EXPECT_TRUE(p.monitor_users_get_lock_state);
  EXPECT_FALSE(p.UpdateDatabase);
  EXPECT_EQ(unavailable_warnings(cap), 1u);
}

}  // namespace
}  // namespace talvenor::devices
