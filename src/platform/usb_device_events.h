// Plug and Play notifications for USB devices: udev's "usb" subsystem
// through libsystemd's sd-device monitor. Each notification names the udev
// action ("add", "remove", "change", "bind", ...) and the device's instance id
// in the Windows form (USB\VID_xxxx&PID_xxxx\<serial or sysfs name>) and
// udev's DEVTYPE ("usb_device", "usb_interface"); only devices whose id
// contains the filter text (case ignored) and, when a DEVTYPE filter is
// given, of that DEVTYPE are reported.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::platform {

class UsbDeviceEventError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UsbDeviceEvent {
  std::string action;                    // udev action
  std::optional<std::string> device_id;  // Windows-form instance id
  std::string devtype;                   // udev DEVTYPE; "" when udev gave none
};

class UsbDeviceEventSource {
 public:
  virtual ~UsbDeviceEventSource() = default;
  // The next matching event, or none after `timeout`. Throws
  // UsbDeviceEventError when the wait fails.
  virtual std::optional<UsbDeviceEvent> wait(std::chrono::milliseconds timeout) = 0;
};

// Starts a monitor on "usb" (of one DEVTYPE when `devtype` is given);
// UsbDeviceEventError when it cannot.
std::unique_ptr<UsbDeviceEventSource> open_usb_device_events(std::string id_filter = "VID_1915",
                                                             std::optional<std::string> devtype = std::nullopt);

// The process's event source (udev unless a test executable put another in
// place before the supervisor started; see process_layers.h).
std::unique_ptr<UsbDeviceEventSource> process_usb_device_events(std::string id_filter = "VID_1915",
                                                                std::optional<std::string> devtype = std::nullopt);

// The class GUID of USB device interfaces (GUID_DEVINTERFACE_USB_DEVICE) as
// Windows writes it in device-interface names.
inline constexpr std::string_view USB_DEVICE_INTERFACE_CLASS = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// The Windows device-interface name of a USB device:
// "\\?\" + the id with "\" turned into "#" + "#" + USB_DEVICE_INTERFACE_CLASS.
std::string device_interface_link(std::string_view instance_id);

// The Windows-form id from udev's PRODUCT property ("1915/520b/100"), the
// serial (when usable) or the sysfs name; none when PRODUCT does not parse.
std::optional<std::string> usb_windows_id(std::string_view product, std::optional<std::string_view> serial,
                                          std::string_view sysname);

}  // namespace talvenor::platform
