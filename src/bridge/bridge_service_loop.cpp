// The main loop: start-up, ticks (enumeration, disconnect detection, the
// per-bridge step, monitor reconciliation) and the waits between them.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "bridge/bridge_service.h"
#include "bridge/bridge_service_detail.h"
#include "core/pytext.h"

namespace talvenor::bridge {

using service_detail::log;
namespace py = core::pytext;

namespace {

// Gives the log a Python list value, so the text comes out in the same style as text_set's.
py::PyValue text_list(const std::vector<std::string>& items) {
  py::PyList list;
  for (const auto& s : items) list.emplace_back(s);
  return py::PyValue(std::move(list));
}

// A set rendered as Python writes one: {'a', 'b'}, set() when empty.
std::string text_set(const std::vector<std::string>& items) {
  // In Python, {} is an empty dict, so an empty set needs its own form.
  if (items.empty()) return "set()";
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py::repr_str(items[i]);
  }
  return out + "}";
}

}  // namespace

// Runs until stop_flag_ is set. An exception from tick() is logged and leaves complete true, so
// the loop still waits before the next try instead of spinning on a lasting error.
void BridgeService::run() {
  startup();
  while (!stop_flag_.load()) {
    bool complete = true;
    try {
      complete = tick();
    } catch (const std::exception& e) {
      log().error("Error in bridge service main loop: %s", e.what());
      service_detail::trace_to_stderr();
    } catch (...) {
      log().error("Error in bridge service main loop: %s", "unknown error");
    }
    // A tick that returns false has already paused inside itself, so it goes straight to the next
    // one. It also skips end_of_tick(), which keeps the first run open when no bridge was
    // processed.
    if (!complete) continue;
    _join_ended_watchers();
    end_of_tick();
    wait_between_ticks();
  }
}

// Sets up what the loop needs: the registry listener, the computer name, the update monitor and
// the power watcher. Because stop() may come from another thread at any moment, the stop flag is
// checked at the start, after the registration and under the monitor lock.
void BridgeService::startup() {
  log().info("BRIDGE: Starting bridge service");
  log().info("BRIDGE: Advertisement monitoring enabled: %s", options_.enable_advertisement_monitoring ? "True" : "False");
  log().info("BRIDGE: Advertisement handler available: %s", options_.advertisement_handler ? "True" : "False");
  console("BRIDGE: Starting bridge service");
  if (stop_flag_.load()) {
    log().info("BRIDGE: stop was requested before start; not starting");
    return;
  }

  {
    std::unique_lock lock(registry_cb_mu_);
    // A listener that is already set is kept, so calling startup() again does not register a
    // second one.
    if (!registry_cb_) {
      const std::weak_ptr<BridgeService> weak = weak_from_this();
      // The weak pointer is expired both for a service that no shared_ptr ever owned, such as one
      // on the stack, and for one already destroyed. This flag, taken now, lets with_service tell
      // the two apart later.
      const bool shared = !weak.expired();
      registry_cb_ = make_registry_listener([weak, shared, raw = this](const std::string& evt,
                                                                       const RegistryPayload& payload) {
        with_service(weak, shared, raw, [&](BridgeService& self) {
          // The callback runs inside the registry's notification, so an exception is logged here
          // and does not travel into the registry.
          try {
            self.on_registry_payload(evt, payload);
          } catch (...) {
            log().exception("Error in BridgeDeviceRegistry listener");
          }
        });
      });
      // The registry is called with a copy and without the mutex, so a stop() that needs
      // registry_cb_mu_ is not held up by the registration.
      RegistryListener cb = registry_cb_;
      lock.unlock();
      try {
        deps_.registry_add_listener(cb);
        log().info("Registered BridgeDeviceRegistry listener for immediate BLE monitor startup");
      } catch (...) {
        // Start-up goes on without the listener: the ticks still find bridges through
        // list_devices(), just not at once.
        log().exception("Failed to register BridgeDeviceRegistry listener");
      }
      // A stop() that came during the registration may have removed the
      // listener before it was added: remove it again (removal is idempotent).
      if (stop_flag_.load()) {
        {
          std::lock_guard again(registry_cb_mu_);
          // stop() may have cleared or changed the member meanwhile, so it is reset only if it
          // still holds this listener.
          if (registry_cb_ == cb) registry_cb_ = nullptr;
        }
        try {
          deps_.registry_remove_listener(cb);
        } catch (...) {
          log().exception("Error removing registry listener");
        }
        return;
      }
    }
  }

  // Read once here and sent by refresh_phase to bridges that are not v2 eligible, so a later
  // change of the computer's name is not picked up while the service runs.
  computer_name_ = deps_.computer_name();

  // Under the lock stop() takes: a stop already asked for starts no monitor,
  // and one asked for later finds this monitor to stop.
  std::unique_lock monitor_lock(update_monitor_mu_);
  if (deps_.make_update_monitor && !stop_flag_.load()) {
    UpdateMonitorArgs args;
    args.update_url = options_.update_url;
    args.check_interval = options_.update_check_interval;
    args.firmware_event_handler = options_.firmware_event_handler;
    // These callbacks hold a plain this, so the monitor must not call them after the service is
    // gone.
    args.bridge_records = [this] { return connected_bridges.items(); };
    args.sign_in_busy = [this]() -> std::optional<std::string> {
      return options_.sign_in_busy ? options_.sign_in_busy() : std::nullopt;
    };
    UpdateMonitorPtr monitor = deps_.make_update_monitor(std::move(args));
    // Published before it is started, and under the lock, so a stop() that waits for the lock
    // finds a monitor it can stop. The factory may return null, in which case nothing is started.
    update_monitor_.store(monitor);
    if (monitor) monitor->start();
  }
  monitor_lock.unlock();

  deps_.disable_legacy_name_service();
  _start_power_event_watcher();
  // Counts from here, so the first heartbeat line comes HEARTBEAT_SEC after start-up and not in
  // the first tick.
  last_heartbeat_ = mono();
}

