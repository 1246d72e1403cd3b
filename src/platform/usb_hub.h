// USB hubs: the two hub I/O controls Windows answers for a port (connection
// information and a descriptor of the device on it), and a device's raw
// descriptors.
//
// Linux implementation over sysfs: a hub is opened by its sysfs folder (the
// path the device tree lists under GUID_DEVINTERFACE_USB_HUB); the device on
// port p is the folder "<hub>.<p>", or "<bus>-<p>" below a root hub "usb<bus>".
// Replies are built in Windows' packed layouts from the device's attributes
// and its `descriptors` file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::platform::usb_hub {

inline constexpr std::uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX = 0x220448;
inline constexpr std::uint32_t IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = 0x220410;
// USB_NODE_CONNECTION_INFORMATION_EX, packed.
inline constexpr std::size_t CONNECTION_INFORMATION_EX_SIZE = 35;
// USB_DESCRIPTOR_REQUEST's header before the data.
inline constexpr std::size_t DESCRIPTOR_REQUEST_HEADER = 12;
// Speed codes (USB_DEVICE_SPEED); 0xFF for a speed sysfs does not name.
inline constexpr std::uint8_t SPEED_UNKNOWN = 0xFF;

// An open hub; closed when destroyed.
class HubHandle {
 public:
  virtual ~HubHandle() = default;
  // DeviceIoControl with one buffer as input and output: true on success,
  // with `returned` the bytes written; false for a failure.
  virtual bool device_io_control(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t& returned) = 0;
};

class UsbHubApi {
 public:
  virtual ~UsbHubApi() = default;
  // nullptr for anything that is no hub (INVALID_HANDLE_VALUE).
  virtual std::unique_ptr<HubHandle> open(std::string_view path) = 0;
  // The raw `descriptors` of the device at its sysfs folder; none when unreadable.
  virtual std::optional<std::string> descriptors(std::string_view device_path) = 0;
};

// The sysfs implementation (stateless; any thread).
UsbHubApi& system_usb_hub();

// ---- Pure pieces, exposed for tests and fuzzing.

// The speed code of a sysfs `speed` text: 1.5 -> 0, 12 -> 1, 480 -> 2, 5000 -> 3,
// 10000 and 20000 -> 4, anything else SPEED_UNKNOWN.
std::uint8_t speed_code(std::string_view sysfs_speed) noexcept;

// The sysfs name of the device on `port` of the hub named `hub_name`
// ("usb1" -> "1-3", "1-1" -> "1-1.3"); none for a name that is no hub's.
std::optional<std::string> child_name(std::string_view hub_name, std::uint32_t port);

// The first configuration descriptor of a `descriptors` file (the bytes after
// the 18-byte device descriptor, as far as its wTotalLength reaches); none
// when there is none.
std::optional<std::string> first_configuration(std::string_view descriptors);

}  // namespace talvenor::platform::usb_hub
