// The hosts from which the agent may take its own updates: the release
// server's host, the names an administrator lists (registry value
// DurerUpdateHosts, environment TALVENOR_DURER_UPDATE_HOSTS), and the
// console's release proxy on the console's own host.
//
// Nothing is cached: every call reads the environment, the registry and the
// console address afresh, so an administrator's change counts at the next
// check. No function here throws.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvenor::update {

inline constexpr std::string_view UPDATE_HOSTS_ENV = "TALVENOR_DURER_UPDATE_HOSTS";
inline constexpr std::string_view UPDATE_HOSTS_VALUE = "DurerUpdateHosts";

// The release server's host alone.
const std::set<std::string>& DEFAULT_UPDATE_HOSTS();

// DEFAULT_UPDATE_HOSTS plus the listed names, trimmed and lower-cased.
std::set<std::string> allowed_update_hosts();

// Host (lower case) and path (trailing "/" removed) of the console address;
// "" when it cannot be read or split.
std::string _qdm_host();
std::string _qdm_path();

// True when `path` names at least a channel folder below
// "<prefix>/release/durer/" or "/api/release/durer/".
bool _is_proxy_path(std::string_view path, std::string_view prefix = "/api");

// True when `url` is strict https and on an allowed host, or on the console
// host under one of its release proxy folders. The port is never compared.
bool update_url_allowed(std::optional<std::string_view> url);

}  // namespace talvenor::update
