// The advertisement monitor as the bridge service holds it: the service's
// monitor interface, pause/resume for exclusive bridge use, and the cache
// view of the fleet updater, all over one BridgeAdvertisementMonitor.
//
//   BridgeServiceDeps deps;
//   deps.make_adv_monitor = make_adv_monitor_factory();
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_exclusive_gate.h"
#include "bridge/bridge_service.h"

namespace talvenor::bridge {

class ServiceAdvMonitor final : public AdvMonitor, public PausableMonitor, public AdvCacheHolder {
 public:
  ServiceAdvMonitor(AdvMonitorArgs args, AdvMonitorDeps deps);

  void start() override { monitor_.start(); }
  void stop() override { monitor_.stop(); }
  bool has_thread() const override { return monitor_.has_thread(); }
  bool thread_alive() const override { return monitor_.thread_alive(); }
  std::optional<std::string> device_id() const override;
  bool recovery_in_progress() const override { return monitor_.recovery_in_progress(); }
  std::optional<double> seconds_since_successful_read() const override {
    return monitor_.seconds_since_successful_read();
  }
  void pause() override { monitor_.pause(); }
  void resume() override { monitor_.resume(); }
  const BridgeAdvertisementMonitor* cache_monitor() const override { return &monitor_; }

  BridgeAdvertisementMonitor& monitor() { return monitor_; }

 private:
  BridgeAdvertisementMonitor monitor_;
};

// Builds a started-on-demand monitor per call; `deps` is shared by all of them.
AdvMonitorFactory make_adv_monitor_factory(AdvMonitorDeps deps = {});

}  // namespace talvenor::bridge
