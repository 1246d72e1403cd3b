// The bridge service: owns the USB bridges attached to the PC. Its main loop
// enumerates the bridges' debug interfaces through the bridge device registry
// every ten seconds, keeps one debug connection per bridge, names the PC to
// version 1 bridges, reads each bridge's information and settings (cached for
// a minute), applies the desired settings with a read-back, asks for crash
// harvests, keeps one advertisement monitor per bridge and reports every
// bridge that arrives, changes or leaves to its event handler. A registry
// listener adopts and forgets bridges between two ticks; a power watcher
// rebuilds all bridge state after the PC resumes; a watchdog re-enumerates
// bridges that do not come back.
//
//   BridgeService service(options, deps);
//   std::thread t([&] { service.run(); });   // the supervisor's "BridgeService"
//   ...
//   service.stop();                           // run() ends within about a second
//
// Shared state: the connected bridges, the monitors, the persistent
// connections, the path-to-identifier map and the information cache live in
// one table guarded by one mutex. Entries are immutable records replaced
// whole, kept in insertion order, and readers get ordered snapshots.
// Intervals run on the monotonic clock; `last_seen` and the event stamps are
// wall-clock seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_device_registry.h"
#include "bridge/bridge_recover.h"
#include "bridge/bridge_settings.h"
#include "core/clock.h"
#include "core/threads.h"
#include "devices/protocol/fido_hid.h"
#include "platform/power_events.h"
#include "platform/usb_device_events.h"

