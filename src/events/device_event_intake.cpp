// Unified-device and bridge events: the reader state rebuilt from the
// attached devices (bridges left to the bridge service), crash harvesting,
// and the bridge state with its live publication and heartbeat.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/pytext.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
using core::logging::DEBUG;

namespace {

bool is_device_change(const Json& event) {
  if (!pd::truthy(event) || !event.is_object()) return false;
  const Json change = pd::get(event, "change");
  return change == "PLUGGED_IN" || change == "PLUGGED_OUT" || change == "DEVICE_UPDATED";
}

constexpr std::string_view kOptionalCtapFields[] = {"battery_voltage_mv", "battery_level", "battery_level_full",
                                                    "battery_charging",   "bl_version",    "bl_pk_prefix",
                                                    "transport",          "bridge_serial", "fw_update_state",
                                                    "badge_settings"};

Json ctap_device_info(const Json& device, const Json& identifier) {
  Json info = Json::object();
  info["reader_name"] = "CTAP Device (" + pd::py_str(identifier) + ")";
  info["device_id"] = pd::get(device, "device_id", "unknown");
  info["fw_version"] = pd::get(device, "fw_version");
  info["hw_version"] = pd::get(device, "hw_version");
  info["hw_version_integer"] = pd::get(device, "hw_version_integer");
  info["pin_set"] = pd::get(device, "pin_set", false);
  info["fingerprint_templates"] = pd::get(device, "fingerprint_templates");
  info["ctap_usb_instance_path"] = pd::get(device, "usb_instance_path");
  info["interface_type"] = "CTAP";
  for (std::string_view key : kOptionalCtapFields)
    if (const Json* v = pd::member(device, key); v && !v->is_null()) info[std::string(key)] = *v;
  return info;
}

}  // namespace

void EventProcessor::event_handler_unified(const Json& state, const Json& event) {
  const bool device_change = is_device_change(event);
  if (device_change)
    pd::log().debug("Unified device event: %s for device %s", pd::get(event, "change"), pd::get(event, "device_id"));
  if (state.is_object()) {
    Json devices = pd::get(state, "connected_devices");
    if (!pd::truthy(devices)) devices = Json::array();
    _learn_bridge_ids_from_devices(devices);
  }
  if (pd::truthy(event)) {
    const Json device_id = event.is_object() ? pd::get(event, "device_id") : Json();
    if (_is_known_bridge_device(device_id)) {
      pd::log().info("Unified device event for known bridge %s; skipping \xE2\x80\x94 BridgeService handles bridge events",
                     device_id);
      return;
    }
  }

  Json reader_state = Json::object();
  if (state.is_object()) {
    if (const Json* devices = pd::member(state, "connected_devices"); devices && !devices->is_null()) {
      if (!devices->is_array()) throw std::invalid_argument("connected_devices must be a list");
      for (const Json& device : *devices) {
        if (!device.is_object()) throw std::invalid_argument("a connected device must be an object");
        const Json identifier = pd::get(device, "device_id", "unknown");
        if (_is_known_bridge_device(identifier)) continue;
        const bool has_reader = device.contains("reader_name");
        if (!has_reader && device.contains("usb_instance_path")) {
          Json info = ctap_device_info(device, identifier);
          const std::string name = info["reader_name"].get<std::string>();
          Json entry = Json::object();
          entry["certificates"] = Json::array();
          entry["cofferon_info"] = std::move(info);
          reader_state[name] = std::move(entry);
        } else if (has_reader) {
          Json entry = Json::object();
          entry["certificates"] = Json::array();
          entry["cofferon_info"] = device;
          reader_state[pd::session_key(device["reader_name"])] = std::move(entry);
        }
      }
    }
  }

  const Json state_before = state_snapshot();
  const Json state_after = update_state("reader_state", reader_state);
  add_event(event, "reader", state_before, state_after);

  try {
    if (state.is_object()) {
      Json devices = pd::get(state, "connected_devices");
      if (!pd::truthy(devices)) devices = Json::array();
      for (const Json& device : devices) {
        if (!device.is_object() || !pd::truthy(pd::member(device, "crash_available"))) continue;
        const Json id = pd::get(device, "device_id");
        if (!pd::truthy(id) || _is_known_bridge_device(id)) continue;
        try {
          if (!deps_.harvest_crash_by_serial) throw std::runtime_error("crash harvesting is not available");
          deps_.harvest_crash_by_serial(pd::py_str(id));
        } catch (...) {
          pd::log().log_exception(DEBUG, "harvest_crash_by_serial raised for %s", id);
        }
      }
    }
  } catch (...) {
    pd::log().log_exception(DEBUG, "crash-harvest hook raised");
  }

  if (device_change) print_state();
}

void EventProcessor::event_handler_bridge(const Json& state, const Json& event) {
  _remember_bridge_ids_from_state(state);
  if (!event.is_null()) {
    Json identifier = event.is_object() ? pd::get(event, "device_id") : Json();
    if (!pd::truthy(identifier)) {
      Json info = event.is_object() ? pd::get(event, "bridge_info") : Json();
      identifier = pd::truthy(info) && info.is_object() ? pd::get(info, "device_id") : Json();
    }
    std::string text = pd::truthy(identifier) ? std::string(core::pytext::strip(pd::py_str(identifier))) : "";
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!pd::truthy(identifier) || text.empty() || text == "unknown") {
      pd::log().info("Skipping bridge event with missing device_id: change=%s",
                     pd::py_repr(event.is_object() ? pd::get(event, "change") : Json()));
      return;
    }
    std::lock_guard lock(bridge_ids_mu_);
    known_bridge_ids_.insert(_bridge_key(identifier));
  }
  const Json state_before = state_snapshot();
  const Json state_after = update_state("bridge_state", state);
  add_event(event, "bridge", state_before, state_after);
  _mqtt_publish_event("bridge", event);
  _mqtt_publish_heartbeat();
  print_state();
}

}  // namespace talvenor::events
