#pragma once

// Operation tokens: the RS256 JSON Web Tokens the certificate-management
// backend issues for device operations, read from the "authorization" header,
// verified against the backend's published key set, and offered to routes as
// request dependencies with scope checks.
//
// Verification is blocking (it fetches the key set, bounded by 5 s a phase),
// so the web layer runs get_operation_token on its worker pool; the
// dependencies made by require_token / require_scope do no I/O. Refusals are
// web_app::HttpError.
//
// Served by the web server, one local user's bad tokens cost that user
// alone: its checks in flight are bounded (429 beyond, before any key set
// is fetched) without keeping other users out, its refusal lines and console
// notices per minute too, with a count of those not written, and the key set
// is kept between requests (KeySetCache), so made-up key ids cost the
// backend at most a fetch every few seconds (TokenCheckBounds).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "durer/web/key_set_cache.h"
#include "durer/web/web_app.h"

namespace talvenor::durer::auth {

using Json = nlohmann::ordered_json;

// The key set could not be obtained: no connection, TLS or certificate
// failure, time-out, a status outside 2xx.
class KeySetFetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The fetch was ended by our own stop (AuthOptions::cancel): no failure.
class KeySetFetchCancelled : public KeySetFetchError {
 public:
  using KeySetFetchError::KeySetFetchError;
};

struct TokenCheckLimits {
  // Below the web server's 4 workers, so that other users' checks always
  // find one.
  std::size_t in_flight_per_user = 2;
  // A user without reserved room (neither root nor the console's user) may
  // always have one check in flight; its others share this room with the
  // others of such users, all together. So no user's use of the room keeps
  // another user's first check out.
  std::size_t in_flight_unreserved = 2;
  std::size_t lines_per_minute = 6;
  std::size_t notices_per_minute = 2;
};

// What the token checks of one local user (the peer socket's owner, as the
// server counts connections; unknown peers count as one user) may take.
// Any thread.
class TokenCheckBounds : public std::enable_shared_from_this<TokenCheckBounds> {
 public:
  using User = std::optional<std::uint32_t>;
  using Limits = TokenCheckLimits;
  explicit TokenCheckBounds(Limits limits = {},
                            std::function<std::chrono::steady_clock::time_point()> now = {});

  // A check's place, given back when the last copy goes; empty when the user
  // holds all its own, or when a further check of a user without reserved
  // room finds the room those users share full. Only on an object owned by a
  // shared_ptr.
  std::shared_ptr<void> begin(const User& user, bool reserved);
  void end(const User& user, bool shared);  // what a place does as it goes
  const Limits& limits() const noexcept { return limits_; }

  core::http_server::LineBudget lines;
  core::http_server::LineBudget notices;
  core::http_server::LineBudget busy_lines;  // of the 429 refusals: one a minute
  // The key set the server's checks share (route_dependency hands it on).
  const std::shared_ptr<KeySetCache> key_sets;

 private:
  Limits limits_;
  std::mutex mu_;  // guards the two below
  std::map<User, std::size_t> in_flight_;
  std::size_t in_flight_unreserved_ = 0;  // places taken from the shared room
};

struct AuthOptions {
  // The key set's body from its URL; throws KeySetFetchError. Empty: one
  // HTTPS GET (platform trust, no redirects, 1 MiB bound).
  std::function<std::string(const std::string& url)> fetch_key_set;
  std::chrono::duration<double> fetch_timeout{5.0};
  // Ends the default fetch under way (the server's stop).
  std::stop_token cancel;
  // The wall clock in whole seconds. Empty: the system clock.
  std::function<std::int64_t()> now;
  // Set: the refusal lines and notices are bounded per `user`.
  std::shared_ptr<TokenCheckBounds> bounds;
  // Set: so is the line of an accepted token, within the user's lines of
  // all its requests (web_app::State::client_lines).
  std::shared_ptr<core::http_server::LineBudget> client_lines;
  std::optional<std::uint32_t> user;
  // Set: the key set is taken from it (fetched through fetch_key_set, else
  // its own HTTPS session) instead of fetched at each verification.
  std::shared_ptr<KeySetCache> key_sets;
  // With key_sets: the key set kept only; KeySetWouldFetch when the check
  // needs a fetch (route_dependency answers such checks on the loop, and
  // sends the others to the pool).
  bool key_set_kept_only = false;
};

class OperationToken {
 public:
  // Verifies at once; throws web_app::HttpError on any refusal.
  explicit OperationToken(std::string token, const AuthOptions& options = {});

  const std::string& token() const noexcept { return token_; }
  const std::optional<Json>& payload() const noexcept { return payload_; }

  std::vector<std::string> scopes() const;
  std::optional<std::string> user_id() const;  // "sub"
  std::optional<Json> device_id() const;
  std::optional<Json> request_id() const;
  bool is_self_scoped() const;
  bool has_scope(std::string_view scope) const;
  // For a self-service token: whether it acts for `expected_user_id`.
  bool validate_user_context(const std::optional<std::string>& expected_user_id = std::nullopt) const;

  // The normalised key whose identifier equals `kid`; HTTP 500 on failure
  // (also queued for the event clients).
  static Json _get_jwk(const std::string& jwks_url, const Json& kid, const AuthOptions& options = {});
  // The six members verification uses, first-named spelling first.
  static Json _normalize_jwk(const Json& jwk);

 private:
  void _parse(const AuthOptions& options);

  std::string token_;
  std::optional<Json> payload_;
};

// The request dependency over the "authorization" header (none when absent
// or empty).
std::optional<OperationToken> get_operation_token(const std::optional<std::string>& authorization,
                                                  const AuthOptions& options = {});

// What a route attaches: takes get_operation_token's result.
using TokenDependency = std::function<OperationToken(const std::optional<OperationToken>& operation_token)>;
TokenDependency require_token();
TokenDependency require_scope(std::string required_scope);

// A route's dependency over `guard`, once per request: get_operation_token
// over the request's "authorization" runs on the request's offload (the key set
// fetch blocks; the state's fetch_key_set, when set, replaces the HTTPS GET),
// then `guard` on the loop; the token lands in context.resolved. With the
// state's token_check_bounds set, a peer holding all its checks in flight is
// answered 429 at once, and a check the key set kept answers without a fetch
// runs on the loop.
web_app::Dependency route_dependency(TokenDependency guard);
// The token the route's dependency resolved; throws std::logic_error without one.
const OperationToken& resolved_token(const web_app::Context& context);

// The key set's body by one HTTPS GET as the default fetch makes it.
std::string fetch_key_set_https(const std::string& url, std::chrono::duration<double> timeout,
                                std::stop_token cancel = {});
// The same GET through `session` (its trust and connections kept).
std::string fetch_key_set_with(core::http::Session& session, const std::string& url,
                               std::chrono::duration<double> timeout, std::stop_token cancel = {});

}  // namespace talvenor::durer::auth
