// The initial state: the USB-class query's devices of the maker, their HID
// paths and one "INITIAL_STATE" report.
#include <exception>

#include "core/pytext.h"
#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_usb.h"

namespace talvenor::monitors::monitor_enhanced {

namespace {

// A missing member and one that holds null give the same result, so callers need a single check.
Json member_or_null(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() ? Json(nullptr) : *it;
}

// Only the exact text `Unknown` rules a device out by status; a missing status or one of another
// kind goes on to the name filter. A null or missing `InstanceId` counts as empty text, while one
// of another kind makes `get` throw to the caller.
bool passes_filter(const Json& device) {
  const auto status = device.find("Status");
  if (status != device.end() && status->is_string() && status->get_ref<const std::string&>() == "Unknown") {
    return false;
  }
  const auto& filter = DEV_NAME_FILTER();
  if (filter.empty()) return false;
  const auto id = device.find("InstanceId");
  const std::string instance = id == device.end() || id->is_null() ? std::string() : id->get<std::string>();
  for (const auto& f : filter) {
    // A case-sensitive search anywhere in the id; one matching filter entry is enough.
    if (instance.find(f) != std::string::npos) return true;
  }
  return false;
}

std::string plain(const Json& v) { return v.is_null() ? "None" : core::pytext::str(core::pytext::PyValue(v)); }

}  // namespace

// The query and the HID step each have their own try block, so a failure in one is logged and the
// other still runs. Whatever records were stored by then are kept and reported.
void EnhancedDeviceMonitor::load_initial_state() {
  clog.state_change("Loading initial device state with enhanced methods...");
  // Both maps are emptied first, so a repeated load does not mix old devices or half-finished
  // arrivals with the new list.
  connected_devices.clear();
  pending_usb_events.clear();
  clog.usb_event("Querying USB devices via PowerShell...");

  try {
    const auto out = pnp_->usb_class_query();
    if (out.exit_code == 0 && !out.output.empty()) {
      Json usb_devices = Json::parse(out.output);
      // ConvertTo-Json prints one device as a bare object: a list of one.
      if (usb_devices.is_object()) usb_devices = Json::array({usb_devices});
      if (!usb_devices.is_array()) throw std::runtime_error("USB device list is not a list");
      clog.usb_event("PowerShell returned " + std::to_string(usb_devices.size()) + " USB devices");
      std::size_t filtered_count = 0;
      for (const auto& device : usb_devices) {
        // Thrown outside the per-device try below, so it ends the whole loop; devices stored
        // before this entry stay.
        if (!device.is_object()) throw std::runtime_error("USB device entry is not an object");
        if (!passes_filter(device)) continue;
        // Confines a failure to one device: it is logged with its id and the loop goes on to the
        // next entry.
        try {
          const std::string instance = device.at("InstanceId").get<std::string>();
          // The id is the part after the last backslash: `USB\VID_1915&PID_520B\AA&1` gives
          // `AA&1`. Without a backslash the whole text is used.
          const auto slash = instance.rfind('\\');
          const std::string device_id = slash == std::string::npos ? instance : instance.substr(slash + 1);
          const Json info = get_usb_instance_path_from_event(instance, *pnp_);
          Json rec = Json::object();
          rec["device_id"] = device_id;
          rec["interface_type"] = "USB_INITIAL";
          const Json ct = member_or_null(info, "connection_type");
          rec["connection_type"] = ct.is_null() ? Json("UNKNOWN") : ct;
          rec["usb_instance_path"] = member_or_null(info, "usb_instance_path");
          rec["device_path"] = instance;
          rec["vid_pid"] = member_or_null(info, "vid_pid");
          rec["serial"] = member_or_null(info, "serial");
          rec["friendly_name"] = member_or_null(device, "FriendlyName");
          rec["description"] = member_or_null(device, "Description");
          rec["manufacturer"] = member_or_null(device, "Manufacturer");
          rec["correlation_method"] = "INITIAL_POWERSHELL";
          // Taken before the record is moved into the map, because the log line below still needs
          // it.
          const std::string type = plain(rec["connection_type"]);
          // A second device with the same id replaces the record but still raises the count, so
          // the count can exceed the number of records.
          connected_devices.put(device_id, std::move(rec));
          ++filtered_count;
          clog.usb_event("Found filtered USB device: " + device_id);
          clog.registry_event("Connection type: " + type);
        } catch (const std::exception& e) {
          const auto id = device.find("InstanceId");
          clog.error_event("Cannot parse device: " + (id == device.end() ? std::string("unknown") : plain(*id)), &e);
        }
      }
      clog.usb_event("Found " + std::to_string(filtered_count) + " devices matching filter criteria");
    } else {
      clog.error_event("PowerShell command failed with return code " + std::to_string(out.exit_code));
    }
  } catch (const std::exception& e) {
    clog.error_event("Error getting USB devices via PowerShell", &e);
  }

  clog.correlation_event("Getting HID device paths for correlation...");
  try {
    // This list serves only the count in the next line; each correlation below enumerates again.
    const auto hid_paths = get_hid_device_paths_only(*hid_, *tree_);
    clog.correlation_event("Found " + std::to_string(hid_paths.size()) + " HID device paths");
    for (const auto& row : connected_devices.rows()) {
      // A match is written into the stored record in place, which adds no row and so does not
      // disturb the loop. Without a match the member stays absent.
      const auto hid_path = correlate_usb_to_hid_paths(row.id, *hid_, *tree_);
      if (hid_path && !hid_path->empty()) {
        (*connected_devices.find(row.id))["hid_device_path"] = *hid_path;
        clog.correlation_event("Correlated HID path for device " + id_text(row.id));
      }
    }
  } catch (const std::exception& e) {
    clog.error_event("Error getting HID device paths", &e);
  }

  const std::string n = std::to_string(connected_devices.size());
  clog.state_change("Initial state loaded: " + n + " devices");
  // With no records the handler is not called, so it cannot take the silence for an empty but
  // successful load; the debug line covers both reasons.
  if (event_handler && !connected_devices.empty()) {
    clog.state_change("Notifying event handler of initial state with " + n + " devices");
    Json change = Json::object();
    change["change"] = "INITIAL_STATE";
    event_handler(state_map(), change);
  } else {
    clog.debug_event("No event handler or no devices to report in initial state");
  }
}

}  // namespace talvenor::monitors::monitor_enhanced
