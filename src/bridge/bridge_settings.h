// The bridge settings record: a bridge's own switches and RSSI thresholds,
// the byte layout in which it exchanges them over both management channels,
// and the record's map and text forms.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::bridge {

// Length of a payload written to a bridge whose settings have no auxiliary
// byte; with the auxiliary byte a write sends 6.
inline constexpr std::size_t CANONICAL_SETTINGS_LEN = 5;

// Every field holds the value it was given: from_bytes fills booleans,
// non-positive whole numbers and lower-case hex texts, while from_dict takes
// a map's values as they stand, of whatever JSON kind. The switches count by
// their truth value (a non-empty text, a non-zero number, a non-empty
// container are on), the thresholds must be whole numbers when written, and
// the text form prints each value as Python's str() would. Read the fields
// with these rules, never with an implicit conversion, which throws for a
// value of another kind.
struct BridgeSettings {
  using Json = nlohmann::ordered_json;

  Json fido_bridge_enabled = false;
  Json smartcard_bridge_enabled = false;
  Json smartcard_bridge_aux_enabled;  // null when absent; only meaningful with aux_supported
  Json aux_supported = false;
  Json rssi_connect_threshold = 0;     // dBm, 0 or negative when read
  Json rssi_disconnect_threshold = 0;  // dBm
  Json rssi_fastconnect_threshold = 0;  // dBm
  Json raw_settings = "";              // whole payload read, lower-case hex
  Json additional_settings;            // bytes after the known fields, hex; null when absent

  // Decodes a payload of any length (short payloads leave defaults).
  static BridgeSettings from_bytes(std::string_view settings_bytes, bool aux_supported = false);
  // Builds a record from a map (normally a map form): each field takes the
  // entry of its name unchanged, null included; missing keys give the
  // defaults.
  static BridgeSettings from_dict(const nlohmann::ordered_json& settings_dict);
  // True when the map holds at least one of the six device keys (any value).
  static bool has_device_settings(const nlohmann::ordered_json& settings_dict);

  // The payload to write: 5 or 6 bytes, then the additional bytes. Throws
  // std::invalid_argument when a threshold is not a whole number (a boolean
  // counts as 0 or 1) and std::out_of_range when its magnitude exceeds 255.
  std::string to_bytes() const;
  // The map form, keys in field order, values as held; `additional_settings`
  // only when it is true by its truth value.
  nlohmann::ordered_json to_dict() const;
  // Several lines for logs and console output (no final line feed).
  std::string str() const;

  // The value of the field named `key`; null when the field is absent or the
  // record has no field of that name.
  nlohmann::ordered_json field(std::string_view key) const;

  bool operator==(const BridgeSettings&) const = default;
};

// Map form of a payload read without the auxiliary layout.
nlohmann::ordered_json decode_settings(std::string_view settings_bytes);

}  // namespace talvenor::bridge
