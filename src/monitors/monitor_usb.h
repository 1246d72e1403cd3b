// Device-change primitives of the hidden-window monitors, and the earlier
// USB monitor.
//
//   auto rec = monitors::interpret_lparam(lparam);   // {"devicetype": 5, "name": ..., "classguid": ...}
//   if (monitors::matches_dev_name_filter(rec.value("name", ""))) ...
//
// The window, its messages and the notification registration come from
// platform/device_change; the earlier monitor's inventory is platform/
// pnp_devices' USB-class query (PowerShell's Get-PnpDevice on Windows).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/device_change.h"
#include "platform/pnp_devices.h"

namespace talvenor::monitors {

inline constexpr std::uint32_t WM_DEVICECHANGE = platform::device_change::WM_DEVICECHANGE;
inline constexpr std::uintptr_t DBT_DEVICEARRIVAL = platform::device_change::DBT_DEVICEARRIVAL;
inline constexpr std::uintptr_t DBT_DEVICEREMOVECOMPLETE = platform::device_change::DBT_DEVICEREMOVECOMPLETE;
inline constexpr std::uint32_t DBT_DEVTYP_VOLUME = 2;
inline constexpr std::uint32_t DBT_DEVTYP_PORT = 3;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = platform::device_change::DBT_DEVTYP_DEVICEINTERFACE;
inline constexpr std::uint32_t DBT_DEVTYP_HANDLE = 6;
inline constexpr std::string_view GUID_DEVINTERFACE_USB_DEVICE = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
// Declared record sizes (64-bit Windows, natural alignment).
inline constexpr std::size_t DEV_BROADCAST_DEVICEINTERFACE_SIZE = 32;
inline constexpr std::size_t DEV_BROADCAST_VOLUME_SIZE = 20;
inline constexpr std::size_t DEV_BROADCAST_HANDLE_SIZE = 56;

inline constexpr std::string_view MONITOR_USB_LOGGER = "talvenor_durer.monitor_usb";

// "VID_1915&PID_520B", then "HID#VID_1915&PID_520B".
const std::vector<std::string>& DEV_NAME_FILTER();
// Some entry occurs in `text` (case-sensitive).
bool matches_dev_name_filter(std::string_view text);

// The 32-byte registration record: size 32, type 5, the USB device class.
std::vector<std::uint8_t> device_notification_filter();
// Registers `hwnd` for USB device-interface notices; 0 when refused.
platform::device_change::HDevNotify register_device_notification(platform::device_change::DeviceChange& layer,
                                                                 platform::device_change::Hwnd hwnd);

// A copy of what a device-change lParam carries; {} for a null lParam. A
// record shorter than its type's fixed fields gives `devicetype` alone; a
// name without a NUL ends at the record's end. Nothing is read past the end.
nlohmann::ordered_json interpret_lparam(platform::device_change::LParam lparam);

// The device identifier of an interface path: its third "#" piece; none without one.
std::optional<std::string> device_id_from_path(std::string_view path);

// What the earlier monitor reaches; members left empty are the system's.
struct UsbMonitorDeps {
  platform::device_change::DeviceChange* layer = nullptr;
  platform::pnp::PnpDevices* pnp = nullptr;
  core::Sleeper* sleeper = nullptr;  // the 0.1 s between passes
};

// The earlier USB monitor: the maker's devices present, by instance part,
// and each arrival and removal handed to one handler (state, change).
class UsbMonitor {
 public:
  using EventHandler = std::function<void(const nlohmann::ordered_json& state, const nlohmann::ordered_json& change)>;

  using Deps = UsbMonitorDeps;

  // Members of `deps` left empty are the system's (udev, the sysfs tree).
  explicit UsbMonitor(EventHandler event_handler = {}, UsbMonitorDeps deps = {});
  ~UsbMonitor();
  UsbMonitor(const UsbMonitor&) = delete;
  UsbMonitor& operator=(const UsbMonitor&) = delete;

  // Blocks until stop is seen. std::runtime_error "Failed to create window" or
  // "Failed to register device notification"; a class that cannot be
  // registered fails with its Windows code. The window and the registration
  // are released on every way out (hwnd and registered keep their values);
  // the class stays for the next run and goes with the monitor.
  void run();
  void stop() { exit_flag_ = true; }

  void handle_event(const nlohmann::ordered_json& change);
  std::intptr_t wnd_proc(platform::device_change::Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam,
                         platform::device_change::LParam lparam);
  void load_initial_state();

  const std::set<std::string>& connected_devices() const { return connected_devices_; }
  std::optional<platform::device_change::Atom> class_atom() const { return class_atom_; }
  platform::device_change::Hwnd hwnd() const { return hwnd_; }
  platform::device_change::HDevNotify registered() const { return registered_; }

 private:
  std::optional<platform::device_change::Atom> class_atom_;
  platform::device_change::Hwnd hwnd_ = 0;
  platform::device_change::HDevNotify registered_ = 0;
  std::atomic<bool> exit_flag_{false};
  EventHandler event_handler_;
  std::set<std::string> connected_devices_;
  Deps deps_;
  std::unique_ptr<platform::device_change::DeviceChange> own_layer_;
  std::unique_ptr<platform::pnp::PnpDevices> own_pnp_;
};

}  // namespace talvenor::monitors
