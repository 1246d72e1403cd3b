// One scan: the gates, the enumeration, and the table compared and updated, with
// one event per device that came, went or changed.
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "devices/manager/device_manager.h"

namespace talvenor::devices {

namespace ev = device_manager_events;

namespace {

// The settings fingerprint: ("hash" or none, truth of "unsupported").
std::pair<JsonMap, bool> settings_print(const TalvenorDevice& d) {
  // Settings that are absent or not an object give the same pair as an object with neither key, so
  // gaining a map without a hash raises no reason.
  if (!d.badge_settings || !d.badge_settings->is_object()) return {JsonMap(), false};
  const JsonMap& s = *d.badge_settings;
  JsonMap hash;
  if (auto it = s.find("hash"); it != s.end()) hash = *it;
  bool unsupported = false;
  if (auto it = s.find("unsupported"); it != s.end()) {
    const JsonMap& u = *it;
    // Truth by type: 0, 0.0, an empty text and an empty list are false, the text "0" is true, and
    // null stays false.
    if (u.is_boolean()) unsupported = u.get<bool>();
    else if (u.is_number_integer() || u.is_number_unsigned()) unsupported = u != 0;
    else if (u.is_number_float()) unsupported = u.get<double>() != 0.0;
    else if (u.is_string() || u.is_array() || u.is_object() || u.is_binary()) unsupported = !u.empty();
  }
  return {std::move(hash), unsupported};
}

// Fields outside the comparison that still decide where the device is reached.
bool location_differs(const TalvenorDevice& a, const TalvenorDevice& b) {
  return a.device_path != b.device_path || a.ctap_device_path != b.ctap_device_path ||
         a.ccid_device_path != b.ccid_device_path || a.bridge_serial != b.bridge_serial;
}

JsonMap reasons_json(const Reasons& r) { return JsonMap(r); }

}  // namespace

// Several differing device fields collapse into one reason: a new fw_version and pin_set give
// DEVICE_INFO_CHANGED once, and a new settings hash adds SETTINGS_CHANGED after it. A field not
// compared here cannot cause an update event.
DeviceManager::ChangeResult DeviceManager::_device_changed(const TalvenorDevice& o, const TalvenorDevice& n) {
  std::set<std::string> reasons;
  if (o.fw_version != n.fw_version) reasons.emplace(REASON_DEVICE_INFO_CHANGED);
  if (o.battery_voltage_mv != n.battery_voltage_mv || o.battery_level != n.battery_level)
    reasons.emplace(REASON_DEVICE_INFO_CHANGED);
  if (o.crash_available != n.crash_available) reasons.emplace(REASON_DEVICE_INFO_CHANGED);
  if (o.pin_set != n.pin_set || o.fingerprint_templates != n.fingerprint_templates)
    reasons.emplace(REASON_DEVICE_INFO_CHANGED);
  if (o.reader_name != n.reader_name) reasons.emplace(REASON_DEVICE_INFO_CHANGED);
  if (settings_print(o) != settings_print(n)) reasons.emplace(REASON_SETTINGS_CHANGED);
  Reasons sorted(reasons.begin(), reasons.end());  // std::set: ascending, unique
  // Braced values are evaluated left to right, so emptiness is read before the vector is moved
  // from.
  return {!sorted.empty(), std::move(sorted)};
}

// The first closed gate ends the check, so a deferred scan logs one skip event even when several
// gates are closed.
bool DeviceManager::gates_closed() {
  const auto& log = device_manager_log();
  // An absent push gate cannot be obtained: not running. One that throws ends the scan.
  if (links_.is_push_active && links_.is_push_active()) {
    log.debug(ev::SCAN_SKIPPED_PUSH);
    return true;
  }
  // An absent or throwing check counts as open, so a broken link cannot hold up scanning.
  auto quiet_true = [](const std::function<bool()>& q) {
    if (!q) return false;
    try {
      return q();
    } catch (...) {
      return false;
    }
  };
  if (quiet_true(links_.bridge_exclusive_active)) {
    log.debug(ev::SCAN_SKIPPED_BRIDGE_EXCLUSIVE);
    return true;
  }
  if (quiet_true(links_.ctap_quiet_active)) {
    log.debug(ev::SCAN_SKIPPED_CP_QUIET);
    return true;
  }
  // Loaded once, so the test and the call use the same gate even if set_fido_gate swaps it in
  // between. A throw is logged and counts as open.
  if (auto gate = fido_gate_.load(); gate && *gate) {
    try {
      if ((*gate)()) {
        log.debug(ev::SCAN_SKIPPED_FIDO);
        return true;
      }
    } catch (...) {
      log.log_exception(core::logging::DEBUG, ev::FIDO_GATE_CHECK_ERROR);
    }
  }
  return false;
}

// Runs in the middle of a removal, after the table entry is erased; an escaping exception would
// lose the disconnect event.
void DeviceManager::forget_serial(const std::string& serial) {
  try {
    forget_(serial);
  } catch (...) {
  }
}

// Three passes: keys only found now, keys only known before, then keys in both. The lock is held
// for table access and not while publishing. A throwing enumeration leaves the table as it was.
void DeviceManager::_scan_devices() {
  if (gates_closed()) {
    scan_deferred_.store(true);
    return;
  }
  scan_deferred_.store(false);
  const auto& log = device_manager_log();

  std::vector<DevicePtr> found;
  // Without an enumeration the list stays empty, and the known devices are then removed as gone.
  if (enumeration_) found = enumeration_->_attach_cached_badge_settings(enumeration_->_enumerate_devices(*this));
  {
    // A scan the stop cut short read through closed connections: what it found
    // is not the machine's, and nothing is published after the stop.
    std::lock_guard lock(_lock);
    if (conns_closed_) return;
  }

  // Keyed in enumeration order; a later record of a key wins, at the key's first place.
  std::vector<std::string> present_order;
  std::map<std::string, DevicePtr, std::less<>> present;
  for (auto& d : found) {
    if (!d) continue;
    std::string key = _device_key(*d);
    // The map copies the key, so it can still be moved into present_order. Two records of S:BADGE
    // leave one place in the order and the second record in the map.
    auto [it, inserted] = present.insert_or_assign(key, d);
    if (inserted) present_order.push_back(std::move(key));
  }

  std::vector<std::string> known;
  {
    // Copied before the connecting pass, so a device added below is not compared again as an
    // update.
    std::lock_guard lock(_lock);
    known = order_;
  }
  const std::set<std::string, std::less<>> known_set(known.begin(), known.end());

  const Reasons connect_reasons{std::string(first_scan_done_ ? REASON_NEW_CONNECTION : REASON_FIRST_RUN)};
  for (const auto& key : present_order) {
    if (known_set.contains(key)) continue;
    const DevicePtr& dev = present.at(key);
    {
      std::lock_guard lock(_lock);
      // The key joins order_ only when the table did not have it, which keeps one place per
      // device; the removal pass relies on finding it there.
      if (devices_.emplace(key, dev).second) order_.push_back(key);
      else devices_[key] = dev;
    }
    log.info(ev::DEVICE_CONNECTED, {{"serial", dev->serial},
                                    {"device_type", std::string(to_string(dev->device_type))},
                                    {"reasons", reasons_json(connect_reasons)}});
    bus_.publish(std::make_shared<const DeviceConnected>(dev, connect_reasons, *clock_));
    if (dev->device_type == DeviceType::BRIDGE && enumeration_) enumeration_->_set_bridge_computer_name(*dev);
  }

  // Must follow the connecting pass: a badge moving from USB to a bridge then already has its new
  // entry when the old one goes.
  for (const auto& key : known) {
    if (present.contains(key)) continue;
    DevicePtr removed;
    {
      std::lock_guard lock(_lock);
      auto it = devices_.find(key);
      if (it == devices_.end()) continue;
      removed = it->second;
      devices_.erase(it);
      order_.erase(std::find(order_.begin(), order_.end(), key));
      if (!removed->device_path.empty()) {
        if (auto c = persistent_conns_.find(removed->device_path); c != persistent_conns_.end()) {
          auto conn = std::move(c->second);
          persistent_conns_.erase(c);
          if (conn) _close_quiet(conn->hid_device());
        }
      }
      // The leaving record is already erased, so this asks about other entries. While
      // S1:BADGE_VIA_BRIDGE remains, removing S1:BADGE keeps the caches of S1.
      const bool serial_left = std::none_of(devices_.begin(), devices_.end(),
                                            [&](const auto& e) { return e.second->serial == removed->serial; });
      if (serial_left) {
        fw_state_cache_.erase(removed->serial);
        forget_serial(removed->serial);
      }
    }
    log.info(ev::DEVICE_DISCONNECTED,
             {{"serial", removed->serial}, {"device_type", std::string(to_string(removed->device_type))}});
    bus_.publish(std::make_shared<const DeviceDisconnected>(removed->serial, removed->device_type, *clock_));
  }

  for (const auto& key : present_order) {
    if (!known_set.contains(key)) continue;
    DevicePtr stored;
    {
      std::lock_guard lock(_lock);
      auto it = devices_.find(key);
      if (it == devices_.end()) continue;
      stored = it->second;
    }
    // Records are const and shared, so they are compared without the lock.
    const DevicePtr& fresh = present.at(key);
    auto [changed, reasons] = _device_changed(*stored, *fresh);
    if (!changed) {
      // Where the device is reached must follow it (a new HID path, another bridge);
      // every other field outside the comparison keeps the earlier record.
      if (location_differs(*stored, *fresh)) {
        // Snapshots may still hold the stored record, so an amended copy replaces it.
        auto moved = std::make_shared<const TalvenorDevice>(stored->amended([&](TalvenorDevice& d) {
          d.device_path = fresh->device_path;
          d.ctap_device_path = fresh->ctap_device_path;
          d.ccid_device_path = fresh->ccid_device_path;
          d.bridge_serial = fresh->bridge_serial;
        }));
        std::lock_guard lock(_lock);
        devices_[key] = std::move(moved);
      }
      continue;
    }
    {
      std::lock_guard lock(_lock);
      // Assigning to an existing key leaves order_ alone, so the device keeps its place.
      devices_[key] = fresh;
    }
    log.debug(ev::DEVICE_INFO_UPDATED, {{"serial", fresh->serial}, {"reasons", reasons_json(reasons)}});
    bus_.publish(std::make_shared<const DeviceInfoUpdated>(fresh, std::move(reasons), *clock_));
  }

  // Reached only by a completed scan; one that was deferred, cut short or ended by an exception
  // leaves the next to report FIRST_RUN.
  first_scan_done_ = true;
}

}  // namespace talvenor::devices
