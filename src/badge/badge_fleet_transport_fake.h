// A bridge's advertisement monitor as the bridge service's table holds it, for
// transport tests and benchmarks: a real monitor's cache to fill, and a pause
// state (a pause may be made to fail).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_exclusive_gate.h"
#include "bridge/bridge_service.h"

namespace talvenor::badge {

class FakeCacheMonitor final : public bridge::AdvMonitor, public bridge::PausableMonitor, public bridge::AdvCacheHolder {
 public:
  explicit FakeCacheMonitor(std::shared_ptr<devices::DebugConnection> conn);
  void start() override {}
  void stop() override {}
  bool has_thread() const override { return false; }
  bool thread_alive() const override { return false; }
  std::optional<std::string> device_id() const override { return std::nullopt; }
  bool recovery_in_progress() const override { return false; }
  std::optional<double> seconds_since_successful_read() const override { return std::nullopt; }
  void pause() override;
  void resume() override { paused = false; }
  const bridge::BridgeAdvertisementMonitor* cache_monitor() const override { return mon.get(); }

  // Appends one badge advertisement (with the badge payload) under `key`; an
  // empty `mac` files the sample without an address.
  void hear(const std::string& key, const std::string& mac, int hw, std::optional<int> rssi, std::optional<double> ts,
            const std::string& name = "XQ");

  std::unique_ptr<bridge::BridgeAdvertisementMonitor> mon;
  bool fail_pause = false;
  std::atomic<bool> paused{false};  // set by the lease holder's thread, read by tests
};

}  // namespace talvenor::badge
