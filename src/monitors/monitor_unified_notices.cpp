// Device-change notices: the pipe delivery with its per-device cooldown,
// then the handler delivery.
#include <chrono>

#include "devices/pipe/named_pipe.h"
#include "monitors/monitor_unified.h"

namespace talvenor::monitors::monitor_unified {

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double UnifiedDeviceMonitor::monotonic_seconds() const { return seconds(clock().monotonic().time_since_epoch()); }

void UnifiedDeviceMonitor::send_device_change_notice(const Notice& notice) {
  if (named_pipe_server) {
    bool deliver = true;
    if (notice.cooldown && notice.device_id) {
      // The cooldown runs on the monotonic clock; a device never notified is never held back.
      const double now_mono = monotonic_seconds();
      const auto last = last_pipe_notification.find(*notice.device_id);
      if (last != last_pipe_notification.end() && now_mono - last->second < pipe_notification_cooldown) {
        deliver = false;
        if (clog.verbose()) clog.debug_event("Skipping pipe notification for " + *notice.device_id + " (cooldown)");
      } else {
        last_pipe_notification[*notice.device_id] = now_mono;  // before the delivery: a failure also counts
      }
    }
    if (deliver) {
      Json event = Json::object();
      if (notice.device_id) event["device_id"] = *notice.device_id;
      event["change"] = notice.change;
      event["timestamp"] = seconds(clock().now().time_since_epoch());
      for (const auto& [k, v] : notice.further.items()) event[k] = v;
      try {
        if (!notice.sending_line.empty()) clog.state_change(notice.sending_line);
        named_pipe_server->update_devices_direct(connected_devices.render_list(), event);
        if (!notice.delivered_line.empty()) clog.state_change(notice.delivered_line);
      } catch (const std::exception& e) {
        clog.error_event(notice.failure_line.empty() ? "Error sending to named pipe" : notice.failure_line, &e);
      }
    }
  }
  if (event_handler && !(notice.handler_only_without_pipe && named_pipe_server)) {
    Json change = Json::object();
    if (notice.device_id) change["device_id"] = *notice.device_id;
    change["change"] = notice.change;
    event_handler(Json{{"connected_devices", connected_devices.render_list()}}, change);
  }
}

}  // namespace talvenor::monitors::monitor_unified
