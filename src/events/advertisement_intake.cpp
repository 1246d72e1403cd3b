// What bridges hear over Bluetooth: summaries, single advertisements and
// other-device frames go to the console over the live MQTT connection only
// (never stored), as stream frames and/or JSON records.
#include <exception>

#include "bridge/adv_other.h"
#include "core/pytext.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
using core::logging::DEBUG;

namespace {

// The broker configuration for a console line: credentials masked.
Json masked_config(const Json& cfg) {
  Json out = cfg.is_object() ? cfg : Json::object();
  for (const char* key : {"password", "jwt_token"})
    if (out.contains(key) && !out[key].is_null()) out[key] = "***";
  return out;
}

std::string unknown_or(const Json& event, const char* key) {
  const Json* v = pd::member(event, key);
  return v ? pd::py_str(*v) : std::string("unknown");
}

}  // namespace

std::optional<Json> EventProcessor::_adv_stream_settings() {
  return deps_.get_effective_bridge_settings ? deps_.get_effective_bridge_settings() : std::nullopt;
}

bool EventProcessor::_adv_publish_allowed() {
  const std::shared_ptr<PipelineBridgeService> service = bridge_service_.load();
  if (!service) return true;
  try {
    const std::optional<bool> harvest = service->should_harvest_advertisements();
    return harvest.value_or(true);
  } catch (...) {
    return false;
  }
}

void EventProcessor::event_handler_advertisement(const Json& record) {
  if (pd::get(record, "event_type") == "ble_other_devices") {
    _publish_other_devices(record);
    return;
  }
  if (!_adv_publish_allowed()) return;
  try {
    const Json type_value = pd::get(record, "event_type");
    const std::string type = pd::truthy(type_value) ? pd::py_str(type_value) : "ble_advertisement";
    const EventMqttClientPtr client = mqtt();
    const Json machine_info = deps_.get_machine_info();
    const double fallback_time = now();
    if (type == "ble_advertisement_summary") {
      pd::log().info("EVENT: Received BLE advertisement summary for %s device(s) from bridge %s",
                     pd::get(record, "device_count"), pd::get(record, "bridge_device_id"));
      Json summary = Json::object();
      summary["bridge_device_id"] = pd::get(record, "bridge_device_id");
      summary["interval_seconds"] = pd::get(record, "interval_seconds");
      summary["device_count"] = pd::get(record, "device_count");
      summary["devices"] = pd::get(record, "devices", Json::array());
      summary["connections"] = pd::get(record, "connections");
      Json out = Json::object();
      out["timestamp"] = pd::get(record, "timestamp", fallback_time);
      out["machine_info"] = machine_info;
      out["event_type"] = "ble_advertisement_summary";
      out["summary"] = std::move(summary);
      const bool enabled = client && client->enabled();
      if (adv_stream_ && client && enabled && !adv_stream_->handle(record, *client)) return;
      if (client && enabled) {
        const std::optional<std::string> topic = client->get_advertisement_topic();
        if (!topic || topic->empty()) return;
        try {
          if (client->publish_to_topic(*topic, out, 1, false)) {
            pd::log().info("MQTT: Published BLE advertisement summary to topic %s for %s device(s)", *topic,
                           pd::get(record, "device_count"));
            write_stdout("MQTT DEBUG: Published summary to " + *topic);
          } else {
            // Live only: a summary no session took is gone, the next one follows.
            pd::log().info("MQTT: BLE advertisement summary for %s device(s) dropped: no connected MQTT session took it",
                           pd::get(record, "device_count"));
            write_stdout("MQTT DEBUG: Summary dropped, no connected session for " + *topic);
          }
        } catch (const std::exception& e) {
          pd::log().error("MQTT: Failed to publish advertisement summary to MQTT: %s", std::string(e.what()));
          write_stdout(std::string("MQTT DEBUG: Summary publish failed: ") + e.what());
        }
      }
      return;
    }

    pd::log().info("EVENT: Received BLE advertisement for %s from bridge %s", pd::get(record, "mac_address"),
                   pd::get(record, "bridge_device_id"));
    Json out = Json::object();
    out["timestamp"] = pd::get(record, "timestamp", fallback_time);
    out["machine_info"] = machine_info;
    out["event_type"] = "ble_advertisement";
    out["event"] = record;
    const bool enabled = client && client->enabled();
    Json cfg = Json::object();
    if (client) {
      try {
        cfg = client->build_config();
      } catch (...) {
        cfg = Json::object();
      }
    }
    write_stdout("MQTT DEBUG: enabled=" + std::string(enabled ? "True" : "False") + " cfg=" +
                 pd::py_repr(masked_config(cfg)));
    if (client && enabled) {
      const std::optional<std::string> topic = client->get_advertisement_topic();
      if (topic && !topic->empty()) {
        try {
          if (client->publish_to_topic(*topic, out, 0, false)) {
            pd::log().info("MQTT: Published BLE advertisement to topic %s for %s from bridge %s", *topic,
                           pd::get(record, "mac_address"), pd::get(record, "bridge_device_id"));
            write_stdout("MQTT DEBUG: Published to " + *topic);
          } else {
            pd::log().info("MQTT: BLE advertisement for %s from bridge %s dropped: no connected MQTT session took it",
                           pd::get(record, "mac_address"), pd::get(record, "bridge_device_id"));
            write_stdout("MQTT DEBUG: Dropped, no connected session for " + *topic);
          }
        } catch (const std::exception& e) {
          pd::log().error("MQTT: Failed to publish advertisement to MQTT: %s", std::string(e.what()));
          write_stdout(std::string("MQTT DEBUG: Publish failed: ") + e.what());
        }
      } else {
        pd::log().warning("MQTT: No advertisement topic available");
        write_stdout("MQTT DEBUG: No advertisement topic available");
      }
    } else {
      pd::log().warning("MQTT: MQTT client not enabled or not available");
      write_stdout("MQTT DEBUG: client not enabled or not available");
    }
    if (pd::log().enabled_for(DEBUG))
      pd::log().debug("BLE ADV: %s RSSI=%sdBm name=%s bridge=%s", unknown_or(record, "mac_address"),
                      unknown_or(record, "rssi"), unknown_or(record, "device_name"),
                      unknown_or(record, "bridge_device_id"));
  } catch (const std::exception& e) {
    pd::log().error("Error in advertisement event handler: %s", std::string(e.what()));
  }
}

void EventProcessor::_publish_other_devices(const Json& frame) {
  try {
    const EventMqttClientPtr client = mqtt();
    if (!client || !client->enabled()) return;
    if (adv_other_stream_) {
      const Json summary =
          deps_.adv_other_to_stream_summary ? deps_.adv_other_to_stream_summary(frame) : Json(frame);
      if (!adv_other_stream_->handle(summary, *client)) return;
    }
    const std::optional<std::string> topic = client->get_adv_other_topic();
    if (!topic || topic->empty()) return;
    Json out = bridge::adv_other::public_frame(frame);
    Json mi = Json::object();
    mi["machine_id"] = pd::get(machine_info_, "machine_id");
    out["machine_info"] = std::move(mi);
    client->publish_to_topic(*topic, out, 0, false);
  } catch (...) {
    pd::log().log_exception(DEBUG, "adv_other: publish failed");
  }
}

}  // namespace talvenor::events
