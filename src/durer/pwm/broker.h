#pragma once

// The password manager's client of the password broker: the policy broker
// (profiles, user look-up by wallet credential, health) and the session
// broker (new session, password against a FIDO2 assertion, outcome).
//
//   pwm::BrokerClient broker;                        // addresses from the settings
//   for (const pwm::AppProfile& p : broker.get_profiles()) ...
//   std::optional<std::string> upn = broker.resolve_user_from_wallet({cred_id}, rp_id);
//
// Every request is a blocking call (the orchestrator runs them on its worker
// pool). HTTP failures (a status outside 200..299, redirects included, or no
// answer) never escape a request: each answers an empty or negative result
// and logs an error line. A success answer of the wrong shape reaches the
// caller. One core::http::Session per base address, made on first use.
// Neither the token nor a password nor the password call's user is logged.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/transport_guard.h"
#include "durer/pwm/models.h"

namespace talvenor::durer::pwm {

inline constexpr const char* BROKER_LOGGER = "durer.pwm.broker";

struct SessionCreated {
  std::string session_id;
  std::string fido_challenge;  // raw bytes
  std::string rp_id;
  std::int64_t ttl_seconds = 30;
  DateTime expires_at;
};

struct BrokerOptions {
  core::TransportGuardPtr guard;  // none: the process's transport guard
  // Connecting and each wait for data.
  core::http::Seconds timeout{30.0};
  // Ends a request under way (the local HTTPS service's stop): a broker that
  // trickles its answer never meets the stall bound.
  std::stop_token cancel;
};

class BrokerClient {
 public:
  using Options = BrokerOptions;

  // Empty or absent arguments take the settings pwm_broker_url,
  // pwm_session_broker_url and pwm_internal_token.
  explicit BrokerClient(const std::optional<std::string>& base_url = std::nullopt,
                        const std::optional<std::string>& session_broker_url = std::nullopt,
                        const std::optional<std::string>& internal_token = std::nullopt, Options options = {});
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  std::vector<AppProfile> get_profiles();
  std::optional<std::string> resolve_user_from_wallet(const std::vector<std::string>& credential_ids,
                                                      const std::optional<std::string>& rp_id = std::nullopt);
  std::optional<SessionCreated> create_session(const CredentialRequest& request);
  // `fido_assertion`: the assertion document's bytes.
  CredentialResponse get_password(const std::string& session_id, std::string_view fido_assertion);
  bool complete_session(const std::string& session_id, const std::string& session_token, bool success);
  bool health_check();
  // Drops both clients; the next request makes new ones.
  void close();

  // The broker's matcher object, or none for an absent/null/empty/false one.
  static std::optional<StringMatcher> parse_matcher(const Json* data);
  // One profile entry of the policy broker; ValidationError (or a JSON type
  // error) when it does not make a profile.
  static AppProfile parse_profile(const Json& entry);

  const std::string base_url;
  const std::string session_broker_url;

  // The clients, for tests of their sharing.
  std::shared_ptr<core::http::Session> client();
  std::shared_ptr<core::http::Session> session_client();

 private:
  std::shared_ptr<core::http::Session> make_client() const;
  // POST/GET with the status check; core::http::RequestError on an HTTP failure.
  core::http::Response send(core::http::Session& session, std::string_view method, const std::string& url,
                            std::optional<Json> body) const;

  std::string internal_token_;
  Options options_;
  std::mutex mu_;  // guards client_, session_client_ (never held across a request)
  std::shared_ptr<core::http::Session> client_;
  std::shared_ptr<core::http::Session> session_client_;
};

namespace broker_detail {
// datetime.fromisoformat of what the session answer's "expiresAt" becomes
// ("Z" as "+00:00", at most six fraction digits); std::invalid_argument when
// it does not parse.
DateTime parse_expires_at(std::string_view text);
// Letters, digits and "-_.~" only, not empty, not a dot segment: anything
// else would change the request target.
bool safe_session_id(std::string_view id);
// A success answer's body to each request's result (logged as the requests
// log it); the body of a session or password answer is wiped. An answer of
// the wrong shape throws.
std::vector<AppProfile> profiles_from_body(std::string_view body);
std::optional<std::string> user_from_body(std::string_view body);
SessionCreated session_from_body(std::string& body);
CredentialResponse password_from_body(std::string& body, const std::string& session_id);
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
}  // namespace broker_detail

}  // namespace talvenor::durer::pwm
