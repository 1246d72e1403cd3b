// The unified device monitor: learns of the maker's USB devices, identifies
// each through its CTAP HID or its PIV smart-card interface, and reports
// arrivals, updates and removals.
//
// This file holds the module layer (constants, the reader listing with its
// stale-context recovery), the console logger `ColoredLogger` and the monitor
// object with its FIDO-activity checks. The monitor takes no lock: every
// operation runs on the monitor's thread once it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/device_change.h"
#include "platform/pnp_devices.h"

#include "badge/firmware/badge_fw_push_service.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/wait_event.h"
#include "monitors/colored_logger.h"
#include "monitors/pcsc_cards.h"

namespace talvenor::devices::named_pipe {
class Server;
}

namespace talvenor::monitors::monitor_unified {

using Json = nlohmann::ordered_json;

// ATR of the maker's PIV card, upper-case hex without separators.
inline constexpr std::string_view TALVENOR_PIV_ATR = "3BF89500008011FE0073C8400000900069";
inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_unified";

// pcsc-lite is linked, so the library is always there; a monitor option turns
// PIV detection off for the no-PC/SC path.
inline constexpr bool SMARTCARD_AVAILABLE = true;

// The module logger "talvenor_durer.monitor_unified".
core::logging::Logger& module_logger();

// Seconds as the log lines show them: "%.1f".
std::string one_decimal(double seconds);

// True when `atr`, written as upper-case hex without separators, is TALVENOR_PIV_ATR.
bool is_talvenor_piv_atr(std::span<const std::uint8_t> atr);

// The readers of `library`. A list-readers failure is taken for a stale
// context: one DEBUG line, a context reset and one more listing, whose
// failure reaches the caller. Other failures reach the caller at once.
std::vector<pcsc_cards::Reader> get_smartcard_readers(core::logging::Logger& logger,
                                                      pcsc_cards::Library& library = pcsc_cards::system_library());

// A listed device's vendor information as a record (byte strings as text).
Json vendor_info_json(const devices::CtapVendorInfo& info);

// The monitor's console and log writer: one method per kind of event.
class ColoredLogger {
 public:
  ColoredLogger(core::logging::Logger& logger_instance, bool verbose = false,
                colored_logger::Console console = colored_logger::process_console(),
                const core::Clock& clock = core::system_clock());

  std::string _get_timestamp() const { return writer_.timestamp(); }
  void _log_colored(std::string_view level, std::string_view message, std::string_view color = {},
                    std::string_view prefix = {}) {
    writer_.write(level, message, color, prefix);
  }

  std::string usb_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void device_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt,
                    bool success = true);
  void ctap_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void piv_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void poll_event(std::string_view message);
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

// Sleeps that end at once when `stop` is set (true then), timed on `clock`.
class StopEventSleeper final : public core::Sleeper {
 public:
  StopEventSleeper(core::WaitEvent& stop, const core::Clock& clock) : stop_(stop), clock_(clock) {}
  bool sleep_for(core::Clock::Duration d) override;
  using core::Sleeper::sleep_for;

 private:
  core::WaitEvent& stop_;
  const core::Clock& clock_;
};

// What the monitor is built with beside the constructor's named arguments.
struct MonitorEnvironment {
  const core::Clock* clock = &core::system_clock();
  colored_logger::Console console = colored_logger::process_console();
  core::logging::Logger* logger = nullptr;  // none: module_logger()
  bool smartcard_available = SMARTCARD_AVAILABLE;
  // The CTAP listing; empty: devices::ctap_cofferons::list.
  std::function<std::vector<devices::CtapVendorInfo>()> ctap_list;
  // The PC/SC library; none: the process's.
  pcsc_cards::Library* pcsc = nullptr;
  // The monitor's pauses; none: sleeps on the monitor's stop event and clock.
  core::Sleeper* sleeper = nullptr;
  // The hidden window and its notices; none: the process's (udev).
  platform::device_change::DeviceChange* device_change = nullptr;
  // The USB-class device query of the initial state; none: the device tree's.
  platform::pnp::PnpDevices* pnp = nullptr;
};

// A device's interface map: interface type ("CTAP", "CCID", ...) to path.
// Shared between `device_interface_paths` and the records that refer to it,
// so later correlations show in the records.
using InterfaceMapPtr = std::shared_ptr<Json>;

// A device record: its fields in insertion order, and the interface map its
// `interface_paths` refers to (rendered in its place when read).
struct DeviceRecord {
  Json fields = Json::object();
  InterfaceMapPtr interface_paths;  // none: the record has no such field
  // The record as delivered: `fields` with `interface_paths` filled in.
  Json render() const;
};

// Device identifier to record, in insertion order; a replaced record keeps
// its place.
class DeviceTable {
 public:
  bool contains(const std::string& device_id) const { return find(device_id) != nullptr; }
  const DeviceRecord* find(const std::string& device_id) const;
  DeviceRecord* find(const std::string& device_id);
  void set(const std::string& device_id, DeviceRecord record);
  bool erase(const std::string& device_id);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, DeviceRecord>>& entries() const { return entries_; }
  // Every record rendered, in order.
  Json render_list() const;

