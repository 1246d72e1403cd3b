// Hot-plug notices for the maker's USB devices.
//
//   usb::UsbMonitor m(on_connect, on_disconnect);   // (event_type, device_id)
//   m.start();        // "connect"/"disconnect" with USB\VID_1915&PID_520B\<serial>
//   m.stop();
//
// The registration for USB device-interface notices stands for the
// configuration manager's: a platform::usb_device_events source (DEVTYPE
// usb_device) read by a delivery thread of the registration, which hands each
// "add" (arrival) and "remove" (removal) to `_on_notify` with the device's
// interface name. Handlers run on that delivery thread, never on the owner's.
// The delivery thread holds the callback state by shared_ptr: a delivery that
// outlives stop's time-out keeps it alive and is joined by the next start or
// the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/manager/usb_tree.h"
#include "platform/usb_device_events.h"

namespace talvenor::devices::usb {

inline constexpr std::string_view MONITOR_LOGGER = "talvenor.usb.monitor";
inline constexpr std::string_view MONITOR_THREAD_NAME = "TalvenorUsbMonitor";
inline constexpr std::string_view DELIVERY_THREAD_NAME = "TalvenorUsbNotify";

inline constexpr std::uint32_t CR_SUCCESS = 0;
// Windows' CR_FAILURE: a source that cannot open.
inline constexpr std::uint32_t CR_FAILURE = 19;
inline constexpr std::uint32_t CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0;
inline constexpr std::uint32_t CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0;
inline constexpr std::uint32_t CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL = 1;
inline constexpr std::size_t MAX_DEVICE_ID_LEN = 200;
inline constexpr std::size_t SYMBOLIC_LINK_MAX = 1024;
// GUID_DEVINTERFACE_USB_DEVICE.
inline constexpr _GUID _GUID_USB_BYTES{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

struct _CM_NOTIFY_FILTER {
  std::uint32_t cbSize = 0;
  std::uint32_t Flags = 0;
  std::uint32_t FilterType = 0;
  std::uint32_t Reserved = 0;
  _GUID ClassGuid{};
  std::uint8_t _pad[MAX_DEVICE_ID_LEN * 2 - 16] = {};
};
static_assert(sizeof(_CM_NOTIFY_FILTER) == 416);

struct _CM_NOTIFY_EVENT_DATA {
  std::uint32_t FilterType = 0;
  std::uint32_t Reserved = 0;
  _GUID ClassGuid{};
  char16_t SymbolicLink[SYMBOLIC_LINK_MAX] = {};
};
static_assert(offsetof(_CM_NOTIFY_EVENT_DATA, SymbolicLink) == 24);

using EventCallback = std::function<void(const std::string& event_type, const std::string& device_id)>;
using _CM_NOTIFY_CALLBACK = std::function<std::uint32_t(void* hNotify, void* context, std::uint32_t action,
                                                        const _CM_NOTIFY_EVENT_DATA* eventData,
                                                        std::uint32_t eventDataSize)>;

// Opens the notice source for one DEVTYPE; throws what the source throws.
using EventSourceOpener =
    std::function<std::unique_ptr<platform::UsbDeviceEventSource>(const std::string& devtype)>;

// The stand-in for one configuration-manager registration; defined in the .cpp.
class NotifyRegistration;

class UsbMonitor {
 public:
  // `open_source` empty: udev through platform::open_usb_device_events.
  UsbMonitor(EventCallback on_connect = {}, EventCallback on_disconnect = {}, EventCallback on_change = {},
             EventSourceOpener open_source = {});
  ~UsbMonitor();
  UsbMonitor(const UsbMonitor&) = delete;
  UsbMonitor& operator=(const UsbMonitor&) = delete;

  // std::runtime_error "CM_Register_Notification failed: CR error <n>".
  void start();
  void stop(double timeout = 5.0);
  bool running() const;

  // The notification callback: returns 0 on every path.
  static std::uint32_t _on_notify(const EventCallback& on_connect, const EventCallback& on_disconnect,
                                  std::uint32_t action, const _CM_NOTIFY_EVENT_DATA* eventData,
                                  std::uint32_t eventDataSize);
  static bool _is_talvenor_symlink(std::string_view symlink) noexcept;
  static std::string _symlink_to_device_id(std::string_view symlink);

 private:
  void _keepalive();
  void join_lingering();

  EventCallback _on_connect;
  EventCallback _on_disconnect;
  EventSourceOpener open_source_;
  core::WaitEvent _stop_event{core::WaitEvent::Reset::manual};
  std::unique_ptr<NotifyRegistration> _hNotify;
  core::NamedThread _thread;
  std::shared_ptr<_CM_NOTIFY_CALLBACK> _cb_ref;
  // Registrations whose delivery outlived stop's time-out.
  std::vector<std::unique_ptr<NotifyRegistration>> lingering_;
  std::vector<core::NamedThread> lingering_threads_;
};

}  // namespace talvenor::devices::usb