// Pauses in steps of one second so that a stop request is noticed within about one step. Unlike
// wait_between_ticks(), it does not react to _settings_wake_event, which stays set for the next
// regular wait.
void BridgeService::pause_steps() {
  for (int i = 0; i < LOOP_WAIT_STEPS; ++i) {
    if (stop_flag_.load()) return;
    sleeper_->sleep_for(std::chrono::seconds(1));
  }
}

// True means that the pause was already taken and the caller must give up its tick. With no bridge
// known, the tick goes on even during an exclusive period, so a first bridge can still be found.
bool BridgeService::exclusive_pause() {
  if (exclusive_active() && !connected_bridges.empty()) {
    pause_steps();
    return true;
  }
  return false;
}

// Waits up to LOOP_WAIT_STEPS seconds between ticks and ends early on a stop or when
// _settings_wake_event asks for a tick.
void BridgeService::wait_between_ticks() {
  for (int i = 0; i < LOOP_WAIT_STEPS; ++i) {
    if (stop_flag_.load()) return;
    // A wake set while the tick was running is seen here before any sleeping, so it leads to
    // another tick at once. Clearing it makes one wake count for one early tick.
    if (_settings_wake_event.is_set()) {
      _settings_wake_event.clear();
      return;
    }
    // A sleeper that was passed in cannot be interrupted by the event, so the event is looked at
    // after each step. Without one, the wait is on the event itself and ends as soon as it is set.
    if (deps_.sleeper) {
      deps_.sleeper->sleep_for(std::chrono::seconds(1));
    } else {
      _settings_wake_event.wait_for(std::chrono::seconds(1), [this] { return stop_flag_.load(); });
    }
    // Also covers a wake that arrives in the last step. Left set, it would cut the next wait short
    // although the tick that follows now already serves it.
    if (_settings_wake_event.is_set()) {
      _settings_wake_event.clear();
      return;
    }
  }
}

