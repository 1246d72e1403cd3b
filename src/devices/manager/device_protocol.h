// The device-layer providers the device manager and the second host's device
// services reach: a struct of optional entries, installed once per process by the
// composition root and read by every manager (tests pass their own).
//
//   DeviceProtocol p = hid_device_protocol();       // the debug-HID and FIDO listings
//   p.get_bridge_settings = ...;                     // filled by the owners above devices
//   install_device_protocol(std::move(p));
//
// An empty entry means the provider is missing: each user checks it and skips its
// work with its own log event. Providers above this layer are callables over their
// JSON forms (bridge settings as their dict maps).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devices/upkeep/crash_harvester.h"
#include "devices/protocol/factory_commands.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/hid_debug.h"

namespace talvenor::devices {

inline constexpr std::string_view DEVICE_PROTOCOL_LOGGER = "durer_v2.core.device_protocol";
inline constexpr std::string_view DEVICE_PROTOCOL_UNAVAILABLE = "device_protocol_unavailable";
inline constexpr std::string_view DEVICE_PROTOCOL_UNAVAILABLE_MESSAGE =
    "durer.hid_debug not found \xE2\x80\x94 device communication disabled. Ensure the v1 agent package is present or "
    "install talvenor-fido2.";

// Start, stop and wake of a bridge firmware update thread.
struct UpdateMonitorHandle {
  std::function<void()> start;
  std::function<void()> stop;
  std::function<void()> wake;
};

struct DeviceProtocol {
  // Computed by install_device_protocol: both group 1 entries are present.
  bool HID_AVAILABLE = false;
  // Group 1: the bridge debug channel over a listed debug interface, and the listing.
  std::function<std::shared_ptr<devices::DebugConnection>(std::shared_ptr<DebugHidDevice>)> DebugConnection;
  std::function<fido_hid_diag::DeviceListing()> hid_list_devices;
  // Group 2: the vendor-command wrappers of the listed FIDO devices.
  std::function<devices::CofferonDevice::Listing()> CofferonDevice;
  // Group 3: a crash harvester on a cache folder (none: the default folder).
  std::function<std::shared_ptr<devices::CrashHarvester>(std::optional<std::string> cache_dir)> V1CrashHarvester;
  // Group 4: bridge settings as their dict maps. `BridgeSettings` turns a map into the
  // record's map (from_dict, to_dict); `get_bridge_settings` gives the map or
  // {"error": text}; `set_bridge_settings` writes and verifies.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)> BridgeSettings;
  std::function<nlohmann::ordered_json(std::shared_ptr<devices::DebugConnection>)> get_bridge_settings;
  std::function<bool(const nlohmann::ordered_json&, std::shared_ptr<devices::DebugConnection>)> set_bridge_settings;
  // Group 5: the bridge firmware update thread.
  std::function<UpdateMonitorHandle()> BridgeUpdateMonitor;
  // Group 6: the agent self-update checker, built by its owner.
  std::function<std::shared_ptr<void>()> UpdateChecker;
  // Groups 7 to 9: no provider exists for them; they stay empty.
  std::function<void()> UpdateDatabase;
  std::function<void()> BadgeUpdater;
  std::function<void()> read_ble_advertisements;
  // Groups 10 and 11: the session queries (the lock state: none when it cannot be told).
  std::function<std::optional<bool>()> monitor_users_get_lock_state;
  std::function<nlohmann::ordered_json()> monitor_users_get_sessions;
};

// Groups 1 and 2 over the hidraw backend; every other entry empty.
DeviceProtocol hid_device_protocol();

// Sets HID_AVAILABLE and, when it is false, logs the one warning
// "device_protocol_unavailable". Returns the entries as installed.
DeviceProtocol prepare_device_protocol(DeviceProtocol protocol);

// Installs the process's facade (prepared as above). Only the first call installs;
// later ones are ignored and return false.
bool install_device_protocol(DeviceProtocol protocol);
// The installed facade; all entries empty before an install.
const DeviceProtocol& device_protocol();

}  // namespace talvenor::devices
