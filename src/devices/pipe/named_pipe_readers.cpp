// Reader records and the READERS_CHANGED state updates of the reader-event
// pipe server.
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/pytext.h"
#include "devices/pipe/named_pipe.h"

namespace talvenor::devices::named_pipe {

namespace {

namespace py = core::pytext;

// Python's truth value of a JSON value.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !v.empty();
    default: return false;
  }
}

// The text a trace line shows for a value: strings as they are, the rest as
// Python prints them.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(py::PyValue(v)); }

// Text that repr() shows as it is between single quotes: printable ASCII
// without a quote or a backslash.
bool plain_text(const std::string& s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '\'' || c == '\\') return false;
  }
  return true;
}

void append_repr_text(std::string& out, const std::string& s) {
  if (!plain_text(s)) {
    out += py::repr_str(s);
    return;
  }
  out.push_back('\'');
  out += s;
  out.push_back('\'');
}

// repr() of a decoded value written straight from the JSON tree: the same
// text as py::repr(py::PyValue(v)) without building the Python-side copy of
// the whole tree first. Other leaves go through pytext itself.
void append_repr(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      append_repr_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_repr_text(out, it.key());
        out += ": ";
        append_repr(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      py::append_repr(out, py::PyValue(v));  // a scalar, or bytes as their list
      return;
  }
}

std::string repr(const Json& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

// The first 50 characters (code points) of a path, "..." when it had more.
std::string clipped_path(const Json& v) {
  const std::string text = shown(v);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 50) return text.substr(0, i) + "...";
    ++chars;
  }
  return text;
}

// The member `key` of `device`, else `fallback`; the key is looked up as it
// is given and the fallback made only when the member is absent.
template <class Fallback>
Json member_or(const Json& device, std::string_view key, Fallback&& fallback) {
  if (device.is_object()) {
    const auto& members = device.get_ref<const Json::object_t&>();
    for (const auto& [k, v] : members) {
      if (k == key) return v;
    }
  }
  return Json(std::forward<Fallback>(fallback));
}

// Event info as the update reads it: none for null or an empty map.
const Json* event_of(const Json& event_info) {
  if (event_info.is_null()) return nullptr;
  if (!event_info.is_object()) throw std::invalid_argument("event_info is not a map");
  return event_info.empty() ? nullptr : &event_info;
}

}  // namespace

Json reader_info(const Json& device, const Json& reader_name, const Json& event_info) {
  // Distinct keys in a fixed order: appended without a look-up each.
  Json r = Json::object();
  auto& members = r.get_ref<Json::object_t&>();
  members.reserve(21);
  const auto put = [&members](const char* key, Json value) { members.emplace_back(key, std::move(value)); };
  put("device_id", member_or(device, "device_id", "unknown"));
  put("reader_name", reader_name);
  put("fw_version", member_or(device, "fw_version", "unknown"));
  put("hw_version", member_or(device, "hw_version", "unknown"));
  put("hw_version_integer", member_or(device, "hw_version_integer", 0));
  put("pin_set", member_or(device, "pin_set", false));
  put("fingerprint_templates", member_or(device, "fingerprint_templates", 0));
  put("battery_voltage_mv", member_or(device, "battery_voltage_mv", 0));
  put("battery_level", member_or(device, "battery_level", 0));
  put("battery_level_full", member_or(device, "battery_level_full", 0));
  put("interface_type", member_or(device, "interface_type", "unknown"));
  put("connection_type", member_or(device, "connection_type", "unknown"));
  put("usb_instance_path", member_or(device, "usb_instance_path", ""));
  put("device_path", member_or(device, "device_path", ""));
  put("correlation_method", member_or(device, "correlation_method", "basic_detection"));
  put("ctap_device_path", member_or(device, "ctap_device_path", ""));
  put("ccid_device_path", member_or(device, "ccid_device_path", ""));
  put("interface_paths", member_or(device, "interface_paths", Json::object()));
  const auto fw = device.find("fw_version");
  put("detection_status", fw != device.end() && truthy(*fw) ? "complete" : "basic_only");
  put("detection_method", member_or(device, "detection_method", "usb_event"));
  if (event_info.is_object()) {
    const auto ts = event_info.find("timestamp");
    if (ts != event_info.end()) put("last_event_timestamp", *ts);
  }
  return r;
}

std::optional<std::string> Server::_find_smartcard_reader_name(const std::string& device_id, const Json& device) {
  if (options_.find_reader_name) return options_.find_reader_name(device_id, device);
  return find_smartcard_reader_name(device_id, options_.readers ? *options_.readers : shared_smartcard_readers(),
                                    options_.sleeper ? *options_.sleeper : core::system_sleeper(), options_.print);
}

