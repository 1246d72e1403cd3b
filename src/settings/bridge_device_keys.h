// The device keys of the `bridge_settings` section and the pure rules that
// turn whatever an administrator or the console put there into values a
// bridge can store. No state, no device access: the settings cleaning, the
// bridge service and the control pipe all reach the same verdict.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::settings::bridge_device_keys {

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

// The two loose readers, exposed for their tests.
std::optional<bool> _switch(const nlohmann::ordered_json& value);
std::optional<std::int64_t> _whole_number(const nlohmann::ordered_json& value);

}  // namespace talvenor::settings::bridge_device_keys