 private:
  std::vector<std::pair<std::string, DeviceRecord>> entries_;
};

using EventHandler = std::function<void(const Json& state, const Json& event)>;
using FidoActivity = badge::badge_fw_push_service::FidoActivity;

class UnifiedDeviceMonitor {
 public:
  explicit UnifiedDeviceMonitor(EventHandler event_handler = nullptr, double polling_interval = 10.0,
                                bool verbose_logging = false,
                                std::shared_ptr<devices::named_pipe::Server> named_pipe_server = nullptr,
                                MonitorEnvironment env = {});
  // The window class goes with the monitor: its procedure reaches this object.
  ~UnifiedDeviceMonitor();
  UnifiedDeviceMonitor(const UnifiedDeviceMonitor&) = delete;
  UnifiedDeviceMonitor& operator=(const UnifiedDeviceMonitor&) = delete;

  // The monitor thread's body: the initial state, the hidden window, then
  // passes of dispatch, poll when due, removals and a 0.1 s pause until
  // stop. std::runtime_error "Failed to create window" or "Failed to
  // register device notification"; a class that cannot be registered fails
  // with its Windows code. The window and its registration are released on
  // every way out (hwnd and registered keep their values). A stop that came
  // before or during the initial state ends run before the window exists.
  void run();
  // From any thread: raises the exit flag and cuts the monitor's waits
  // short; returns at once. The monitor thread drops the pending removals.
  void stop();
  // Rebuilds `connected_devices` from the USB query, the CTAP listing and
  // the PC/SC readers, then sends the INITIAL_STATE notices.
  void load_initial_state();

  void set_webauthn_monitor(std::shared_ptr<FidoActivity> webauthn_monitor);
  // A FIDO operation in progress, or one ended within the quiet window.
  bool _is_fido_recently_active();
  // Waits up to `watch_sec` (monotonic `clock`) for `is_in_progress` to
  // answer true, checking every `poll_sec`; a failing check or an
  // interrupted pause ends the watch with false. Pauses go to `sleeper`
  // (none: real pauses on `clock`).
  static bool _watch_for_fido_start(const std::function<bool()>& is_in_progress, double watch_sec,
                                    double poll_sec = 0.05, const core::Clock& clock = core::system_clock(),
                                    core::Sleeper* sleeper = nullptr);

  // The identifier of the first connected device (in entry order) whose
  // `usb_instance_path` is the upper-case USB composite form of the maker's
  // ids; none when there is none or the walk fails (an error line).
  std::optional<std::string> extract_device_serial_from_hid_path(std::string_view hid_path);
  // "CTAP", "CCID" or "UNKNOWN" from the path's lower-case form.
  static std::string determine_interface_type(std::string_view device_path);
  // Records the device's path of that interface type and returns the
  // device's live interface map.
  InterfaceMapPtr correlate_interface_paths(const std::string& device_id, const std::string& device_path,
                                            const std::string& interface_type);

  // Identifies an arriving device over CTAP, then PIV, in up to
  // `max_retries` + 1 attempts (none: `max_detection_retries`); true when
  // it was entered into `connected_devices`.
  bool detect_device_with_retry(const std::string& device_id, const Json& device_info, const std::string& event_id,
                                std::optional<int> max_retries = std::nullopt);
  // Enters or merges the device's entry from a CTAP vendor info map.
  void _process_ctap_device(const std::string& device_id, Json ctap_info, const std::string& usb_instance_path,
                            const std::string& usb_device_path, const std::string& event_id);
  // Probes one reader for the arriving device's PIV card; true when the
  // device was entered. Never throws.
  bool _try_piv_reader(const pcsc_cards::Reader& reader, const std::string& device_id,
                       const std::string& usb_instance_path, const std::string& usb_device_path,
                       const std::string& event_id);

  // A device-change notice: the pipe delivery (with a pipe server), then the
  // handler delivery (with a handler; for `handler_only_without_pipe`
  // notices only when there is no pipe server).
  struct Notice {
    std::optional<std::string> device_id;  // none: the initial state
    std::string change;
    Json further = Json::object();  // the pipe event's fields after `timestamp`
    bool cooldown = false;          // subject to the per-device pipe cooldown
    bool handler_only_without_pipe = false;
    // State lines around the pipe delivery and the failure's error line;
    // empty: none, and a generic failure line.
    std::string sending_line, delivered_line, failure_line;
  };
  // The table must already hold the change. A failing pipe delivery is
  // logged and the handler still called; a failing handler reaches the caller.
  void send_device_change_notice(const Notice& notice);

