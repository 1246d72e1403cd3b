// The live table of the maker's devices this PC reaches, kept by scans and told to
// subscribers as DeviceConnected / DeviceDisconnected / DeviceInfoUpdated on an
// EventBus.
//
//   EventBus bus;
//   DeviceManager manager(bus, {.links = links, .enumeration = passes});
//   manager.set_fido_gate(fido_in_progress);
//   ... manager.devices(), manager.get_connection(bridge_serial) from any thread ...
//
// A scan asks its gates (firmware push, bridge exclusive use, CTAP-quiet window, FIDO
// activity), enumerates through the Enumeration seam, and compares with the table.
// `_lock` (re-entrant) guards the table, the firmware-state cache and the persistent
// bridge connections; it is never held across a gate query, the enumeration, a log
// call or a publish. Its order is before the badge settings cache's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/clock.h"
#include "core/structlog.h"
#include "devices/device_protocol.h"
#include "devices/event_bus.h"
#include "devices/events.h"
#include "devices/hid_debug.h"
#include "platform/processes.h"
#include "platform/usb_device_events.h"

namespace talvenor::devices {

class CofferonDevice;
class CtapDevice;

inline constexpr std::string_view DEVICE_MANAGER_LOGGER = "durer_v2.core.device_manager";

inline constexpr std::int64_t _BRIDGE_HW_MIN = 512;
inline constexpr std::int64_t _BRIDGE_HW_MAX = 768;
inline constexpr double _FALLBACK_POLL_INTERVAL = 30.0;
inline constexpr double _FAST_POLL_INTERVAL = 2.0;
inline constexpr std::string_view _CONFLICTING_PROCESS = "TalvenorComputerNameService.exe";
inline constexpr std::string_view _TALVENOR_PIV_ATR = "3BF89500008011FE0073C8400000900069";
inline constexpr std::uint8_t _TALVENOR_INFO_APDU[5] = {0xAC, 0xC9, 0x00, 0x00, 0x00};
inline constexpr std::string_view _GUID_DEVINTERFACE_SMARTCARD_READER = "{50dd5230-ba8a-11d1-bf5d-0000f805f530}";
inline constexpr double DEFAULT_FIDO_ARRIVAL_MAX_WAIT_SEC = 30.0;
inline constexpr double FW_STATUS_TIMEOUT_SEC = 2.0;

inline constexpr std::string_view REASON_FIRST_RUN = "FIRST_RUN";
inline constexpr std::string_view REASON_NEW_CONNECTION = "NEW_CONNECTION";
inline constexpr std::string_view REASON_DEVICE_INFO_CHANGED = "DEVICE_INFO_CHANGED";
inline constexpr std::string_view REASON_SETTINGS_CHANGED = "SETTINGS_CHANGED";

// Event names of the manager's log lines.
namespace device_manager_events {
inline constexpr std::string_view SCAN_SKIPPED_PUSH = "scan_skipped_push_in_flight";
inline constexpr std::string_view SCAN_SKIPPED_BRIDGE_EXCLUSIVE = "scan_skipped_bridge_exclusive";
inline constexpr std::string_view SCAN_SKIPPED_CP_QUIET = "scan_skipped_cp_connect_quiet";
inline constexpr std::string_view SCAN_SKIPPED_FIDO = "scan_skipped_fido_in_progress";
inline constexpr std::string_view FIDO_GATE_CHECK_ERROR = "fido_gate_check_error";
inline constexpr std::string_view DEVICE_CONNECTED = "device_connected";
inline constexpr std::string_view DEVICE_DISCONNECTED = "device_disconnected";
inline constexpr std::string_view DEVICE_INFO_UPDATED = "device_info_updated";
inline constexpr std::string_view FW_STATUS_QUERY_FAILED = "fw_update_status_query_failed";
inline constexpr std::string_view HID_CLOSE_FAILED = "hid_close_failed";
inline constexpr std::string_view STARTED = "device_manager_started";
inline constexpr std::string_view STOPPED = "device_manager_stopped";
inline constexpr std::string_view MONITOR_LOOP_STARTED = "usb_monitor_loop_started";
inline constexpr std::string_view USING_POLLING_FALLBACK = "using_polling_fallback";
inline constexpr std::string_view USB_SCAN_ERROR = "usb_scan_error";
inline constexpr std::string_view WM_UNAVAILABLE = "wm_devicechange_unavailable";
inline constexpr std::string_view WM_SETUP_FAILED = "wm_devicechange_setup_failed";
inline constexpr std::string_view WM_REGISTERED = "wm_devicechange_registered";
inline constexpr std::string_view REGISTRATION_FAILED = "device_notification_registration_failed";
inline constexpr std::string_view FALLBACK_SCAN_ERROR = "fallback_scan_error";
inline constexpr std::string_view HANDLER_ERROR = "wm_devicechange_handler_error";
inline constexpr std::string_view FIDO_ARRIVAL_TIMEOUT = "fido_gate_arrival_timeout";
inline constexpr std::string_view KILLED_CONFLICTING = "killed_conflicting_process";
}  // namespace device_manager_events

// Hot-plug monitor timings and codes.
inline constexpr std::string_view MONITOR_THREAD_NAME = "DeviceManager";
inline constexpr double STOP_JOIN_TIMEOUT_SEC = 5.0;
inline constexpr double PUMP_WAIT_SEC = 0.2;
inline constexpr double SETTLE_DELAY_SEC = 0.5;
inline constexpr double FIDO_WATCH_SEC = 3.0;
inline constexpr double FIDO_WATCH_POLL_SEC = 0.05;
inline constexpr double FIDO_IDLE_POLL_SEC = 0.1;
inline constexpr double MAINTENANCE_PERIOD_SEC = 60.0;
inline constexpr std::uint32_t DEVICE_ARRIVAL = 0x8000;
inline constexpr std::uint32_t DEVICE_REMOVE_COMPLETE = 0x8004;
inline constexpr std::uint32_t DEVICE_OTHER_CHANGE = 0x0007;  // bind, unbind, change, ...
// Where udevd listens; without it no device-change notifications arrive.
inline constexpr std::string_view UDEV_CONTROL_PATH = "/run/udev/control";

// The device-change code of a udev action: "add" arrival, "remove" removal.
std::uint32_t device_change_code(std::string_view action) noexcept;

// The manager's structured logger (service = "device_manager").
const core::structlog::Logger& device_manager_log();

// ---- module-level functions

// An integer (not a boolean) in [512, 768).
bool _is_bridge_hw_version(const std::optional<core::cbor::Value>& hw) noexcept;
// The firmware-update state in a STATUS answer: its second byte; none when shorter.
std::optional<std::int64_t> _fw_state_from_status(std::string_view answer) noexcept;
// STATUS (2.0 s) on the wrapper's CTAP HID device; none without a device, for a
// short answer, or after a failure ("fw_update_status_query_failed").
std::optional<std::int64_t> _query_fw_update_state(devices::CofferonDevice* kv_device);
// The same on a CTAP HID device.
std::optional<std::int64_t> _query_fw_update_state(CtapDevice& device);
// Closes a HID handle; none does nothing; a failure is logged ("hid_close_failed").
void _close_quiet(const std::shared_ptr<DebugHidDevice>& hid_device) noexcept;

// ---- what the manager is given

// The scan gates owned by services above the devices layer. An empty push gate
// cannot be obtained (counts as false); one that throws ends the scan. Errors of
// the other two count as false, silently.
struct DeviceManagerLinks {
  std::function<bool()> is_push_active;
  std::function<bool()> bridge_exclusive_active;
  std::function<bool()> ctap_quiet_active;
};

class DeviceManager;

// The enumeration passes as the scan reaches them.
class Enumeration {
 public:
  virtual ~Enumeration() = default;
  // Every device present now, in enumeration order.
  virtual std::vector<DevicePtr> _enumerate_devices(DeviceManager& manager) = 0;
  // The same records with the cached badge settings attached.
  virtual std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> devices) = 0;
  // Writes the PC's name into a newly seen bridge; handles its own errors.
  virtual void _set_bridge_computer_name(const TalvenorDevice& bridge) = 0;
};

