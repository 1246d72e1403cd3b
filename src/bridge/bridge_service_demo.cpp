// Ready-made handlers that write what the bridge service reports to the log.
#include <string>

#include "bridge/bridge_service.h"
#include "bridge/bridge_service_detail.h"
#include "core/pytext.h"

namespace talvenor::bridge {

using service_detail::log;
namespace py = core::pytext;

namespace {

std::string text_or(const Json& map, const char* key, const std::string& fallback) {
  if (!map.is_object()) return fallback;
  const auto it = map.find(key);
  if (it == map.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : py::str(py::PyValue(*it));
}

Json value_or_null(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? Json() : *it;
}

}  // namespace

void demo_event_handler(const Json& state, const Json& event) {
  auto& l = log();
  l.info("============ BRIDGE EVENT: %s ============", text_or(event, "change", "UNKNOWN"));
  l.info("Device ID: %s", text_or(event, "device_id", "Unknown"));
  if (event.is_object()) {
    const auto r = event.find("reason");
    if (r != event.end() && r->is_array() && !r->empty()) {
      std::string joined;
      for (const auto& item : *r) {
        if (!joined.empty()) joined += ", ";
        joined += item.is_string() ? item.get<std::string>() : py::str(py::PyValue(item));
      }
      l.info("Reason: %s", joined);
    }
  }
  l.info("Event details:");
  py::DumpOptions opts;
  opts.indent = 2;
  l.info("%s", py::dumps(event, opts));
  l.info("Current bridge state:");
  Json bridges = Json::array();
  if (state.is_object()) {
    const auto it = state.find("connected_bridges");
    if (it != state.end() && it->is_array()) bridges = *it;
  }
  l.info("Connected bridges: %d", bridges.size());
  int n = 0;
  for (const auto& b : bridges) {
    ++n;
    l.info("  Bridge %d: %s", n, text_or(b, "device_id", "Unknown"));
    if (!b.is_object()) continue;
    const auto s = b.find("settings");
    if (s == b.end() || !s->is_object() || s->empty()) continue;
    l.info("    FIDO Bridge: %s", json_truthy(value_or_null(*s, "fido_bridge_enabled")) ? "Enabled" : "Disabled");
    l.info("    Smartcard Bridge: %s",
           json_truthy(value_or_null(*s, "smartcard_bridge_enabled")) ? "Enabled" : "Disabled");
    l.info("    RSSI Connect Threshold: %s dBm", py::PyValue(value_or_null(*s, "rssi_connect_threshold")));
    l.info("    RSSI Disconnect Threshold: %s dBm", py::PyValue(value_or_null(*s, "rssi_disconnect_threshold")));
    l.info("    RSSI Fast Connect Threshold: %s dBm", py::PyValue(value_or_null(*s, "rssi_fastconnect_threshold")));
  }
  l.info("%s", std::string(48, '='));
}

void demo_advertisement_handler(const Json& adv) {
  std::string name = text_or(adv, "device_name", "");
  if (name.empty()) name = text_or(adv, "device_short_name", "");
  if (name.empty()) name = "Unknown";
  log().debug("BLE ADV [%s]: %s (%s) RSSI: %sdBm", text_or(adv, "bridge_device_id", "Unknown"), name,
              text_or(adv, "mac_address", "Unknown"), text_or(adv, "rssi", "N/A"));
}

}  // namespace talvenor::bridge
