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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/clock.h"
#include "core/structlog.h"
#include "devices/upkeep/badge_settings_sync.h"
#include "devices/protocol/badge_tunnel.h"
#include "devices/manager/device_protocol.h"
#include "devices/manager/event_bus.h"
#include "devices/manager/events.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/processes.h"
#include "platform/smartcard.h"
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
inline constexpr std::string_view MONITOR_OUTLIVED_STOP = "monitor_thread_outlived_stop";
}  // namespace device_manager_events

// Hot-plug monitor timings and codes.
inline constexpr std::string_view MONITOR_THREAD_NAME = "DeviceManager";
inline constexpr double STOP_JOIN_TIMEOUT_SEC = 5.0;
inline constexpr double PUMP_WAIT_SEC = 0.2;
inline constexpr double SETTLE_DELAY_SEC = 0.5;
// How often the notice loop tries again a scan a gate skipped.
inline constexpr double DEFERRED_SCAN_RETRY_SEC = 1.0;
inline constexpr double FIDO_WATCH_SEC = 3.0;
inline constexpr double FIDO_WATCH_POLL_SEC = 0.05;
inline constexpr double FIDO_IDLE_POLL_SEC = 0.1;
inline constexpr double MAINTENANCE_PERIOD_SEC = 60.0;
inline constexpr std::uint32_t DEVICE_ARRIVAL = 0x8000;
inline constexpr std::uint32_t DEVICE_REMOVE_COMPLETE = 0x8004;
inline constexpr std::uint32_t DEVICE_OTHER_CHANGE = 0x0007;  // bind, unbind, change, ...
// Where udevd listens; without it no device-change notifications arrive.
inline constexpr std::string_view UDEV_CONTROL_PATH = "/run/udev/control";
// udev's DEVTYPE of a whole USB device (its interfaces are "usb_interface").
inline constexpr std::string_view USB_DEVICE_DEVTYPE = "usb_device";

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

// ---- values of a device-information map (the enumeration passes)

// Thrown for a byte string that must be UTF-8 and is not.
class InfoTextError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Python's str() of a decoded value: a text itself, None, True, 5, b'..', ['a'], {1: 'a'}.
std::string _py_str(const core::cbor::Value& value);
// A text field read strictly: a byte string decoded as UTF-8 (InfoTextError when it is
// not), a text string as it is, any other value as _py_str; empty when missing.
std::string _info_text_strict(const core::cbor::Value* value);
// The same, with every invalid UTF-8 sequence of a byte string replaced by U+FFFD.
std::string _info_text_replace(const core::cbor::Value* value);
// An integer field: an integer within 64 bits, or a boolean as 0 / 1; none otherwise.
std::optional<std::int64_t> _info_int(const core::cbor::Value* value) noexcept;
// Python truth: false for missing, null, false, 0, 0.0, empty text, bytes, list or map.
bool _info_truth(const core::cbor::Value* value) noexcept;
// The first two bytes of a byte string as four lower-case hex digits; empty otherwise.
std::string _bl_pk_prefix(const core::cbor::Value* value);
// The first CBOR item of `data` (trailing bytes ignored); none when it does not decode.
std::optional<core::cbor::Value> _decode_first_item(std::string_view data) noexcept;

// ---- what the manager is given

// The scan gates owned by services above the devices layer. An empty push gate
// cannot be obtained (counts as false); one that throws ends the scan. Errors of
// the other two count as false, silently.
struct DeviceManagerLinks {
  std::function<bool()> is_push_active;
  std::function<bool()> bridge_exclusive_active;
  std::function<bool()> ctap_quiet_active;
  // The route operations of the bridges' version 2 management channel (the badges
  // behind bridges). All three are needed; any empty: the channel cannot be loaded.
  std::function<bool()> is_v2_lib_available;
  std::function<RouteList(const BridgeHidDevice& hid_device, double timeout)> list_routes;
  std::function<std::optional<std::string>(const BridgeHidDevice& hid_device, std::string_view mac, double timeout)>
      get_badge_talvenor_info_cbor;
};

class DeviceManager;