// The first run ends with the first completed tick that had a connection, not with the first tick.
// After three empty ticks, a bridge found in the fourth is still reported as REASON_FIRST_RUN and
// not as a new connection.
void BridgeService::end_of_tick() {
  if (first_run_.load() && !current_connections_.empty()) {
    first_run_.store(false);
    log().info("First run completed, subsequent runs will only generate events on changes");
  }
}

// One pass: a pending wake reset, enumeration into current_connections_, removal of bridges that
// are gone, the step for each connection, then the monitors. The order matters, as the later parts
// rely on the connections and entries the earlier ones leave behind. It returns false when it
// stopped early, and in those cases it has already paused.
bool BridgeService::tick() {
  const double now = mono();
  if (now - last_heartbeat_ >= HEARTBEAT_SEC) {
    log().info("BRIDGE: Heartbeat - service loop active");
    last_heartbeat_ = now;
  }

  if (_wake_event.is_set()) {
    // Cleared before the reset, so a wake that arrives during the reset stays flagged for the next
    // tick.
    _wake_event.clear();
    _soft_reset_after_wake();
  }

  if (exclusive_pause()) return false;
  // Notices kept during a period that ended by its expiry.
  if (!exclusive_active()) _replay_deferred_registry_events();

  log().debug("BRIDGE: Loop tick");
  log().debug("Listing HID devices...");
  deps_.disable_legacy_name_service();

  try {
    current_connections_.clear();
    current_connection_ids_.clear();
    const RegistryDevices current_devices = deps_.list_devices();
    log().debug("Found %d HID debug devices", current_devices.size());

    // The CTAP check is made only for an empty listing. _blind_enum_ticks counts such ticks in a
    // row: any other completed listing puts it back to zero.
    if (current_devices.empty() && _bridge_ctap_descriptor_present()) {
      const int n = ++_blind_enum_ticks;
      log().warning("BRIDGE: 0 debug HIDs enumerated but a Talvenor CTAP HID is present (blind tick %d)", n);
    } else {
      _blind_enum_ticks.store(0);
    }

    // An empty listing is doubted while a monitor still works. One live bridge is enough to keep
    // them all: with 1 of 2 live, both entries stay and the tick ends before disconnect detection.
    if (current_devices.empty() && !connected_bridges.empty()) {
      std::size_t live = 0;
      const auto ids = connected_bridges.keys();
      for (const auto& id : ids)
        if (_bridge_has_live_monitor(id)) ++live;
      if (live > 0) {
        log().info(
            "BRIDGE: list_devices empty; %d/%d cached bridge(s) have live monitor or active recovery — skipping "
            "disconnect detection",
            live, ids.size());
        pause_steps();
        return false;
      }
    }

    std::vector<std::string> current_device_paths;
    for (const auto& device : current_devices) {
      try {
        const std::string path = device->descriptor().path;
        current_device_paths.push_back(path);
        // Connections are kept by device path from tick to tick and are merely given the newly
        // listed device, so a held connection object survives as long as its path is listed.
        if (const auto held = persistent_connections.get(path)) {
          ConnectionPtr conn = *held;
          try {
            conn->set_hid_device(device);
          } catch (const std::exception& e) {
            log().debug("Existing connection invalid, creating new one: %s", e.what());
            // The old connection is taken out before the new one is made. If making it throws, the
            // path holds nothing and the next tick starts afresh.
            persistent_connections.pop(path);
            conn = deps_.make_connection(device);
            persistent_connections.put(path, conn);
          }
          current_connections_.push_back(conn);
        } else {
          ConnectionPtr conn = deps_.make_connection(device);
          persistent_connections.put(path, conn);
          current_connections_.push_back(conn);
        }
      } catch (const std::exception& e) {
        log().error("Error creating connection for device: %s", e.what());
      }
    }

    for (const auto& path : persistent_connections.keys()) {
      if (std::find(current_device_paths.begin(), current_device_paths.end(), path) != current_device_paths.end())
        continue;
      log().debug("Removing connection for disconnected device: %s", path);
      persistent_connections.pop(path);
    }
    for (const auto& c : current_connections_) {
      const std::string id = connection_id_of(c);
      // Several connections may share an id. It is kept once, in listing order.
      if (std::find(current_connection_ids_.begin(), current_connection_ids_.end(), id) == current_connection_ids_.end())
        current_connection_ids_.push_back(id);
    }
    log().debug("Current connections: %s", text_set(current_connection_ids_));
    log().debug("Connected bridges: %s", text_list(connected_bridges.keys()));
    try {
      log().info("BRIDGE: Active advertisement monitors: %d", advertisement_monitors.size());
    } catch (...) {
      // A log line only.
    }
  } catch (const std::exception& e) {
    log().error("Error listing devices: %s", e.what());
    current_connections_.clear();
    current_connection_ids_.clear();
  }

  // Asked again because an exclusive period may have begun while the devices were being listed.
  if (exclusive_pause()) return false;

  // Disconnect detection.
  std::size_t removed = 0;
  const std::size_t bridges_before = connected_bridges.size();
  for (const auto& id : connected_bridges.keys()) {
    if (std::find(current_connection_ids_.begin(), current_connection_ids_.end(), id) != current_connection_ids_.end())
      continue;
    if (_renewing_handle(id)) continue;
    // The pop decides who handles the departure: the thread that gets the entry stops the monitor
    // and sends the event, so a bridge's going is not reported twice.
    const std::optional<BridgeEntryPtr> entry = connected_bridges.pop(id);
    if (!entry) continue;  // another thread removed it first
    const std::string device_id = service_detail::device_id_of((*entry)->info);
    log().info("Bridge disconnected: %s (ID: %s)", device_id, id);
    ++removed;
    // Without this, a bridge plugged in again within CONNECTION_META_TTL_SEC would be given its
    // old information and settings.
    _connection_meta_cache.pop(id);
    try {
      if (const auto monitor = advertisement_monitors.get(id)) {
        (*monitor)->stop();
        advertisement_monitors.pop(id);
        log().info("Stopped advertisement monitoring for disconnected device %s", device_id);
      }
    } catch (const std::exception& e) {
      log().error("Error stopping advertisement monitor for device %s: %s", device_id, e.what());
    }
    // By now the entry is out of connected_bridges, and the event is built from the popped copy of
    // the pointer.
    if (options_.event_handler && !stop_flag_.load()) send_disconnected(*entry);
    try {
      const ConnectionPtr& gone = (*entry)->connection;
      if (const auto hid = gone ? gone->hid_device() : nullptr) _drop_mgmt_client(hid->descriptor().path);
    } catch (const std::exception& e) {
      log().debug("Bridge %s: its HID path could not be read: %s", id, e.what());
    }
  }
  if (removed > 0 && connected_bridges.empty()) {
    log().warning(
        "BRIDGE: connected_bridges is now EMPTY (was %d) after main-loop disconnect detection — diagnostics will "
        "show no bridges and no BLE summaries will be published until a bridge is re-enumerated by list_devices()",
        bridges_before);
  }

  // The walk uses a copy, so a change to current_connections_ during a step cannot invalidate the
  // iteration.
  const std::vector<ConnectionPtr> walk = current_connections_;
  for (const auto& connection : walk) {
    if (stop_flag_.load()) break;
    per_bridge_step(connection);
  }

  // Runs after the steps so that entries added in this tick are already covered.
  reconcile_monitors();
  _maybe_reenumerate_after_reset();
  return true;
}

