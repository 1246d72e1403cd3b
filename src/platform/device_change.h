// Device-change notices as Windows delivers them to a hidden window: window
// classes (names are process-wide), windows owned by their creating thread,
// a device-notification registration, and a pump that dispatches every
// waiting message to the class's window procedure without waiting.
//
// Linux: a registration opens usb_device_events with DEVTYPE usb_device and
// no id filter (every USB device, as GUID_DEVINTERFACE_USB_DEVICE gives).
// udev "add" becomes DBT_DEVICEARRIVAL and "remove" DBT_DEVICEREMOVECOMPLETE,
// each with a DEV_BROADCAST_DEVICEINTERFACE record (32-byte head, the UTF-16
// name from byte 28, NUL) naming the device by device_interface_link; other
// actions are dropped. Volume, port and devnode broadcasts do not arise.
// A failure escaping a window procedure is caught at dispatch: its text goes
// to standard error, the message's result is 0, and dispatching goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb_device_events.h"

namespace talvenor::platform::device_change {

inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr std::uintptr_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr std::uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
// The fixed part of DEV_BROADCAST_DEVICEINTERFACE before its name.
inline constexpr std::size_t INTERFACE_NAME_OFFSET = 28;
inline constexpr std::size_t INTERFACE_RECORD_SIZE = 32;
// GUID_DEVINTERFACE_USB_DEVICE in the record's byte order.
inline constexpr std::uint8_t USB_DEVICE_CLASS_BYTES[16] = {0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11,
                                                           0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};

using Atom = std::uint16_t;
using Hwnd = std::uint64_t;        // 0: none
using HDevNotify = std::uint64_t;  // 0: none

// A message's lParam: the broadcast record and its length; data null for a null lParam.
struct LParam {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

using WindowProcedure = std::function<std::intptr_t(Hwnd, std::uint32_t msg, std::uintptr_t wparam, LParam lparam)>;

// DefWindowProc for the messages this layer delivers: 0.
std::intptr_t default_window_procedure(Hwnd, std::uint32_t, std::uintptr_t, LParam) noexcept;

// A DEV_BROADCAST_DEVICEINTERFACE naming `name`: the 28-byte head (size,
// type 5, reserved, the USB device class), the UTF-16 name and its NUL,
// padded to a multiple of 4 and at least 32 bytes.
std::vector<std::uint8_t> interface_broadcast(std::string_view name);

class DeviceChange {
 public:
  // `open_events` empty: udev (platform::open_usb_device_events).
  explicit DeviceChange(std::function<std::unique_ptr<UsbDeviceEventSource>(const std::string& devtype)> open_events = {});
  virtual ~DeviceChange();
  DeviceChange(const DeviceChange&) = delete;
  DeviceChange& operator=(const DeviceChange&) = delete;

  // 0 on failure (last_error: ERROR_CLASS_ALREADY_EXISTS for a name taken in the process).
  virtual Atom register_class(const std::string& name, WindowProcedure procedure);
  void unregister_class(Atom atom);
  // 0 on failure; the window belongs to the calling thread.
  virtual Hwnd create_window(Atom atom, const std::string& title);
  void destroy_window(Hwnd hwnd);
  // 0 on failure: a filter that is no USB device-interface filter, or a source that cannot open.
  virtual HDevNotify register_device_notification(Hwnd hwnd, std::span<const std::uint8_t> filter);
  void unregister_device_notification(HDevNotify handle);
  // Dispatches every waiting message of `hwnd`, waiting for none.
  void peek_and_dispatch(Hwnd hwnd);
  std::uint32_t last_error() const;

 protected:
  // Queues a message for `hwnd`; `record` none is a null lParam.
  void post(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam, std::optional<std::vector<std::uint8_t>> record);
  void set_last_error(std::uint32_t code);

 private:
  struct Message {
    std::uint32_t msg;
    std::uintptr_t wparam;
    std::optional<std::vector<std::uint8_t>> record;
  };
  struct Window {
    Atom atom;
    std::string title;
  };
  struct Registration {
    Hwnd hwnd;
    std::unique_ptr<UsbDeviceEventSource> source;
  };
  void pull_notices(Hwnd hwnd);

  std::function<std::unique_ptr<UsbDeviceEventSource>(const std::string&)> open_events_;
  mutable std::mutex mu_;  // guards everything below; never held while a procedure runs
  std::vector<Atom> classes_;  // this object's classes
  std::map<Hwnd, Window> windows_;
  std::map<HDevNotify, Registration> registrations_;
  std::map<Hwnd, std::vector<Message>> queues_;
  std::uint32_t last_error_ = 0;
  Hwnd next_hwnd_ = 0x10000;
  HDevNotify next_notify_ = 0x20000;
};

}  // namespace talvenor::platform::device_change
