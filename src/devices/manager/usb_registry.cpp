#include "devices/manager/usb_registry.h"

#include <algorithm>
#include <set>

#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/device_info.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/manager/usb_tree.h"
#include "platform/hid.h"

namespace talvenor::devices::usb {

namespace {

core::logging::Logger& logger() { return core::logging::get_logger(REGISTRY_LOGGER); }

platform::hid::HidBackend& system_hid() {
  return platform::hid::process_backend();
}

// An optional text as Python would print it: None when absent.
core::pytext::PyValue py(const std::optional<std::string>& v) {
  return v ? core::pytext::PyValue(*v) : core::pytext::PyValue();
}

bool is_ble_key(const std::string& key) { return key.rfind(BLE_KEY_PREFIX, 0) == 0; }

}  // namespace

DeviceRegistry::DeviceRegistry(RegistryOptions options, RegistryDeps deps)
    : _auto_query(options.auto_query),
      _on_added(std::move(options.on_device_added)),
      _on_removed(std::move(options.on_device_removed)),
      deps_(std::move(deps)),
      _fido_gate(std::move(options.fido_gate)),
      _fido_gate_max_wait_sec(options.fido_gate_max_wait_sec),
      _monitor([this](const std::string& t, const std::string& id) { _on_connect(t, id); },
               [this](const std::string& t, const std::string& id) { _on_disconnect(t, id); }, {},
               deps_.open_events) {
  const DeviceCallback nothing = [](const std::string&, const DevicePtr&) {};
  if (!_on_added) _on_added = nothing;
  if (!_on_removed) _on_removed = nothing;
  if (!deps_.enumerate) deps_.enumerate = [] { return enumerate_devices(); };
  if (!deps_.hid) deps_.hid = &system_hid();
  if (!deps_.clock) deps_.clock = &core::system_clock();
  if (!deps_.sleeper) deps_.sleeper = &core::system_sleeper();
}

DeviceRegistry::~DeviceRegistry() = default;

void DeviceRegistry::start() {
  _refresh();
  _monitor.start();
}

void DeviceRegistry::stop() { _monitor.stop(); }

void DeviceRegistry::refresh() { _refresh(); }

void DeviceRegistry::_on_connect(const std::string&, const std::string&) {
  deps_.sleeper->sleep_for(std::chrono::seconds(1));
  _refresh();
}

void DeviceRegistry::_on_disconnect(const std::string&, const std::string&) { _refresh(); }

void DeviceRegistry::set_fido_gate(FidoInProgressFn is_in_progress_fn, std::optional<double> max_wait_sec) {
  std::lock_guard lock(gate_mu_);
  _fido_gate = std::move(is_in_progress_fn);
  if (max_wait_sec) _fido_gate_max_wait_sec = *max_wait_sec;
}

DeviceRegistry::Entry* DeviceRegistry::find_locked(const std::string& key) {
  const auto it = std::find_if(_devices.begin(), _devices.end(), [&](const Entry& e) { return e.key == key; });
  return it == _devices.end() ? nullptr : &*it;
}

void DeviceRegistry::store_locked(const std::string& key, std::shared_ptr<TalvenorDevice> device, bool queried) {
  if (Entry* e = find_locked(key)) {
    e->device = std::move(device);
    e->queried = queried;
  } else {
    _devices.push_back({key, std::move(device), queried});
  }
}

void DeviceRegistry::_refresh() {
  std::vector<TalvenorDevice> found = deps_.enumerate();
  std::lock_guard lock(_lock);
  std::set<std::string> present;
  for (const auto& d : found) present.insert(d.serial);

  // Gone: devices not enumerated now, and the badges of bridges that went.
  std::vector<std::string> gone;
  for (const auto& e : _devices) {
    if (present.count(e.key)) continue;
    if (is_ble_key(e.key) && e.device->bridge_serial && present.count(*e.device->bridge_serial)) continue;
    gone.push_back(e.key);
  }
  for (const auto& key : gone) {
    const auto it = std::find_if(_devices.begin(), _devices.end(), [&](const Entry& e) { return e.key == key; });
    if (it == _devices.end()) continue;
    const DevicePtr removed = it->device;
    _devices.erase(it);
    logger().info("Device removed: %s", removed->repr());
    _on_removed("removed", removed);
  }

  for (auto& fresh : found) {
    auto dev = std::make_shared<TalvenorDevice>(std::move(fresh));
    const Entry* held = find_locked(dev->serial);
    const bool is_new = held == nullptr;
    bool queried = false;
    if (held && held->queried) {
      // What the query learnt stays with the device while it stays present.
      const TalvenorDevice& old = *held->device;
      dev->device_type = old.device_type;
      dev->fw_version = old.fw_version;
      dev->hw_version = old.hw_version;
      dev->device_id = old.device_id;
      dev->badges_via_ble = old.badges_via_ble;
      queried = true;
    }
    store_locked(dev->serial, dev, queried);
    if (is_new) {
      if (_auto_query && _query_device(*dev)) {
        if (Entry* e = find_locked(dev->serial)) e->queried = true;
      }
      logger().info("Device added: %s", dev->repr());
      _on_added("added", dev);
    }
  }
}

bool DeviceRegistry::_query_device(TalvenorDevice& dev) {
  const UsbInterface* fido = dev.fido_interface();
  if (!fido || !fido->hid_path || fido->hid_path->empty()) return false;

  FidoInProgressFn gate;
  double max_wait;
  {
    std::lock_guard lock(gate_mu_);
    gate = _fido_gate;
    max_wait = _fido_gate_max_wait_sec;
  }
  FidoGateOptions gate_options;
  gate_options.clock = deps_.clock;
  gate_options.sleeper = deps_.sleeper;
  // A failing gate is not guarded: it ends the refresh as a failing callback does.
  if (!wait_until_fido_idle(gate, max_wait, 0.1, gate_options)) {
    logger().warning(
        "DeviceRegistry._query_device: FIDO op still in progress after %.1fs \u2014 skipping CTAP metadata query "
        "for %s",
        max_wait, dev.serial);
    return false;
  }

  bool answered = false;
  try {
    auto listing = fido_hid_diag::list_devices(*deps_.hid);
    std::unique_ptr<fido_hid_diag::CtapHidDevice> match;
    while (auto candidate = listing.next()) {
      const auto& d = candidate->descriptor();
      if (d.vid == dev.vid && d.pid == dev.pid && d.serial_number && *d.serial_number == dev.serial) {
        match = std::move(candidate);
        break;
      }
    }
    if (!match) return false;
    Ctap2 ctap(*match);
    const DeviceInfo info = get_talvenor_info(ctap);
    answered = true;
    if (info.hw_version_int && *info.hw_version_int < 200) {
      dev.device_type = DeviceType::BRIDGE;
      dev.fw_version.reset();
      dev.hw_version.reset();
      auto badge = std::make_shared<TalvenorDevice>();
      badge->device_type = DeviceType::BADGE_VIA_BRIDGE;
      badge->connection_type = ConnectionType::BLE_BRIDGE;
      badge->fw_version = info.fw_version;
      badge->hw_version = info.hw_version;
      badge->device_id = info.device_id;
      badge->bridge_serial = dev.serial;
      const std::string key = std::string(BLE_KEY_PREFIX) +
                              (info.device_id && !info.device_id->empty() ? *info.device_id : dev.serial);
      store_locked(key, badge, true);
      dev.badges_via_ble.push_back(key);
      logger().info("Bridge %s -> Badge %s (fw=%s)", dev.serial, py(info.device_id), py(info.fw_version));
      _on_added("added", badge);
    } else {
      dev.device_type = DeviceType::BADGE;
      dev.fw_version = info.fw_version;
      dev.hw_version = info.hw_version;
      dev.device_id = info.device_id;
    }
    logger().debug("Queried %s: fw=%s hw=%s id=%s type=%s", dev.serial, py(dev.fw_version), py(dev.hw_version),
                   py(dev.device_id), std::string(name(dev.device_type)));
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "Failed to query device %s", dev.serial);
  }
  return answered;
}

