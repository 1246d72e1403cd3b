// The enhanced device monitor's module layer: the coloured event log and the
// functions that turn a device name into the identifiers the monitor keys its
// tables by (serial, vendor/product pair, instance field) and decide how the
// device is attached (direct USB or through a bridge).
#pragma once

#include <cstdint>
#include <exception>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logging.h"
#include "monitors/colored_logger.h"
#include "platform/device_change.h"
#include "platform/device_tree.h"
#include "platform/hid.h"
#include "platform/pnp_devices.h"

namespace talvenor::monitors::monitor_enhanced {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_enhanced";
// Vendor of the maker's USB devices, as it appears in Enum key names.
inline constexpr std::string_view MAKER_VID_KEY = "VID_1915";

// The module logger "talvenor_durer.monitor_enhanced".
core::logging::Logger& module_logger();

// Colour only on a terminal whose TERM is set and not "dumb".
bool COLOR_AVAILABLE();

// The monitor's event log. Every line goes to the logger at the operation's
// level and to standard output.
class ColoredLogger {
 public:
  ColoredLogger(core::logging::Logger& logger_instance, bool verbose = false,
                std::optional<bool> color_available = std::nullopt,
                const core::Clock& clock = core::system_clock());

  std::string _get_timestamp() const { return writer_.timestamp(); }
  void _log_colored(std::string_view level, std::string_view message, std::string_view color = {},
                    std::string_view prefix = {}) {
    writer_.write(level, message, color, prefix);
  }

  std::string usb_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void device_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt,
                    bool success = true);
  void correlation_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void registry_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void error_event(std::string_view message, const std::exception* exception = nullptr,
                   std::optional<std::string_view> event_id = std::nullopt);
  // Inline, the text and identifier taken only for a line that is written:
  // a dropped line costs the verbose test alone.
  template <class Message>
  void debug_event(const Message& message) {
    if (writer_.verbose()) debug_line(std::string_view(message), std::nullopt);
  }
  template <class Message, class Id>
  void debug_event(const Message& message, const Id& event_id) {
    if (writer_.verbose()) debug_line(std::string_view(message), std::optional<std::string_view>(event_id));
  }
  void state_change(std::string_view message, std::optional<std::string_view> device_id = std::nullopt);

  bool verbose() const { return writer_.verbose(); }
  std::uint64_t event_counter() const { return writer_.event_counter(); }

 private:
  void debug_line(std::string_view message, std::optional<std::string_view> event_id);

  colored_logger::LineWriter writer_;
};

// Composite USB devices of the maker found under the Enum USB key, keyed by
// the trailing hex run of the instance key name; values are
// "USB\<vid/pid key>\<instance key>". Never throws: failures are logged and
// the map built so far is returned.
std::map<std::string, std::string> get_composite_devices_by_serial(platform::pnp::PnpDevices& pnp);

// The three name parsers (case-insensitive, leftmost match, linear time).
std::optional<std::pair<std::string, std::string>> extract_vid_pid(std::string_view device_path);
std::optional<std::string> extract_serial_from_path(std::string_view device_path);
std::optional<std::string> extract_instance_id(std::string_view device_path);

// The six-key instance record of one device name: device_path, serial,
// vid_pid, instance_id, usb_instance_path, connection_type. The Enum keys
// are read only when a serial was parsed.
Json get_usb_instance_path_from_event(std::string_view device_name, platform::pnp::PnpDevices& pnp);

// The decoded broadcast record extended with the instance record of its
// non-empty `name` and `event_timestamp` (wall seconds, read after the lookup).
Json enhanced_interpret_lparam(platform::device_change::LParam lparam, platform::pnp::PnpDevices& pnp,
                               const core::Clock& clock = core::system_clock());

// The first CTAP record whose `device_id` equals the USB `serial`, occurs in
// its `device_path`, or contains the serial (letter case ignored); none when
// the description has neither serial nor path. Null or missing values count
// as empty; a value of another kind throws nlohmann's type_error.
const Json* match_usb_to_ctap(const Json& usb_device_info, const Json& ctap_devices);
// True when both the USB serial and the CTAP id are non-empty and equal, case ignored.
bool devices_match(const Json& usb_info, const Json& ctap_info);

// HID interface GUID closing each HID device path.
inline constexpr std::string_view HID_INTERFACE_GUID = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The device paths of the present HID interfaces whose path holds "VID_1915"
// (case ignored), in hidraw order: "\\?\" + the lower-case HID node id with
// "\" as "#" + "#" + HID_INTERFACE_GUID. Nodes without a USB parent are
// skipped. A failing enumeration is logged at DEBUG and ends the walk.
std::vector<std::string> get_hid_device_paths_only(platform::hid::HidBackend& hid, platform::DeviceTree& tree);
// The first of those paths holding `usb_device_id` (case ignored); none for
// an absent or empty id (then nothing is enumerated).
std::optional<std::string> correlate_usb_to_hid_paths(const std::optional<std::string>& usb_device_id,
                                                      platform::hid::HidBackend& hid, platform::DeviceTree& tree);

// A device id: absent when an event had neither serial nor instance id.
using DeviceId = std::optional<std::string>;
// One row of a device table: the record and the monotonic reading taken
// with its stored wall-clock stamp (the expiry test uses it).
struct DeviceRow {
  DeviceId id;
  Json record;
  core::Clock::MonoTime stamped{};
};

