// Arrivals and removals: the pending and connected tables, correlation and
// the expiry of arrivals left pending.
#include "core/pytext.h"
#include "monitors/monitor_enhanced.h"

namespace talvenor::monitors::monitor_enhanced {

namespace pytext = core::pytext;

namespace {

// A value in its plain text form; null as "None".
std::string value_text(const Json* v) {
  if (v == nullptr || v->is_null()) return "None";
  return pytext::str(pytext::PyValue(*v));
}

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

Json member_or_null(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v ? *v : Json(nullptr);
}

bool truthy_text(const Json* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The serial when non-empty, else the instance id as it stands.
DeviceId device_id_of(const Json& info) {
  const Json* serial = member(info, "serial");
  if (truthy_text(serial)) return serial->get<std::string>();
  const Json* instance = member(info, "instance_id");
  if (instance == nullptr || instance->is_null()) return std::nullopt;
  return instance->get<std::string>();
}

Json id_json(const DeviceId& id) { return id ? Json(*id) : Json(nullptr); }

Json connected_record(const DeviceId& id, const Json& pending, const char* interface_type, const char* method) {
  const Json& inst = pending["instance_info"];
  Json rec = Json::object();
  rec["device_id"] = id_json(id);
  rec["interface_type"] = interface_type;
  const Json* ct = member(inst, "connection_type");
  rec["connection_type"] = ct ? *ct : Json("UNKNOWN");
  rec["usb_instance_path"] = member_or_null(inst, "usb_instance_path");
  rec["device_path"] = member_or_null(inst, "device_path");
  rec["vid_pid"] = member_or_null(inst, "vid_pid");
  rec["serial"] = member_or_null(inst, "serial");
  rec["event_timestamp"] = pending["timestamp"];
  rec["correlation_method"] = method;
  return rec;
}

}  // namespace

std::string id_text(const DeviceId& id) { return id ? *id : std::string("None"); }

const DeviceRow* DeviceTable::row(const DeviceId& id) const {
  for (const auto& r : rows_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

Json* DeviceTable::find(const DeviceId& id) {
  for (auto& r : rows_) {
    if (r.id == id) return &r.record;
  }
  return nullptr;
}

void DeviceTable::put(const DeviceId& id, Json record, core::Clock::MonoTime stamped) {
  for (auto& r : rows_) {
    if (r.id == id) {
      r.record = std::move(record);
      r.stamped = stamped;
      return;
    }
  }
  rows_.push_back(DeviceRow{id, std::move(record), stamped});
}

std::optional<DeviceRow> DeviceTable::take(const DeviceId& id) {
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it->id == id) {
      DeviceRow out = std::move(*it);
      rows_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

Json EnhancedDeviceMonitor::state_map() const {
  Json list = Json::array();
  for (const auto& r : connected_devices.rows()) list.push_back(r.record);
  Json state = Json::object();
  state["connected_devices"] = std::move(list);
  return state;
}

void EnhancedDeviceMonitor::handle_usb_event(const Json& device_info, std::string_view event_type) {
  const DeviceId device_id = device_id_of(device_info);
  const std::string id_str = id_text(device_id);
  const std::string event_id =
      clog.usb_event("Processing " + std::string(event_type) + " for device " + id_str);

  if (event_type == "PLUGGED_IN") {
    last_device_arrival_time = clock_.time();
    last_device_arrival_mono = clock_.monotonic();
    clog.device_event("Device arrival detected, will skip polling for " +
                          pytext::repr_float(device_arrival_quiet_period) + "s",
                      event_id);
    const Json* path = member(device_info, "device_path");
    const std::string path_text = path && path->is_string() ? path->get<std::string>() : std::string();
    Json instance = get_usb_instance_path_from_event(path_text, *pnp_);
    Json pending = Json::object();
    pending["usb_info"] = device_info;
    pending["instance_info"] = std::move(instance);
    pending["timestamp"] = clock_.time();
    pending["event_id"] = event_id;
    pending_usb_events.put(device_id, std::move(pending), clock_.monotonic());
    const Json& inst = pending_usb_events.find(device_id)->at("instance_info");
    clog.correlation_event("Stored USB event for correlation: " + id_str, event_id);
    clog.registry_event("Connection type: " + value_text(member(inst, "connection_type")), event_id);
    if (truthy_text(member(inst, "usb_instance_path"))) {
      clog.registry_event("USB instance path: " + inst["usb_instance_path"].get<std::string>(), event_id);
    }
    attempt_device_correlation(device_id, event_id);
  } else if (event_type == "PLUGGED_OUT") {
    const auto pending = pending_usb_events.take(device_id);
    const auto connected = connected_devices.take(device_id);
    if (connected) {
      clog.device_event("Removed connected device: " + id_str, event_id);
    } else if (pending) {
      clog.device_event("Removed pending device: " + id_str, event_id);
    } else {
      clog.device_event("Device " + id_str + " not found during removal", event_id, false);
    }
  }

  clog.state_change("Connected: " + std::to_string(connected_devices.size()) +
                    ", Pending: " + std::to_string(pending_usb_events.size()));

  if (event_handler) {
    if (clog.verbose())
      clog.debug_event("Notifying event handler for " + std::string(event_type) + " of device " + id_str, event_id);
    Json change = Json::object();
    change["device_id"] = id_json(device_id);
    change["change"] = std::string(event_type);
    if (const Json* rec = connected_devices.find(device_id)) {
      change["device_info"] = *rec;
    } else if (const Json* p = pending_usb_events.find(device_id)) {
      Json view = Json::object();
      view["device_id"] = id_json(device_id);
      view["interface_type"] = "pending";
      for (const auto& [k, v] : (*p)["instance_info"].items()) view[k] = v;
      change["device_info"] = std::move(view);
    } else {
      change["device_info"] = nullptr;
    }
    event_handler(state_map(), change);
  } else {
    clog.debug_event("No event handler registered", event_id);
  }
}

bool EnhancedDeviceMonitor::attempt_device_correlation(const DeviceId& device_id,
                                                       std::optional<std::string_view> event_id) {
  const Json* pending = pending_usb_events.find(device_id);
  if (pending == nullptr) return false;
  const std::string id_str = id_text(device_id);
  clog.correlation_event("Attempting correlation for device " + id_str, event_id);
  Json rec = connected_record(device_id, *pending, "USB", "USB_REGISTRY_ONLY");
  const std::string type = value_text(&rec["connection_type"]);
  connected_devices.put(device_id, std::move(rec), pending_usb_events.row(device_id)->stamped);
  pending_usb_events.take(device_id);
  clog.correlation_event("Successfully correlated device " + id_str + " using USB/Registry info", event_id);
  clog.device_event("Added device: " + id_str + " (type: " + type + ")", event_id);
  return true;
}

void EnhancedDeviceMonitor::cleanup_expired_pending_events() {
  if (pending_usb_events.empty()) return;  // the usual pass: no clock reading needed
  const auto now = clock_.monotonic();
  const std::chrono::duration<double> timeout(device_correlation_timeout);
  std::vector<DeviceId> expired;
  for (const auto& r : pending_usb_events.rows()) {
    if (std::chrono::duration<double>(now - r.stamped) > timeout) expired.push_back(r.id);
  }
  for (const auto& id : expired) {
    auto row = pending_usb_events.take(id);
    if (!row) continue;
    clog.correlation_event("Expired pending event for device " + id_text(id) + " after " +
                           pytext::repr_float(device_correlation_timeout) + "s");
    connected_devices.put(id, connected_record(id, row->record, "USB_BASIC", "TIMEOUT_FALLBACK"), row->stamped);
    clog.device_event("Added expired device with basic info: " + id_text(id));
  }
}

}  // namespace talvenor::monitors::monitor_enhanced