std::vector<DevicePtr> DeviceRegistry::devices() const {
  std::lock_guard lock(_lock);
  std::vector<DevicePtr> out;
  for (const auto& e : _devices) out.push_back(e.device);
  return out;
}

DevicePtr DeviceRegistry::get_by_serial(const std::string& serial) const {
  std::lock_guard lock(_lock);
  for (const auto& e : _devices) {
    if (e.key == serial) return e.device;
  }
  return nullptr;
}

DevicePtr DeviceRegistry::get_by_device_id(const std::string& device_id) const {
  std::lock_guard lock(_lock);
  for (const auto& e : _devices) {
    if (e.device->device_id && *e.device->device_id == device_id) return e.device;
  }
  return nullptr;
}

std::vector<DevicePtr> DeviceRegistry::badges() const {
  std::lock_guard lock(_lock);
  std::vector<DevicePtr> out;
  for (const auto& e : _devices) {
    if (e.device->device_type == DeviceType::BADGE || e.device->device_type == DeviceType::BADGE_VIA_BRIDGE) {
      out.push_back(e.device);
    }
  }
  return out;
}

std::vector<DevicePtr> DeviceRegistry::bridges() const {
  std::lock_guard lock(_lock);
  std::vector<DevicePtr> out;
  for (const auto& e : _devices) {
    if (e.device->device_type == DeviceType::BRIDGE) out.push_back(e.device);
  }
  return out;
}

}  // namespace talvenor::devices::usb
