// Device manager: construction, table queries, the FIDO gate and the
// firmware-update state cache.
#include "devices/manager/device_manager.h"

#include <utility>

#include "devices/upkeep/badge_settings_sync.h"

namespace talvenor::devices {

DeviceManager::DeviceManager(EventBus& event_bus, DeviceManagerOptions options)
    : bus_(event_bus),
      poll_interval_(options.poll_interval),
      clock_(options.clock ? options.clock : &core::system_clock()),
      protocol_(options.protocol ? options.protocol : &device_protocol()),
      links_(std::move(options.links)),
      enumeration_(std::move(options.enumeration)),
      forget_(std::move(options.forget)),
      fw_state_query_(std::move(options.fw_state_query)),
      sleeper_(options.sleeper ? options.sleeper : &core::system_sleeper()),
      window_available_(std::move(options.window_available)),
      open_device_events_(std::move(options.open_device_events)),
      processes_(std::move(options.processes)),
      stop_join_timeout_sec_(options.stop_join_timeout_sec) {
  if (!forget_) forget_ = [](const std::string& serial) { badge_settings_sync::forget(serial); };
  if (!fw_state_query_) fw_state_query_ = [](CofferonDevice* kv) { return _query_fw_update_state(kv); };
}

std::string DeviceManager::_key(std::string_view serial, DeviceType device_type) {
  std::string key(serial);
  key += ':';
  key += to_string(device_type);
  return key;
}

std::string DeviceManager::_device_key(const TalvenorDevice& device) { return _key(device.serial, device.device_type); }

std::vector<DevicePtr> DeviceManager::devices() const {
  std::lock_guard lock(_lock);
  std::vector<DevicePtr> out;
  out.reserve(order_.size());
  for (const auto& k : order_) out.push_back(devices_.find(k)->second);
  return out;
}

std::vector<DevicePtr> DeviceManager::badges() const {
  std::lock_guard lock(_lock);
  std::vector<DevicePtr> out;
  for (const auto& k : order_) {
    const auto& d = devices_.find(k)->second;
    if (d->device_type == DeviceType::BADGE || d->device_type == DeviceType::BADGE_VIA_BRIDGE) out.push_back(d);
  }
  return out;
}

std::vector<DevicePtr> DeviceManager::bridges() const {
  std::lock_guard lock(_lock);
  std::vector<DevicePtr> out;
  for (const auto& k : order_) {
    const auto& d = devices_.find(k)->second;
    if (d->device_type == DeviceType::BRIDGE) out.push_back(d);
  }
  return out;
}

DevicePtr DeviceManager::get_by_serial(std::string_view serial) const {
  std::lock_guard lock(_lock);
  for (const auto& k : order_) {
    const auto& d = devices_.find(k)->second;
    if (d->serial == serial) return d;
  }
  return nullptr;
}

std::vector<DevicePtr> DeviceManager::get_all_by_serial(std::string_view serial) const {
  std::lock_guard lock(_lock);
  std::vector<DevicePtr> out;
  for (const auto& k : order_) {
    const auto& d = devices_.find(k)->second;
    if (d->serial == serial) out.push_back(d);
  }
  return out;
}

DevicePtr DeviceManager::get_by_device_path(std::string_view device_path) const {
  std::lock_guard lock(_lock);
  for (const auto& k : order_) {
    const auto& d = devices_.find(k)->second;
    if (d->device_path == device_path) return d;
  }
  return nullptr;
}

std::shared_ptr<DebugConnection> DeviceManager::get_connection(std::string_view serial) const {
  std::lock_guard lock(_lock);
  for (const auto& k : order_) {
    const auto& d = devices_.find(k)->second;
    if (d->serial != serial || d->device_path.empty()) continue;
    auto it = persistent_conns_.find(d->device_path);
    if (it != persistent_conns_.end() && it->second) return it->second;
  }
  return nullptr;
}

void DeviceManager::set_fido_gate(FidoGate is_in_progress_fn, std::optional<double> max_wait_sec) {
  fido_gate_.store(is_in_progress_fn ? std::make_shared<const FidoGate>(std::move(is_in_progress_fn)) : nullptr);
  if (max_wait_sec) fido_arrival_max_wait_sec_.store(*max_wait_sec);
}

FidoGate DeviceManager::fido_gate() const {
  auto g = fido_gate_.load();
  return g ? *g : FidoGate{};
}

void DeviceManager::invalidate_fw_state(const std::string& serial) {
  std::lock_guard lock(_lock);
  fw_state_cache_.erase(serial);
}

std::optional<std::int64_t> DeviceManager::_fw_state_for(CofferonDevice* kv, const std::string& serial) {
  {
    std::lock_guard lock(_lock);
    auto it = fw_state_cache_.find(serial);
    if (it != fw_state_cache_.end()) return it->second;
  }
  auto state = fw_state_query_(kv);  // unlocked: device I/O
  std::lock_guard lock(_lock);
  fw_state_cache_[serial] = state;
  return state;
}

bool DeviceManager::_store_persistent_conn(const std::string& device_path, std::shared_ptr<DebugConnection> conn) {
  std::lock_guard lock(_lock);
  if (conns_closed_) {
    if (conn) _close_quiet(conn->hid_device());
    return false;
  }
  persistent_conns_[device_path] = std::move(conn);
  return true;
}

bool DeviceManager::_conns_closed() const {
  std::lock_guard lock(_lock);
  return conns_closed_;
}

std::shared_ptr<DebugConnection> DeviceManager::_persistent_conn(const std::string& device_path) const {
  std::lock_guard lock(_lock);
  auto it = persistent_conns_.find(device_path);
  return it == persistent_conns_.end() ? nullptr : it->second;
}

DevicePtr DeviceManager::_device_at(std::string_view key) const {
  std::lock_guard lock(_lock);
  auto it = devices_.find(key);
  return it == devices_.end() ? nullptr : it->second;
}

void DeviceManager::_drop_persistent_conns_except(const std::set<std::string, std::less<>>& listed) {
  std::lock_guard lock(_lock);
  for (auto it = persistent_conns_.begin(); it != persistent_conns_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second) _close_quiet(it->second->hid_device());
    it = persistent_conns_.erase(it);
  }
}

bool DeviceManager::_begin_usb_read(const std::shared_ptr<CtapDevice>& device) {
  std::lock_guard lock(_lock);
  if (conns_closed_) return false;
  // One that failed before its end was told is gone by now.
  std::erase_if(usb_reads_, [](const std::weak_ptr<CtapDevice>& w) { return w.expired(); });
  if (device) usb_reads_.push_back(device);
  return true;
}

void DeviceManager::_end_usb_read(const std::shared_ptr<CtapDevice>& device) {
  std::lock_guard lock(_lock);
  std::erase_if(usb_reads_, [&](const std::weak_ptr<CtapDevice>& w) {
    const auto held = w.lock();
    return !held || held == device;
  });
}

void DeviceManager::_close_usb_reads() {
  std::lock_guard lock(_lock);
  for (const auto& w : usb_reads_) {
    if (const auto device = w.lock()) {
      try {
        device->close();  // wakes the scan's exchange; the scan drops it
      } catch (...) {
        // Closed already or failing to: the scan's own close follows.
      }
    }
  }
  usb_reads_.clear();
}

void DeviceManager::_close_persistent_conns() {
  std::lock_guard lock(_lock);
  for (auto& [path, conn] : persistent_conns_) {
    if (conn) _close_quiet(conn->hid_device());
  }
  persistent_conns_.clear();
}

}  // namespace talvenor::devices
