#include "bridge/bridge_settings.h"

#include "core/bytes.h"
#include "core/logging.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace talvenor::bridge {

using Json = nlohmann::ordered_json;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.bridge_settings");
  return logger;
}

constexpr std::string_view kDeviceKeys[] = {"fido_bridge_enabled",       "smartcard_bridge_enabled",
                                            "smartcard_bridge_aux_enabled", "rssi_connect_threshold",
                                            "rssi_disconnect_threshold", "rssi_fastconnect_threshold"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytes.fromhex: pairs of hex digits, ASCII white space allowed between pairs.
// Throws std::invalid_argument with Python's message.
std::string from_hex(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    const int hi = hex_digit(text[i]);
    if (hi < 0)
      throw std::invalid_argument("non-hexadecimal number found in fromhex() arg at position " + std::to_string(i));
    const int lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    if (lo < 0)
      throw std::invalid_argument("non-hexadecimal number found in fromhex() arg at position " +
                                  std::to_string(i + 1));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::uint8_t magnitude_byte(std::int64_t threshold, const char* name) {
  // |INT64_MIN| does not fit; it is out of range anyway.
  if (threshold < -255 || threshold > 255)
    throw std::out_of_range(std::string(name) + " magnitude " + std::to_string(threshold) +
                            " does not fit in one byte (0..255)");
  return static_cast<std::uint8_t>(threshold < 0 ? -threshold : threshold);
}

std::optional<bool> switch_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  return std::nullopt;
}

std::optional<std::int64_t> whole_of(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

BridgeSettings BridgeSettings::from_bytes(std::string_view b, bool aux_supported) {
  BridgeSettings s;
  s.raw_settings = core::hex_encode(b);
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  if (b.size() >= 1) s.fido_bridge_enabled = byte(0) != 0;
  if (b.size() >= 2) s.smartcard_bridge_enabled = byte(1) != 0;
  if (b.size() >= 3) s.rssi_connect_threshold = -static_cast<std::int64_t>(byte(2));
  if (b.size() >= 4) s.rssi_disconnect_threshold = -static_cast<std::int64_t>(byte(3));
  if (b.size() >= 5) s.rssi_fastconnect_threshold = -static_cast<std::int64_t>(byte(4));
  if (aux_supported && b.size() >= 6) {
    s.aux_supported = true;
    s.smartcard_bridge_aux_enabled = byte(5) != 0;
    if (b.size() >= 7) s.additional_settings = core::hex_encode(b.substr(6));
  } else if (b.size() >= 6) {
    s.additional_settings = core::hex_encode(b.substr(5));
  }
  return s;
}

BridgeSettings BridgeSettings::from_dict(const Json& d) {
  BridgeSettings s;
  if (!d.is_object()) return s;
  auto get = [&](std::string_view key) -> const Json* {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
  };
  if (const Json* v = get("fido_bridge_enabled")) s.fido_bridge_enabled = switch_of(*v).value_or(false);
  if (const Json* v = get("smartcard_bridge_enabled")) s.smartcard_bridge_enabled = switch_of(*v).value_or(false);
  if (const Json* v = get("smartcard_bridge_aux_enabled")) s.smartcard_bridge_aux_enabled = switch_of(*v);
  if (const Json* v = get("aux_supported")) s.aux_supported = switch_of(*v).value_or(false);
  if (const Json* v = get("rssi_connect_threshold")) s.rssi_connect_threshold = whole_of(*v).value_or(0);
  if (const Json* v = get("rssi_disconnect_threshold")) s.rssi_disconnect_threshold = whole_of(*v).value_or(0);
  if (const Json* v = get("rssi_fastconnect_threshold")) s.rssi_fastconnect_threshold = whole_of(*v).value_or(0);
  if (const Json* v = get("raw_settings"); v && v->is_string()) s.raw_settings = v->get<std::string>();
  if (const Json* v = get("additional_settings"); v && v->is_string()) s.additional_settings = v->get<std::string>();
  return s;
}

bool BridgeSettings::has_device_settings(const Json& d) {
  if (!d.is_object()) return false;
  for (std::string_view key : kDeviceKeys)
    if (d.find(key) != d.end()) return true;
  return false;
}

std::string BridgeSettings::to_bytes() const {
  std::string out(aux_supported ? 6 : 5, '\0');
  out[0] = fido_bridge_enabled ? 1 : 0;
  out[1] = smartcard_bridge_enabled ? 1 : 0;
  out[2] = static_cast<char>(magnitude_byte(rssi_connect_threshold, "rssi_connect_threshold"));
  out[3] = static_cast<char>(magnitude_byte(rssi_disconnect_threshold, "rssi_disconnect_threshold"));
  out[4] = static_cast<char>(magnitude_byte(rssi_fastconnect_threshold, "rssi_fastconnect_threshold"));
  if (aux_supported) out[5] = smartcard_bridge_aux_enabled.value_or(false) ? 1 : 0;
  if (additional_settings && !additional_settings->empty()) {
    try {
      out += from_hex(*additional_settings);
    } catch (const std::exception& e) {
      log().error("Error converting additional settings to bytes: %s", e.what());
    }
  }
  return out;
}

Json BridgeSettings::to_dict() const {
  Json d = Json::object();
  d["fido_bridge_enabled"] = fido_bridge_enabled;
  d["smartcard_bridge_enabled"] = smartcard_bridge_enabled;
  d["smartcard_bridge_aux_enabled"] = smartcard_bridge_aux_enabled ? Json(*smartcard_bridge_aux_enabled) : Json();
  d["aux_supported"] = aux_supported;
  d["rssi_connect_threshold"] = rssi_connect_threshold;
  d["rssi_disconnect_threshold"] = rssi_disconnect_threshold;
  d["rssi_fastconnect_threshold"] = rssi_fastconnect_threshold;
  d["raw_settings"] = raw_settings;
  if (additional_settings && !additional_settings->empty()) d["additional_settings"] = *additional_settings;
  return d;
}

Json BridgeSettings::field(std::string_view key) const {
  if (key == "fido_bridge_enabled") return fido_bridge_enabled;
  if (key == "smartcard_bridge_enabled") return smartcard_bridge_enabled;
  if (key == "smartcard_bridge_aux_enabled")
    return smartcard_bridge_aux_enabled ? Json(*smartcard_bridge_aux_enabled) : Json();
  if (key == "aux_supported") return aux_supported;
  if (key == "rssi_connect_threshold") return rssi_connect_threshold;
  if (key == "rssi_disconnect_threshold") return rssi_disconnect_threshold;
  if (key == "rssi_fastconnect_threshold") return rssi_fastconnect_threshold;
  if (key == "raw_settings") return raw_settings;
  if (key == "additional_settings") return additional_settings ? Json(*additional_settings) : Json();
  return Json();
}

std::string BridgeSettings::str() const {
  auto on = [](bool b) { return b ? "Enabled" : "Disabled"; };
  std::string s = "Bridge Settings:";
  s += "\n  FIDO Bridge: ";
  s += on(fido_bridge_enabled);
  s += "\n  Smartcard Bridge: ";
  s += on(smartcard_bridge_enabled);
  if (aux_supported) {
    s += "\n  Smartcard Bridge AUX: ";
    s += on(smartcard_bridge_aux_enabled.value_or(false));
  }
  s += "\n  RSSI Connect Threshold: " + std::to_string(rssi_connect_threshold) + " dBm";
  s += "\n  RSSI Disconnect Threshold: " + std::to_string(rssi_disconnect_threshold) + " dBm";
  s += "\n  RSSI Fast Connect Threshold: " + std::to_string(rssi_fastconnect_threshold) + " dBm";
  if (additional_settings && !additional_settings->empty()) s += "\n  Additional Settings (hex): " + *additional_settings;
  s += "\n  Raw Settings (hex): " + raw_settings;
  return s;
}

Json decode_settings(std::string_view settings_bytes) {
  return BridgeSettings::from_bytes(settings_bytes, false).to_dict();
}

}  // namespace talvenor::bridge
