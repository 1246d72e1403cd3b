// The maker's USB devices present now, keyed by serial.
//
//   usb::DeviceRegistry reg({.auto_query = true, .on_device_added = added});
//   reg.start();          // one refresh (every device announced), then hot-plug
//   auto b = reg.get_by_serial("A1B2C3");
//   reg.stop();
//
// Every refresh enumerates the whole tree (enumerate_devices) and diffs it
// against the map; arrivals and removals the hot-plug monitor reports only
// trigger a refresh. A new device may be asked over CTAP for its versions,
// which also tells a bridge from a badge and yields a "ble:<id>" record for
// the badge a bridge reaches. Such records stay while their bridge is
// present; a device already held keeps its queried fields across refreshes.
//
// One lock, not re-entrant, guards the map; callbacks and queries run under
// it, so a callback must not call back into the registry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "devices/protocol/fido_gate.h"
#include "devices/manager/usb_monitor.h"
#include "devices/usb_types.h"

namespace talvenor::platform::hid {
class HidBackend;
}

namespace talvenor::devices::usb {

inline constexpr std::string_view REGISTRY_LOGGER = "talvenor.usb.registry";
inline constexpr double DEFAULT_FIDO_GATE_MAX_WAIT_SEC = 30.0;
inline constexpr std::string_view BLE_KEY_PREFIX = "ble:";

using DevicePtr = std::shared_ptr<const TalvenorDevice>;
using DeviceCallback = std::function<void(const std::string& event, const DevicePtr& device)>;

struct RegistryOptions {
  bool auto_query = false;
  DeviceCallback on_device_added;
  DeviceCallback on_device_removed;
  FidoInProgressFn fido_gate;
  double fido_gate_max_wait_sec = DEFAULT_FIDO_GATE_MAX_WAIT_SEC;
};

// What the registry reaches; each member left empty is the system's.
struct RegistryDeps {
  std::function<std::vector<TalvenorDevice>()> enumerate;
  EventSourceOpener open_events;
  platform::hid::HidBackend* hid = nullptr;
  const core::Clock* clock = nullptr;
  core::Sleeper* sleeper = nullptr;
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(RegistryOptions options = {}, RegistryDeps deps = {});
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  void start();
  void stop();
  void refresh();

  std::vector<DevicePtr> devices() const;
  DevicePtr get_by_serial(const std::string& serial) const;
  DevicePtr get_by_device_id(const std::string& device_id) const;
  std::vector<DevicePtr> badges() const;
  std::vector<DevicePtr> bridges() const;

  // None removes the gate; `max_wait_sec` only replaces the wait when given.
  void set_fido_gate(FidoInProgressFn is_in_progress_fn, std::optional<double> max_wait_sec = std::nullopt);

  // The monitor's handlers; both arguments are ignored.
  void _on_connect(const std::string& event_type, const std::string& device_id);
  void _on_disconnect(const std::string& event_type, const std::string& device_id);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<TalvenorDevice> device;
    bool queried = false;  // the metadata query got an answer for it
  };

  void _refresh();
  // True when the device answered (its fields were set from the reply).
  bool _query_device(TalvenorDevice& dev);
  Entry* find_locked(const std::string& key);
  void store_locked(const std::string& key, std::shared_ptr<TalvenorDevice> device, bool queried);

  const bool _auto_query;
  DeviceCallback _on_added;
  DeviceCallback _on_removed;
  RegistryDeps deps_;

  mutable std::mutex gate_mu_;  // guards the two gate fields (set from any thread)
  FidoInProgressFn _fido_gate;
  double _fido_gate_max_wait_sec;

  mutable std::mutex _lock;  // guards _devices; held across queries and callbacks
  std::vector<Entry> _devices;  // in order of first store

  // Last: destroyed first, so no handler runs into a half-destroyed registry.
  UsbMonitor _monitor;
};

}  // namespace talvenor::devices::usb