namespace talvenor::bridge {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view BRIDGE_SERVICE_LOGGER = "talvenor_durer.bridge_service";
inline constexpr std::string_view BRIDGE_SERVICE_THREAD_NAME = "BridgeService";
inline constexpr std::string_view POWER_WATCHER_THREAD_NAME = "BridgePowerEventWatcher";
inline constexpr std::string_view DEVICE_CHANGE_WATCHER_THREAD_NAME = "BridgeDeviceChangeWatcher";

inline constexpr double LIVE_MONITOR_GRACE_SEC = 60.0;
// A bridge left out of the listing while the registry renews its invalidated
// handle is still plugged when its monitor read it successfully this recently.
inline constexpr double RENEWING_HANDLE_READ_SEC = 3.0;
inline constexpr double EXCLUSIVE_MAX_SEC = 1200.0;
inline constexpr double _RECOVERY_REBOOT_MIN_INTERVAL_SEC = 60.0;
inline constexpr double POST_RESET_REENUM_GRACE_SEC = 8.0;
inline constexpr double POST_RESET_REENUM_THROTTLE_SEC = 30.0;
inline constexpr int POST_RESET_REENUM_MAX_ATTEMPTS = 3;
inline constexpr double CONNECTION_META_TTL_SEC = 60.0;
inline constexpr double NOT_KEPT_RETRY_SEC = 3600.0;
inline constexpr double HEARTBEAT_SEC = 60.0;
// Pauses and the wait between ticks: this many steps of one second.
inline constexpr int LOOP_WAIT_STEPS = 10;
// Power event types that count as a wake (resume from suspend, automatic resume).
inline constexpr int WAKE_EVENT_TYPE_RESUME = 7;
inline constexpr int WAKE_EVENT_TYPE_AUTOMATIC = 18;
// Bound of the power watcher's join in stop().
inline constexpr std::chrono::seconds WATCHER_JOIN_TIMEOUT{3};

// The reasons of a bridge change event.
inline constexpr std::string_view REASON_FIRST_RUN = "FIRST_RUN";
inline constexpr std::string_view REASON_NEW_CONNECTION = "NEW_CONNECTION";
inline constexpr std::string_view REASON_CONNECT_EVENT_DEFERRED = "CONNECT_EVENT_DEFERRED";
inline constexpr std::string_view REASON_SETTINGS_CHANGED = "SETTINGS_CHANGED";
inline constexpr std::string_view REASON_DEVICE_INFO_CHANGED = "DEVICE_INFO_CHANGED";
inline constexpr std::string_view REASON_SETTINGS_APPLIED = "SETTINGS_APPLIED";
inline constexpr std::string_view REASON_REPORT_SYNC = "REPORT_SYNC";
inline constexpr std::string_view REASON_DEVICE_DISCONNECTED = "DEVICE_DISCONNECTED";

using ConnectionPtr = BridgeConnectionPtr;

// The effective bridge settings for a bridge identifier (or none); a null or
// non-object result means nothing to apply.
using SettingsCallback = std::function<std::optional<Json>(const std::optional<std::string>& device_id)>;
// (bridge state snapshot, bridge change event).
using BridgeEventHandler = std::function<void(const Json& state, const Json& event)>;
using AdvertisementHandler = std::function<void(const Json& record)>;
using FirmwareEventHandler = std::function<void(const Json& event)>;

// An advertisement monitor as the service sees it.
class AdvMonitor {
 public:
  virtual ~AdvMonitor() = default;
  virtual void start() = 0;
  // Ends the monitor's threads (bounded by the monitor); may throw.
  virtual void stop() = 0;
  // Its reading thread was started at least once.
  virtual bool has_thread() const = 0;
  virtual bool thread_alive() const = 0;
  // The identity it was created with; none when it has none.
  virtual std::optional<std::string> device_id() const = 0;
  virtual bool recovery_in_progress() const = 0;
  // Seconds since the monitor's last successful read, on the monitor's own
  // clock; none when it never read.
  virtual std::optional<double> seconds_since_successful_read() const = 0;
};
using AdvMonitorPtr = std::shared_ptr<AdvMonitor>;

struct AdvMonitorArgs {
  ConnectionPtr connection;
  std::string device_id;
  AdvertisementHandler event_handler;
  SettingsCallback settings_callback;
  std::function<bool(const ConnectionPtr&)> recovery_reboot_cb;
  bool keepalive_enabled = true;
};
using AdvMonitorFactory = std::function<AdvMonitorPtr(AdvMonitorArgs args)>;

// The firmware update monitor as the service sees it.
class UpdateMonitor {
 public:
  virtual ~UpdateMonitor() = default;
  virtual void start() = 0;
  // Ends the monitor's thread with a bound; may throw.
  virtual void stop() = 0;
  // New settings arrived.
  virtual void wake() = 0;
  // Reports a manual install's outcome as a firmware event: (bridge id,
  // previous version, target version, result, error). Empty when the monitor
  // has no such report.
  using FirmwareEventFn =
      std::function<void(const std::string& bridge_id, const std::optional<std::string>& previous,
                         const std::string& target, const std::string& result, const std::optional<std::string>& error)>;
  virtual FirmwareEventFn firmware_event() { return {}; }
};
using UpdateMonitorPtr = std::shared_ptr<UpdateMonitor>;

// An immutable connected_bridges entry. The registry hook writes the first
// four fields only (`main_loop` false); the main loop writes all of them.
struct BridgeEntry {
  ConnectionPtr connection;
  Json info = Json::object();
  std::optional<BridgeSettings> settings;
  double last_seen = 0.0;  // wall-clock seconds
  bool main_loop = false;
  bool connect_event_emitted = false;
  std::optional<BridgeSettings> last_reported_settings;
  std::vector<std::string> settings_refused_logged;
  Json settings_not_taken = Json::object();
  double settings_not_taken_at = 0.0;  // monotonic seconds, 0 never
  std::vector<std::pair<std::string, Json>> settings_not_taken_logged;
};
using BridgeEntryPtr = std::shared_ptr<const BridgeEntry>;

// The information cache's record of one bridge.
struct ConnectionMeta {
  Json info = Json::object();
  std::optional<BridgeSettings> settings;
  double refreshed_at = 0.0;  // monotonic seconds
};
using ConnectionMetaPtr = std::shared_ptr<const ConnectionMeta>;

struct UpdateMonitorArgs {
  std::string update_url;
  int check_interval = 3600;
  FirmwareEventHandler firmware_event_handler;
  // Ordered snapshot of the connected bridges.
  std::function<std::vector<std::pair<std::string, BridgeEntryPtr>>()> bridge_records;
  // A reason text while a sign-in may be under way.
  std::function<std::optional<std::string>()> sign_in_busy;
};
using UpdateMonitorFactory = std::function<UpdateMonitorPtr(UpdateMonitorArgs args)>;

// A map of the service's table: insertion order, single operations atomic
// under the table's one mutex; values are cheap to copy (shared records).
template <class V>
class SharedOrderedMap {
 public:
  explicit SharedOrderedMap(std::mutex& mu) : mu_(mu) {}
  std::optional<V> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    for (const auto& kv : items_)
      if (kv.first == key) return kv.second;
    return std::nullopt;
  }
  // Replaces in place (keeping the position) or appends.
  void put(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    for (auto& kv : items_)
      if (kv.first == key) {
        kv.second = std::move(value);
        return;
      }
    items_.emplace_back(key, std::move(value));
  }
  std::optional<V> pop(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) {
        V v = std::move(it->second);
        items_.erase(it);
        return v;
      }
    return std::nullopt;
  }
  // Replaces the value of `key` with fn(old) in one step; false when absent.
  // `fn` must not reach the table.
  template <class F>
  bool update(const std::string& key, F&& fn) {
    std::lock_guard lock(mu_);
    for (auto& kv : items_)
      if (kv.first == key) {
        kv.second = fn(kv.second);
        return true;
      }
    return false;
  }
  // Sets `key` to fn(old) in one step, old null when absent (then appended).
  // `fn` must not reach the table.
  template <class F>
  void put_with(const std::string& key, F&& fn) {
    std::lock_guard lock(mu_);
    for (auto& kv : items_)
      if (kv.first == key) {
        kv.second = fn(static_cast<const V*>(&kv.second));
        return;
      }
    items_.emplace_back(key, fn(static_cast<const V*>(nullptr)));
  }
  // Removes `key` only while it still maps to `value`; true when removed.
  bool erase_if_same(const std::string& key, const V& value) {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) {
        if (!(it->second == value)) return false;
        items_.erase(it);
        return true;
      }
    return false;
  }
  bool contains(const std::string& key) const { return get(key).has_value(); }
  bool empty() const {
    std::lock_guard lock(mu_);
    return items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::vector<std::pair<std::string, V>> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) out.push_back(kv.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }
  // Empties the map in one step and hands over what it held.
  std::vector<std::pair<std::string, V>> take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex& mu_;
  std::vector<std::pair<std::string, V>> items_;
};