void Server::update_devices_direct(const Json& connected_devices, const Json& event_info) {
  if (!connected_devices.is_array()) throw std::invalid_argument("connected_devices is not a list");
  // Stopped: no client is left to hear it, and the reader lookups (a second
  // of retries a device) would hold the caller, a stopping device registry.
  if (!running_.load()) return;
  const Json* event = event_of(event_info);
  print("[PIPE] Received device update - " + std::to_string(connected_devices.size()) + " devices, " +
        std::to_string(connected_clients()) + " clients connected");
  if (event) print("[PIPE] Event info - " + repr(*event));

  Json readers = Json::array();
  // Each reader record's repr, printed once here and reused for the line of
  // the whole message.
  std::vector<std::string> reader_reprs;
  reader_reprs.reserve(connected_devices.size());
  for (const Json& device : connected_devices) {
    if (!device.is_object()) throw std::invalid_argument("device entry is not a map: " + repr(device));
    const Json id_value = member_or(device, "device_id", "unknown");
    const std::string device_id = shown(id_value);
    print("Named pipe: Processing device " + device_id);
    print("Named pipe: Raw device data: " + repr(device));
    const std::string interface_type = shown(member_or(device, "interface_type", "unknown"));
    Json name = member_or(device, "reader_name", nullptr);
    if (!truthy(name)) {
      if (!running_.load()) return;  // stopped during the update: the rest would only wait
      const std::optional<std::string> found = _find_smartcard_reader_name(device_id, device);
      if (found && !found->empty()) {
        name = *found;
      } else if (interface_type == "unknown") {
        name = "Talvenor Device (" + device_id + ")";
      } else {
        name = "Talvenor Cofferon (" + device_id + ") [" + interface_type + "]";
      }
    }
    Json record = reader_info(device, name, event ? *event : Json(nullptr));
    const Json ctap = member_or(device, "ctap_device_path", "");
    const Json ccid = member_or(device, "ccid_device_path", "");
    if (truthy(ctap) || truthy(ccid)) {
      print("[PIPE] Device " + device_id + " interface paths - CTAP: " + clipped_path(ctap) +
            ", CCID: " + clipped_path(ccid));
    }
    reader_reprs.push_back(repr(record));
    print("[PIPE] Converted reader_info: " + reader_reprs.back());
    readers.push_back(std::move(record));
  }

  Json ordered = Json::object();
  // Room for every member up front: a growing member list copies the values
  // it holds (its keys are const), the whole reader list among them.
  ordered.get_ref<Json::object_t&>().reserve(5);
  ordered["message_type"] = "READERS_CHANGED";
  ordered["readers"] = std::move(readers);
  ordered["device_count"] = connected_devices.size();
  ordered["timestamp"] = now_seconds();
  if (event) ordered["last_event"] = *event;

  // Rendered before it is stored: a message that cannot be sent leaves the
  // stored one as it was.
  const RenderedMessage rendered = render_message(ordered);
  std::size_t clients = 0;
  {
    // With clients, the broadcast stores it as it queues it.
    std::lock_guard lock(mu_);
    clients = opened_pipes_.size();
    if (clients == 0) last_state_message_ = ordered;
  }
  // The whole message's repr, with the readers' reprs printed above.
  std::string line = "[PIPE] Final message to send: {";
  bool first = true;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) {
    if (!first) line += ", ";
    first = false;
    append_repr_text(line, it.key());
    line += ": ";
    if (it.key() != "readers") {
      append_repr(line, it.value());
      continue;
    }
    line.push_back('[');
    for (std::size_t i = 0; i < reader_reprs.size(); ++i) {
      if (i) line += ", ";
      line += reader_reprs[i];
    }
    line.push_back(']');
  }
  line.push_back('}');
  print(line);
  if (clients == 0) {
    print("[PIPE] WARNING No clients connected - message not sent");
    return;
  }
  print("[PIPE] Broadcasting to " + std::to_string(clients) + " connected clients...");
  broadcast_rendered(rendered, &ordered);
  print("[PIPE] OK Successfully broadcasted state to " + std::to_string(connected_clients()) + " clients");
}

void Server::update_state_listener(const Json&, const std::string& event_type, const Json&, const Json& state_after) {
  if (event_type != "reader") return;
  const Json reader_state = state_after.is_object() ? member_or(state_after, "reader_state", Json::object())
                                                    : Json::object();
  if (!reader_state.is_object()) throw std::invalid_argument("reader_state is not a map");
  const Json state = member_or(reader_state, "state", nullptr);
  if (state.is_null()) return;
  if (!state.is_object()) throw std::invalid_argument("reader state is not a map");
  Json readers = Json::array();
  for (const auto& [name, entry] : state.items()) {
    if (!entry.is_object()) throw std::invalid_argument("reader entry is not a map: " + repr(entry));
    const auto info = entry.find("cofferon_info");
    if (info == entry.end()) continue;
    if (!info->is_object()) throw std::invalid_argument("cofferon_info is not a map");
    Json r = Json::object();
    r["battery_level"] = 0;
    r["battery_voltage_mv"] = 0;
    for (const auto& [k, v] : info->items()) r[k] = v;
    readers.push_back(std::move(r));
  }
  Json message = Json::object();
  message["message_type"] = "READERS_CHANGED";
  message["readers"] = std::move(readers);
  broadcast_rendered(render_message(message), &message);
}

}  // namespace talvenor::devices::named_pipe
