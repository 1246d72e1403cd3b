// The bridge service's view of an advertisement monitor.
#include "bridge/bridge_advertisement_monitor_service.h"

#include <utility>

namespace talvenor::bridge {

// Adapts the service's argument bundle to one owned monitor, and builds factories whose closure
// keeps the dependencies for the monitors made later.
ServiceAdvMonitor::ServiceAdvMonitor(AdvMonitorArgs args, AdvMonitorDeps deps)
    : monitor_(std::move(args.connection), std::move(args.device_id), std::move(args.event_handler),
               std::move(args.settings_callback), std::move(args.recovery_reboot_cb), args.keepalive_enabled,
               std::move(deps)) {}

std::optional<std::string> ServiceAdvMonitor::device_id() const {
  std::string id = monitor_.device_id();
  // An empty identifier in the monitor becomes nullopt here.
  if (id.empty()) return std::nullopt;
  return id;
}

AdvMonitorFactory make_adv_monitor_factory(AdvMonitorDeps deps) {
  return [deps = std::move(deps)](AdvMonitorArgs args) -> AdvMonitorPtr {
    // `deps` is copied rather than moved, so the factory can be called again.
    return std::make_shared<ServiceAdvMonitor>(std::move(args), deps);
  };
}

}  // namespace talvenor::bridge
