// The live list of plugged-in bridges: a polling thread lists the bridges'
// debug HID interfaces, holds one open device per present bridge keyed by its
// device path, and tells listeners when a bridge arrives ("CONNECTED") or
// leaves ("DISCONNECTED"); every completed pass ends with "STATE". The last 64
// arrivals and departures stay in a ring for diagnostics. A caller that
// suspects a held handle has gone stale invalidates its path: the handle is
// closed at once and the next pass reports the bridge CONNECTED again.
//
// The process has one registry, reached through the free functions at the
// end (list_devices, invalidate_path, add_listener, ...). Around it: the
// monitor the supervisor runs, which logs every event, and the console
// viewer's entry (bridge_device_registry_main.cpp).
//
// Device paths are byte strings (std::string) and compare bytewise; as text
// they read one character per byte (Latin-1, platform::utf8::from_latin1).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/packed_json_ring.h"
#include "core/threads.h"
#include "devices/protocol/hid_debug.h"
#include "platform/hid.h"

namespace talvenor::bridge {

inline constexpr std::string_view BRIDGE_DEVICE_REGISTRY_LOGGER = "talvenor_durer.bridge_device_registry";
inline constexpr double REGISTRY_POLL_INTERVAL_SEC = 2.0;
inline constexpr std::size_t REGISTRY_EVENT_HISTORY_MAX = 64;
inline constexpr std::string_view REGISTRY_THREAD_NAME = "BridgeDeviceRegistry";
inline constexpr std::string_view REGISTRY_MONITOR_THREAD_NAME = "BridgeDeviceRegistryMonitor";
inline constexpr std::chrono::seconds REGISTRY_STOP_JOIN_TIMEOUT{3};

inline constexpr std::string_view REGISTRY_CONNECTED = "CONNECTED";
inline constexpr std::string_view REGISTRY_DISCONNECTED = "DISCONNECTED";
inline constexpr std::string_view REGISTRY_STATE = "STATE";

using RegistryDevice = std::shared_ptr<devices::DebugHidDevice>;
using RegistryDevices = std::vector<RegistryDevice>;

// Payload of CONNECTED and DISCONNECTED: the path and the number of devices
// held right after the change.
struct RegistryPathEvent {
  std::string device_path;
  std::size_t count = 0;
};

// One held device in the state.
struct RegistryDeviceEntry {
  std::optional<std::string> device_path;  // none when the device cannot tell it
  std::string repr;                        // "CtapHidDevice(<path>)"
};

// The registry's state (get_state), and the payload of STATE.
struct RegistryState {
  std::size_t count = 0;
  std::vector<RegistryDeviceEntry> devices;
};

using RegistryPayload = std::variant<RegistryPathEvent, RegistryState>;

// A listener; its identity (for remove_listener) is the pointer.
using RegistryListenerFn = std::function<void(const std::string& evt, const RegistryPayload& payload)>;
using RegistryListener = std::shared_ptr<const RegistryListenerFn>;
inline RegistryListener make_registry_listener(RegistryListenerFn fn) {
  return std::make_shared<const RegistryListenerFn>(std::move(fn));
}

// JSON forms, device paths as their Latin-1 text (null when none), keys in
// the payload's order: {"device_path", "count"} or {"count", "devices"}.
nlohmann::ordered_json to_json(const RegistryState& state);
nlohmann::ordered_json to_json(const RegistryPayload& payload);
// One-line text form of a payload, every key with its value:
// {'device_path': '/dev/hidraw3', 'count': 1}.
std::string payload_text(const RegistryPayload& payload);

// Lists the bridges' debug interfaces; every device returned is open.
using RegistryLister = std::function<RegistryDevices()>;
// The bridge-exclusive latch: true while the pass must stand still.
using ExclusiveQuery = std::function<bool()>;

struct BridgeDeviceRegistryOptions {
  double poll_interval = REGISTRY_POLL_INTERVAL_SEC;
  // The listing; empty: the debug interfaces on `backend`.
  RegistryLister list_devices;
  // Where the default listing looks; null: hidraw under /sys and /dev.
  platform::hid::HidBackend* backend = nullptr;
  // Asked at the start of every pass; empty: the management channel's latch.
  ExclusiveQuery bridge_exclusive_active;
  // Waits between passes and record time stamps; null: the system clock.
  const core::Clock* clock = nullptr;
};

class BridgeDeviceRegistry {
 public:
  explicit BridgeDeviceRegistry(BridgeDeviceRegistryOptions options = {});
  // Stops the thread and waits for it without a bound; the held devices close.
  ~BridgeDeviceRegistry();
  BridgeDeviceRegistry(const BridgeDeviceRegistry&) = delete;
  BridgeDeviceRegistry& operator=(const BridgeDeviceRegistry&) = delete;

