/*
 * Finds the console's base address, joins paths onto it and sends requests that have to pass the
 * cloud-sync gate. The free calls build the URL, ask settings::require with the method and that
 * URL, then use the HTTP client for one request; GatedSession asks the same question for
 * connections that are reused. Both hand the client the transport guard and session_options(), so
 * the clear-text rule runs inside the client as its hop check. The replaced look-up, the kept
 * session and the set of hosts already logged are process-wide, each under its own mutex.
 */
#include "settings/qdm_http.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "settings/cloud_sync_config.h"
#include "settings/qdm_gate.h"

namespace talvenor::settings::qdm_http {

namespace {

core::logging::Logger& logger() { return core::logging::get_logger(HTTP_LOGGER); }

std::mutex g_resolver_mu;  // guards g_resolver
core::http::Resolver g_resolver;

std::mutex g_kept_mu;  // guards kept()
// Never destroyed: requests on other threads may still hold it while the process exits.
std::shared_ptr<GatedSession>& kept() {
  // Returns the slot itself, so callers hold g_kept_mu for as long as they read or replace it.
  static auto* session = new std::shared_ptr<GatedSession>();
  return *session;
}

std::mutex g_warned_mu;  // guards g_warned
std::unordered_set<std::string> g_warned;

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Only a top-level "auth_proofs" counts. A json option decides alone; otherwise the body text is
// parsed, so JSON the caller serialised is recognised too.
bool carries_credentials(const core::http::Hop& hop) {
  if (hop.headers.contains("Authorization")) return true;
  if (hop.json != nullptr) return hop.json->is_object() && hop.json->contains("auth_proofs");
  if (hop.body == nullptr || hop.body->empty()) return false;
  auto parsed = core::json::parse(*hop.body);
  return parsed.ok() && parsed.value->is_object() && parsed.value->contains("auth_proofs");
}

bool carries_body(const core::http::Hop& hop) {
  if (hop.stream != nullptr) return hop.stream->length > 0;
  return hop.body != nullptr && !hop.body->empty();
}

}  // namespace

bool _is_absolute(std::string_view u) {
  auto parts = core::http::urlsplit(u);
  if (!parts) return false;
  return parts->scheme == "http" || parts->scheme == "https";
}

ConsoleAddress console_address() {
  ConsoleAddress found;
  if (const char* env = std::getenv(std::string(API_BASE_URL_ENV).c_str())) {
    found.url = std::string(core::pytext::strip(env));
    found.source = "environment " + std::string(API_BASE_URL_ENV);
  }
  // A variable that is set but blank counts as unset, and the source then names the configured
  // value.
  if (found.url.empty()) {
    const SourcedText configured = cloud_sync_config()._get_cloud_sync_url();
    found.url = std::string(core::pytext::strip(configured.value));
    found.source = configured.source;
  }
  found.url = std::string(strip_trailing_slashes(found.url));
  if (!_is_absolute(found.url)) return found;
  auto colon = found.url.find(':');
  std::string scheme = found.url.substr(0, colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  found.url = scheme + found.url.substr(colon);
  return found;
}

std::string base_url() { return console_address().url; }

std::string url(std::optional<std::string_view> path_or_url) {
  std::string_view p = core::pytext::strip(path_or_url.value_or(""));
  // Tested before the base is looked up, so an absolute URL works with no console configured.
  if (_is_absolute(p)) return std::string(p);
  std::string base = base_url();
  if (base.empty()) throw std::runtime_error("no QDM base URL configured");
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return base + "/" + std::string(p);
}

void check_cleartext_credentials(const core::http::Hop& hop) {
  if (hop.scheme != "http") return;
  if (core::http::is_loopback_host(hop.host)) return;
  const bool credentials = carries_credentials(hop);
  // The console's own address is the operator's choice; where a redirect
  // leads is the peer's, and a 307/308 would hand it the whole body.
  const bool redirected_body = hop.redirected && carries_body(hop);
  if (!credentials && !redirected_body) return;
  std::string host = core::normalize_host(hop.host);
  bool first;
  {
    std::lock_guard lk(g_warned_mu);
    // The prefix keeps the two refusals apart, so one host can be logged once for each. Later
    // refusals still throw, without a log line.
    first = g_warned.insert((credentials ? "credentials " : "body ") + host).second;
  }
  // Credentials win when both rules apply, so a redirected body with "auth_proofs" raises
  // CleartextCredentials.
  if (credentials) {
    if (first) logger().warning("refused to send credentials over plain http to %s", host);
    throw CleartextCredentials("credentials over plain http to " + host + " refused");
  }
  if (first) logger().warning("refused to send a request body over plain http to %s after a redirect", host);
  throw CleartextBody("request body over plain http to " + host + " refused after a redirect");
}

core::http::SessionOptions session_options() {
  core::http::SessionOptions o;
  {
    std::lock_guard lk(g_resolver_mu);
    o.resolver = g_resolver;
  }
  o.hop_check = &check_cleartext_credentials;
  o.max_response_bytes = CONSOLE_ANSWER_MAX_BYTES;
  return o;
}

void set_resolver_for_testing(core::http::Resolver resolver) {
  {
    // This lock is released before g_kept_mu is taken. kept_session() takes them in the opposite
    // nesting, g_kept_mu and then g_resolver_mu through session_options(), so holding both here
    // could deadlock.
    std::lock_guard lk(g_resolver_mu);
    g_resolver = std::move(resolver);
  }
  // The kept session holds the look-up it was made with.
  std::lock_guard lk(g_kept_mu);
  // Dropped after the look-up is replaced; the other way round, another thread could make a kept
  // session with the old one in between. Callers that already hold the session keep it.
  kept().reset();
}

GatedSession::GatedSession() : core::http::Session(settings::transport_guard(), session_options()) {
  verify = true;
}

core::http::Response GatedSession::request(std::string_view method, std::string_view url,
                                           const core::http::RequestOptions& options) {
  // The URL is used as given; callers join paths with url() first.
  settings::require(std::string(method) + " " + std::string(url));
  return core::http::Session::request(method, url, options);
}

GatedSession session() { return GatedSession(); }

std::shared_ptr<GatedSession> kept_session() {
  std::lock_guard lk(g_kept_mu);
  if (!kept()) kept() = std::make_shared<GatedSession>();
  return kept();
}

core::http::Response request(std::string_view method, std::string_view path_or_url,
                             const core::http::RequestOptions& options) {
  // Runs before the gate, so a missing base URL is reported as such even while cloud sync is off.
  std::string u = url(path_or_url);
  settings::require(std::string(method) + " " + u);
  return core::http::request(settings::transport_guard(), method, u, options, session_options());
}

core::http::Response get(std::string_view path_or_url, const core::http::RequestOptions& options) {
  std::string u = url(path_or_url);
  settings::require("GET " + u);
  return core::http::request(settings::transport_guard(), "GET", u, options, session_options());
}

core::http::Response post(std::string_view path_or_url, const core::http::RequestOptions& options) {
  std::string u = url(path_or_url);
  settings::require("POST " + u);
  return core::http::request(settings::transport_guard(), "POST", u, options, session_options());
}

// {"effective_settings": null} passes; a list, a string or a missing member does not.
bool is_push_answer(const nlohmann::ordered_json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("effective_settings");
  return it != body.end() && (it->is_object() || it->is_null());
}

}  // namespace talvenor::settings::qdm_http