// The wait for a device call run on a worker of its own, for a call with no
// time-out that nothing the stop closes would end (SCardConnect, SCardStatus,
// SCardTransmit): the worker finishes it, the stop abandons it, and the scan
// waits for whichever comes first, or its deadline.
class AbandonableCall {
 public:
  void finish();
  void abandon();
  bool abandoned() const;
  // True once finished; false when abandoned or `timeout` (real time) passed.
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  mutable std::mutex mu_;  // guards done_, abandoned_; pairs with cv_
  std::condition_variable cv_;
  bool done_ = false;
  bool abandoned_ = false;
};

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
  // False after stop() (until the next start): the connection is closed
  // instead, so a scan that outlived stop's join leaves nothing open.
  bool _store_persistent_conn(const std::string& device_path, std::shared_ptr<DebugConnection> conn);
  std::shared_ptr<DebugConnection> _persistent_conn(const std::string& device_path) const;
  // True from stop() until the next start(): the connections are closed, and a
  // scan still running opens none again.
  bool _conns_closed() const;
  // Closes every connection's HID device and empties the map.
  void _close_persistent_conns();
  // A scan's read of a USB badge: listed so that stop() closes it, which ends an
  // exchange in flight. False (nothing listed) once stop() has closed the
  // connections: the scan reads no more badges.
  bool _begin_usb_read(const std::shared_ptr<CtapDevice>& device);
  void _end_usb_read(const std::shared_ptr<CtapDevice>& device);
  void _close_usb_reads();
  // A device call on an abandonable worker: listed so that stop() abandons its
  // wait. False (nothing listed) once stop() has closed the connections.
  bool _begin_abandonable_call(const std::shared_ptr<AbandonableCall>& call);
  void _end_abandonable_call(const std::shared_ptr<AbandonableCall>& call);
  void _abandon_calls();

  // ---- scan (the monitor thread only)
  void _scan_devices();
  static ChangeResult _device_changed(const TalvenorDevice& old_device, const TalvenorDevice& new_device);
  bool first_scan_done() const noexcept { return first_scan_done_; }

  // ---- hot-plug monitor (start, release and stop on the owner's thread, never overlapping)
  // `held`: the monitor thread waits before its first scan until
  // release_first_scan() or stop(), so a host can start its subscribers after
  // the manager and still have every first-scan device told to all of them.
  enum class FirstScan { now, held };
  void start(FirstScan first_scan = FirstScan::now);
  // Lets a held first scan run; nothing when none is held or not started.
  void release_first_scan();
  void stop();
  bool started() const noexcept { return started_; }
  // The device-change handler: 1 for every code; a scan after an arrival or removal.
  // The waits (settle, FIDO watch and idle) end at `stop` without a scan; none:
  // they run to their end.
  int _on_device_change_msg(std::uint32_t wparam, core::StopSignal* stop = nullptr);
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
  const DeviceManagerLinks& links() const noexcept { return links_; }
  // The table's record under a device key, or none.
  DevicePtr _device_at(std::string_view key) const;
  // Closes and drops every persistent connection whose path is not in `listed`.
  void _drop_persistent_conns_except(const std::set<std::string, std::less<>>& listed);

 private:
  struct Monitor {
    explicit Monitor(const core::Clock& clock) : stop(clock), first_scan_allowed(clock) {}
    // Ends the thread: its stop request, and a first scan still held lets go.
    void end() {
      stop.request_stop();
      first_scan_allowed.request_stop();
    }
    core::StopSignal stop;                // this thread's own stop request
    core::StopSignal first_scan_allowed;  // raised once the first scan may run
    core::NamedThread thread;
  };
  void _monitor_loop(Monitor& m);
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

  mutable std::recursive_mutex _lock;  // guards devices_, persistent_conns_, usb_reads_, abandonable_calls_,
                                       // conns_closed_, fw_state_cache_
  std::atomic<std::shared_ptr<const FidoGate>> fido_gate_;
  std::atomic<double> fido_arrival_max_wait_sec_{DEFAULT_FIDO_ARRIVAL_MAX_WAIT_SEC};
  // Insertion-ordered table: keys in order, records by key.
  std::vector<std::string> order_;
  std::map<std::string, DevicePtr, std::less<>> devices_;
  std::map<std::string, std::shared_ptr<DebugConnection>, std::less<>> persistent_conns_;
  std::vector<std::weak_ptr<CtapDevice>> usb_reads_;  // the scan's USB badge reads in flight
  std::vector<std::weak_ptr<AbandonableCall>> abandonable_calls_;  // the scan's worker calls in flight
  bool conns_closed_ = false;  // set by stop, cleared by start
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
  // A scan a gate skipped: the notice loop scans again once the gates open.
  std::atomic<bool> scan_deferred_{false};
  double last_conflicting_check_ = 0.0;  // monitor thread only
};