// A link recovery invalidates its bridge's registry handle; until the
// registry's next pass lists the path again (its CONNECTED wakes the loop) the
// bridge is missing from the listing though still plugged. A fresh read of its
// monitor tells it from a bridge pulled meanwhile, whose reads fail from the
// pull on; such a one is taken at the next tick.
bool BridgeService::_renewing_handle(const std::string& bridge_id) {
  const std::optional<AdvMonitorPtr> monitor = advertisement_monitors.get(bridge_id);
  if (!monitor || !*monitor || !deps_.invalidated_pending) return false;
  const std::optional<double> age = (*monitor)->seconds_since_successful_read();
  // No successful read yet, or one exactly RENEWING_HANDLE_READ_SEC old, is not fresh enough, and
  // the bridge is then treated as unplugged.
  if (!age || *age >= RENEWING_HANDLE_READ_SEC) return false;
  const std::optional<BridgeEntryPtr> entry = connected_bridges.get(bridge_id);
  if (!entry || !*entry || !(*entry)->connection) return false;
  try {
    const auto hid = (*entry)->connection->hid_device();
    if (!hid) return false;
    const std::string path = hid->descriptor().path;
    const std::vector<std::string> pending = deps_.invalidated_pending();
    // A fresh read alone is not enough: the path must also be among those the registry still has
    // to renew.
    if (std::find(pending.begin(), pending.end(), path) == pending.end()) return false;
    log().info("BRIDGE: %s (ID: %s) is not listed while the registry renews its handle; its monitor read %.1fs ago, so "
               "it is not taken for unplugged",
               service_detail::device_id_of((*entry)->info), bridge_id, *age);
    return true;
  } catch (const std::exception& e) {
    log().debug("BRIDGE: %s: whether its handle is being renewed could not be told: %s", bridge_id, e.what());
    return false;
  }
}