  // The hidden window's procedure: device-change messages naming the
  // maker's devices become handle_event calls; everything goes on to the
  // default procedure (but a HID name no device correlates with: 0).
  std::intptr_t wnd_proc(platform::device_change::Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam,
                         platform::device_change::LParam lparam);

  // One plug-in ("PLUGGED_IN": detection, table entry, notice) or unplug
  // ("PLUGGED_OUT": removal deferred) of the event record's device.
  void handle_event(const Json& event, const std::string& change);

  // One poll cycle (number `cycle`): the CTAP listing compared with the
  // table, updates and new devices announced, missing devices deferred.
  // Failures reach the caller (the main loop's guard).
  void _poll_cycle(int cycle);

  // Confirms every pending removal whose grace period has run out, in the
  // order they were deferred.
  void _process_pending_removals();
  void _finalize_device_removal(const std::string& device_id);
  // Monotonic seconds on the monitor's clock.
  double monotonic_seconds() const;

  // Fields, in the order the constructor sets them.
  EventHandler event_handler;
  std::shared_ptr<devices::named_pipe::Server> named_pipe_server;
  std::atomic<bool> exit_flag{false};        // cleared when built, never by run
  std::optional<std::uint16_t> class_atom;  // window pieces: set by the loop
  std::optional<std::uintptr_t> hwnd;
  bool registered = false;
  DeviceTable connected_devices;
  // Device id to the monotonic seconds its removal was deferred, in the order deferred.
  std::vector<std::pair<std::string, double>> pending_removals;
  double removal_grace_period = 3.0;
  // Monotonic seconds of each device's last pipe notice (the cooldown's base).
  std::map<std::string, double> last_pipe_notification;
  double pipe_notification_cooldown = 2.0;
  double polling_interval;
  // Monotonic seconds; -inf: never (the first poll is due at once).
  double last_poll_time = -std::numeric_limits<double>::infinity();
  double last_device_arrival_time = -std::numeric_limits<double>::infinity();
  double device_arrival_quiet_period = 2.0;
  std::shared_ptr<FidoActivity> _webauthn_monitor;
  double _fido_quiet_window_sec = 2.0;
  double _fido_arrival_max_wait_sec = 30.0;
  double smartcard_reader_init_delay = 2.0;
  double ctap_detection_delay = 0.5;
  int max_detection_retries = 3;
  double retry_delay = 1.0;
  std::map<std::string, InterfaceMapPtr> device_interface_paths;
  ColoredLogger clog;

  const core::Clock& clock() const { return *clock_; }
  bool smartcard_available() const { return smartcard_available_; }
  // Set by stop: every remaining wait of the monitor returns at once.
  core::WaitEvent& stop_event() { return stop_event_; }
  // Pauses `seconds`; true when cut short by the stop event.
  bool sleep(double seconds);
  core::Sleeper& sleeper() { return *sleeper_; }
  pcsc_cards::Library& pcsc() const { return *pcsc_; }
  platform::device_change::DeviceChange& device_change() const { return *device_change_; }

 private:
  // The three passes of the initial state.
  void initial_usb_pass();
  void initial_ctap_pass();
  void initial_pcsc_pass();
  // Once the exit flag is seen: pending removals are dropped, never confirmed.
  void drop_pending_removals_after_stop();

  // Sets `ctap_device_path`, `ccid_device_path` and `interface_paths` of the
  // stored entry from the device's interface map.
  // _process_ctap_device's merge into a stored record that is a map.
  void merge_ctap_fields(const std::string& device_id, DeviceRecord& stored, Json ctap_info,
                         const std::string& usb_instance_path, const std::string& usb_device_path,
                         const std::string& hid_path, const std::string& event_id);
  void attach_interface_paths(const std::string& device_id, DeviceRecord& entry, const std::string& ctap_default);

  const core::Clock* clock_;
  bool smartcard_available_;
  core::WaitEvent stop_event_{core::WaitEvent::Reset::manual};
  std::function<std::vector<devices::CtapVendorInfo>()> ctap_list_;
  pcsc_cards::Library* pcsc_;
  StopEventSleeper stop_sleeper_{stop_event_, *clock_};
  core::Sleeper* sleeper_;
  std::unique_ptr<platform::device_change::DeviceChange> own_device_change_;
  platform::device_change::DeviceChange* device_change_;
  std::unique_ptr<platform::pnp::PnpDevices> own_pnp_;
  platform::pnp::PnpDevices* pnp_;
};

}  // namespace talvenor::monitors::monitor_unified