using FidoGate = std::function<bool()>;

struct DeviceManagerOptions {
  double poll_interval = _FAST_POLL_INTERVAL;
  const core::Clock* clock = nullptr;        // null: the system clock
  const DeviceProtocol* protocol = nullptr;  // null: the installed facade
  DeviceManagerLinks links;
  std::shared_ptr<Enumeration> enumeration;  // null: a scan finds nothing
  // The badge settings cache's forget; empty: the process-wide one.
  std::function<void(const std::string&)> forget;
  // The state query of _fw_state_for; empty: _query_fw_update_state.
  std::function<std::optional<std::int64_t>(devices::CofferonDevice*)> fw_state_query;

  // ---- hot-plug monitor
  core::Sleeper* sleeper = nullptr;  // settle and FIDO polls; null: the system sleeper
  // Whether device-change notifications can work; empty: udevd's control socket exists.
  std::function<bool()> window_available;
  // Opens the device-change source; empty: every USB device (no id filter).
  std::function<std::unique_ptr<platform::UsbDeviceEventSource>()> open_device_events;
  std::shared_ptr<platform::Processes> processes;  // null: the machine's
  double stop_join_timeout_sec = STOP_JOIN_TIMEOUT_SEC;
};

class DeviceManager {
 public:
  using ChangeResult = std::pair<bool, Reasons>;