// A manual-reset flag threads can wait on.
class WakeEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `timeout` of real time; true when the flag is set. `cancel`
  // (also woken by notify()) ends the wait early.
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& cancel = {});
  void notify();

 private:
  mutable std::mutex mu_;  // guards set_; pairs with cv_
  std::condition_variable cv_;
  bool set_ = false;
};

struct BridgeServiceOptions {
  bool send_keepalives = true;
  std::string update_url;  // empty: the cloud-sync configuration's default
  int update_check_interval = 3600;
  SettingsCallback settings_callback;
  BridgeEventHandler event_handler;
  AdvertisementHandler advertisement_handler;
  bool enable_advertisement_monitoring = true;
  FirmwareEventHandler firmware_event_handler;
  // sign_in_in_progress over the event pipeline; empty: never busy.
  std::function<std::optional<std::string>()> sign_in_busy;
};

// Everything the service reaches outside itself. Empty members take the
// process's real facility, unless noted as absent.
struct BridgeServiceDeps {
  const core::Clock* clock = nullptr;  // null: the system clock
  // Pauses and the wait between ticks; null: real one-second waits cut short by stop().
  core::Sleeper* sleeper = nullptr;

  // The bridge device registry.
  std::function<RegistryDevices()> list_devices;
  std::function<void(const RegistryListener&)> registry_add_listener;
  std::function<void(const RegistryListener&)> registry_remove_listener;
  std::function<void(const std::string& path)> invalidate_path;
  // The paths whose handle was invalidated and that the registry has not looked at again.
  std::function<std::vector<std::string>()> invalidated_pending;
  // Drops and closes the management client cache's client of a bridge that left, so
  // its sessions, session leases and reader do not outlive the bridge.
  std::function<void(const std::string& path)> drop_mgmt_client;