// ---- the production enumeration passes

// Device keys to records, in the order keys were first stored; storing under a key
// already present replaces the record in its place.
class DeviceMap {
 public:
  void put(const std::string& key, DevicePtr device);
  void erase(std::string_view key);
  DevicePtr get(std::string_view key) const;
  bool contains(std::string_view key) const { return by_key_.find(key) != by_key_.end(); }
  const std::vector<std::string>& keys() const noexcept { return order_; }
  std::vector<DevicePtr> values() const;
  std::size_t size() const noexcept { return order_.size(); }
  bool empty() const noexcept { return order_.empty(); }

 private:
  std::vector<std::string> order_;
  std::map<std::string, DevicePtr, std::less<>> by_key_;
};

inline constexpr std::string_view TALVENOR_READER_FILTER = "Talvenor Cofferon";
inline constexpr double ROUTE_TIMEOUT_SEC = 3.0;
// How long a scan waits for one PC/SC call (a listing, a card's serial, a
// reader's path) before it leaves the worker to end on its own.
inline constexpr double PCSC_CALL_TIMEOUT_SEC = 5.0;
inline constexpr std::string_view PCSC_THREAD_NAME = "DeviceManagerPcsc";
inline constexpr std::uint32_t SCARD_SCOPE_USER = 0;

// Log events of the enumeration passes.
namespace enumeration_events {
inline constexpr std::string_view COFFERON_NOT_AVAILABLE = "CofferonDevice_not_available";
inline constexpr std::string_view FIDO_SKIP_NON_TALVENOR = "fido_skip_non_talvenor_reply";
inline constexpr std::string_view FIDO_SKIP_BRIDGE_SELF = "fido_skip_bridge_self_reply";
inline constexpr std::string_view FIDO_PROXY_BADGE = "badge_via_bridge_detected_via_fido_proxy";
inline constexpr std::string_view BADGE_TIME_SYNC_CALL_ERROR = "badge_time_sync_call_error";
inline constexpr std::string_view FIDO_DEVICE_QUERY_ERROR = "fido_device_query_error";
inline constexpr std::string_view FIDO_LIST_ERROR = "fido_list_error";
inline constexpr std::string_view HID_DEBUG_NOT_AVAILABLE = "hid_debug_not_available";
inline constexpr std::string_view BRIDGE_LIST_ERROR = "bridge_list_error";
inline constexpr std::string_view BRIDGE_QUERY_ERROR = "bridge_query_error";
inline constexpr std::string_view BRIDGE_NAME_SET = "bridge_computer_name_set";
inline constexpr std::string_view BRIDGE_NAME_ERROR = "bridge_computer_name_error";
inline constexpr std::string_view VIA_BRIDGE_SCAN_ERROR = "badge_via_bridge_scan_error";
inline constexpr std::string_view VIA_BRIDGE_QUERY_ERROR = "badge_via_bridge_query_error";
inline constexpr std::string_view VIA_BRIDGE_SKIP_NON_TALVENOR = "badge_via_bridge_skip_non_talvenor_reply";
inline constexpr std::string_view SETTINGS_SYNC_CALL_ERROR = "badge_settings_sync_call_error";
inline constexpr std::string_view VIA_BRIDGE_DETECTED = "badge_via_bridge_detected";
inline constexpr std::string_view TIME_SYNC_TUNNEL_CALL_ERROR = "badge_time_sync_tunnel_call_error";
inline constexpr std::string_view VIA_BRIDGE_ROUTE_ONLY = "badge_via_bridge_detected_route_only";
inline constexpr std::string_view VIA_BRIDGE_KEPT = "badge_via_bridge_kept_unread";
inline constexpr std::string_view CONN_INFO_V1_READ_ERROR = "conn_info_v1_read_error";
inline constexpr std::string_view V1_SLOT_DETECTED = "badge_via_bridge_detected_v1_slot";
inline constexpr std::string_view VIA_BRIDGE_STATE = "badge_via_bridge_state";
inline constexpr std::string_view ROUTE_SERIAL_ERROR = "route_serial_resolve_error";
inline constexpr std::string_view SLOT_SERIAL_ERROR = "slot_serial_resolve_error";
inline constexpr std::string_view PCSC_RESET_FAILED = "pcsc_reader_reset_failed";
inline constexpr std::string_view PCSC_SERIAL_QUERY_FAILED = "pcsc_serial_query_failed";
inline constexpr std::string_view PCSC_CCID_PATH_FAILED = "pcsc_ccid_path_failed";
inline constexpr std::string_view PCSC_CALL_LEFT_RUNNING = "pcsc_call_left_running";
inline constexpr std::string_view PCSC_CALL_RETURNED = "pcsc_call_returned";
inline constexpr std::string_view BRIDGE_ENUMERATE_ERROR = "bridge_enumerate_error";
inline constexpr std::string_view FIDO_ENUMERATE_ERROR = "fido_enumerate_error";
inline constexpr std::string_view VIA_BRIDGE_ERROR = "badge_via_bridge_error";
inline constexpr std::string_view DROP_PHANTOM = "drop_phantom_badge";
inline constexpr std::string_view PCSC_CORRELATION_ERROR = "pcsc_correlation_error";
}  // namespace enumeration_events