  explicit DeviceManager(EventBus& event_bus, DeviceManagerOptions options = {});
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // ---- queries (any thread; never throw)
  std::vector<DevicePtr> devices() const;
  std::vector<DevicePtr> badges() const;
  std::vector<DevicePtr> bridges() const;
  DevicePtr get_by_serial(std::string_view serial) const;
  std::vector<DevicePtr> get_all_by_serial(std::string_view serial) const;
  DevicePtr get_by_device_path(std::string_view device_path) const;
  // The first record of the serial whose path has an open bridge connection.
  std::shared_ptr<DebugConnection> get_connection(std::string_view serial) const;

  static std::string _device_key(const TalvenorDevice& device);
  static std::string _key(std::string_view serial, DeviceType device_type);

  // None removes the gate; `max_wait_sec` none keeps the earlier limit.
  void set_fido_gate(FidoGate is_in_progress_fn, std::optional<double> max_wait_sec = std::nullopt);
  FidoGate fido_gate() const;
  double fido_arrival_max_wait_sec() const noexcept { return fido_arrival_max_wait_sec_.load(); }
  double poll_interval() const noexcept { return poll_interval_; }

  void invalidate_fw_state(const std::string& serial);
  // Cached per serial (a none answer too); queried once per presence.
  std::optional<std::int64_t> _fw_state_for(devices::CofferonDevice* kv, const std::string& serial);

  // ---- persistent bridge connections (the bridge pass; all under _lock)
  void _store_persistent_conn(const std::string& device_path, std::shared_ptr<DebugConnection> conn);
  std::shared_ptr<DebugConnection> _persistent_conn(const std::string& device_path) const;
  // Closes every connection's HID device and empties the map.
  void _close_persistent_conns();

  // ---- scan (the monitor thread only)
  void _scan_devices();
  static ChangeResult _device_changed(const TalvenorDevice& old_device, const TalvenorDevice& new_device);
  bool first_scan_done() const noexcept { return first_scan_done_; }

  // ---- hot-plug monitor (start and stop on the owner's thread, never overlapping)
  void start();
  void stop();
  bool started() const noexcept { return started_; }
  // The device-change handler: 1 for every code; a scan after an arrival or removal.
  int _on_device_change_msg(std::uint32_t wparam);
  static bool _watch_for_fido_start(const FidoGate& is_in_progress, double watch_sec, const core::Clock& clock,
                                    core::Sleeper& sleeper, double poll_sec = FIDO_WATCH_POLL_SEC);
  static bool _wait_until_fido_idle(const FidoGate& is_in_progress, double max_wait_sec, const core::Clock& clock,
                                    core::Sleeper& sleeper, double poll_sec = FIDO_IDLE_POLL_SEC);
  void _periodic_maintenance();
  // Ends every process whose executable name is the conflicting one (any case).
  static void _disable_conflicting_process(platform::Processes& processes);
  bool wm_available() const noexcept { return wm_available_.load(); }

  const DeviceProtocol& protocol() const noexcept { return *protocol_; }
  const core::Clock& clock() const noexcept { return *clock_; }

 private:
  struct Monitor {
    explicit Monitor(const core::Clock& clock) : stop(clock) {}
    core::StopSignal stop;  // this thread's own stop request
    core::NamedThread thread;
  };
  void _monitor_loop(core::StopSignal& stop);
  bool _try_wm_devicechange_loop(core::StopSignal& stop);
  void scan_and_maintain();
  bool gates_closed();
  void forget_serial(const std::string& serial);

  EventBus& bus_;
  const double poll_interval_;
  const core::Clock* clock_;
  const DeviceProtocol* protocol_;
  DeviceManagerLinks links_;
  std::shared_ptr<Enumeration> enumeration_;
  std::function<void(const std::string&)> forget_;
  std::function<std::optional<std::int64_t>(devices::CofferonDevice*)> fw_state_query_;

  mutable std::recursive_mutex _lock;  // guards devices_, persistent_conns_, fw_state_cache_
  std::atomic<std::shared_ptr<const FidoGate>> fido_gate_;
  std::atomic<double> fido_arrival_max_wait_sec_{DEFAULT_FIDO_ARRIVAL_MAX_WAIT_SEC};
  // Insertion-ordered table: keys in order, records by key.
  std::vector<std::string> order_;
  std::map<std::string, DevicePtr, std::less<>> devices_;
  std::map<std::string, std::shared_ptr<DebugConnection>, std::less<>> persistent_conns_;
  std::map<std::string, std::optional<std::int64_t>, std::less<>> fw_state_cache_;
  bool first_scan_done_ = false;  // monitor thread only

  core::Sleeper* sleeper_;
  std::function<bool()> window_available_;
  std::function<std::unique_ptr<platform::UsbDeviceEventSource>()> open_device_events_;
  std::shared_ptr<platform::Processes> processes_;
  double stop_join_timeout_sec_;
  // The running monitor thread, and one that outlived stop's join (joined by the
  // next start or the destructor): never two running together.
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<Monitor> lingering_;
  bool started_ = false;
  std::atomic<bool> wm_available_{false};
  double last_conflicting_check_ = 0.0;  // monitor thread only
};

}  // namespace talvenor::devices
