// The MQTT heartbeat: health figures and a short record of every key-storage
// reader and bridge, as one live event of type "heartbeat". It never raises
// and never logs: a failure drops that heartbeat.
#include <stdexcept>

#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

bool is_version_field(std::string_view name) {
  return name == "fw_version" || name == "hw_version" || name == "hw_version_integer" || name == "bl_version" ||
         name == "bl_pk_prefix";
}

// Number of members of a state section (0 when it is not an object).
std::size_t entries(const Json& value) {
  if (value.is_object() || value.is_array()) return value.size();
  if (pd::truthy(value)) throw std::invalid_argument("cannot count a state that is not a collection");
  return 0;
}

}  // namespace

Json _compact_reader_list(const Json& reader_state, const std::set<std::string>* known_bridge_ids) {
  Json out = Json::array();
  if (!reader_state.is_object()) return out;
  std::set<std::string> bridge_keys;
  if (known_bridge_ids)
    for (const std::string& id : *known_bridge_ids)
      if (!id.empty()) bridge_keys.insert(_bridge_key(Json(id)));
  for (auto it = reader_state.begin(); it != reader_state.end(); ++it) {
    const Json& record = it.value();
    if (!record.is_object()) continue;
    const Json* info = pd::member(record, "cofferon_info");
    if (!info || !info->is_object()) continue;
    if (!bridge_keys.empty()) {
      const Json id = pd::get(*info, "device_id");
      if (pd::truthy(id) && bridge_keys.contains(_bridge_key(id))) continue;
    }
    Json entry = Json::object();
    for (std::string_view field : READER_HEARTBEAT_FIELDS) {
      const Json* v = pd::member(*info, field);
      if (!v) continue;
      if (is_version_field(field) && !pd::truthy(*v)) continue;
      entry[std::string(field)] = *v;
    }
    if (!it.key().empty() && !entry.contains("reader_name")) entry["reader_name"] = it.key();
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

Json _compact_bridge_list(const Json& bridge_state) {
  Json out = Json::array();
  if (!bridge_state.is_object()) return out;
  Json records = Json::array();
  if (const Json* bridges = pd::member(bridge_state, "bridges"); bridges && bridges->is_array()) {
    records = *bridges;
  } else if (const Json* connected = pd::member(bridge_state, "connected_bridges"); connected && connected->is_array()) {
    for (const Json& entry : *connected) {
      if (!entry.is_object()) continue;
      Json info = pd::get(entry, "info");
      if (!pd::truthy(info)) info = Json::object();
      if (!info.is_object()) throw std::invalid_argument("bridge entry info must be an object");
      Json record = info;
      record["device_id"] = pd::get(entry, "device_id");
      records.push_back(std::move(record));
    }
  } else {
    return out;
  }
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    Json entry = Json::object();
    for (std::string_view field : BRIDGE_HEARTBEAT_FIELDS)
      if (const Json* v = pd::member(record, field)) entry[std::string(field)] = *v;
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

void EventProcessor::_mqtt_publish_heartbeat() {
  try {
    const EventMqttClientPtr client = mqtt();
    if (!client || !client->enabled()) return;
    Json hb = get_service_health_info();

    const Json snapshot = state_snapshot();
    auto section = [&snapshot](const char* name) {
      Json entry = pd::get(snapshot, name);
      if (!pd::truthy(entry)) return Json::object();
      Json s = pd::get(entry, "state");
      return pd::truthy(s) ? s : Json::object();
    };
    const Json bridge_state = section("bridge_state");
    const Json reader_state = section("reader_state");
    const Json user_state = section("users_state");

    // Connected bridges: the bridge service lists them under
    // connected_bridges (or, in the compact form, bridges).
    std::size_t bridges = 0;
    if (bridge_state.is_object()) {
      if (const Json* b = pd::member(bridge_state, "bridges"); b && b->is_array())
        bridges = b->size();
      else if (const Json* c = pd::member(bridge_state, "connected_bridges"); c && c->is_array())
        bridges = c->size();
    }
    hb["bridges_connected"] = bridges;
    hb["readers_connected"] = reader_state.is_object() ? reader_state.size() : 0;
    std::size_t users = 0;
    if (user_state.is_object()) {
      Json sessions = pd::get(user_state, "sessions");
      if (!pd::truthy(sessions)) sessions = Json::object();
      users = entries(sessions);
    }
    hb["users_logged_in"] = users;

    try {
      if (deps_.console_lock_fields) {
        const Json fields = deps_.console_lock_fields();
        if (fields.is_object())
          for (auto it = fields.begin(); it != fields.end(); ++it) hb[it.key()] = it.value();
      }
    } catch (...) {
      // the lock fields are left out
    }

    std::set<std::string> bridge_ids_for_filter = known_bridge_ids();
    if (bridge_state.is_object()) {
      Json connected = pd::get(bridge_state, "connected_bridges");
      if (!pd::truthy(connected)) connected = Json::array();
      for (const Json& entry : connected) {
        if (!entry.is_object()) continue;
        Json id = pd::get(entry, "device_id");
        if (!pd::truthy(id)) {
          Json info = pd::get(entry, "info");
          if (!pd::truthy(info)) info = Json::object();
          id = pd::get(info, "device_id");
        }
        if (pd::truthy(id)) bridge_ids_for_filter.insert(_bridge_key(id));
      }
    }
    hb["readers_connected_list"] = _compact_reader_list(reader_state, &bridge_ids_for_filter);
    hb["bridges_connected_list"] = _compact_bridge_list(bridge_state);

    Json message = Json::object();
    message["event_type"] = "heartbeat";
    message["event"] = std::move(hb);
    message["timestamp"] = now_seconds();
    client->publish_event(message);
  } catch (...) {
    // this heartbeat is dropped; the next is built from scratch
  }
}

}  // namespace talvenor::events