// What one FIDO device's answer makes: a record, or why it is skipped.
struct FidoVerdict {
  enum Kind { record, non_talvenor, empty_serial, bridge_self_reply, bridge_own_interface } kind = record;
  bool proxied = false;
  TalvenorDevice device;  // kind record: every field but fw_update_state
};
// The FIDO pass's decision for one device (no I/O). InfoTextError for a key 1-3 byte
// string that is not UTF-8.
FidoVerdict _fido_badge_verdict(std::string_view usb_serial, const std::string& hid_path,
                                const std::optional<core::cbor::Value>& info,
                                const std::set<std::string, std::less<>>& known_bridge_serials);
// The bridge pass's record of a device-information reply; none for an empty or
// non-map reply or an empty serial. Throws for a reply that fails (a CBOR error, a
// HW_VERSION_NUM byte string over 8 bytes or one int() refuses).
std::optional<TalvenorDevice> _bridge_record(std::string_view reply, const std::string& device_path);
// The record of a badge's information map read through a bridge's tunnel; none
// unless it is the maker's badge (not the bridge itself). `skipped_non_talvenor` tells
// the one skip that is logged.
std::optional<TalvenorDevice> _via_bridge_record(const core::cbor::Value& info, const std::string& bridge_serial,
                                                 bool* skipped_non_talvenor = nullptr);
// The serial in a card's answer to the information APDU (first CBOR item, key 1).
std::optional<std::string> _card_reply_serial(std::string_view response) noexcept;
// "\\?\" + the instance id with "\" as "#", lower-cased, + "#" + the reader class GUID.
std::string _reader_interface_path(std::string_view instance_id);

struct DeviceEnumerationOptions {
  platform::smartcard::SmartCardApi* smartcard = nullptr;  // null: the system's
  std::function<std::string()> host_name;                  // empty: gethostname
  // Each empty: the process-wide badge time and settings sync.
  std::function<void(CtapDevice& device, const std::string& serial)> sync_badge_time;
  std::function<void(const BridgeHidDevice& hid_device, std::string_view mac, const std::string& serial,
                     const std::string& fw_version)>
      sync_badge_time_via_tunnel;
  std::function<BadgeSettingsReport(const BridgeHidDevice& hid_device, std::string_view mac,
                                    const std::string& serial, const std::string& fw_version)>
      refresh_via_tunnel;
  std::function<BadgeSettingsReport(const std::string& serial)> cached_report;
  double pcsc_call_timeout_sec = PCSC_CALL_TIMEOUT_SEC;
};

// The enumeration of the maker's devices present now: bridges over their debug HID
// interfaces, badges over FIDO, badges behind bridges (routes, the version 1 slots,
// carried-forward records), and the smart-card readers' names and paths. Runs on the
// manager's monitor thread only; its caches and states have no lock.
class DeviceEnumeration final : public Enumeration {
 public:
  explicit DeviceEnumeration(DeviceEnumerationOptions options = {});
  ~DeviceEnumeration() override;
  DeviceEnumeration(const DeviceEnumeration&) = delete;
  DeviceEnumeration& operator=(const DeviceEnumeration&) = delete;

