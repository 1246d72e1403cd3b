// The power and device-change watchers, the soft reset after a wake, and the
// CTAP descriptor probe.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "bridge/bridge_service.h"
#include "bridge/bridge_service_detail.h"
#include "devices/protocol/hid_debug.h"

namespace talvenor::bridge {

using service_detail::log;

namespace {

// Upper limit handed to each source wait, so a watcher thread returns to its stop test about once
// a second even while no event arrives.
constexpr std::chrono::milliseconds EVENT_WAIT{1000};
// Both retry messages below spell this pause out as "5s", so text and value have to change
// together.
constexpr std::chrono::seconds RETRY_PAUSE{5};
constexpr std::uint16_t BRIDGE_VID = 0x1915;
constexpr std::uint16_t BRIDGE_CTAP_PID = 0x520B;

}  // namespace

// The lock makes the test and the start one step, so two callers cannot start two threads. The
// optional stays set after the body has returned, so a later call does not restart a watcher that
// gave up during its init.
void BridgeService::_start_power_event_watcher() {
  std::lock_guard lock(watchers_mu_);
  if (power_thread_) return;
  power_thread_.emplace(std::string(POWER_WATCHER_THREAD_NAME),
                        [this](std::stop_token st) { power_watcher_body(std::move(st)); });
}

void BridgeService::_start_device_change_watcher() {
  std::lock_guard lock(watchers_mu_);
  if (device_change_thread_) return;
  device_change_thread_.emplace(std::string(DEVICE_CHANGE_WATCHER_THREAD_NAME),
                                [this](std::stop_token st) { device_change_watcher_body(std::move(st)); });
}

// Joins watcher threads whose body has already returned. Testing is_alive first keeps a running
// thread out of the join, and the zero timeout keeps the caller from waiting. The optional is left
// set, which is what power_watcher_joined relies on.
void BridgeService::_join_ended_watchers() {
  std::lock_guard lock(watchers_mu_);
  for (std::optional<core::NamedThread>* thread : {&power_thread_, &device_change_thread_}) {
    if (*thread && (*thread)->joinable() && !(*thread)->is_alive()) (void)(*thread)->join_for(std::chrono::seconds(0));
  }
}

// False for a watcher that was never started as well as for one not yet joined; true needs both a
// start and a completed join.
bool BridgeService::power_watcher_joined() const {
  std::lock_guard lock(watchers_mu_);
  return power_thread_ && !power_thread_->joinable();
}

void BridgeService::power_watcher_body(std::stop_token st) {
  std::unique_ptr<platform::PowerEventSource> source;
  try {
    source = deps_.open_power_events();
    // A null source is turned into an exception so that it takes the same logged exit as an open
    // that throws.
    if (!source) throw std::runtime_error("no power event source");
  } catch (const std::exception& e) {
    console(std::string("BRIDGE: power-event watcher init failed: ") + e.what());
    console("BRIDGE: power-event watcher exiting");
    return;
  }
  console("BRIDGE: power-event watcher running");
  // Either the service-wide flag or this thread's own stop token ends the loop; both are looked at
  // only between waits.
  while (!stop_flag_.load() && !st.stop_requested()) {
    std::optional<platform::PowerEvent> ev;
    try {
      ev = source->wait(EVENT_WAIT);
    } catch (const std::exception& e) {
      console(std::string("BRIDGE: power-event watcher iteration failed: ") + e.what() + "; retrying in 5s");
      // The source is kept and waited on again after the pause, not reopened.
      watcher_sleeper_->sleep_for(RETRY_PAUSE);
      continue;
    }
    // A wait that ended without an event, or an event without a type, just leads back to the stop
    // test.
    if (!ev || !ev->event_type) continue;
    const int type = *ev->event_type;
    if (type == WAKE_EVENT_TYPE_RESUME || type == WAKE_EVENT_TYPE_AUTOMATIC) {
      console("BRIDGE: wake detected (Win32_PowerManagementEvent.EventType=" + std::to_string(type) +
              "); flagging soft reset");
      // The watcher only raises the flag. The connection maps are left alone on this thread.
      _wake_event.set();
    }
  }
  console("BRIDGE: power-event watcher exiting");
}

// Same course as power_watcher_body, but with no choice by type: each event the source returns
// raises the flag. The vendor filter named in the log is not applied here, so it depends on the
// source.
void BridgeService::device_change_watcher_body(std::stop_token st) {
  std::unique_ptr<platform::UsbDeviceEventSource> source;
  try {
    source = deps_.open_usb_device_events();
    if (!source) throw std::runtime_error("no device event source");
  } catch (const std::exception& e) {
    console(std::string("BRIDGE: device-change watcher init failed: ") + e.what());
    console("BRIDGE: device-change watcher exiting");
    return;
  }
  console("BRIDGE: device-change watcher running (VID_1915 filter)");
  while (!stop_flag_.load() && !st.stop_requested()) {
    std::optional<platform::UsbDeviceEvent> ev;
    try {
      ev = source->wait(EVENT_WAIT);
    } catch (const std::exception& e) {
      console(std::string("BRIDGE: device-change watcher iteration failed: ") + e.what() + "; retrying in 5s");
      watcher_sleeper_->sleep_for(RETRY_PAUSE);
      continue;
    }
    if (!ev) continue;
    console("BRIDGE: VID_1915 PnP event (" + ev->action + ") for " + ev->device_id.value_or("None") +
            "; flagging soft reset");
    _wake_event.set();
  }
  console("BRIDGE: device-change watcher exiting");
}

void BridgeService::_soft_reset_after_wake() { _soft_reset_hid_state("wake event"); }

void BridgeService::_soft_reset_hid_state(const std::string& reason) {
  // Taken before the maps are emptied, since it decides at the end whether the rediscovery
  // watchdog is armed. Persistent connections do not count.
  const bool had_bridge = !connected_bridges.empty() || !advertisement_monitors.empty();
  console("BRIDGE: soft reset triggered by " + reason + " (closing " + std::to_string(connected_bridges.size()) +
          " cached connection(s), " + std::to_string(advertisement_monitors.size()) + " adv monitor(s))");
  log().info("BRIDGE: soft reset triggered by %s", reason);

  {
    // The hold covers only this block, so it has ended before the HID handles are closed.
    AdvMonitorsHold hold(*this);
    // Out of the map first: a stop() meanwhile never stops one a second time.
    for (const auto& [id, monitor] : advertisement_monitors.take_all()) {
      try {
        monitor->stop();
      } catch (...) {
        log().log_exception(core::logging::DEBUG, "soft-reset: error stopping adv monitor for %s", id);
      }
    }
  }

  // The HID layer's close shuts the handle down for every holder of it.
  for (const auto& [id, entry] : connected_bridges.items()) {
    try {
      if (entry->connection)
        if (const auto dev = entry->connection->hid_device()) dev->close();
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "soft-reset: error closing HID handle for %s", id);
    }
  }
  // Cleared after the loop, so each handle had its close attempt first; an entry whose close threw
  // is dropped too.
  connected_bridges.clear();

