// Fetches this machine's effective settings document from the console
// (QDM) over HTTPS, and two small services for other console callers: the
// bearer token (`_get_auth_token`) and a reader of one REG_SZ value under
// HKLM (`_read_registry_string`). No document is kept; a fetched one is only
// returned (to every caller that waited for it), storing it is the caller's
// business.
//
// No character of the bearer token is ever logged here.
#pragma once

#include "core/http_client.h"
#include "core/json_values.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace talvenor::settings {
using Json = nlohmann::ordered_json;
}  // namespace talvenor::settings

namespace talvenor::settings::settings_client {

inline constexpr double FETCH_TIMEOUT_SEC = 10.0;

// The neighbours a fetch uses (tests replace them). An empty member means
// the default: the cloud-sync gate, the gated console HTTP access, the
// process's machine identifier and minted device token, and the process's
// environment.
struct Dependencies {
  std::function<bool()> allowed;           // the cloud-sync gate's decision
  std::function<std::string()> base_url;   // console API base URL, no trailing "/"
  std::function<core::http::Response(std::string_view url, const core::http::RequestOptions& options)> get;
  std::function<std::string()> machine_id;                    // the machine identifier
  std::function<std::optional<std::string>()> minted_token;   // the minted device token
  std::function<std::optional<std::string>(std::string_view name)> getenv;  // environment look-up
};

// Replaces the dependencies (members left empty keep their defaults).
void set_dependencies(Dependencies dependencies);
Dependencies dependencies();

// A REG_SZ value under HKLM with surrounding white space removed; none for
// another type, an empty value, a missing key or value (silently) or any
// other failure (one warning).
std::optional<std::string> _read_registry_string(std::string_view path, std::string_view name);

// TALVENOR_API_TOKEN / TALVENOR_AUTH_TOKEN, the minted token, then
// ApiAuthToken under the policy key and the agent key.
std::optional<std::string> _get_auth_token();

// One GET of <base>/machines/<id>/settings/effective; the document when the
// console answers 200 with an object, none otherwise. A caller asking while
// the same GET (same address, same credential) is under way waits for its
// answer instead of sending another; no answer is kept after that. A stop
// requested on `cancel` abandons the GET, or this caller's wait on another's
// (none, with a debug line). Never throws, except that a failure of the gate
// query reaches the caller.
std::optional<Json> get_effective_settings(std::optional<std::string> machine_id = std::nullopt,
                                           std::stop_token cancel = {});
// Callers now waiting on another's GET.
std::size_t fetches_waiting();
// Its bridge_settings section when that is an object.
std::optional<Json> get_effective_bridge_settings(std::optional<std::string> machine_id = std::nullopt,
                                                  std::stop_token cancel = {});

}  // namespace talvenor::settings::settings_client
