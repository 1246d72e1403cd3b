/*
 * Builds one authorized GET for this machine's settings, runs it through a table of shared
 * in-flight requests and turns the answer into a JSON object or nothing. The functions it relies
 * on come from a replaceable set of dependencies, with gaps filled by defaults at each use. The
 * bearer token is looked up anew for every fetch, from the environment, the minted token and the
 * registry in turn. Once the gate has allowed a fetch, failures end as a log line and an empty
 * result.
 */
#include "settings/settings_client.h"

#include "core/in_flight.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/registry.h"
#include "settings/cloud_sync_config.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "machine/computer_info.h"
#include "machine/minted_token.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace talvenor::settings::settings_client {

namespace pytext = core::pytext;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.settings_client");
  return logger;
}

std::mutex g_mu;  // guards g_deps
Dependencies g_deps;

// Identical fetches under way at once (the bridge service's callers, the
// hub's fetch after an upload) become one request.
core::InFlight<std::optional<Json>>& fetches() {
  static core::InFlight<std::optional<Json>> flights;
  return flights;
}

// Works on a copy, so the stored set keeps its empty members and the defaults are filled in at
// every look-up.
Dependencies with_defaults(Dependencies d) {
  if (!d.allowed) d.allowed = [] { return settings::allowed(); };
  if (!d.base_url) d.base_url = [] { return qdm_http::base_url(); };
  // The kept session: a fetch a callback call would otherwise be a new
  // connection and TLS handshake each time.
  if (!d.get)
    d.get = [](std::string_view url, const core::http::RequestOptions& options) {
      return qdm_http::kept_session()->request("GET", qdm_http::url(url), options);
    };
  if (!d.machine_id) d.machine_id = [] { return machine::get_machine_uuid(); };
  if (!d.minted_token) d.minted_token = [] { return machine::minted_token::get_token(); };
  if (!d.getenv)
    d.getenv = [](std::string_view name) -> std::optional<std::string> {
      // A string_view need not end in a zero byte, which std::getenv requires, hence the temporary
      // string. The result is copied because later changes to the environment may invalidate the
      // pointer.
      const char* v = std::getenv(std::string(name).c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    };
  return d;
}

}  // namespace

void set_dependencies(Dependencies dependencies) {
  std::lock_guard guard(g_mu);
  g_deps = std::move(dependencies);
}

// Handing out a copy lets callers run the functions without holding g_mu.
Dependencies dependencies() {
  std::lock_guard guard(g_mu);
  return with_defaults(g_deps);
}