  for (const auto& [path, conn] : persistent_connections.items()) {
    try {
      if (conn)
        if (const auto dev = conn->hid_device()) dev->close();
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "soft-reset: error closing persistent HID handle for %s", path);
    }
    // A separate try, so the path is invalidated even when closing its handle threw or the
    // connection was null.
    try {
      deps_.invalidate_path(path);
    } catch (...) {
      // The registry re-detects the path on its own later.
    }
  }
  persistent_connections.clear();
  path_to_connection_id.clear();
  _connection_meta_cache.clear();
  first_run_.store(true);

  if (had_bridge) {
    // Overwrites an earlier start time, unlike _arm_rediscovery_watchdog, so the grace period and
    // the attempt count begin again with this reset.
    _awaiting_rediscovery_since.store(mono());
    _reenum_attempts.store(0);
  } else {
    // 0.0 is the disarmed value, on which _maybe_reenumerate_after_reset returns at once.
    _awaiting_rediscovery_since.store(0.0);
  }
  console("BRIDGE: soft reset complete; next tick will rediscover bridges");
  log().info("BRIDGE: soft reset complete; next tick will rediscover bridges");
}

// A failed listing gives the same false as a listing without the bridge; only the debug log tells
// them apart. Vendor and product ID must both match on one descriptor.
bool BridgeService::_bridge_ctap_descriptor_present() {
  std::vector<devices::fido_hid::HidDescriptor> descriptors;
  try {
    descriptors = deps_.list_ctap_descriptors();
  } catch (const std::exception& e) {
    log().debug("CTAP descriptor probe failed: %s", e.what());
    return false;
  }
  for (const auto& d : descriptors)
    if (d.vid == BRIDGE_VID && d.pid == BRIDGE_CTAP_PID) return true;
  return false;
}

}  // namespace talvenor::bridge
