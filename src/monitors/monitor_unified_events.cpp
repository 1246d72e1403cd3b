// Arrivals and removals: a plug-in runs detection and sends its notice; an
// unplug defers the removal, which the grace period then confirms.
#include <algorithm>
#include <stdexcept>
#include <cstdio>

#include "core/pytext.h"
#include "devices/pipe/named_pipe.h"
#include "monitors/monitor_unified.h"
#include "monitors/monitor_usb.h"

namespace talvenor::monitors::monitor_unified {

namespace {

// Turns device messages from Windows into changes to the device table and notices about them.
// wnd_proc keeps the messages that pass the name filter, works out a device id and calls
// handle_event. An arrival is dealt with at once: it cancels a pending removal, runs detection,
// then tells the pipe and the event handler. An unplug is just noted in pending_removals;
// _process_pending_removals, called from the monitor loop, hands entries whose grace period has
// run out to _finalize_device_removal, which erases the record and sends the notice. These steps
// share their maps without a lock, so they must stay on the monitor thread.
std::string text_of(const Json& event, const char* key) {
  return event.is_object() && event.contains(key) && event[key].is_string() ? event[key].get<std::string>() : "";
}

std::string shortest(double v) { return core::pytext::repr_float(v); }

}  // namespace

// Called while run() dispatches messages, so detection started from here holds up the loop until
// it returns. Arrivals and removals are logged before the filter is applied, so the log also shows
// devices the monitor ignores.
std::intptr_t UnifiedDeviceMonitor::wnd_proc(platform::device_change::Hwnd hwnd, std::uint32_t msg,
                                             std::uintptr_t wparam, platform::device_change::LParam lparam) {
  namespace dc = platform::device_change;
  if (msg != WM_DEVICECHANGE) return dc::default_window_procedure(hwnd, msg, wparam, lparam);
  const Json info = interpret_lparam(lparam);
  const std::string name = info.contains("name") && info["name"].is_string() ? info["name"].get<std::string>() : "";
  if (wparam == DBT_DEVICEARRIVAL) {
    clog.usb_event("Raw USB ARRIVAL: " + name);
  } else if (wparam == DBT_DEVICEREMOVECOMPLETE) {
    clog.usb_event("Raw USB REMOVAL: " + name);
  } else {
    if (clog.verbose()) clog.debug_event("Other USB event (wparam=" + std::to_string(wparam) + "): " + name);
  }
  // An empty filter lets nothing through rather than everything; initial_usb_pass treats it the
  // same way.
  if (DEV_NAME_FILTER().empty() || !matches_dev_name_filter(name)) {
    if (clog.verbose()) clog.debug_event("Device not in filter: " + name);
    return dc::default_window_procedure(hwnd, msg, wparam, lparam);
  }
  try {
    std::string device_id;
    if (name.rfind("\\\\?\\HID#", 0) == 0) {
      // A path that starts with \\?\HID# gets its id by looking up a matching USB serial. If there
      // is none, the notice ends here: no device is added and no removal is deferred.
      const auto serial = extract_device_serial_from_hid_path(name);
      if (!serial || serial->empty()) {
        if (clog.verbose()) clog.debug_event("HID device detected but no USB correlation found yet: " + name);
        return 0;
      }
      device_id = *serial;
    } else {
      const auto third = device_id_from_path(name);
      // A path that yields no id goes to the handlers below, which log it; the message then still
      // reaches the default window procedure.
      if (!third) throw std::out_of_range("list index out of range");
      device_id = *third;
    }
    clog.usb_event("Filtered device detected: " + device_id + " from " + name);
    const Json event{{"device_id", device_id}, {"usb_device_path", name}, {"usb_instance_path", name}};
    // Messages with another wparam can come this far, but they match neither branch and leave just
    // log lines.
    if (wparam == DBT_DEVICEARRIVAL) {
      handle_event(event, "PLUGGED_IN");
    } else if (wparam == DBT_DEVICEREMOVECOMPLETE) {
      handle_event(event, "PLUGGED_OUT");
    }
  } catch (const std::out_of_range& e) {
    clog.error_event("Failed to parse device_id from " + name, &e);
  } catch (const nlohmann::json::type_error& e) {
    clog.error_event("Failed to parse device_id from " + name, &e);
  } catch (const std::invalid_argument& e) {
    clog.error_event("Failed to parse device_id from " + name, &e);
  }
  return dc::default_window_procedure(hwnd, msg, wparam, lparam);
}

void UnifiedDeviceMonitor::handle_event(const Json& event, const std::string& change) {
  const std::string device_id = text_of(event, "device_id");
  // The returned tag is passed to the later log lines of this event, so they can be matched up.
  const std::string tag = clog.usb_event("Processing " + change + " for device " + device_id);
  const auto pending = std::find_if(pending_removals.begin(), pending_removals.end(),
                                    [&](const auto& e) { return e.first == device_id; });
  if (change == "PLUGGED_IN") {
    if (pending != pending_removals.end()) {
      // The time away has to be read before the erase, which invalidates the iterator. An unplug
      // at 100.0 and an arrival at 101.5 give 1.5 s. Once the entry is gone,
      // _process_pending_removals no longer sees this device.
      const double away = monotonic_seconds() - pending->second;
      pending_removals.erase(pending);
      clog.device_event("Device " + device_id + " reconnected after " + one_decimal(away) +
                            "s - cancelling pending removal (grace period saved the connection)",
                        tag);
    }
    // run() skips polling until device_arrival_quiet_period has passed since this moment. It is
    // set before detection starts, so the time detection takes counts towards the quiet period.
    last_device_arrival_time = monotonic_seconds();
    clog.device_event("Device arrival detected, will skip polling for " + shortest(device_arrival_quiet_period) + "s",
                      tag);
    const std::string usb_instance_path = text_of(event, "usb_instance_path");
    const std::string usb_device_path = text_of(event, "usb_device_path");
    const std::string interface_type = determine_interface_type(usb_instance_path);
    correlate_interface_paths(device_id, usb_instance_path, interface_type);
    if (clog.verbose())
      clog.debug_event("USB paths - instance: " + usb_instance_path + ", device: " + usb_device_path +
                           ", interface: " + interface_type,
                       tag);
    clog.device_event("Starting device detection with retry logic for " + device_id, tag);
    if (detect_device_with_retry(device_id, event, tag)) {
      clog.device_event("Device " + device_id + " successfully detected and added", tag);
    } else {
      // The count check keeps operator[] from inserting an empty entry for a device that has no
      // known paths.
      const auto paths = device_interface_paths.count(device_id) ? device_interface_paths[device_id] : nullptr;
      auto path_of = [&](const char* kind) {
        return paths && paths->is_object() && paths->contains(kind) && (*paths)[kind].is_string()
                   ? (*paths)[kind].get<std::string>()
                   : std::string();
      };
      // A device that detection could not read is still recorded. The unplug branch defers removal
      // just for ids in connected_devices, so without this record its unplug would never be
      // reported.
      DeviceRecord basic;
      basic.fields = Json{{"device_id", device_id},
                          {"interface_type", "unknown"},
                          {"usb_instance_path", usb_instance_path},
                          {"usb_device_path", usb_device_path},
                          {"ctap_device_path", path_of("CTAP")},
                          {"ccid_device_path", path_of("CCID")},
                          {"interface_paths", Json::object()}};
      basic.interface_paths = paths;
      const std::string ctap = path_of("CTAP"), ccid = path_of("CCID");
      connected_devices.set(device_id, std::move(basic));
      clog.device_event("Added device with basic info only: " + device_id + " (CTAP: " + ctap + ", CCID: " + ccid + ")",
                        tag, false);
    }
  } else if (change == "PLUGGED_OUT") {
    // The first unplug starts the grace period. A repeat for the same id leaves the stored time
    // alone, so it cannot stretch the wait. The record stays in connected_devices meanwhile, and
    // clients still see the device.
    if (connected_devices.contains(device_id) && pending == pending_removals.end()) {
      pending_removals.emplace_back(device_id, monotonic_seconds());
      clog.device_event("Device " + device_id + " disconnect detected - deferring removal for " +
                            shortest(removal_grace_period) + "s grace period",
                        tag);
    } else if (connected_devices.contains(device_id)) {
      clog.device_event("Device " + device_id + " already pending removal", tag);
    } else {
      clog.device_event("Device " + device_id + " not found in connected devices during removal", tag, false);
    }
    // The first number still includes devices that wait for removal: with two devices and one just
    // unplugged, the line shows 2 connected and 1 pending.
    clog.state_change("Connected devices count: " + std::to_string(connected_devices.size()) +
                      " (pending removals: " + std::to_string(pending_removals.size()) + ")");
    // No notice goes out for an unplug yet; _finalize_device_removal sends it if the device stays
    // away. Everything below therefore runs for arrivals alone.
    return;
  } else {
    // Only the two changes come from the window procedure.
    return;
  }

  clog.state_change("Connected devices count: " + std::to_string(connected_devices.size()));
  if (named_pipe_server) {
    const double now_mono = monotonic_seconds();
    const auto last = last_pipe_notification.find(device_id);
    // The cooldown is kept per device id. If it were 2 s, an arrival 1.5 s after the last notice
    // would be suppressed and one after exactly 2 s would be sent. An id with no entry is sent at
    // once.
    if (last != last_pipe_notification.end() && now_mono - last->second < pipe_notification_cooldown) {
      if (clog.verbose())
        clog.debug_event("PIPE: Suppressing " + change + " for device " + device_id + " - cooldown (" +
                             one_decimal(now_mono - last->second) + "s < " + shortest(pipe_notification_cooldown) +
                             "s)",
                         tag);
    } else {
      // Set before the send, so an attempt that fails starts the cooldown too.
      last_pipe_notification[device_id] = now_mono;
      try {
        const Json record{{"device_id", device_id},
                          {"change", change},
                          {"timestamp", std::chrono::duration<double>(clock().now().time_since_epoch()).count()}};
        clog.state_change("PIPE: Sending " + change + " event for device " + device_id + " to named pipe", tag);
        named_pipe_server->update_devices_direct(connected_devices.render_list(), record);
        clog.state_change("PIPE: Successfully delivered " + change + " event for device " + device_id + " to named pipe",
                          tag);
      } catch (const std::exception& e) {
        clog.error_event("PIPE: Failed to deliver " + change + " event for device " + device_id + " to named pipe", &e,
                         tag);
      }
    }
  }
  // The handler is outside the cooldown: it hears of an arrival even when the pipe notice was
  // suppressed or failed.
  if (event_handler) {
    if (clog.verbose()) clog.debug_event("Notifying event handler for " + change + " of device " + device_id, tag);
    event_handler(Json{{"connected_devices", connected_devices.render_list()}},
                  Json{{"device_id", device_id}, {"change", change}});
  } else {
    clog.debug_event("No event handler registered", tag);
  }
}

void UnifiedDeviceMonitor::_process_pending_removals() {
  if (pending_removals.empty()) return;
  const double now = monotonic_seconds();
  // The due ids are collected first, because erasing from pending_removals inside the loop over it
  // would invalidate the loop's iterators.
  std::vector<std::string> due;
  for (const auto& [id, since] : pending_removals) {
    // With a grace period of 5 s, an unplug at 100.0 is not yet due at 104.9 but is due at 105.0.
    if (now - since >= removal_grace_period) due.push_back(id);
  }
  for (const auto& id : due) {
    std::erase_if(pending_removals, [&](const auto& e) { return e.first == id; });
    _finalize_device_removal(id);
  }
}

void UnifiedDeviceMonitor::_finalize_device_removal(const std::string& device_id) {
  const DeviceRecord* record = connected_devices.find(device_id);
  // If the record has already gone from the table, there is nothing to confirm and no notice is
  // sent.
  if (!record) return;
  // Rendered before the erase below, since the record pointer refers into the table and the log
  // line still needs the interface type.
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