// Records by device id, in insertion order.
class DeviceTable {
 public:
  Json* find(const DeviceId& id);
  const DeviceRow* row(const DeviceId& id) const;
  // Replaces the record kept under `id` in place, or appends it.
  void put(const DeviceId& id, Json record, core::Clock::MonoTime stamped = {});
  // The removed row, none when `id` was not there.
  std::optional<DeviceRow> take(const DeviceId& id);
  bool contains(const DeviceId& id) const { return row(id) != nullptr; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void clear() { rows_.clear(); }
  const std::vector<DeviceRow>& rows() const { return rows_; }

 private:
  std::vector<DeviceRow> rows_;
};

// "None" for an absent id.
std::string id_text(const DeviceId& id);

// Called with the state map {"connected_devices": [...]} and the change map.
using EventHandler = std::function<void(const Json& state, const Json& change)>;
// An interval written as given: 30 prints "30", 10.0 prints "10.0".
using Seconds = std::variant<std::int64_t, double>;

double to_seconds(const Seconds& s);
std::string seconds_text(const Seconds& s);

// Watches arrivals and removals of the maker's USB devices and keeps the
// connected devices and the arrivals that wait for correlation. Every field
// but `exit_flag` belongs to the thread that runs the monitor.
class EnhancedDeviceMonitor {
 public:
  explicit EnhancedDeviceMonitor(EventHandler event_handler = nullptr, Seconds polling_interval = 10.0,
                                 bool verbose_logging = false,
                                 std::optional<bool> color_available = std::nullopt,
                                 const core::Clock& clock = core::system_clock(),
                                 platform::pnp::PnpDevices* pnp = nullptr, platform::hid::HidBackend* hid = nullptr,
                                 platform::DeviceTree* tree = nullptr,
                                 platform::device_change::DeviceChange* device_change = nullptr,
                                 core::Sleeper* sleeper = nullptr);
  // The class's procedure reaches this object: the class goes first, then
  // the latest window and its registration.
  ~EnhancedDeviceMonitor();
  EnhancedDeviceMonitor(const EnhancedDeviceMonitor&) = delete;
  EnhancedDeviceMonitor& operator=(const EnhancedDeviceMonitor&) = delete;

  // Blocks on the caller's thread: initial state, hidden window and
  // notification, then passes of pump, expiry, poll when due and a 0.1 s
  // pause until `exit_flag` is seen. std::runtime_error "Failed to create
  // window" / "Failed to register device notification"; a refused class
  // fails with its Windows code. Window, class and registration stay after
  // it returns; a second run reuses the class and makes a new window.
  void run();
  // From any thread: logs its line and raises `exit_flag`; waits for nothing.
  void stop();

  // Starts both tables afresh from the USB-class query, adds HID paths and
  // reports the table once as "INITIAL_STATE".
  void load_initial_state();

  // One filtered arrival ("PLUGGED_IN") or removal ("PLUGGED_OUT"): the
  // tables change, the lines are logged and the handler is told.
  void handle_usb_event(const Json& device_info, std::string_view event_type);
  // A pending arrival becomes a correlated connected record; false when none is pending.
  bool attempt_device_correlation(const DeviceId& device_id, std::optional<std::string_view> event_id = std::nullopt);
  // Pending arrivals older than the correlation timeout become fallback records.
  void cleanup_expired_pending_events();
  // The notification window's procedure: device-change messages of the
  // maker's devices go to handle_usb_event; every message ends in the
  // default procedure. Errors stay inside (traced to standard error, 0).
  std::intptr_t wnd_proc(platform::device_change::Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam,
                         platform::device_change::LParam lparam);

  // {"connected_devices": [records in table order]}.
  Json state_map() const;

  EventHandler event_handler;
  std::atomic<bool> exit_flag{false};
  std::optional<platform::device_change::Atom> class_atom;
  std::optional<platform::device_change::Hwnd> hwnd;
  platform::device_change::HDevNotify registered = 0;
  DeviceTable connected_devices;
  DeviceTable pending_usb_events;
  double device_correlation_timeout = 5.0;
  Seconds polling_interval;
  bool verbose_logging;
  // Wall-clock stamps, each with the monotonic reading the due tests use.
  double last_poll_time = 0;
  core::Clock::MonoTime last_poll_mono{};
  double last_device_arrival_time = 0;
  core::Clock::MonoTime last_device_arrival_mono{};
  double device_arrival_quiet_period = 10.0;
  ColoredLogger clog;

  const core::Clock& clock() const { return clock_; }
  platform::pnp::PnpDevices& pnp() { return *pnp_; }
  platform::device_change::DeviceChange& device_change() { return *device_change_; }

 private:
  const core::Clock& clock_;
  std::unique_ptr<platform::pnp::PnpDevices> own_pnp_;
  platform::pnp::PnpDevices* pnp_;
  std::unique_ptr<platform::hid::HidBackend> own_hid_;
  platform::hid::HidBackend* hid_;
  std::unique_ptr<platform::DeviceTree> own_tree_;
  platform::DeviceTree* tree_;
  std::unique_ptr<platform::device_change::DeviceChange> own_device_change_;
  platform::device_change::DeviceChange* device_change_;
  core::Sleeper* sleeper_;
};

}  // namespace talvenor::monitors::monitor_enhanced
