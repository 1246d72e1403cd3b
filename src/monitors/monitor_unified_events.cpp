// Removals: confirmation once the grace period has run out.
#include "core/pytext.h"
#include "monitors/monitor_unified.h"

namespace talvenor::monitors::monitor_unified {

void UnifiedDeviceMonitor::_process_pending_removals() {
  if (pending_removals.empty()) return;
  const double now = monotonic_seconds();
  std::vector<std::string> due;
  for (const auto& [id, since] : pending_removals) {
    if (now - since >= removal_grace_period) due.push_back(id);
  }
  for (const auto& id : due) {
    std::erase_if(pending_removals, [&](const auto& e) { return e.first == id; });
    _finalize_device_removal(id);
  }
}

void UnifiedDeviceMonitor::_finalize_device_removal(const std::string& device_id) {
  const DeviceRecord* record = connected_devices.find(device_id);
  if (!record) return;
  const Json fields = record->render();
  const std::string kind = fields.is_object() && fields.contains("interface_type") && fields["interface_type"].is_string()
                               ? fields["interface_type"].get<std::string>()
                               : std::string("unknown");
  connected_devices.erase(device_id);
  clog.device_event("Grace period expired - confirmed removal of device: " + device_id + " (interface: " + kind + ")");
  clog.state_change("Connected devices count: " + std::to_string(connected_devices.size()));
  device_interface_paths.erase(device_id);
  Notice notice;
  notice.device_id = device_id;
  notice.change = "PLUGGED_OUT";
  notice.further = Json{{"detection_method", "GRACE_PERIOD_EXPIRED"}};
  notice.sending_line = "PIPE: Sending PLUGGED_OUT event for device " + device_id + " to named pipe (after " +
                        core::pytext::repr_float(removal_grace_period) + "s grace period)";
  notice.delivered_line = "PIPE: Successfully delivered PLUGGED_OUT event for device " + device_id + " to named pipe";
  notice.failure_line = "PIPE: Failed to deliver PLUGGED_OUT event for device " + device_id + " to named pipe";
  send_device_change_notice(notice);
}

}  // namespace talvenor::monitors::monitor_unified
