// Rules that turn desired bridge device settings (the `bridge_settings`
// section of a settings document, whatever an administrator or the console
// put there) into values a bridge can store, and that decide which keys need
// writing and which the bridge did not keep. No state, no device access: the
// bridge service, the settings cleaning and the control pipe all reach the
// same verdict.
#pragma once

#include "bridge/bridge_settings.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::bridge {

inline constexpr std::array<std::string_view, 3> SWITCH_KEYS{"fido_bridge_enabled", "smartcard_bridge_enabled",
                                                             "smartcard_bridge_aux_enabled"};
inline constexpr std::array<std::string_view, 3> THRESHOLD_KEYS{"rssi_connect_threshold", "rssi_disconnect_threshold",
                                                                "rssi_fastconnect_threshold"};
inline constexpr std::array<std::string_view, 6> DEVICE_KEYS{SWITCH_KEYS[0],    SWITCH_KEYS[1],    SWITCH_KEYS[2],
                                                             THRESHOLD_KEYS[0], THRESHOLD_KEYS[1], THRESHOLD_KEYS[2]};
inline constexpr std::array<std::string_view, 2> MODE_KEYS{"fido_bridge_enabled", "smartcard_bridge_enabled"};
inline constexpr std::int64_t THRESHOLD_MIN = -100;
inline constexpr std::int64_t THRESHOLD_MAX = 0;

bool is_device_key(std::string_view key);

struct NormalizedDeviceSettings {
  // Accepted values: booleans for switch keys, whole dBm for thresholds, in
  // SWITCH_KEYS then THRESHOLD_KEYS order.
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // One message per refusal, in the order produced.
  std::vector<std::string> refusals;
};

// Reads only the six device keys; a value that is not an object gives
// nothing. Never throws for JSON input.
NormalizedDeviceSettings normalize_device_settings(const nlohmann::ordered_json& settings);

// Keys of `wanted` (in its order) whose value differs from `current` (null
// record: every key differs), unless `not_taken` holds the key with the
// wanted value. `not_taken` may be null or empty.
std::vector<std::string> keys_to_write(const BridgeSettings* current, const nlohmann::ordered_json& wanted,
                                       const nlohmann::ordered_json& not_taken = nullptr);

// Each wanted key whose value the read-back record does not show, mapped to
// the wanted value; empty when the bridge kept everything.
nlohmann::ordered_json not_kept(const nlohmann::ordered_json& wanted, const BridgeSettings* read_back);

// The two loose readers, exposed for their tests.
std::optional<bool> _switch(const nlohmann::ordered_json& value);
std::optional<std::int64_t> _whole_number(const nlohmann::ordered_json& value);

}  // namespace talvenor::bridge