  // Remembers `manager` for _set_bridge_computer_name, which the scan calls after it.
  std::vector<DevicePtr> _enumerate_devices(DeviceManager& manager) override;
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> devices) override;
  void _set_bridge_computer_name(const TalvenorDevice& bridge) override;

  DeviceMap enumerate(DeviceManager& manager);
  DeviceMap _attach_cached_badge_settings(const DeviceMap& devices) const;
  void _set_bridge_computer_name(DeviceManager& manager, const TalvenorDevice& bridge);

  // Bridges keyed by serial.
  DeviceMap _enumerate_bridges(DeviceManager& manager);
  DeviceMap _enumerate_fido_badges(DeviceManager& manager, const std::set<std::string, std::less<>>& known_bridge_serials);
  // Badges behind bridges keyed by serial.
  DeviceMap _detect_badges_via_bridges(DeviceManager& manager, const DeviceMap& known_devices);
  std::optional<DeviceMap> _detect_badges_via_conn_info_v1(DeviceManager& manager, const TalvenorDevice& bridge,
                                                           DebugConnection& conn, const DeviceMap& known_devices,
                                                           const DeviceMap& via_bridge);
  static bool _via_bridge_already_known(std::string_view serial, const DeviceMap& known_devices,
                                        const DeviceMap& via_bridge);
  static TalvenorDevice _carry_forward_via_bridge(const DeviceManager& manager, const std::string& serial,
                                                  const std::string& bridge_serial);
  void _log_via_bridge_state(const std::string& bridge_serial, const std::string& state, bool exc_info = false);
  const std::map<std::string, std::string, std::less<>>& _via_bridge_state() const noexcept { return via_state_; }
  static std::string _route_serial(const RouteInfo& route);
  static std::string _slot_serial(const ConnSlot& slot);
  // Passes in a row a bridge that answers neither its routes nor its slots keeps
  // the badges its last read found.
  static constexpr int KEEP_UNREAD_PASSES = 3;

  void _correlate_pcsc_readers(DeviceMap& devices);
  std::optional<std::string> _query_reader_serial(const std::string& reader);
  std::optional<std::string> _reader_ccid_device_path(const std::string& reader_name);
  // Insertion-ordered caches: reader name to serial, reader name to interface path.
  const std::vector<std::pair<std::string, std::string>>& _reader_serial_cache() const noexcept {
    return reader_serial_cache_;
  }
  const std::vector<std::pair<std::string, std::string>>& _reader_ccid_cache() const noexcept {
    return reader_ccid_cache_;
  }

 private:
  platform::smartcard::SmartCardApi& pcsc() const;
  // Runs `body` on a worker the manager's stop may abandon; throws when it is
  // abandoned or past its deadline (the worker ends on its own, holding what it uses).
  // One call per `what` and `reader` at a time: while one left running is out,
  // throws at once; once it has returned, its answer serves.
  template <class T>
  T _pcsc_call(std::string_view what, const std::string& reader,
               std::function<T(platform::smartcard::SmartCardApi&)> body);
  // The reader listing over the held context, reset once on a failure; throws
  // when that fails too.
  std::vector<std::string> list_readers();
  void release_list_context() noexcept;

  DeviceEnumerationOptions options_;
  DeviceManager* manager_ = nullptr;  // the last one enumerated for (monitor thread)
  std::map<std::string, std::string, std::less<>> via_state_;
  // Per bridge: the badge serial each route (keyed by its address's id) last gave,
  // and the passes in a row the bridge answered nothing. A read the bridge refuses
  // while it is busy (a session through it) keeps the badge its route still holds.
  struct RouteBadges {
    std::map<std::string, std::string, std::less<>> badge_of_route;
    int unread_passes = 0;
  };
  std::map<std::string, RouteBadges, std::less<>> route_badges_;
  // Puts the table's records of the badges `route_ids` last gave on `bridge` into
  // `via`; returns the route ids kept with their serials.
  std::map<std::string, std::string, std::less<>> _keep_unread_badges(const DeviceManager& manager,
                                                                       const std::string& bridge,
                                                                       const std::vector<std::string>& route_ids,
                                                                       DeviceMap& via);
  std::vector<std::pair<std::string, std::string>> reader_serial_cache_;
  std::vector<std::pair<std::string, std::string>> reader_ccid_cache_;
  // The listing's context: shared with the worker that uses it, which releases
  // it when it ends after the scan left it.
  struct ListContext;
  std::shared_ptr<ListContext> list_ctx_;
  // The calls left running past their wait, and the last listing that answered.
  struct PcscCalls;
  std::shared_ptr<PcscCalls> pcsc_calls_;
};

}  // namespace talvenor::devices
