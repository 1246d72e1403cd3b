// Plug and Play notifications for USB devices: udev's "usb" subsystem
// through libsystemd's sd-device monitor. Each notification names the udev
// action ("add", "remove", "change", "bind", ...) and the device's instance id
// in the Windows form (USB\VID_xxxx&PID_xxxx\<serial or sysfs name>); only
// devices whose id contains the filter text (case ignored) are reported.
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
};

class UsbDeviceEventSource {
 public:
  virtual ~UsbDeviceEventSource() = default;
  // The next matching event, or none after `timeout`. Throws
  // UsbDeviceEventError when the wait fails.
  virtual std::optional<UsbDeviceEvent> wait(std::chrono::milliseconds timeout) = 0;
};

// Starts a monitor on "usb"; UsbDeviceEventError when it cannot.
std::unique_ptr<UsbDeviceEventSource> open_usb_device_events(std::string id_filter = "VID_1915");

// The Windows-form id from udev's PRODUCT property ("1915/520b/100"), the
// serial (when usable) or the sysfs name; none when PRODUCT does not parse.
std::optional<std::string> usb_windows_id(std::string_view product, std::optional<std::string_view> serial,
                                          std::string_view sysname);

}  // namespace talvenor::platform