  // A new debug connection over a registry device; empty: DebugConnection.
  std::function<ConnectionPtr(const RegistryDevice&)> make_connection;
  // The bridge's device information (may throw); absent: the bridge gives none.
  std::function<std::optional<Json>(const ConnectionPtr&)> get_info;
  std::function<std::optional<BridgeSettings>(const ConnectionPtr&)> read_bridge_settings;
  std::function<bool(const BridgeSettings&, const ConnectionPtr&)> set_bridge_settings;
  std::function<bool(const ConnectionPtr&)> v2_eligible;
  std::function<void(const ConnectionPtr&, const std::string& name)> set_computer_name;
  std::function<std::string()> computer_name;
  // _harvest_bridge_crash_when_due of the process's crash schedule.
  std::function<void(const ConnectionPtr&, const std::string& serial, std::string_view where)> harvest_crash;
  // Absent: no monitor can be made (installation fails and is logged).
  AdvMonitorFactory make_adv_monitor;
  // Absent: no firmware update monitor.
  UpdateMonitorFactory make_update_monitor;
  // The other-devices reporting policy; absent: inactive.
  std::function<bool()> policy_active;
  // The legacy computer-name program clean-up.
  std::function<void()> disable_legacy_name_service;
  // Power events (logind); the device-change source (udev "usb").
  std::function<std::unique_ptr<platform::PowerEventSource>()> open_power_events;
  std::function<std::unique_ptr<platform::UsbDeviceEventSource>()> open_usb_device_events;
  // The bridges' FIDO interfaces (the CTAP probe); may throw.
  std::function<std::vector<devices::fido_hid::HidDescriptor>()> list_ctap_descriptors;
  // Recovery of last resort.
  std::function<bool(const RebootOptions&)> crash_reboot_bridge;
  std::function<std::vector<std::string>(const RebootLog&)> reset_wedged_bridges;
  std::function<int()> reenumerate_bridges;
  // "BRIDGE: " console lines, written and flushed.
  std::function<void(const std::string& line)> console;
  // The retry pause of the watchers after a failed wait; null: real 5 s.
  core::Sleeper* watcher_sleeper = nullptr;
  // Requested first thing in stop(): what the callbacks wait for on the
  // service's threads (the settings callback's console fetch) ends with it.
  std::stop_source cancel;
};

// Held in a shared pointer, the service stays alive while the registry runs
// its hook or a monitor its reboot callback; otherwise its owner outlives
// both (the destructor removes the listener).
class BridgeService : public std::enable_shared_from_this<BridgeService> {
 public:
  BridgeService(BridgeServiceOptions options = {}, BridgeServiceDeps deps = {});
  ~BridgeService();
  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // Blocks until stop(): startup(), then ticks and waits. A stop wins over a
  // later run: once stop() was called, run() returns at once.
  void run();
  // The start-up of run(): registers the registry listener, starts the update
  // monitor and the power watcher; nothing once stop() was called.
  void startup();
  // Removes the listener, stops monitors, drops connections, stops the update
  // monitor and joins the power watcher with a bound. For good: the service
  // never runs again.
  void stop();

  // ---- predicates and hooks
  bool _should_harvest_advertisements();
  bool _should_read_advertisements();
  void set_adv_read_needed(std::function<bool()> predicate);
  // The sign-in monitor's FIDO test; empty: none.
  void set_webauthn_monitor(std::function<bool()> is_fido_in_progress);
  // The badge firmware push service's activity flag, for the recovery gate.
  void set_push_active_query(std::function<bool()> is_push_active);
  // The settings wake flag (the pipeline sets it when settings arrive).
  void set_settings_wake_event() { _settings_wake_event.set(); settings_cv_notify(); }
  UpdateMonitorPtr update_monitor() const { return update_monitor_.load(); }

  // ---- registry hook
  // Nothing once stopped. During an exclusive period a CONNECTED or
  // DISCONNECTED notice is kept (the latest per path) and handled when the
  // period ends; other notices are dropped.
  void _on_registry_event(const std::string& evt, const std::optional<std::string>& device_path);
  // Handles the notices kept during an exclusive period that has ended.
  void _replay_deferred_registry_events();
  std::size_t deferred_registry_events() const;
  void on_registry_payload(const std::string& evt, const RegistryPayload& payload);
  std::pair<RegistryDevice, std::vector<std::optional<std::string>>> _registry_device_for(
      const std::string& device_path);

