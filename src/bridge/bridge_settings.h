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

struct BridgeSettings {
  bool fido_bridge_enabled = false;
  bool smartcard_bridge_enabled = false;
  std::optional<bool> smartcard_bridge_aux_enabled;  // only meaningful with aux_supported
  bool aux_supported = false;
  std::int64_t rssi_connect_threshold = 0;     // dBm, 0 or negative when read
  std::int64_t rssi_disconnect_threshold = 0;  // dBm
  std::int64_t rssi_fastconnect_threshold = 0;  // dBm
  std::string raw_settings;                     // whole payload read, lower-case hex
  std::optional<std::string> additional_settings;  // bytes after the known fields, hex

  // Decodes a payload of any length (short payloads leave defaults).
  static BridgeSettings from_bytes(std::string_view settings_bytes, bool aux_supported = false);
  // Builds a record from a map (normally a map form); missing keys give the
  // defaults. Switches take booleans (a whole number counts as its truth
  // value), thresholds whole numbers; a value of another kind, null among
  // them, leaves the field at its default.
  static BridgeSettings from_dict(const nlohmann::ordered_json& settings_dict);
  // True when the map holds at least one of the six device keys (any value).
  static bool has_device_settings(const nlohmann::ordered_json& settings_dict);

  // The payload to write: 5 or 6 bytes, then the additional bytes. Throws
  // std::out_of_range when a threshold's magnitude exceeds 255.
  std::string to_bytes() const;
  // The map form, keys in field order; `additional_settings` only when present
  // and not empty.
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
