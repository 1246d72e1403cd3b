#include "badge/badge_fleet_transport_fake.h"

#include <mutex>
#include <stdexcept>

namespace talvenor::badge {

FakeCacheMonitor::FakeCacheMonitor(std::shared_ptr<devices::DebugConnection> conn)
    : mon(std::make_unique<bridge::BridgeAdvertisementMonitor>(std::move(conn), "B")) {}

void FakeCacheMonitor::pause() {
  if (fail_pause) throw std::runtime_error("pause broke");
  paused = true;
}

void FakeCacheMonitor::hear(const std::string& key, const std::string& mac, int hw, std::optional<int> rssi,
                            std::optional<double> ts, const std::string& name) {
  std::lock_guard lock(mon->mu_);
  bridge::BadgeCacheEntry& e = mon->adv_cache[key];
  e.name = name;
  e.mac_addresses.insert(mac.empty() ? "11:22:33:44:55:66" : mac);
  e.xq_payload = devices::XqPayload{.fw_version = "2.0.206", .hw_version = hw};
  e.advertisements.push_back(bridge::AdvSample{rssi.value_or(-127), ts, mac});
}

}  // namespace talvenor::badge
