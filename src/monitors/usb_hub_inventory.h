// The USB hub inventory: for each USB hub, its four identity lines and, when
// its device id carries a vendor and a product id, the configuration,
// interface and endpoint descriptors of the first present device with those
// ids. The program talvenor_usb_hubs runs it once over /sys (or $SYSFS_PATH).
//
// The hub list stands for WMI's Win32_USBHub: the tree's hub devices in tree
// order, Name and Description the product string, DeviceID and PNPDeviceID
// the Windows-form instance id. The descriptor library is a strict parser of
// the device's sysfs `descriptors`; a truncated or inconsistent descriptor is
// its UsbError. Activating a configuration does nothing: a listing must not
// change a device.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {
class DeviceTree;
}
namespace talvenor::platform::usb_hub {
class UsbHubApi;
}

namespace talvenor::monitors::usb_hub_inventory {

inline constexpr std::string_view SEPARATOR = "--------------------------------------------------";
inline constexpr std::string_view NO_IDS = "VID or PID not found in DeviceID string.";
inline constexpr std::string_view NOT_FOUND = "Device not found by the USB library.";
inline constexpr std::string_view WALK_ERROR = "Could not set configuration or read descriptors: ";

// The descriptor library's own failure.
class UsbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Endpoint {
  int bEndpointAddress = 0;
  int bmAttributes = 0;
  bool operator==(const Endpoint&) const = default;
};
struct InterfaceEntry {
  int bInterfaceNumber = 0;
  int bAlternateSetting = 0;
  std::vector<Endpoint> endpoints;
  bool operator==(const InterfaceEntry&) const = default;
};
struct Configuration {
  int bConfigurationValue = 0;
  std::vector<InterfaceEntry> interfaces;
  bool operator==(const Configuration&) const = default;
};

// Every configuration of a `descriptors` file (device descriptor first);
// UsbError for anything truncated or inconsistent.
std::vector<Configuration> parse_descriptors(std::string_view descriptors);

// One Win32_USBHub object; a property without a value is none.
struct HubObject {
  std::optional<std::string> Name, DeviceID, PNPDeviceID, Description;
};
std::vector<HubObject> query_usb_hubs(platform::DeviceTree& tree);

// "VID_([0-9A-Fa-f]{4})" and "PID_([0-9A-Fa-f]{4})": the first match of each.
std::optional<int> search_vid(std::string_view device_id) noexcept;
std::optional<int> search_pid(std::string_view device_id) noexcept;

// The whole run; returns the exit status (0, or 1 after a failure that ends it).
int run(std::ostream& out, std::ostream& err, platform::DeviceTree& tree, platform::usb_hub::UsbHubApi& hubs);

}  // namespace talvenor::monitors::usb_hub_inventory
