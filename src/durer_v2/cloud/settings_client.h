// The second host's client for the console's effective-settings document:
// one GET of <base>/machines/<id>/settings/effective with a bearer token
// from the environment, the minted device token or the registry. No state:
// every call looks the token and the base URL up again. Nothing here
// throws for an ordinary failure; each is logged and gives none.
//
// Logger "durer_v2.core.settings_client", module="settings_client". The
// token is never logged.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/structlog.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view SETTINGS_CLIENT_LOGGER = "durer_v2.core.settings_client";
inline constexpr std::string_view _POLICY_PATH = "SOFTWARE\\Policies\\Talvenor\\Durer";
inline constexpr std::string_view _DURER_PATH = "SOFTWARE\\Talvenor\\Durer";
inline constexpr int SETTINGS_REQUEST_TIMEOUT_S = 10;

// This module's logger (settings_client_log.cpp; fuzz targets stub it).
const core::structlog::Logger& settings_client_log();

// A REG_SZ value under HKLM without surrounding white space; none for a
// missing key or value, another type or empty data (silently), or any
// other failure (warning "registry_read_error").
std::optional<std::string> _read_registry_string(std::string_view path, std::string_view name);
// TALVENOR_API_TOKEN, TALVENOR_AUTH_TOKEN, the minted token, then
// "ApiAuthToken" of the policy key and of the agent key.
std::optional<std::string> _get_auth_token();
// TALVENOR_API_BASE_URL, then "CloudSyncUrl" (policy, agent), else the
// default console base; trailing "/" removed.
std::string _get_base_url();

// The document (a JSON object) or none. An empty `machine_id` takes the
// machine identifier of this PC. A bearer token is never sent in clear
// text to a host off this machine: such a request is refused
// ("settings_fetch_error") before anything is sent.
std::optional<nlohmann::ordered_json> get_effective_settings(const std::string& machine_id = {});
// The same, abandoned when `cancel` is stopped (none, with the debug record
// "settings_fetch_cancelled").
std::optional<nlohmann::ordered_json> get_effective_settings(const std::string& machine_id, std::stop_token cancel);
// A copy of the fetched document's "bridge_settings" object, or none.
std::optional<nlohmann::ordered_json> get_effective_bridge_settings(const std::string& machine_id = {});

}  // namespace talvenor::durer_v2