  // ---- monitors
  // A monitor for a console command's reset: the service's advertisement
  // handler and settings callback, no recovery reboot, keepalive on; built,
  // not started or stored. Throws when none can be built.
  AdvMonitorPtr build_command_adv_monitor(const ConnectionPtr& connection, const std::string& device_id) const;
  // Removes / stores a monitor under the monitor lock; store returns the
  // monitor it displaced, if any.
  std::optional<AdvMonitorPtr> pop_adv_monitor(const std::string& key);
  AdvMonitorPtr store_adv_monitor(const std::string& key, AdvMonitorPtr monitor);
  AdvMonitorPtr _install_adv_monitor(const std::string& key, const std::string& device_id,
                                     const ConnectionPtr& connection);
  void _rebind_to_registry_device(const ConnectionPtr& conn);

  // ---- main loop pieces (public for tests)
  // One tick; false when it was cut short: an exclusive period holds the
  // bridges, or an empty listing came while cached bridges still have live
  // monitors (no disconnects are concluded then).
  bool tick();
  void end_of_tick();
  void wait_between_ticks();

  // ---- wake and soft reset
  void _start_power_event_watcher();
  // Joins a watcher whose body has ended (one without an event source ends at once), so no
  // ended thread waits for the stop: a process ended before the stop leaves none unjoined.
  void _join_ended_watchers();
  void _start_device_change_watcher();
  void _soft_reset_after_wake();
  void _soft_reset_hid_state(const std::string& reason);
  bool _bridge_ctap_descriptor_present();
  void set_wake_event() { _wake_event.set(); }
  bool wake_event_set() const { return _wake_event.is_set(); }

  // ---- exclusive period
  void begin_exclusive();
  void end_exclusive();
  bool exclusive_active();

  // ---- last resort
  std::atomic<bool> recovery_crash_reboot_enabled{true};
  bool _maybe_crash_reboot_bridge(const ConnectionPtr& conn = nullptr);
  bool _bridge_has_live_monitor(const std::string& bridge_id);
  // Whether an unlisted bridge is only waiting for the registry to renew its handle.
  bool _renewing_handle(const std::string& bridge_id);
  void _arm_rediscovery_watchdog(const std::string& reason);
  void _maybe_reenumerate_after_reset();

  // ---- views
  std::vector<std::pair<std::string, BridgeEntryPtr>> bridge_records() const { return connected_bridges.items(); }
  // {"connected_bridges": [...]} in the map's order.
  Json bridge_state_snapshot() const;
  bool stop_requested() const { return stop_flag_.load(); }
  bool first_run() const { return first_run_.load(); }
  int blind_enum_ticks() const { return _blind_enum_ticks.load(); }
  std::optional<double> awaiting_rediscovery_since() const;
  int reenum_attempts() const { return _reenum_attempts.load(); }
  const BridgeServiceOptions& options() const { return options_; }
  bool power_watcher_started() const;
  // True once the power watcher has been started, has ended and has been joined.
  bool power_watcher_joined() const;
  bool registry_listener_installed() const;

  // The table.
 private:
  mutable std::mutex table_mu_;  // the one lock of the five maps below

 public:
  SharedOrderedMap<BridgeEntryPtr> connected_bridges{table_mu_};
  SharedOrderedMap<AdvMonitorPtr> advertisement_monitors{table_mu_};
  SharedOrderedMap<ConnectionPtr> persistent_connections{table_mu_};
  SharedOrderedMap<std::string> path_to_connection_id{table_mu_};
  SharedOrderedMap<ConnectionMetaPtr> _connection_meta_cache{table_mu_};

 private:
  struct StepState;
  void _handle_registry_event(const std::string& evt, const std::string& path);
  void per_bridge_step(const ConnectionPtr& connection);
  bool refresh_phase(const ConnectionPtr& connection, StepState& st);
  void choose_reasons(StepState& st);
  void apply_desired_settings(StepState& st);
  void report_phase(StepState& st);
  void send_disconnected(const BridgeEntryPtr& entry);
  // The left bridge's management client, dropped from the cache; errors are logged.
  void _drop_mgmt_client(const std::string& path);
  void reconcile_monitors();
  void pause_steps();
  bool exclusive_pause();
  void power_watcher_body(std::stop_token st);
  void device_change_watcher_body(std::stop_token st);
  void settings_cv_notify() { _settings_wake_event.notify(); }
  void console(const std::string& line);
  // Runs `fn` on this service, kept alive for the call when it is shared;
  // nothing when a shared service is gone.
  template <class F>
  static void with_service(const std::weak_ptr<BridgeService>& weak, bool shared, BridgeService* raw, F&& fn) {
    if (!shared) {
      fn(*raw);
      return;
    }
    if (const std::shared_ptr<BridgeService> keep = weak.lock()) fn(*keep);
  }
  double mono() const;
  double wall() const;

