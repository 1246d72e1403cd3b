// The second service host's effective-settings document: one process-wide
// copy of the console's document exactly as last stored (no layers, nothing
// merged, nothing on disk). Written by the enrollment service's token answers
// and the host's cloud event sync; read by the host's MQTT client and bridge
// settings service. Apart from settings::settings_cache, the layered cache of
// the service's own components, which bears the same operation names.
//
// Copies are one level deep: every store and read makes a new top-level
// object; nested values are only ever read. Logger
// "durer_v2.core.settings_cache", events bound with module="settings_cache".
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::cloud::durer_v2 {

inline constexpr std::string_view SETTINGS_CACHE_LOGGER = "durer_v2.core.settings_cache";

// An object is held (copied); null or any other kind of value holds nothing.
void set_effective_settings(const nlohmann::ordered_json& effective);
// A copy of the held document, or none.
std::optional<nlohmann::ordered_json> get_effective_settings();
// A copy of the section when the document holds it as an object, else none
// (also for a held empty document).
std::optional<nlohmann::ordered_json> get_effective_bridge_settings();
std::optional<nlohmann::ordered_json> get_effective_machine_settings();

}  // namespace talvenor::cloud::durer_v2
