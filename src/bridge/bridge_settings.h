// The bridge settings record: a bridge's own switches and RSSI thresholds,
// the byte layout in which it exchanges them over both management channels,
// and the record's map and text forms; reading and writing a bridge's
// settings (management channel version 2 where the bridge offers it, the
// version 1 debug channel otherwise or when a version 2 exchange fails), and
// the console printouts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::core {
class Sleeper;
}
namespace talvenor::platform::hid {
class HidBackend;
}
namespace talvenor::devices {
class DebugConnection;
}

namespace talvenor::bridge {

class MgmtChannel;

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

namespace detail {
// The record's one log line ("Error converting additional settings to bytes:
// " and the error), written by the reading and writing unit so that the
// record's own unit, which the fuzz target builds alone, needs no logging.
void log_additional_settings_error(const std::string& error);
}  // namespace detail

// ---------------------------------------------------------------- reading and writing

// Version 1 reads before stale replies are given up, and the pause after each.
inline constexpr int SETTINGS_READ_MAX_RETRIES = 5;
inline constexpr double STALE_SETTINGS_PAUSE_SEC = 0.5;

// A bridge's debug connection, shared by its holders; it keys the feature
// cache for as long as it lives.
using BridgeConnectionPtr = std::shared_ptr<devices::DebugConnection>;

// Where the operations reach bridges and the console; null or empty members
// take the process-wide defaults. Pointers must outlive the call.
struct BridgeSettingsIo {
  platform::hid::HidBackend* backend = nullptr;  // listing when no connection is given; null: hidraw
  MgmtChannel* channel = nullptr;                // version 2; null: mgmt_channel()
  core::Sleeper* sleeper = nullptr;              // pauses after stale replies; null: real time
  std::function<void(const std::string& line)> print;  // console lines; empty: standard output
};

// A settings read: the record, or the error map's text.
struct BridgeSettingsRead {
  std::optional<BridgeSettings> settings;
  std::string error;
  bool gone = false;  // the read failed because the bridge left

  bool ok() const noexcept { return settings.has_value(); }
  // The record's map form, or {"error": text}.
  nlohmann::ordered_json to_dict() const;
};

// The feature bits of a device-information reply: the first CBOR item (later
// bytes ignored, decoded within the bridge info record's bounds) must be a
// map; its API-features entry (key 14) converted to an integer, 0 when absent
// or false by its truth value. Throws for anything that is no such map or
// value (an integer beyond 64 bits included).
std::int64_t api_features_from_info(std::string_view info_reply);

// The bridge's API feature bits, probed once per connection over the debug
// channel and cached for the connection's lifetime; a failed probe is logged
// and remembered as 0. Never throws.
std::int64_t _api_features_for(const BridgeConnectionPtr& connection);
// True when the version 2 library is present and the bridge announces
// version 2; the bridge is not probed without the library. Probe errors
// cannot leave, but a null connection throws std::invalid_argument.
bool _v2_eligible(const BridgeConnectionPtr& connection, const BridgeSettingsIo& io = {});

// The bridge's settings, or the error text; never throws. Without a
// connection the first bridge listed is opened for this call only.
BridgeSettingsRead get_bridge_settings(BridgeConnectionPtr connection = nullptr, const BridgeSettingsIo& io = {});

// Writes 5 bytes (6 with the auxiliary byte), then reads them back; true when
// the write was made and the read-back gave a record. Never throws. The map
// form takes a map form (missing fields at their defaults) or an error map,
// which is refused without touching a bridge.
bool set_bridge_settings(const BridgeSettings& settings, BridgeConnectionPtr connection = nullptr,
                         const BridgeSettingsIo& io = {});
bool set_bridge_settings(const nlohmann::ordered_json& settings, BridgeConnectionPtr connection = nullptr,
                         const BridgeSettingsIo& io = {});

// The framed text form, or "Error: <text>" for an error map.
void print_bridge_settings(const BridgeSettings& settings, const BridgeSettingsIo& io = {});
void print_bridge_settings(const nlohmann::ordered_json& settings, const BridgeSettingsIo& io = {});
void print_bridge_settings(const BridgeSettingsRead& settings, const BridgeSettingsIo& io = {});
// Reads and prints every bridge listed, numbered "Device i/N". Failures to
// list or open a device leave here.
void get_and_print_all_bridge_settings(const BridgeSettingsIo& io = {});

}  // namespace talvenor::bridge
