/*
 * Fetches a machine's effective settings from the cloud console and returns them as JSON. A fetch
 * resolves the base URL first and stops there if it is empty, then settles the machine identifier
 * and token, sends one GET and accepts only a 200 answer holding a JSON object. Token and URL
 * lookups both try the environment before the registry, where the policy key outranks the agent's.
 * Bridge settings are cut out of the same document.
 */
#include "durer_v2/cloud/settings_client.h"

#include <cstdlib>
#include <exception>

#include "core/http_client.h"
#include "core/pytext.h"
#include "core/structlog.h"
#include "events/canonical_event.h"
#include "machine/computer_info.h"
#include "machine/minted_token.h"
#include "platform/registry.h"
#include "settings/cloud_sync_config.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"

namespace talvenor::durer_v2 {

namespace {

const core::structlog::Logger& log() { return settings_client_log(); }

// An unset variable and an empty one look the same, so callers move on to their next source for
// both.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string without_trailing_slashes(std::string_view url) { return std::string(core::pytext::rstrip(url, "/")); }

}  // namespace

std::optional<std::string> _read_registry_string(std::string_view path, std::string_view name) {
  try {
    auto hive = platform::default_registry();
    std::optional<platform::RegistryValue> v = hive->find_value(platform::HKLM, path, name);
    if (!v || v->type != platform::REG_SZ || v->data.empty()) return std::nullopt;
    // A value of white space alone comes back as an empty string, not none, so callers test for
    // empty too.
    return std::string(core::pytext::strip(v->as_string()));
  } catch (const platform::RegistryNotFound&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    log().warning("registry_read_error", {{"path", std::string(path)}, {"name", std::string(name)}, {"error", e.what()}});
    return std::nullopt;
  }
}

std::optional<std::string> _get_auth_token() {
  std::string token = env("TALVENOR_API_TOKEN");
  if (token.empty()) token = env("TALVENOR_AUTH_TOKEN");
  // White space alone still ends the search, with an empty token.
  if (!token.empty()) return std::string(core::pytext::strip(token));
  try {
    if (auto minted = machine::minted_token::get_token(); minted && !minted->empty()) return minted;
  } catch (...) {
    // The minted token is optional: its failure is the absence of one.
  }
  // Unlike the environment, a blank value here does not end the search: a blank policy token falls
  // through to the agent key.
  for (std::string_view path : {_POLICY_PATH, _DURER_PATH}) {
    if (auto v = _read_registry_string(path, "ApiAuthToken"); v && !v->empty()) return v;
  }
  return std::nullopt;
}

std::string _get_base_url() {
  // The emptiness test runs before the slashes are cut, so "/" is accepted here and becomes an
  // empty base, which makes get_effective_settings return none.
  if (std::string v = env("TALVENOR_API_BASE_URL"); !v.empty()) return without_trailing_slashes(v);
  for (std::string_view path : {_POLICY_PATH, _DURER_PATH}) {
    if (auto v = _read_registry_string(path, "CloudSyncUrl"); v && !v->empty()) return without_trailing_slashes(*v);
  }
  return without_trailing_slashes(settings::DEFAULT_CLOUD_SYNC_URL);
}

std::optional<nlohmann::ordered_json> get_effective_settings(const std::string& machine_id) {
  // A default stop_token has no stop state, so this fetch can't be cancelled.
  return get_effective_settings(machine_id, std::stop_token());
}

std::optional<nlohmann::ordered_json> get_effective_settings(const std::string& machine_id, std::stop_token cancel) {
  try {
    const std::string base = _get_base_url();
    if (base.empty()) {
      log().debug("settings_client_no_url");
      return std::nullopt;
    }
    const std::string id = machine_id.empty() ? machine::get_machine_uuid() : machine_id;
    const std::string url = base + "/machines/" + id + "/settings/effective";
    core::http::RequestOptions options;
    options.headers.set("Accept", "application/json");
    const std::optional<std::string> token = _get_auth_token();
    // A blank environment token arrives here as an empty string; the request then goes out without
    // an Authorization header.
    if (token && !token->empty()) {
      options.headers.set("Authorization", "Bearer " + *token);
    } else {
      log().debug("settings_client_no_token");
    }
    options.timeout = core::http::Seconds(SETTINGS_REQUEST_TIMEOUT_S);
    options.cancel = std::move(cancel);
    // The session's hop check refuses a bearer token over plain http to a
    // host off this machine before anything is sent.
    const core::http::Response r =
        core::http::get(settings::transport_guard(), url, options, settings::qdm_http::session_options());
    if (r.status_code != 200) {
      // Invalid bytes are replaced before the cut, which counts code points, so the logged excerpt
      // stays valid UTF-8.
      const std::string body(events::cut_code_points(core::pytext::replace_invalid_utf8(r.text()), 200));
      log().info("settings_fetch_failed", {{"status", r.status_code}, {"body", body}});
      return std::nullopt;
    }
    nlohmann::ordered_json doc = r.json();
    if (!doc.is_object()) return std::nullopt;
    // Caught ahead of std::exception so that a cancelled fetch is logged at debug level, not as an
    // error.
    return doc;
  } catch (const core::http::Cancelled&) {
    log().debug("settings_fetch_cancelled");
    return std::nullopt;
  } catch (const std::exception& e) {
    log().error("settings_fetch_error", {{"error", e.what()}});
    return std::nullopt;
  }
}

std::optional<nlohmann::ordered_json> get_effective_bridge_settings(const std::string& machine_id) {
  std::optional<nlohmann::ordered_json> doc = get_effective_settings(machine_id);
  // An empty document counts as none, the same as a failed fetch.
  if (!doc || doc->empty()) return std::nullopt;
  auto it = doc->find("bridge_settings");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace talvenor::durer_v2