  // Starts the polling thread; returns at once while one runs. After stop(),
  // once the old thread has ended, a new one starts.
  void start();
  // Asks the thread to end and waits at most 3 s for it. Held devices stay
  // held and open, listeners stay registered.
  void stop();
  // The held devices in arrival order; starts a never-started registry first.
  // Callers use them and never close them.
  RegistryDevices list_devices();
  void add_listener(RegistryListener cb);
  // Removes the first registration of that same pointer; others are ignored.
  void remove_listener(const RegistryListener& cb);
  // Closes and drops the held device of that path and re-arms its detection:
  // the next pass reports it CONNECTED when it is still listed.
  void invalidate_path(const std::string& device_path);
  RegistryState get_state();
  // Copy of the ring, oldest first: {"event", "device_path", "count_after", "timestamp"}.
  std::vector<nlohmann::ordered_json> get_event_history();
  // Sorted Latin-1 texts of the paths invalidated and not yet re-armed.
  std::vector<std::string> invalidated_pending();

  double poll_interval() const { return poll_interval_.load(); }
  void set_poll_interval(double seconds) { poll_interval_.store(seconds); }
  // The thread is running (for tests and the supervisor's checks).
  bool is_running() const;
  std::size_t listener_count();

  // The registry's lock and pending set, for a caller that reports them
  // under the lock (the registry-state console command).
  std::recursive_mutex& lock() { return lock_; }
  const std::set<std::string>& invalidated_pending_locked() const { return invalidated_pending_; }

 private:
  void run_loop();
  // One pass; `last_paths` is updated only when the pass completes.
  void poll_once(std::set<std::string>& last_paths);
  void notify(const std::string& evt, const RegistryPayload& payload);
  bool wait_interval();
  RegistryDevices default_listing();

  BridgeDeviceRegistryOptions options_;
  const core::Clock& clock_;
  std::unique_ptr<platform::hid::HidBackend> own_backend_;
  std::atomic<double> poll_interval_;
  core::StopSignal stop_;

  // Guards devices_, listeners_, history_, invalidated_pending_, started_ and thread_.
  mutable std::recursive_mutex lock_;
  std::vector<std::pair<std::string, RegistryDevice>> devices_;  // insertion order
  std::vector<RegistryListener> listeners_;
  core::PackedJsonRing history_{REGISTRY_EVENT_HISTORY_MAX};
  std::set<std::string> invalidated_pending_;
  bool started_ = false;
  std::shared_ptr<core::NamedThread> thread_;
  std::mutex join_mu_;  // one bounded join at a time
};

// ---------------------------------------------------------------- the process's registry

// The module's plain functions, each forwarding to the process's registry.
namespace bridge_device_registry {
// The one registry of the process (default interval), created on first use
// and never replaced. Its lock and pending set are reachable through it.
BridgeDeviceRegistry& registry();

RegistryDevices list_devices();
void invalidate_path(const std::string& path);
void add_listener(RegistryListener cb);
void remove_listener(const RegistryListener& cb);
RegistryState get_state();
std::vector<nlohmann::ordered_json> get_event_history();
void start();
void stop();
}  // namespace bridge_device_registry

// ---------------------------------------------------------------- monitor

// Runs the registry and writes every event to the service log
// ("BRIDGE_REGISTRY <event>: <payload>"). The supervisor's component.
class BridgeDeviceRegistryMonitor {
 public:
  // `registry` null: the process's registry. `poll_interval` is only kept:
  // the registry polls at its own interval.
  explicit BridgeDeviceRegistryMonitor(double poll_interval = REGISTRY_POLL_INTERVAL_SEC,
                                       BridgeDeviceRegistry* registry = nullptr);
  BridgeDeviceRegistryMonitor(const BridgeDeviceRegistryMonitor&) = delete;
  BridgeDeviceRegistryMonitor& operator=(const BridgeDeviceRegistryMonitor&) = delete;

  // Starts the registry, registers the log listener and blocks until stop();
  // then unregisters it and stops the registry, however the wait ended.
  void run();
  // Returns at once; run() notices within a second. Never undone.
  void stop();
  double poll_interval() const { return poll_interval_; }

 private:
  BridgeDeviceRegistry& registry_;
  double poll_interval_;
  core::StopSignal stop_evt_;
};

// The log listener of the monitor; never lets an error out.
void log_registry_event(const std::string& evt, const RegistryPayload& payload);

// ---------------------------------------------------------------- console viewer

// "Bridges connected: N" and one "- <path>" line per device, or the state as
// JSON indented by 2. No line feed at the end.
std::string format_state(const RegistryState& state, bool as_json);

struct ViewerOptions {
  BridgeDeviceRegistry* registry = nullptr;  // null: the process's registry
  // Console logging at the chosen level; empty: a standard-error handler on the root logger.
  std::function<void(int level)> setup_logging;
  // The once mode's pause; null: the system sleeper.
  core::Sleeper* sleeper = nullptr;
  // Watch mode: called with the way to end the watch (Ctrl+C) before it blocks.
  std::function<void(std::function<void()> interrupt)> on_watch;
};

// The viewer: prints the state once (--once) or follows the events. 0 after
// a run, 2 on a usage error (usage text on `err`), 0 with help on `out`.
int registry_viewer_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                         ViewerOptions options = {});

}  // namespace talvenor::bridge