  BridgeServiceOptions options_;
  BridgeServiceDeps deps_;
  const core::Clock& clock_;
  core::SignalSleeper own_sleeper_;
  core::Sleeper* sleeper_;
  core::SignalSleeper own_watcher_sleeper_;
  core::Sleeper* watcher_sleeper_;

  // Set by stop() and never cleared, so a stop that comes before run() is not lost.
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> first_run_{true};
  WakeEvent _wake_event;
  WakeEvent _settings_wake_event;

  std::atomic<std::shared_ptr<UpdateMonitor>> update_monitor_;
  std::mutex update_monitor_mu_;  // orders a start-up's monitor start against stop()
  std::atomic<std::shared_ptr<const std::function<bool()>>> adv_read_needed_;
  std::atomic<std::shared_ptr<const std::function<bool()>>> fido_in_progress_;
  std::atomic<std::shared_ptr<const std::function<bool()>>> push_active_;

  std::recursive_mutex _adv_monitors_lock;  // multi-step changes of advertisement_monitors
  // Holds _adv_monitors_lock. stop() does not wait for it (a holder may be
  // stopping monitors for seconds): a holder letting go after a stop ends
  // every monitor still in the map, one it installed after stop's walk too.
  class AdvMonitorsHold {
   public:
    explicit AdvMonitorsHold(BridgeService& s) : s_(s), lock_(s._adv_monitors_lock) {}
    ~AdvMonitorsHold() { s_._end_monitors_left_after_stop(); }
    AdvMonitorsHold(const AdvMonitorsHold&) = delete;
    AdvMonitorsHold& operator=(const AdvMonitorsHold&) = delete;

   private:
    BridgeService& s_;
    std::lock_guard<std::recursive_mutex> lock_;
  };
  void _end_monitors_left_after_stop() noexcept;

  mutable std::mutex deferred_mu_;  // guards deferred_registry_
  // Registry notices kept during an exclusive period: (path, event), one per
  // path, in the order of their latest arrival.
  std::vector<std::pair<std::string, std::string>> deferred_registry_;

  mutable std::mutex registry_cb_mu_;  // guards registry_cb_
  RegistryListener registry_cb_;

  mutable std::mutex watchers_mu_;  // guards the two watcher threads
  std::optional<core::NamedThread> power_thread_;
  std::optional<core::NamedThread> device_change_thread_;

  // Exclusive period: the expiry compares and clears under this mutex.
  std::mutex exclusive_mu_;
  bool exclusive_ = false;
  double exclusive_since_ = 0.0;  // monotonic

  std::mutex recovery_reboot_mu_;  // the crash-reboot throttle, gate and stamp as one step
  double last_recovery_reboot_ts_ = 0.0;  // monotonic, 0 never

  std::atomic<double> _awaiting_rediscovery_since{0.0};  // monotonic, 0 not armed
  std::atomic<int> _reenum_attempts{0};
  std::atomic<double> _last_reenum_ts{0.0};
  std::atomic<int> _blind_enum_ticks{0};

  // Kept by run() across ticks (service thread only).
  std::string computer_name_;
  double last_heartbeat_ = 0.0;
  std::vector<ConnectionPtr> current_connections_;
  std::vector<std::string> current_connection_ids_;
};

// The connection identifier: "DebugConnection(<path>)".
std::string connection_id_of(const ConnectionPtr& connection);
// The first "#<12 hex>#" group of `text`, its twelve characters as they stand.
std::optional<std::string> fallback_device_id(std::string_view text);
// Python's truth of a JSON value.
bool json_truthy(const Json& value);

// The log block of a bridge change event and the one debug line of an
// advertisement, for following the service by eye; never installed by the
// service itself.
void demo_event_handler(const Json& state, const Json& event);
void demo_advertisement_handler(const Json& advertisement);

}  // namespace talvenor::bridge
