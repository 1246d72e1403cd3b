// Watches the advertisement ring of every bridge with firmware 1.4.15 or
// later: a DeviceConnected of such a bridge starts one monitor thread
// "ble_adv_<serial>" that reads the ring over the bridge's debug channel
// about every 5 s and publishes one BleAdvertisementReceived per
// advertisement heard.
//
// A ring reply becomes advertisements thus: a summaries reply gives one per
// summary, its record holding the summary's RSSI and no payload; a payload
// reply gives one holding the AD bytes, with RSSI 0.
//
// Threads: bus handlers on the bus's workers; monitors own their threads
// through the table (one entry per serial; an entry removed by the
// disconnect handler moves its thread to a retired list, reaped when done).
// Monitors hold the shared state, never the service. stop() joins every
// thread for 3 s outside the table's lock; a thread still running then is
// joined before the next start and by the destructor. Logger
// "durer_v2.services.ble_monitor", service="ble_monitor".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "devices/manager/device_protocol.h"
#include "devices/manager/events.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view BLE_MONITOR_LOGGER = "durer_v2.services.ble_monitor";
inline const std::vector<std::int64_t> MIN_ADV_FW_VERSION{1, 4, 15};
inline constexpr double _RING_POLL_INTERVAL = 5.0;  // seconds
inline constexpr std::chrono::seconds BLE_MONITOR_JOIN_BOUND{3};

// "1.4.15" -> {1, 4, 15}; each part as Python's int(); {0, 0, 0} for an
// empty text or any part that is not an integer.
std::vector<std::int64_t> _parse_fw_version(std::string_view version_str);

// One advertisement of a ring reply.
struct RingAdvertisement {
  std::optional<std::string> payload_bytes;
  std::optional<std::int64_t> rssi;
};

// The advertisements of one ring reply (its first byte the echoed
// instruction); none for a reply that does not parse.
std::vector<RingAdvertisement> _ring_advertisements(std::string_view reply);

// The event of one advertisement: AD structures parsed from its bytes
// (empty without), its RSSI (0 without), the badge serial from the name
// (the complete local name when non-empty, else the shortened one).
devices::BleAdvertisementReceived _advertisement_event(const std::string& bridge_serial, const RingAdvertisement& adv);

class BleMonitorService final : public Service {
 public:
  struct Options {
    const devices::DeviceProtocol* protocol = nullptr;  // null: the installed facade
    const core::Clock* clock = nullptr;                 // the cycle waits; null: the system clock
  };

  BleMonitorService();
  explicit BleMonitorService(Options options);
  ~BleMonitorService() override;

  void start(const ServiceContext& ctx) override;
  void stop() override;
  // False once stop() has run (until the next start).
  std::optional<bool> is_healthy() override;

  void _on_device_connected(const devices::DeviceConnected& event);
  void _on_device_disconnected(const devices::DeviceDisconnected& event);

  // A new connection on the listed device whose HID path equals
  // `device_path` exactly, or null; every other device opened is closed.
  static std::shared_ptr<devices::DebugConnection> _get_connection(
      const std::string& device_path, const decltype(devices::DeviceProtocol::hid_list_devices)& hid_list,
      const decltype(devices::DeviceProtocol::DebugConnection)& debug_cls);

  // Serials with a table entry, in insertion order.
  std::vector<std::string> monitored() const;
  // Threads owned, after reaping the retired ones that have ended.
  std::size_t thread_count();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvenor::durer_v2
