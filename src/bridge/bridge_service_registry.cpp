// The registry hook (adopting and forgetting bridges between two ticks) and
// the advertisement monitor installation.
#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <variant>

#include "bridge/bridge_service.h"
#include "bridge/bridge_service_detail.h"
#include "core/pytext.h"
#include "devices/protocol/hid_debug.h"

namespace talvenor::bridge {

using service_detail::log;
namespace py = core::pytext;

namespace {

py::PyValue paths_value(const std::vector<std::optional<std::string>>& paths) {
  py::PyList list;
  for (const auto& p : paths) list.push_back(p ? py::PyValue(*p) : py::PyValue());
  return py::PyValue(std::move(list));
}

std::optional<std::string> device_path_of(const RegistryDevice& dev) {
  if (!dev) return std::nullopt;
  return dev->descriptor().path;
}

}  // namespace

std::pair<RegistryDevice, std::vector<std::optional<std::string>>> BridgeService::_registry_device_for(
    const std::string& device_path) {
  std::vector<std::optional<std::string>> seen;
  RegistryDevices devices;
  try {
    devices = deps_.list_devices();
  } catch (...) {
    log().exception("Registry lookup: error while listing devices");
    return {nullptr, {}};
  }
  for (const auto& dev : devices) {
    const std::optional<std::string> path = device_path_of(dev);
    seen.push_back(path);
    if (path && *path == device_path) return {dev, seen};
  }
  return {nullptr, seen};
}

void BridgeService::on_registry_payload(const std::string& evt, const RegistryPayload& payload) {
  std::optional<std::string> path;
  if (const auto* pe = std::get_if<RegistryPathEvent>(&payload)) path = pe->device_path;
  _on_registry_event(evt, path);
}

void BridgeService::_on_registry_event(const std::string& evt, const std::optional<std::string>& device_path) {
  // The registry calls listeners from a copied list: a call can come during
  // or after stop(), and must leave a stopped service as it is.
  if (stop_flag_.load()) {
    log().debug("Registry hook: ignoring %s for path=%r, the service is stopped", evt,
                device_path ? py::PyValue(*device_path) : py::PyValue());
    return;
  }
  if (exclusive_active()) {
    if (device_path && (evt == REGISTRY_CONNECTED || evt == REGISTRY_DISCONNECTED)) {
      // Kept, the latest per path, and handled when the period ends: a bridge
      // that comes or goes meanwhile is not lost until the next tick.
      {
        std::lock_guard lock(deferred_mu_);
        std::erase_if(deferred_registry_, [&](const auto& kept) { return kept.first == *device_path; });
        deferred_registry_.emplace_back(*device_path, evt);
      }
      log().info("Registry hook: keeping %s for path=%r until the bridge-exclusive op ends", evt,
                 py::PyValue(*device_path));
      return;
    }
    try {
      log().info("Registry hook: ignoring %s during bridge-exclusive op (fw push) for path=%r", evt,
                 device_path ? py::PyValue(*device_path) : py::PyValue());
    } catch (...) {
      // The line is best effort; the event is dropped either way.
    }
    return;
  }
  // Notices of a period that ended without end_exclusive (its expiry) go first.
  _replay_deferred_registry_events();
  if (!device_path) return;
  _handle_registry_event(evt, *device_path);
}

void BridgeService::_replay_deferred_registry_events() {
  std::vector<std::pair<std::string, std::string>> kept;
  {
    std::lock_guard lock(deferred_mu_);
    kept.swap(deferred_registry_);
  }
  if (kept.empty()) return;
  log().info("Registry hook: handling %d notice(s) kept during the bridge-exclusive op", kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (stop_flag_.load()) return;
    if (exclusive_active()) {
      // A new period began: the rest waits for its end, behind nothing newer of the same path.
      std::lock_guard lock(deferred_mu_);
      std::vector<std::pair<std::string, std::string>> rest;
      for (std::size_t j = i; j < kept.size(); ++j) {
        const bool newer = std::any_of(deferred_registry_.begin(), deferred_registry_.end(),
                                       [&](const auto& d) { return d.first == kept[j].first; });
        if (!newer) rest.push_back(std::move(kept[j]));
      }
      deferred_registry_.insert(deferred_registry_.begin(), std::make_move_iterator(rest.begin()),
                                std::make_move_iterator(rest.end()));
      return;
    }
    _handle_registry_event(kept[i].second, kept[i].first);
  }
}

std::size_t BridgeService::deferred_registry_events() const {
  std::lock_guard lock(deferred_mu_);
  return deferred_registry_.size();
}

void BridgeService::_handle_registry_event(const std::string& evt, const std::string& path) {
  // Tested again: stop() may have come since the caller's test.
  if (stop_flag_.load()) return;

  if (evt == REGISTRY_CONNECTED) {
    try {
      auto [dev, seen] = _registry_device_for(path);
      std::optional<ConnectionPtr> held = persistent_connections.get(path);
      ConnectionPtr conn = held ? *held : nullptr;
      bool made_here = false;
      if (dev) {
        if (!conn) {
          conn = deps_.make_connection(dev);
          persistent_connections.put(path, conn);
          made_here = true;
        } else if (conn->hid_device() != dev) {
          conn->set_hid_device(dev);
        }
      }
      if (!conn) {
        log().warning(
            "Registry hook: Could not resolve HID device for CONNECTED path=%r — list_devices() returned %d "
            "device(s) (paths=%r), persistent_connections had %s entry; bridge will be ABSENT from "
            "connected_bridges and no BLE monitor will start until the next CONNECTED event resolves",
            path, seen.size(), paths_value(seen), persistent_connections.contains(path) ? "an" : "no");
        return;
      }
      const std::string connection_id = connection_id_of(conn);
      std::string device_id = "Unknown";
      Json info = Json::object();
      std::string error_text;
      try {
        std::optional<Json> got = deps_.get_info ? deps_.get_info(conn) : std::nullopt;
        if (got && got->is_object() && !got->empty()) info = std::move(*got);
        device_id = service_detail::device_id_of(info);
      } catch (const std::exception& e) {
        error_text = service_detail::current_exception_type() + ": " + e.what();
        device_id = "Unknown";
      }
      if (stop_flag_.load()) {
        // stop() ran while the bridge was asked: it keeps no connection of ours.
        if (made_here) persistent_connections.erase_if_same(path, conn);
        log().debug("Registry hook: service stopped during CONNECTED for path=%r; not adopting", py::PyValue(path));
        return;
      }
      path_to_connection_id.put(path, connection_id);
      const bool was_empty = connected_bridges.empty();
      const bool usable = !info.empty() && device_id != "Unknown";
      const double now = wall();
      std::optional<std::string> kept_as;
      // In one step with the table: the loop's record of a sent connect is
      // never overwritten by a copy taken before it.
      connected_bridges.put_with(connection_id, [&](const BridgeEntryPtr* held) {
        // The same bridge again on its path with no DISCONNECTED between (the
        // registry re-arms a path whose handle a link recovery invalidated) is
        // no new plug: it keeps whether its connect went out, so that connect
        // is neither sent twice nor lost.
        if (held && *held) {
          const std::string held_id = service_detail::device_id_of((*held)->info);
          if (held_id != "Unknown" && (!usable || held_id == device_id)) {
            auto e = std::make_shared<BridgeEntry>(**held);
            e->connection = conn;
            if (usable) e->info = info;
            e->last_seen = now;
            kept_as = held_id;
            return BridgeEntryPtr(std::move(e));
          }
        }
        auto e = std::make_shared<BridgeEntry>();
        e->connection = conn;
        e->info = info;
        e->last_seen = now;
        return BridgeEntryPtr(std::move(e));
      });
      if (kept_as) {
        log().info("Registry hook: CONNECTED for path=%r is bridge %s still tracked (no DISCONNECTED between); "
                   "its entry and reporting state are kept",
                   path, *kept_as);
      } else if (!usable) {
        log().info(
            "Registry hook: CONNECTED for path=%r but get_info produced no usable info (device_id=%r, error=%r) — "
            "adding Unknown placeholder; main loop will replace on next successful tick",
            path, device_id, error_text.empty() ? std::string("none") : error_text);
      }
      // Its connect event goes out at the next tick: that tick comes now, not
      // at the end of the loop's wait of up to LOOP_WAIT_STEPS seconds.
      set_settings_wake_event();
      if (was_empty) {
        log().info("BRIDGE: connected_bridges now tracks 1 bridge (device_id=%r) via registry CONNECTED hook",
                   device_id);
      }
      if (_should_read_advertisements() && options_.advertisement_handler &&
          !advertisement_monitors.contains(connection_id)) {
        if (!service_detail::adv_capable(info)) {
          const auto fw = info.find("fw_version");
          log().info("Skipping advertisement monitoring for device %s - firmware %s does not support it (requires >= %s)",
                     device_id, fw != info.end() ? py::PyValue(*fw) : py::PyValue("unknown"),
                     service_detail::min_adv_version_text());
        } else if (_install_adv_monitor(connection_id, device_id, conn)) {
          log().info("Started BLE advertisement monitoring for device %s (registry CONNECTED)", device_id);
          console("BRIDGE: Started advertisement monitor (registry) for " + device_id);
        }
      }
    } catch (...) {
      log().exception("Registry hook: error handling CONNECTED event");
    }
  } else if (evt == REGISTRY_DISCONNECTED) {
    try {
      const std::optional<std::string> conn_id = path_to_connection_id.pop(path);
      {
        AdvMonitorsHold hold(*this);
        if (conn_id && !conn_id->empty()) {
          // Out of the map first: a stop() meanwhile never stops it a second time.
          if (const auto monitor = advertisement_monitors.pop(*conn_id)) {
            try {
              (*monitor)->stop();
            } catch (...) {
              // The monitor goes whatever its stop says.
            }
          }
        }
      }
      persistent_connections.pop(path);
      _drop_mgmt_client(path);
      std::optional<BridgeEntryPtr> gone;
      if (conn_id && !conn_id->empty()) gone = connected_bridges.pop(*conn_id);
      if (connected_bridges.empty()) {
        log().info(
            "BRIDGE: connected_bridges is now EMPTY after registry DISCONNECTED for path=%r — diagnostics will show "
            "no bridges and no BLE summaries will be published until a new CONNECTED event resolves",
            path);
        _arm_rediscovery_watchdog("registry DISCONNECTED");
      }
      // The main loop's disconnect detection no longer sees the entry taken
      // out here: without this the console never hears of the unplug.
      if (gone && *gone && options_.event_handler && !stop_flag_.load()) {
        log().info("Bridge disconnected: %s (ID: %s)", service_detail::device_id_of((*gone)->info), *conn_id);
        send_disconnected(*gone);
      }
    } catch (...) {
      log().exception("Registry hook: error handling DISCONNECTED event");
    }
  }
}

// ---------------------------------------------------------------- monitors

AdvMonitorPtr BridgeService::build_command_adv_monitor(const ConnectionPtr& connection,
                                                       const std::string& device_id) const {
  if (!deps_.make_adv_monitor) throw std::runtime_error("no advertisement monitor available");
  AdvMonitorArgs args;
  args.connection = connection;
  args.device_id = device_id;
  args.event_handler = options_.advertisement_handler;
  args.settings_callback = options_.settings_callback;
  args.keepalive_enabled = true;
  AdvMonitorPtr monitor = deps_.make_adv_monitor(std::move(args));
  if (!monitor) throw std::runtime_error("no advertisement monitor available");
  return monitor;
}

std::optional<AdvMonitorPtr> BridgeService::pop_adv_monitor(const std::string& key) {
  AdvMonitorsHold hold(*this);
  return advertisement_monitors.pop(key);
}

AdvMonitorPtr BridgeService::store_adv_monitor(const std::string& key, AdvMonitorPtr monitor) {
  AdvMonitorsHold hold(*this);
  std::optional<AdvMonitorPtr> displaced = advertisement_monitors.pop(key);
  advertisement_monitors.put(key, std::move(monitor));
  return displaced ? *displaced : nullptr;
}

AdvMonitorPtr BridgeService::_install_adv_monitor(const std::string& key, const std::string& device_id,
                                                  const ConnectionPtr& connection) {
  AdvMonitorsHold hold(*this);
  // A monitor started here after stop()'s walk is ended when the hold lets go.
  if (stop_flag_.load()) {
    log().debug("Not starting advertisement monitoring for device %s: the service is stopped", device_id);
    return nullptr;
  }
  if (const auto existing = advertisement_monitors.get(key)) {
    if ((*existing)->has_thread() && (*existing)->thread_alive()) return *existing;
    advertisement_monitors.erase_if_same(key, *existing);  // out first: stop() leaves it to this one
    try {
      (*existing)->stop();
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "install: stop stale same-key monitor failed");
    }
  }
  if (!device_id.empty() && device_id != "Unknown") {
    for (const auto& [other_key, monitor] : advertisement_monitors.items()) {
      if (other_key == key) continue;
      const std::optional<std::string> other_id = monitor->device_id();
      if (!other_id || *other_id != device_id) continue;
      advertisement_monitors.erase_if_same(other_key, monitor);
      try {
        monitor->stop();
      } catch (...) {
        log().log_exception(core::logging::DEBUG, "install: stop stale dup monitor failed");
      }
      log().warning("BRIDGE: replaced stale/duplicate adv monitor for device %s (dropped old key, was orphaned/rekeyed)",
                    device_id);
    }
  }
  try {
    _rebind_to_registry_device(connection);
    if (!deps_.make_adv_monitor) throw std::runtime_error("no advertisement monitor available");
    AdvMonitorArgs args;
    args.connection = connection;
    args.device_id = device_id;
    args.event_handler = options_.advertisement_handler;
    args.settings_callback = options_.settings_callback;
    const std::weak_ptr<BridgeService> weak = weak_from_this();
    args.recovery_reboot_cb = [weak, shared = !weak.expired(), raw = this](const ConnectionPtr& c) {
      bool rebooted = false;
      with_service(weak, shared, raw, [&](BridgeService& self) { rebooted = self._maybe_crash_reboot_bridge(c); });
      return rebooted;
    };
    args.keepalive_enabled = options_.send_keepalives;
    AdvMonitorPtr monitor = deps_.make_adv_monitor(std::move(args));
    if (!monitor) throw std::runtime_error("no advertisement monitor available");
    monitor->start();
    advertisement_monitors.put(key, monitor);
    if (stop_flag_.load()) return nullptr;  // stopped meanwhile: the hold ends it
    return monitor;
  } catch (const std::exception& e) {
    log().error("Failed to start advertisement monitoring for device %s: %s", device_id, e.what());
    return nullptr;
  }
}

void BridgeService::_rebind_to_registry_device(const ConnectionPtr& conn) {
  if (!conn) return;
  std::string path;
  try {
    const auto dev = conn->hid_device();
    if (!dev) return;
    path = dev->descriptor().path;
  } catch (...) {
    return;
  }
  auto [dev, seen] = _registry_device_for(path);
  (void)seen;
  if (dev && dev != conn->hid_device()) {
    log().info("BRIDGE: rebound %s to the registry's current HID handle before starting its adv monitor",
               conn->to_string());
    conn->set_hid_device(dev);
  }
}

}  // namespace talvenor::bridge
