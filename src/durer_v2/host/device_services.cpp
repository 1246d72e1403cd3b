#include "durer_v2/host/device_services.h"

#include <memory>
#include <utility>

#include "bridge/bridge_settings.h"
#include "bridge/bridge_update_monitor.h"
#include "durer_v2/devices/ble_monitor.h"
#include "durer_v2/devices/bridge_settings_service.h"
#include "durer_v2/host/durer_v2_entry.h"
#include "durer_v2/devices/firmware_updater.h"
#include "durer_v2/pipe/named_pipe.h"
#include "durer_v2/qcm_durer.h"
#include "durer_v2/user_monitor.h"
#include "logon/sessions/monitor_users.h"

namespace talvenor::durer_v2 {

devices::DeviceProtocol with_device_service_providers(devices::DeviceProtocol p) {
  p.BridgeSettings = [](const nlohmann::ordered_json& map) { return bridge::BridgeSettings::from_dict(map).to_dict(); };
  p.get_bridge_settings = [](std::shared_ptr<devices::DebugConnection> conn) {
    if (!conn) return nlohmann::ordered_json{{"error", "no bridge connection"}};
    return bridge::get_bridge_settings(std::move(conn)).to_dict();
  };
  p.set_bridge_settings = [](const nlohmann::ordered_json& map, std::shared_ptr<devices::DebugConnection> conn) {
    // Without a connection the writer would open the first bridge listed.
    if (!conn) return false;
    return bridge::set_bridge_settings(bridge::BridgeSettings::from_dict(map), std::move(conn));
  };
  p.monitor_users_get_lock_state = [] { return logon::monitor_users::is_workstation_locked(); };
  p.monitor_users_get_sessions = [] { return logon::monitor_users::ListSessions(); };
  p.BridgeUpdateMonitor = [] {
    std::shared_ptr<bridge::BridgeUpdateMonitor> m = bridge::BridgeUpdateMonitor::create({});
    devices::UpdateMonitorHandle h;
    h.start = [m] { m->start(); };
    h.stop = [m] { m->stop(); };
    h.wake = [m] { m->wake(); };
    return h;
  };
  return p;
}

void install_device_service_factories() {
  set_service_factory("bridge_settings", [] { return std::make_shared<BridgeSettingsService>(); });
  set_service_factory("firmware_updater", [] { return std::make_shared<FirmwareUpdaterService>(); });
  set_service_factory("user_monitor", [] { return std::make_shared<UserMonitorService>(); });
  set_service_factory("named_pipe", [] { return std::make_shared<NamedPipeService>(); });
  set_service_factory("ble_monitor", [] { return std::make_shared<BleMonitorService>(); });
  set_service_factory("qcm_durer", [] {
    QcmDurerOptions o;
    o.agent = linked_qcm_agent();
    return std::make_shared<QCMDurerService>(std::move(o));
  });
}

}  // namespace talvenor::durer_v2
