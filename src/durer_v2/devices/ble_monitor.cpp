/*
 * Polls connected bridges for BLE advertisements and publishes them on the event bus. A connect
 * event starts a thread for the bridge, which opens the HID device, reads its ring, closes it,
 * publishes and waits, until a stop, a failed read or a newer monitor for the same serial ends it.
 * Entries taken off the table by the handlers or by their own thread go to a retired list, to be
 * joined later. The bus handlers hold the state weakly but the threads hold it by address, so they
 * must be joined before it goes.
 */
#include "durer_v2/devices/ble_monitor.h"

#include <mutex>
#include <utility>
#include <variant>

#include "core/pytext.h"
#include "core/structlog.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/read_ble_adv.h"

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;
using Json = nlohmann::ordered_json;

// An empty string, or a single part that is not an integer, makes the whole version 0.0.0. The
// result has as many numbers as the text has parts, and vectors compare item by item: "1.10" gives
// {1, 10}, which is above {1, 9}, while {1, 2} is below {1, 2, 0}.
std::vector<std::int64_t> _parse_fw_version(std::string_view version_str) {
  const std::vector<std::int64_t> none{0, 0, 0};
  if (version_str.empty()) return none;
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version_str.find('.', start);
    const std::string_view part = version_str.substr(start, dot == std::string_view::npos ? dot : dot - start);
    const std::optional<std::int64_t> n = core::pytext::parse_int(part);
    if (!n) return none;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A reply that does not parse gives an empty list. A batch gives one entry per summary, with an
// RSSI and no bytes; a single payload gives one entry with bytes and no RSSI.
std::vector<RingAdvertisement> _ring_advertisements(std::string_view reply) {
  std::vector<RingAdvertisement> out;
  const std::optional<devices::AdvRingReply> parsed =
      devices::parse_adv_ring_response(devices::recv_payload_from_response(reply));
  if (!parsed) return out;
  if (const auto* batch = std::get_if<devices::AdvRingBatch>(&*parsed)) {
    for (const auto& s : batch->summaries) out.push_back({std::nullopt, s.rssi});
  } else if (const auto* payload = std::get_if<devices::AdvRingPayload>(&*parsed)) {
    out.push_back({payload->payload_bytes, std::nullopt});
  }
  return out;
}

// A batch entry has no bytes and is parsed as an empty payload; a payload entry has no RSSI and is
// reported with 0, which here means not known.
devices::BleAdvertisementReceived _advertisement_event(const std::string& bridge_serial, const RingAdvertisement& adv) {
  Json ad = devices::to_json(devices::parse_ad_structures(adv.payload_bytes.value_or(std::string())));
  std::optional<std::string> badge_serial;
  const auto name = ad.find("name");
  // An empty name falls through to short_name, while an empty short_name is kept as the serial.
  if (name != ad.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    badge_serial = name->get<std::string>();
  } else if (auto short_name = ad.find("short_name"); short_name != ad.end() && short_name->is_string()) {
    badge_serial = short_name->get<std::string>();
  }
  return devices::BleAdvertisementReceived(bridge_serial, std::move(badge_serial), adv.rssi.value_or(0), std::move(ad));
}

// ---------------------------------------------------------------- state

struct BleMonitorService::State {
  // One monitor thread. The id tells it from a later monitor of the same serial, which the serial
  // alone could not.
  struct Entry {
    std::uint64_t id = 0;
    core::NamedThread thread;
  };

  const devices::DeviceProtocol* protocol = nullptr;
  const core::Clock* clock = nullptr;
  structlog::Logger log = structlog::get_logger(BLE_MONITOR_LOGGER, {{"service", "ble_monitor"}});
  // Manual reset: one set reaches all the monitors and holds until start resets it, so a thread
  // that looks later still sees it.
  core::WaitEvent _stop_event{core::WaitEvent::Reset::manual};

  mutable std::mutex ctx_mu;  // guards ctx
  std::optional<ServiceContext> ctx;

  mutable std::mutex _lock;  // guards _monitors, retired, next_id
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> _monitors;
  std::vector<std::shared_ptr<Entry>> retired;
  std::uint64_t next_id = 1;

  const devices::DeviceProtocol& facade() const { return protocol ? *protocol : devices::device_protocol(); }
  std::optional<ServiceContext> context() const {
    std::lock_guard lock(ctx_mu);
    return ctx;
  }

  // Joins the retired threads that have ended (never the caller's own).
  void reap_locked() {
    // The caller holds _lock. A thread still running is left in the list, so this does not wait
    // out a monitor's cycle.
    std::erase_if(retired, [](const std::shared_ptr<Entry>& e) {
      if (e->thread.is_alive() || e->thread.is_current()) return false;
      e->thread.join();
      return true;
    });
  }

  // The monitor's own removal: only while the entry is still its own.
  void remove_own(const std::string& serial, std::uint64_t id) {
    std::lock_guard lock(_lock);
    for (auto it = _monitors.begin(); it != _monitors.end(); ++it) {
      if (it->first == serial && it->second->id == id) {
        // The monitor's thread runs this itself and cannot join itself, so its entry waits in
        // retired for a later join.
        retired.push_back(std::move(it->second));
        _monitors.erase(it);
        return;
      }
    }
  }

  // False once the disconnect handler took the entry: a bridge plugged in
  // again meanwhile has a monitor of its own.
  bool owns_entry(const std::string& serial, std::uint64_t id) const {
    // Only a successor makes this false: a bridge with id 1 is unplugged and comes back as id 2,
    // and the thread of id 1 ends at its next check.
    std::lock_guard lock(_lock);
    for (const auto& [known, entry] : _monitors)
      if (known == serial) return entry->id == id;
    return true;  // gone without a successor: the next cycle finds the device gone
  }

  void wait_cycle() {
    // Seconds become whole milliseconds. Setting the stop event ends the wait early.
    _stop_event.wait_for(std::chrono::milliseconds(static_cast<int>(_RING_POLL_INTERVAL * 1000)), *clock);
  }

  void on_connected(const devices::DeviceConnected& event) {
    const devices::DevicePtr device = event.device;
    if (!device || device->device_type != devices::DeviceType::BRIDGE) return;
    State& s = *this;
    if (_parse_fw_version(device->fw_version) < MIN_ADV_FW_VERSION) {
      s.log.debug("bridge_adv_unsupported", {{"serial", device->serial}, {"fw_version", device->fw_version}});
      return;
    }
    const std::string serial = device->serial;
    {
      // The stop check, the search and the insertion are one step under the lock. stop sets the
      // event before it takes this lock, so either the event is seen here or the sweep finds the
      // new entry.
      std::lock_guard lock(s._lock);
      // Stopped, or the service is going: its sweep of the table may be done.
      if (s._stop_event.is_set()) return;
      s.reap_locked();
      // A repeated connect event for a listed bridge changes nothing, which keeps one listed
      // monitor per serial.
      for (const auto& [known, entry] : s._monitors)
        if (known == serial) return;
      auto entry = std::make_shared<State::Entry>();
      entry->id = s.next_id++;
      // The service joins every monitor before its state goes (stop, start and
      // the destructor), so the body holds the state by address.
      entry->thread = core::NamedThread("ble_adv_" + serial, [state = this, device, id = entry->id] {
        state->monitor_bridge(device, id);
      });
      // Listed once its thread exists: a bridge whose monitor could not start is tried at its next event.
      s._monitors.emplace_back(serial, entry);
    }
    s.log.info("ble_adv_monitor_started", {{"bridge_serial", serial}});
  }

  void on_disconnected(const devices::DeviceDisconnected& event) {
    if (event.device_type != devices::DeviceType::BRIDGE) return;
    State& s = *this;
    bool removed = false;
    {
      std::lock_guard lock(s._lock);
      for (auto it = s._monitors.begin(); it != s._monitors.end(); ++it) {
        if (it->first == event.serial) {
          // The thread is neither joined nor signalled here, so the handler does not wait for a
          // read in progress. It runs on until a later cycle finds the device gone, a successor
          // listed or the service stopped.
          s.retired.push_back(std::move(it->second));
          s._monitors.erase(it);
          removed = true;
          break;
        }
      }
    }
    if (removed) s.log.info("ble_adv_monitor_stopped", {{"bridge_serial", event.serial}});
  }

  // The body of a monitor's thread. A device that is not found or a failed read ends the monitor;
  // an empty reply or an error while publishing ends only the cycle.
  void monitor_bridge(const devices::DevicePtr& device, std::uint64_t id) {
    const structlog::Logger mlog = log.bind({{"bridge_serial", device->serial}});
    const devices::DeviceProtocol& p = facade();
    // This return skips remove_own: the entry left in the table keeps repeated connect events from
    // starting another thread that would end the same way.
    if (!p.DebugConnection || !p.hid_list_devices) {
      mlog.debug("ble_adv_hid_unavailable");
      return;  // the entry stays until the disconnect or stop
    }
    while (!_stop_event.is_set() && owns_entry(device->serial, id)) {
      std::shared_ptr<devices::DebugConnection> conn =
          _get_connection(device->device_path, p.hid_list_devices, p.DebugConnection);
      if (!conn) {
        mlog.debug("bridge_hid_not_found");
        break;
      }
      std::string reply;
      try {
        reply = conn->read_adv_ring();
      } catch (...) {
        // The device is reached through conn, so it is closed before conn is reset.
        devices::_close_quiet(conn->hid_device());
        conn.reset();
        mlog.log_exception(core::logging::DEBUG, "adv_ring_read_error");
        break;
      }
      devices::_close_quiet(conn->hid_device());
      // Gone before the wait: its exchange thread ends with the read instead of
      // idling through the 5 s, and no connection outlives its cycle.
      conn.reset();
      if (reply.empty()) {
        wait_cycle();
        continue;
      }
      try {
        // One copy of the context serves the whole reply; its mutex is free again before anything
        // is published.
        const auto ctx_now = context();
        for (const RingAdvertisement& adv : _ring_advertisements(reply)) {
          // A bad entry costs only itself and the loop goes on to the next; the outer catch takes
          // a failure of the whole reply. Both lead to the wait below, so repeated errors do not
          // make the loop spin.
          try {
            auto event =
                std::make_shared<const devices::BleAdvertisementReceived>(_advertisement_event(device->serial, adv));
            if (ctx_now && ctx_now->event_bus) ctx_now->event_bus->publish(std::move(event));
          } catch (...) {
            mlog.log_exception(core::logging::DEBUG, "adv_entry_parse_error");
          }
        }
      } catch (...) {
        mlog.log_exception(core::logging::DEBUG, "ble_monitor_loop_error");
      }
      wait_cycle();
    }
    // Frees the serial, so the bridge's next connect event can start a new monitor. It changes
    // nothing when the disconnect handler or stop took the entry first, or when the serial now
    // belongs to another id.
    remove_own(device->serial, id);
  }
};

// ---------------------------------------------------------------- service

BleMonitorService::BleMonitorService() : BleMonitorService(Options{}) {}

// A null clock is replaced at once, while a null protocol stays null and is looked up through
// facade() when a monitor's thread begins.
BleMonitorService::BleMonitorService(Options options) : state_(std::make_shared<State>()) {
  state_->protocol = options.protocol;
  state_->clock = options.clock ? options.clock : &core::system_clock();
}

// Joins without a time bound, unlike stop, because the threads use the state by address. The
// entries are moved out first and joined with the lock released, since a monitor that is ending
// needs _lock in owns_entry and remove_own.
BleMonitorService::~BleMonitorService() {
  state_->_stop_event.set();
  std::vector<std::shared_ptr<State::Entry>> all;
  {
    std::lock_guard lock(state_->_lock);
    for (auto& [serial, entry] : state_->_monitors) all.push_back(std::move(entry));
    state_->_monitors.clear();
    for (auto& entry : state_->retired) all.push_back(std::move(entry));
    state_->retired.clear();
  }
  for (auto& entry : all) entry->thread.join();
}

void BleMonitorService::start(const ServiceContext& ctx) {
  State& s = *state_;
  // Threads of the last stop that outlived its bound end before new ones start.
  std::vector<std::shared_ptr<State::Entry>> leftover;
  {
    std::lock_guard lock(s._lock);
    if (s._stop_event.is_set()) leftover.swap(s.retired);
  }
  // The stop event must still be set during these joins, as it is what makes the threads leave
  // their loops; the reset comes after.
  for (auto& entry : leftover) entry->thread.join();
  {
    std::lock_guard lock(s.ctx_mu);
    // Stored before the handlers are subscribed, so the first monitor already finds a bus to
    // publish to.
    s.ctx = ctx;
  }
  s._stop_event.reset();
  // The handlers reach the state only, through a weak handle.
  std::weak_ptr<State> weak = state_;
  ctx.event_bus->subscribe<devices::DeviceConnected>("BleMonitorService._on_device_connected", "ble_monitor",
                                                     [weak](const devices::DeviceConnected& ev) {
                                                       if (auto state = weak.lock()) state->on_connected(ev);
                                                     });
  ctx.event_bus->subscribe<devices::DeviceDisconnected>("BleMonitorService._on_device_disconnected", "ble_monitor",
                                                        [weak](const devices::DeviceDisconnected& ev) {
                                                          if (auto state = weak.lock()) state->on_disconnected(ev);
                                                        });
  s.log.info("ble_monitor_started");
}

// Takes both lists under the lock and joins after releasing it, because ending monitors take the
// same lock. Each join has its own bound, one after the other, so three stuck threads can hold a
// stop for three times BLE_MONITOR_JOIN_BOUND.
void BleMonitorService::stop() {
  State& s = *state_;
  s._stop_event.set();
  std::vector<std::pair<std::string, std::shared_ptr<State::Entry>>> table;
  std::vector<std::shared_ptr<State::Entry>> retired;
  {
    std::lock_guard lock(s._lock);
    table.swap(s._monitors);
    retired.swap(s.retired);
  }
  for (auto& [serial, entry] : table) retired.push_back(std::move(entry));
  std::vector<std::shared_ptr<State::Entry>> still_running;
  for (auto& entry : retired)
    if (!entry->thread.join_for(BLE_MONITOR_JOIN_BOUND)) still_running.push_back(std::move(entry));
  if (!still_running.empty()) {
    std::lock_guard lock(s._lock);
    // Kept for the next start or the destructor to join: a thread still running goes on using the
    // state.
    for (auto& entry : still_running) s.retired.push_back(std::move(entry));
  }
  s.log.info("ble_monitor_stopped");
}

// Reflects the stop event alone: a monitor that ended after a failed read does not change the
// answer.
std::optional<bool> BleMonitorService::is_healthy() { return !state_->_stop_event.is_set(); }

void BleMonitorService::_on_device_connected(const devices::DeviceConnected& event) { state_->on_connected(event); }

void BleMonitorService::_on_device_disconnected(const devices::DeviceDisconnected& event) {
  state_->on_disconnected(event);
}

// Walks the listing to the device with this path and closes those it passes over. A match stays
// open for the connection, or is closed here if none was made. Exceptions become nullptr too, so
// the caller has one failure to check.
std::shared_ptr<devices::DebugConnection> BleMonitorService::_get_connection(
    const std::string& device_path, const decltype(devices::DeviceProtocol::hid_list_devices)& hid_list,
    const decltype(devices::DeviceProtocol::DebugConnection)& debug_cls) {
  if (device_path.empty() || !hid_list || !debug_cls) return nullptr;
  try {
    auto listing = hid_list();
    while (true) {
      std::shared_ptr<devices::DebugHidDevice> item = listing.next();
      if (!item) return nullptr;
      bool match = false;
      try {
        match = item->descriptor().path == device_path;
        if (match) {
          auto conn = debug_cls(item);
          if (!conn) devices::_close_quiet(item);
          return conn;
        }
      } catch (...) {
        // An error on one device ends the search instead of moving on to the next, with that
        // device closed first.
        devices::_close_quiet(item);
        return nullptr;
      }
      devices::_close_quiet(item);
    }
  } catch (...) {
    return nullptr;
  }
}

// Serials come in the order their monitors were started: new entries go to the end, and erasing
// keeps the order of the rest.
std::vector<std::string> BleMonitorService::monitored() const {
  std::lock_guard lock(state_->_lock);
  std::vector<std::string> out;
  for (const auto& [serial, entry] : state_->_monitors) out.push_back(serial);
  return out;
}

// Reaps first, so retired threads that have ended are not counted. A listed monitor counts even if
// its thread has returned, as it does when the HID functions are absent.
std::size_t BleMonitorService::thread_count() {
  std::lock_guard lock(state_->_lock);
  state_->reap_locked();
  return state_->_monitors.size() + state_->retired.size();
}

}  // namespace talvenor::durer_v2
