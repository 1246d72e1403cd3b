#include "devices/manager/device_protocol.h"

#include <mutex>
#include <utility>

#include "core/structlog.h"

namespace talvenor::devices {

namespace {

struct Installed {
  std::once_flag once;
  DeviceProtocol protocol;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

DeviceProtocol hid_device_protocol() {
  DeviceProtocol p;
  p.DebugConnection = [](std::shared_ptr<DebugHidDevice> device) {
    return std::make_shared<devices::DebugConnection>(std::move(device));
  };
  p.hid_list_devices = [] { return list_devices(factory_commands::hid_backend()); };
  p.CofferonDevice = [] { return devices::CofferonDevice::list_devices(); };
  return p;
}

DeviceProtocol prepare_device_protocol(DeviceProtocol protocol) {
  protocol.HID_AVAILABLE = static_cast<bool>(protocol.DebugConnection) && static_cast<bool>(protocol.hid_list_devices);
  // A group binds all its names or none.
  if (!protocol.HID_AVAILABLE) {
    protocol.DebugConnection = nullptr;
    protocol.hid_list_devices = nullptr;
    core::structlog::get_logger(DEVICE_PROTOCOL_LOGGER, {{"module", "device_protocol"}})
        .warning(DEVICE_PROTOCOL_UNAVAILABLE, {{"message", std::string(DEVICE_PROTOCOL_UNAVAILABLE_MESSAGE)}});
  }
  if (!protocol.BridgeSettings || !protocol.get_bridge_settings || !protocol.set_bridge_settings) {
    protocol.BridgeSettings = nullptr;
    protocol.get_bridge_settings = nullptr;
    protocol.set_bridge_settings = nullptr;
  }
  protocol.UpdateDatabase = nullptr;
  protocol.BadgeUpdater = nullptr;
  protocol.read_ble_advertisements = nullptr;
  return protocol;
}

bool install_device_protocol(DeviceProtocol protocol) {
  bool done = false;
  std::call_once(installed().once, [&] {
    installed().protocol = prepare_device_protocol(std::move(protocol));
    done = true;
  });
  return done;
}

const DeviceProtocol& device_protocol() { return installed().protocol; }

}  // namespace talvenor::devices