std::optional<std::string> _read_registry_string(std::string_view path, std::string_view name) {
  try {
    const std::shared_ptr<platform::Registry> hive = platform::default_registry();
    const std::optional<platform::RegistryValue> value = hive->find_value(platform::HKLM, path, name);
    if (!value || value->type != platform::REG_SZ) return std::nullopt;
    const std::string text = value->as_string();
    // Tested before stripping, so a value of blanks only comes back as "" and not as none;
    // _get_auth_token tests for that and goes on to the next key.
    if (text.empty()) return std::nullopt;
    return std::string(pytext::strip(text));
  } catch (const platform::RegistryNotFound&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    log().warning("Error reading registry %s\\%s: %s", path, name, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> _get_auth_token() {
  const Dependencies deps = dependencies();
  std::optional<std::string> env = deps.getenv("TALVENOR_API_TOKEN");
  // A variable that is set but empty counts as unset, so TALVENOR_AUTH_TOKEN still gets its turn.
  if (!env || env->empty()) env = deps.getenv("TALVENOR_AUTH_TOKEN");
  if (env && !env->empty()) return std::string(pytext::strip(*env));  // blanks only: "" ends the search
  try {
    if (std::optional<std::string> minted = deps.minted_token(); minted && !minted->empty()) return minted;
  } catch (...) {
    // The minted token is one source among several; its failure is not one.
  }
  // The policy key comes first, so a token set there wins over the one under the agent's own key.
  for (std::string_view key : {POLICY_REGISTRY_PATH, DURER_REGISTRY_PATH})
    if (std::optional<std::string> token = _read_registry_string(key, "ApiAuthToken"); token && !token->empty())
      return token;
  return std::nullopt;
}

std::optional<Json> get_effective_settings(std::optional<std::string> machine_id, std::stop_token cancel) {
  const Dependencies deps = dependencies();
  // Outside the try block, so an exception from the gate is not turned into an empty result.
  if (!deps.allowed()) return std::nullopt;
  try {
    const std::string base = deps.base_url();
    if (base.empty()) {
      log().debug("No API base URL resolved; skipping settings fetch.");
      return std::nullopt;
    }
    const std::string id = machine_id && !machine_id->empty() ? *machine_id : deps.machine_id();
    const std::string url = base + "/machines/" + id + "/settings/effective";

    core::http::RequestOptions options;
    options.headers.set("Accept", "application/json");
    const std::optional<std::string> token = _get_auth_token();
    // The token can be present yet empty, when the environment variable held only blanks; the
    // request then goes out without the header.
    if (token && !token->empty())
      options.headers.set("Authorization", "Bearer " + *token);
    else
      log().debug("No API token configured; request may be unauthorized.");
    options.timeout = core::http::Seconds(FETCH_TIMEOUT_SEC);
    options.cancel = cancel;

    // The same address with the same credential is the same request.
    const std::string key = url + "\n" + options.headers.get("Authorization").value_or("");
    const auto fetch = [&]() -> std::optional<Json> {
      const core::http::Response response = deps.get(url, options);
      if (response.status_code == 200) {
        const Json body = response.json();  // JsonError when it is not JSON
        // A 200 answer that is JSON but no object, such as [1, 2], gives none without a log line.
        if (body.is_object()) return body;
        return std::nullopt;
      }
      std::string shown;
      // A JSON error body is shown in Python's notation, for example {'detail': 'unknown
      // machine'}; when it does not parse, the raw text is logged.
      try {
        shown = pytext::str(pytext::PyValue(response.json()));
      } catch (const std::exception&) {
        shown = response.text();
      }
      log().info("Failed to fetch effective settings: HTTP %d - %s", response.status_code, shown);
      return std::nullopt;
    };
    // At most two rounds. A Cancelled in round 0 without a stop of our own leads to round 1; a
    // second one is rethrown and ends as none in the handler below.
    for (int attempt = 0;; ++attempt) {
      try {
        return fetches().run(key, fetch, cancel);
      } catch (const core::http::Cancelled&) {
        // The GET this caller waited on was abandoned by its sender's stop, not by ours:
        // ours goes on with a GET of its own.
        if (cancel.stop_requested() || attempt > 0) throw;
      }
    }
  } catch (const core::http::Cancelled&) {
    // A stop, not a failure: the caller is ending.
    log().debug("Settings fetch cancelled.");
    return std::nullopt;
  } catch (const core::InFlightCancelled&) {
    // A stopped wait on another's GET is treated like a stopped GET: a debug line, not the error
    // line below.
    log().debug("Settings fetch cancelled.");
    return std::nullopt;
  } catch (const std::exception& e) {
    log().error("Error fetching effective settings: %s", e.what());
    return std::nullopt;
  }
}

std::size_t fetches_waiting() { return fetches().waiting(); }

std::optional<Json> get_effective_bridge_settings(std::optional<std::string> machine_id, std::stop_token cancel) {
  std::optional<Json> doc = get_effective_settings(std::move(machine_id), std::move(cancel));
  if (!doc || doc->empty()) return std::nullopt;
  const Json* bridge = core::json::member(*doc, "bridge_settings");
  if (!bridge || !bridge->is_object()) return std::nullopt;
  // Returned by copy, since the document it points into ends with this function.
  return *bridge;
}

}  // namespace talvenor::settings::settings_client