// Does nothing for an empty path or without the hook. A failure is logged and kept here, so the
// handling of the other departed bridges goes on.
void BridgeService::_drop_mgmt_client(const std::string& path) {
  if (path.empty() || !deps_.drop_mgmt_client) return;
  try {
    deps_.drop_mgmt_client(path);
  } catch (const std::exception& e) {
    log().warning("Bridge at %s left; its management client could not be dropped: %s", path, e.what());
  }
}

// Reports the last record the service held, as the bridge can no longer be read. The caller must
// have checked that event_handler is set. Settings that were never read go out as null.
void BridgeService::send_disconnected(const BridgeEntryPtr& entry) {
  Json event = Json::object();
  event["device_id"] = service_detail::device_id_of(entry->info);
  event["change"] = "DISCONNECTED";
  event["bridge_info"] = entry->info;
  event["settings"] = service_detail::settings_dict(entry->settings);
  event["reason"] = Json::array({std::string(REASON_DEVICE_DISCONNECTED)});
  options_.event_handler(bridge_state_snapshot(), event);
}

// Brings the running monitors in line with the present need: all are stopped when advertisements
// are no longer wanted, and missing ones are installed when they are. Bridges reported in the
// first run get their monitor here, because choose_reasons installs one only for a later new
// connection.
void BridgeService::reconcile_monitors() {
  if (!_should_read_advertisements() && !advertisement_monitors.empty()) {
    log().info("Advertisements no longer needed (harvest off, credential provider inactive), stopping monitors");
    AdvMonitorsHold hold(*this);
    // Out of the map first: a stop() meanwhile never stops one a second time.
    for (const auto& [key, monitor] : advertisement_monitors.take_all()) {
      (void)key;
      try {
        monitor->stop();
      } catch (...) {
        // Stopping all: one failure does not keep the others running.
      }
    }
  }
  try {
    if (_should_read_advertisements() && options_.advertisement_handler) {
      for (const auto& [id, entry] : connected_bridges.items()) {
        if (advertisement_monitors.contains(id)) continue;
        const Json info = entry->info.is_object() ? entry->info : Json::object();
        const std::string device_id = service_detail::device_id_of(info);
        if (!service_detail::adv_capable(info)) continue;
        // When nothing could be installed, the map still lacks the bridge and the next tick tries
        // again.
        if (_install_adv_monitor(id, device_id, entry->connection)) {
          log().info("Started BLE advertisement monitoring for device %s (late init)", device_id);
        }
      }
    }
  } catch (...) {
    log().exception("Error ensuring advertisement monitors are running");
  }
}

}  // namespace talvenor::bridge
