// Console HTTP access: where the QDM API lives, and the gated calls through
// which every console request is made.
//
//   auto r = settings::qdm_http::post("/events/push", {.json = body, .timeout = 30s});
//   auto s = settings::qdm_http::session();        // reuse connections
//   s.post(settings::qdm_http::url("enroll"), {...});
//
// Every call asks the cloud-sync gate first (CloudSyncDisabled while cloud
// sync is off; nothing is sent). Options pass through to the HTTP client
// unchanged; nothing here adds a time-out, header or retry.
//
// Credentials in clear text are refused: a request that carries an
// Authorization header, or a JSON body with "auth_proofs", to a plain http
// URL whose host is not loopback fails with CleartextCredentials (a request
// error of the HTTP client), logged once per host. This applies to every
// hop, redirects included. A redirect that would carry a request body (a
// 307/308 keeps it) to such a URL fails the same way with CleartextBody:
// a console may hand an upload to storage over https, never in the clear.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"

namespace talvenor::settings::qdm_http {

inline constexpr std::string_view API_BASE_URL_ENV = "TALVENOR_API_BASE_URL";
inline constexpr std::string_view HTTP_LOGGER = "talvenor_durer.qdm_http";
// The body bound of a console answer whose request names none: far above
// any settings, command or enrollment answer. Release lists and downloads
// name their own bounds.
inline constexpr std::size_t CONSOLE_ANSWER_MAX_BYTES = core::http::DEFAULT_MAX_RESPONSE_BYTES;

class CleartextCredentials : public core::http::RequestError {
 public:
  explicit CleartextCredentials(const std::string& message)
      : std::runtime_error(message), core::http::RequestError(message) {}
};

class CleartextBody : public core::http::RequestError {
 public:
  explicit CleartextBody(const std::string& message)
      : std::runtime_error(message), core::http::RequestError(message) {}
};

// True when the scheme of `u` is http or https (any case).
bool _is_absolute(std::string_view u);
// The console API base URL: TALVENOR_API_BASE_URL, else the cloud-sync URL;
// trimmed, trailing "/" removed, scheme in lower case. May be empty.
std::string base_url();
// The console every program of the PC uses, as base_url() finds it, and where it came from:
// "environment TALVENOR_API_BASE_URL", the registry key it was read from, or "default value".
struct ConsoleAddress {
  std::string url;
  std::string source;
};
ConsoleAddress console_address();
// An absolute URL stays as it is; a path is joined onto base_url().
// std::runtime_error "no QDM base URL configured" when there is no base URL.
std::string url(std::optional<std::string_view> path_or_url);

// The HTTP client's session with `request` gated.
class GatedSession : public core::http::Session {
 public:
  GatedSession();
  core::http::Response request(std::string_view method, std::string_view url,
                               const core::http::RequestOptions& options = {}) override;
};

// A new gated session, certificate verification on.
GatedSession session();
// The process's kept gated session: the console's periodic calls reuse its
// connections (and TLS sessions) instead of a handshake a call. Made on first
// use, again after set_resolver_for_testing.
std::shared_ptr<GatedSession> kept_session();

core::http::Response request(std::string_view method, std::string_view path_or_url,
                             const core::http::RequestOptions& options = {});
core::http::Response get(std::string_view path_or_url,
                         const core::http::RequestOptions& options = {});
core::http::Response post(std::string_view path_or_url,
                          const core::http::RequestOptions& options = {});

// The session options of every request made here: the clear-text credential
// check, the answer bound and, in tests, a replaced name look-up.
core::http::SessionOptions session_options();
// Tests: replace the name look-up of sessions made here (empty: the system's).
void set_resolver_for_testing(core::http::Resolver resolver);

// The clear-text rule for one hop (throws CleartextCredentials or CleartextBody).
void check_cleartext_credentials(const core::http::Hop& hop);

// The console's answer to an event push ("/push_event/", "/push_events/"):
// an object with the member "effective_settings", the settings document (null
// when it has none for the machine). A gateway's or portal's own JSON has no
// such member: as an upload's shape (RequestOptions::upload_shape) it is no
// delivery.
bool is_push_answer(const nlohmann::ordered_json& body);

}  // namespace talvenor::settings::qdm_http
