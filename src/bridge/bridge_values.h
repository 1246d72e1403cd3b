// Rules that decide which desired bridge device settings need writing and
// which the bridge did not keep. No state, no device access. The cleaning of
// the values themselves lives with the settings (settings/bridge_device_keys).
#pragma once

#include "bridge/bridge_settings.h"
#include "settings/bridge_device_keys.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::bridge {

// Keys of `wanted` (in its order) whose value differs from `current` (null
// record: every key differs), unless `not_taken` holds the key with the
// wanted value. `not_taken` may be null or empty.
std::vector<std::string> keys_to_write(const BridgeSettings* current, const nlohmann::ordered_json& wanted,
                                       const nlohmann::ordered_json& not_taken = nullptr);

// Each wanted key whose value the read-back record does not show, mapped to
// the wanted value; empty when the bridge kept everything.
nlohmann::ordered_json not_kept(const nlohmann::ordered_json& wanted, const BridgeSettings* read_back);

}  // namespace talvenor::bridge
