/*
 * Checks the bearer token of a request against the backend's key set and hands the verified claims
 * to the route. route_dependency drives this: it takes a place in TokenCheckBounds, tries the
 * check on the calling thread with the kept key set, and otherwise gives it to the pool. The check
 * itself reads the key id from the token header, finds that key, verifies the signature and then
 * the claims. The guard from require_token or require_scope runs last, and its token lands in
 * context.resolved, where resolved_token reads it. Failures travel as HttpError: 401 for the
 * token, 403 for a scope, 429 for too many checks, 500 for the key set.
 */
#include "durer/web/auth.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/log_escape.h"
#include "core/bytes.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/jwt.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "durer/config.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/web_app.h"
#include "durer/web/web_app_log.h"
#include "settings/qdm_gate.h"

namespace talvenor::durer::auth {

namespace {

constexpr std::string_view kLogger = "durer.core.auth";
// One MiB, passed to the HTTP session as the largest response body it may take for a key set.
constexpr std::size_t kMaxKeySetBytes = 1024 * 1024;

void log(int level, const std::string& text) { web_app_log::line(kLogger, level, text); }

// A line a peer provokes at will: within its user's budget, when bounded.
void refusal_line(const AuthOptions& options, int level, const std::string& text) {
  // Without bounds the budget pointer is null. An empty result means the line is not to be
  // written; otherwise the result is text to append to it.
  if (const auto more = web_app::line_share(options.bounds ? &options.bounds->lines : nullptr, options.user, kLogger,
                                            level, "token refusal lines"))
    log(level, text + *more);
}

// A refusal of the token itself; what() is the reason the client is told.
class TokenRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key set is unusable (no key list, no such key).
class KeySetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key set body that is not JSON text.
class KeySetJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value as an f-string shows it: text as it stands, anything else as JSON.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : core::pytext::dumps_compact(v); }

// Python's `obj.get(a) or obj.get(b)`.
Json first_of(const Json& obj, std::string_view a, std::string_view b) {
  // The first name wins only when its value is truthy, so {"kid": null, "Kid": "k1"} gives "k1".
  // The second name's value is returned whatever it is, and null stands for a member that is
  // missing under both names.
  if (const Json* x = core::json::member(obj, a); x != nullptr && core::json::truthy(*x)) return *x;
  const Json* y = core::json::member(obj, b);
  return y != nullptr ? *y : Json(nullptr);
}

const Json* present(const Json& obj, std::string_view name) { return core::json::member(obj, name); }

web_app::HttpError http_error(int status, std::string detail) { return web_app::HttpError(status, Json(std::move(detail))); }

// A JWK member ("n", "e") as an integer's big-endian bytes: python-jose pads
// with "==" and decodes leniently; text only.
std::string key_component(const Json& v, std::string_view name) {
  if (!v.is_string()) throw std::runtime_error("JWK member \"" + std::string(name) + "\" is not text");
  auto r = core::base64_decode_lenient(v.get<std::string>() + "==", core::Base64Alphabet::kUrlSafe);
  if (!r.bytes) throw std::runtime_error("JWK member \"" + std::string(name) + "\": " + r.reason);
  return std::move(*r.bytes);
}

core::pkey::Key rsa_key_of(const Json& jwk) {
  // The input comes from _normalize_jwk, so a member the key set lacked is null here and is
  // refused as not being text. These are plain runtime errors, not TokenRefused, so the client
  // gets the general 401 and the reason goes to the log.
  const Json kty = jwk.value("kty", Json(nullptr));
  if (kty != "RSA") throw std::runtime_error("Incorrect key type. Expected: 'RSA', Received: " + text_of(kty));
  return core::pkey::rsa_public_from_components(key_component(jwk.value("n", Json(nullptr)), "n"),
                                                key_component(jwk.value("e", Json(nullptr)), "e"));
}

// Python's int() of a claim: a number truncates, text parses as a whole
// number (ValueError otherwise); other kinds raise TypeError, which is no
// claim error but an unexpected failure.
double claim_int(const Json& v, const char* refusal) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Not a TokenRefused, so mapped answers it with the general 401 text instead of the claim's
    // own message.
    if (!std::isfinite(d)) throw std::overflow_error("cannot convert float infinity or NaN to integer");
    // Truncation is toward zero: 1.9 becomes 1 and -1.9 becomes -1.
    return std::trunc(d);
  }
  if (v.is_string()) {
    if (auto n = core::pytext::parse_int(v.get<std::string>())) return static_cast<double>(*n);
    throw TokenRefused(refusal);
  }
  throw std::invalid_argument("int() argument must be a string or a number, not '" + std::string(v.type_name()) + "'");
}

// Whole seconds since the epoch, the unit in which the token's time claims are compared. A clock
// given in the options takes precedence over the system's.
std::int64_t now_of(const AuthOptions& options) {
  if (options.now) return options.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The checks python-jose's decode makes, in its order, with its texts.
Json verify_and_decode(std::string_view token, const Json& jwk, const Settings& settings, std::int64_t now) {
  core::jwt::Compact parts = core::jwt::split(token);
  const Json* alg = present(parts.header, "alg");
  if (alg == nullptr || !core::json::truthy(*alg)) throw TokenRefused("No algorithm was specified in the JWS header.");
  // The algorithm is fixed here and not taken from the header, so a token cannot choose how it is
  // verified. The check comes before the key is built.
  if (*alg != "RS256") throw TokenRefused("The specified alg value is not allowed");
  const core::pkey::Key key = rsa_key_of(jwk);
  bool matches = false;
  // An exception from the verification counts as a mismatch, so the client is told the signature
  // failed and not the general text for unexpected errors.
  try {
    matches = core::pkey::verify(key, parts.signing_input, parts.signature);
  } catch (const std::exception&) {
    matches = false;
  }
  if (!matches) throw TokenRefused("Signature verification failed.");

  core::json::ParseOptions po;
  // The payload is parsed only now that the signature has matched. Bytes that are not valid UTF-8
  // are refused instead of being replaced.
  po.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  auto parsed = core::json::parse(parts.payload, po);
  if (!parsed) throw TokenRefused("Invalid payload string: " + parsed.error);
  if (!parsed.value->is_object()) throw TokenRefused("Invalid payload string: must be a json object");
  const Json& claims = *parsed.value;
  const double t = static_cast<double>(now);

  // Only the form of iat is checked. Its value is not compared with the clock.
  if (const Json* iat = present(claims, "iat")) claim_int(*iat, "Issued At claim (iat) must be an integer.");
  if (const Json* nbf = present(claims, "nbf")) {
    // Both time limits are inclusive and have no leeway. With a clock at 1000, an nbf of 1000
    // passes and 1001 is refused, while an exp of 1000 passes and 999 is refused.
    if (claim_int(*nbf, "Not Before claim (nbf) must be an integer.") > t) {
      throw TokenRefused("The token is not yet valid (nbf)");
    }
  }
  if (const Json* exp = present(claims, "exp")) {
    if (claim_int(*exp, "Expiration Time claim (exp) must be an integer.") < t) {
      throw TokenRefused("Signature has expired.");
    }
  }
  if (const Json* aud = present(claims, "aud")) {
    // A single audience and a list are brought to one form, and one match is enough. An entry that
    // is not text refuses the token even if another entry would match.
    std::vector<std::string> audiences;
    if (aud->is_string()) {
      audiences.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) throw TokenRefused("Invalid claim format in token");
        audiences.push_back(a.get<std::string>());
      }
    } else {
      throw TokenRefused("Invalid claim format in token");
    }
    if (std::find(audiences.begin(), audiences.end(), settings.token_audience) == audiences.end()) {
      throw TokenRefused("Invalid audience");
    }
  }
  const Json* iss = present(claims, "iss");
  // The issuer is mandatory and must equal the setting exactly.
  if (iss == nullptr || *iss != settings.token_issuer) throw TokenRefused("Invalid issuer");
  if (const Json* sub = present(claims, "sub"); sub != nullptr && !sub->is_string()) {
    throw TokenRefused("Subject must be a string.");
  }
  if (const Json* jti = present(claims, "jti"); jti != nullptr && !jti->is_string()) {
    throw TokenRefused("JWT ID must be a string.");
  }
  // claims refers into parsed, so this move has to be the last use of it.
  return std::move(*parsed.value);
}

// A key set's parse, kept per thread for the body it came from: the checks
// a kept key set answers parse it once, not twice each.
const core::json::ParseResult& parsed_key_set(const std::string& body) {
  // Each thread keeps its own copy, so no lock is needed. The returned reference holds until the
  // same thread asks for a different body; a caller must not keep it across such a call. A failed
  // parse is kept like a good one.
  thread_local std::string source;
  thread_local std::optional<core::json::ParseResult> result;
  if (!result || source != body) {
    result = core::json::parse(body);
    source = body;
  }
  return *result;
}

// Whether a key set's body names `kid` (as _get_jwk picks keys).
bool key_set_holds(const std::string& body, const Json& kid) {
  // A body that does not parse or has the wrong shape simply holds no key. _get_jwk parses the
  // same body again through the same cache and gives the precise error.
  const core::json::ParseResult& parsed = parsed_key_set(body);
  if (!parsed || !parsed.value->is_object()) return false;
  const Json keys = first_of(*parsed.value, "keys", "Keys");
  if (!keys.is_array()) return false;
  return std::any_of(keys.begin(), keys.end(),
                     [&kid](const Json& key) { return key.is_object() && first_of(key, "kid", "Kid") == kid; });
}

// The notice's texts reach every console: what came from outside (the
// token's key id, the key set, the client's error texts) goes escaped.
void refuse_fetch(const AuthOptions& options, const std::string& log_text, const std::string& message,
                  const std::string& details, const std::string& detail) {
  refusal_line(options, web_app_log::ERROR, core::logging::outside(log_text));
  // The default verdict lets the notice through when there are no bounds. Notices have a budget
  // apart from the log lines, so a spent line budget does not silence them, nor the other way
  // round.
  core::http_server::LineBudget::Verdict notice{true, 0};
  if (options.bounds) notice = options.bounds->notices.take(options.user);
  if (notice.write) {
    error_broadcaster::broadcast_error_sync(
        "JWKS Validation", core::logging::outside(message),
        core::logging::outside(details) +
            core::http_server::LineBudget::dropped_text(options.user, notice.dropped, "notices"),
        "error");
  }
  // Thrown whether or not the line or the notice was written: the budgets limit what is reported,
  // never the refusal.
  throw http_error(500, detail);
}

}  // namespace

// Every budget and the key set cache get the same clock, so a test can move them together.
// busy_lines allows one line a minute, less than the other budgets need, since a user over the
// limit can repeat the same refusal very quickly.
TokenCheckBounds::TokenCheckBounds(Limits limits, std::function<std::chrono::steady_clock::time_point()> now)
    : lines(limits.lines_per_minute, std::chrono::minutes(1), now),
      notices(limits.notices_per_minute, std::chrono::minutes(1), now),
      busy_lines(1, std::chrono::minutes(1), now),
      key_sets(std::make_shared<KeySetCache>(KeySetCacheLimits{}, now)),
      limits_(limits) {}

// Returns a handle whose destruction gives the place back, or null when there is no room. Say a
// user may have 3 checks and the shared room is 1: user A's first check uses no shared room and
// its second takes it. User B's first still gets in, but B's second is refused until the room is
// free. Reserved users never draw on the shared room, but their own limit still holds.
std::shared_ptr<void> TokenCheckBounds::begin(const User& user, bool reserved) {
  bool shared = false;
  {
    const std::lock_guard hold(mu_);
    std::size_t& mine = in_flight_[user];
    // A user's first check is its own; only its others take the shared room.
    shared = !reserved && mine > 0;
    if (mine >= limits_.in_flight_per_user || (shared && in_flight_unreserved_ >= limits_.in_flight_unreserved)) {
      // The lookup above creates an entry for a new user. It is removed again on a refusal, so
      // that the map holds only users with checks in flight.
      if (mine == 0) in_flight_.erase(user);
      return nullptr;
    }
    ++mine;
    if (shared) ++in_flight_unreserved_;
  }
  struct Place {
    // A weak pointer, so a place can outlive the bounds. There is then nothing left to give back,
    // and the destructor does nothing.
    std::weak_ptr<TokenCheckBounds> owner;
    User user;
    bool shared = false;
    // This ends in a call that locks mu_, so a place must not be dropped by code that already
    // holds that lock.
    ~Place() {
      if (auto bounds = owner.lock()) bounds->end(user, shared);
    }
  };
  auto place = std::make_shared<Place>();  // built in place: no copy gives the place back early
  // Needs the bounds to be owned by a shared_ptr. Otherwise the weak pointer is empty and the
  // count taken above would never be given back.
  place->owner = weak_from_this();
  place->user = user;
  place->shared = shared;
  return place;
}

void TokenCheckBounds::end(const User& user, bool shared) {
  const std::lock_guard hold(mu_);
  auto it = in_flight_.find(user);
  if (it != in_flight_.end() && --it->second == 0) in_flight_.erase(it);
  // The flag is the one begin decided and must not be worked out again here. If a user's first
  // check ends before its second, the second still holds shared room although it is now the only
  // one.
  if (shared) --in_flight_unreserved_;
}

std::string fetch_key_set_https(const std::string& url, std::chrono::duration<double> timeout,
                                std::stop_token cancel) {
  core::http::SessionOptions one_shot;
  // The session lives for this one call, so keeping idle connections for reuse would gain nothing.
  one_shot.max_idle_handles = 0;
  core::http::Session session(settings::transport_guard(), one_shot);
  return fetch_key_set_with(session, url, timeout, std::move(cancel));
}

std::string fetch_key_set_with(core::http::Session& session, const std::string& url,
                               std::chrono::duration<double> timeout, std::stop_token cancel) {
  core::http::RequestOptions o;
  o.timeout = timeout;
  o.cancel = std::move(cancel);
  // A redirect comes back as a 3xx response and is then refused by the status check below, so keys
  // are taken only from the URL asked for.
  o.allow_redirects = false;
  o.verify = true;
  o.max_response_bytes = kMaxKeySetBytes;
  core::http::Response r;
  try {
    r = session.get(url, o);
  } catch (const core::http::Cancelled& e) {
    // Kept apart from a fetch error so that _get_jwk can treat a server stop as no failure: an
    // INFO line and no notice.
    throw KeySetFetchCancelled(e.what());
  } catch (const core::http::RequestError& e) {
    throw KeySetFetchError(e.what());
  }
  if (r.status_code < 200 || r.status_code > 299) {
    // The reason phrase is added only when there is one, giving for example "404 Not Found for
    // url: " and then the address.
    throw KeySetFetchError(std::to_string(r.status_code) + (r.reason.empty() ? "" : " " + r.reason) +
                           " for url: " + r.url);
  }
  return std::move(r.content);
}

// Accepts each member in lower case or capitalised and always yields the six lower-case names,
// with null for what the key lacks. Missing use and alg are filled in, but verify_and_decode reads
// only kty, n and e from the result.
Json OperationToken::_normalize_jwk(const Json& jwk) {
  Json use = first_of(jwk, "use", "Use");
  if (!core::json::truthy(use)) use = "sig";
  Json alg = first_of(jwk, "alg", "Alg");
  if (!core::json::truthy(alg)) alg = "RS256";
  Json out = Json::object();
  out["kty"] = first_of(jwk, "kty", "Kty");
  out["use"] = std::move(use);
  out["kid"] = first_of(jwk, "kid", "Kid");
  out["alg"] = std::move(alg);
  out["n"] = first_of(jwk, "n", "N");
  out["e"] = first_of(jwk, "e", "E");
  return out;
}

// Returns the normalised key or throws. Ordinary failures leave as an HttpError with status 500;
// KeySetWouldFetch is the exception and means that the kept key set could not answer and fetching
// was not allowed.
Json OperationToken::_get_jwk(const std::string& jwks_url, const Json& kid, const AuthOptions& options) {
  // A key id the set lacks, refused after the try: a client sends such ids
  // as fast as it likes, and a throw and catch of its own costs more than
  // the rest of its refusal.
  std::string missing;
  try {
    // A fetcher set in the options comes first, then the cache's own, and a one-time session is
    // the last resort.
    const auto fetch = [&options](const std::string& url) {
      log(web_app_log::DEBUG, "Fetching JWKS from " + url);
      if (options.fetch_key_set) return options.fetch_key_set(url);
      if (options.key_sets) return options.key_sets->fetch_https(url, options.fetch_timeout, options.cancel);
      return fetch_key_set_https(url, options.fetch_timeout, options.cancel);
    };
    // The cache gets a test for whether a body names this key id, and a flag for whether it may
    // fetch at all. Without a cache each check fetches the key set anew.
    const std::string body =
        options.key_sets
            ? options.key_sets->body(
                  jwks_url, [&kid](const std::string& text) { return key_set_holds(text, kid); }, fetch,
                  options.cancel, nullptr, !options.key_set_kept_only)
            : fetch(jwks_url);
    const core::json::ParseResult& parsed = parsed_key_set(body);
    if (!parsed) throw KeySetJsonError(parsed.error);
    const Json& document = *parsed.value;
    if (!document.is_object()) {
      throw std::runtime_error("'" + std::string(document.type_name()) + "' object has no attribute 'get'");
    }
    const Json keys = first_of(document, "keys", "Keys");
    // An empty list is treated like a missing one, so it is reported as a faulty key set and not
    // as an unknown key id.
    if (!keys.is_array() || keys.empty()) {
      refusal_line(options, web_app_log::ERROR,
                   "JWKS response missing 'keys' array: " + core::logging::outside(core::pytext::dumps_compact(document)));
      throw KeySetError("Invalid JWKS format: missing 'keys' array");
    }
    log(web_app_log::DEBUG, "JWKS contains " + std::to_string(keys.size()) + " key(s)");
    std::string ids;
    for (const Json& key : keys) {
      if (!key.is_object()) {
        throw std::runtime_error("'" + std::string(key.type_name()) + "' object has no attribute 'get'");
      }
      const Json id = first_of(key, "kid", "Kid");
      // Compares JSON values, not their text, so a numeric id 1 does not match "1". The first
      // match wins if the set holds duplicates.
      if (id == kid) {
        log(web_app_log::DEBUG, "Found matching key with kid: " + core::logging::outside(text_of(kid)));
        return _normalize_jwk(key);
      }
      // Gathered only for the refusal line below, which names the ids the set does have.
      if (!ids.empty()) ids += ", ";
      ids += core::logging::outside(text_of(id));
    }
    // The token's own header, read before any signature check: anyone's text.
    refusal_line(options, web_app_log::ERROR,
                 "Key ID '" + core::logging::outside(text_of(kid)) + "' not found in JWKS (available: [" + ids + "])");
    missing = "Key ID '" + text_of(kid) + "' not found in JWKS";
  } catch (const KeySetWouldFetch&) {
    throw;  // no answer yet: asked again where it may fetch
  } catch (const KeySetFetchCancelled& e) {
    // The server's own stop ended the fetch: the request is refused as any
    // that lacks its key set, but nothing failed, so no error and no notice.
    log(web_app_log::INFO, core::logging::outside("JWKS fetch from " + jwks_url + " ended by the stop: " + e.what()));
    // Thrown from inside a handler, so the handlers below do not see it and the HttpError reaches
    // the caller unchanged. The same holds for refuse_fetch in the cases that follow.
    throw http_error(500, std::string("Cannot fetch JWKS from backend: ") + e.what());
  } catch (const KeySetFetchError& e) {
    const std::string error = e.what();
    refuse_fetch(options, "HTTP error fetching JWKS from " + jwks_url + ": " + error, "Cannot fetch JWKS from backend",
                 "URL: " + jwks_url + ", Error: " + error, "Cannot fetch JWKS from backend: " + error);
  } catch (const KeySetError& e) {
    // This handler and the next must stand before the one for std::exception, from which both
    // types derive. Otherwise the client would get the general text and not the actual reason.
    refuse_fetch(options, std::string("JWKS validation error: ") + e.what(), "JWKS validation failed", e.what(), e.what());
  } catch (const KeySetJsonError& e) {
    refuse_fetch(options, std::string("JWKS validation error: ") + e.what(), "JWKS validation failed", e.what(), e.what());
  } catch (const std::exception& e) {
    // The exact error goes to the log and the notice, while the client gets a fixed text.
    refuse_fetch(options, std::string("Unexpected error fetching JWKS: ") + e.what(), "Token validation configuration error",
                 std::string("Check JWKS URL and backend availability. Error: ") + e.what(),
                 "Token validation configuration error - check JWKS URL and backend availability");
  }
  // Reached only when the loop ended without a match. The line written there listed the available
  // ids; this adds the notice and the 500.
  refuse_fetch(options, "JWKS validation error: " + missing, "JWKS validation failed", missing, missing);
  throw http_error(500, "unreachable");  // refuse_fetch always throws
}

// Throws when the check fails, so an object this constructor yields has its claims set.
OperationToken::OperationToken(std::string token, const AuthOptions& options) : token_(std::move(token)) {
  _parse(options);
}

namespace {

// Runs a step of verification with its error mapping: an HTTP error passes
// unchanged, a token failure is a 401 with its reason, anything else the 401
// of an unexpected failure.
template <class Step>
auto mapped(const AuthOptions& options, Step step) {
  // The first two handlers rethrow so that the last one does not turn a deliberate status, or the
  // request to try again with fetching allowed, into a general 401.
  try {
    return step();
  } catch (const web_app::HttpError&) {
    throw;
  } catch (const KeySetWouldFetch&) {
    throw;
  } catch (const TokenRefused& e) {
    refusal_line(options, web_app_log::ERROR, "JWT validation failed: " + core::logging::outside(e.what()));
    throw http_error(401, std::string("Invalid operation token: ") + e.what());
  } catch (const std::exception& e) {
    refusal_line(options, web_app_log::ERROR, "Unexpected error parsing token: " + core::logging::outside(e.what()));
    // The client learns only that validation failed; the cause is in the log line above.
    throw http_error(401, "Token validation failed");
  }
}

}  // namespace

void OperationToken::_parse(const AuthOptions& options) {
  // Held for the whole check, so the key set URL, the audience and the issuer all come from one
  // set of settings.
  const std::shared_ptr<const Settings> settings = get_settings();
  log(web_app_log::DEBUG, "Validating operation token with JWKS");
  const Json kid = mapped(options, [&] {
    Json header;
    try {
      header = core::jwt::split(token_).header;
    } catch (const std::exception&) {
      throw TokenRefused("Error decoding token headers.");
    }
    const Json* id = present(header, "kid");
    if (id == nullptr || !core::json::truthy(*id)) {
      refusal_line(options, web_app_log::ERROR, "Token missing 'kid' header - cannot validate");
      // Already an HttpError, so mapped passes it on and the client sees this text without the
      // prefix that a TokenRefused gets.
      throw http_error(401, "Token missing key ID (kid) - validation required");
    }
    return *id;
  });
  // Its failures are HTTP errors already, passed on unchanged (outside the
  // mapping: no catch and throw again for each refused key id).
  const Json jwk = _get_jwk(settings->backend_jwks_url, kid, options);
  // payload_ is set as the very last step, so a failure before it leaves no claims behind.
  mapped(options, [&] {
    Json claims = verify_and_decode(token_, jwk, *settings, now_of(options));
    const Json* sub = present(claims, "sub");
    if (const auto more = web_app::client_line(options.client_lines.get(), options.user, kLogger, web_app_log::INFO))
      log(web_app_log::INFO, "Token validated successfully for user: " +
                                 (sub != nullptr ? core::logging::outside(text_of(*sub)) : std::string("unknown")) +
                                 *more);
    log(web_app_log::DEBUG, "Parsed operation token: " + core::pytext::dumps_compact(claims));
    payload_ = std::move(claims);
  });
}

// Brings the forms a scope claim may take to one list. Text is split at commas and spaces, so "a,
// b" first becomes "a  b" and then gives "a" and "b", with the empty piece between them dropped.
// Array entries are turned into text, so 5 becomes "5", and an object gives its member names.
std::vector<std::string> OperationToken::scopes() const {
  std::vector<std::string> out;
  if (!payload_) return out;
  Json value = first_of(*payload_, "scopes", "scp");
  if (!core::json::truthy(value)) return out;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::replace(text.begin(), text.end(), ',', ' ');
    std::size_t start = 0;
    // The end is capped at the text's size, so the last piece is taken without a separator after
    // it. For "a b" the pieces start at 0 and 2, and the next start of 4 is past the size of 3 and
    // ends the loop.
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(' ', start), text.size());
      const std::string_view piece = core::pytext::strip(std::string_view(text).substr(start, end - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = end + 1;
    }
  } else if (value.is_array()) {
    for (const auto& v : value) out.push_back(text_of(v));
  } else if (value.is_object()) {
    for (const auto& item : value.items()) out.push_back(item.key());
  }
  return out;
}

std::optional<std::string> OperationToken::user_id() const {
  if (!payload_) return std::nullopt;
  const Json* sub = present(*payload_, "sub");
  if (sub == nullptr || sub->is_null()) return std::nullopt;
  return text_of(*sub);
}

// Returned as JSON because the type of this claim is not checked during verification. Callers must
// look at the type themselves; a null claim counts as absent.
std::optional<Json> OperationToken::device_id() const {
  if (!payload_) return std::nullopt;
  const Json* v = present(*payload_, "device_id");
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

std::optional<Json> OperationToken::request_id() const {
  if (!payload_) return std::nullopt;
  const Json* v = present(*payload_, "request_id");
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

// One scope with this prefix is enough to make the whole token self-scoped, whatever its other
// scopes are.
bool OperationToken::is_self_scoped() const {
  const auto s = scopes();
  return std::any_of(s.begin(), s.end(), [](const std::string& x) { return x.starts_with("self:"); });
}

// Matches the whole scope, with case, and not a prefix. The list is built anew from the claims at
// each call.
bool OperationToken::has_scope(std::string_view scope) const {
  const auto s = scopes();
  return std::find(s.begin(), s.end(), scope) != s.end();
}

bool OperationToken::validate_user_context(const std::optional<std::string>& expected_user_id) const {
  if (!is_self_scoped()) return true;
  if (!expected_user_id) {
    log(web_app_log::WARNING, "Self-scoped token validation skipped: no expected user ID provided");
    return true;
  }
  const auto user = user_id();
  // A token without a subject counts as a mismatch, since an empty optional never equals the
  // expected id, which has a value here.
  if (user != expected_user_id) {
    log(web_app_log::ERROR, "User context mismatch: token sub='" + user.value_or("None") + "' but expected='" +
                                *expected_user_id + "'");
    return false;
  }
  return true;
}

// No header, or an empty one, is not an error at this point: it gives an empty result, and the
// route's guard decides whether a token is required.
std::optional<OperationToken> get_operation_token(const std::optional<std::string>& authorization,
                                                  const AuthOptions& options) {
  if (!authorization || authorization->empty()) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched exactly, with its case and one space, so "bearer x" is refused.
  if (!authorization->starts_with(kScheme)) throw http_error(401, "Invalid authorization header");
  return OperationToken(authorization->substr(kScheme.size()), options);
}

TokenDependency require_token() {
  return [](const std::optional<OperationToken>& operation_token) -> OperationToken {
    if (!operation_token) throw http_error(401, "Operation token required");
    return *operation_token;
  };
}

TokenDependency require_scope(std::string required_scope) {
  // The scope is moved into the closure because the guard is kept and called long after this
  // function has returned.
  return [required_scope = std::move(required_scope)](
             const std::optional<OperationToken>& operation_token) -> OperationToken {
    // No token at all is a 401, while a verified token that lacks the scope is a 403.
    if (!operation_token) throw http_error(401, "Operation token required");
    if (!operation_token->has_scope(required_scope)) {
      throw http_error(403, "Scope '" + required_scope + "' required");
    }
    return *operation_token;
  };
}

// Wraps a guard for use on a route. done gets null on success or the error, on every path: the
// busy refusal calls it directly and the rest go through finish.
web_app::Dependency route_dependency(TokenDependency guard) {
  return [guard = std::move(guard)](web_app::Context& context, std::function<void(std::exception_ptr)> done) {
    struct Outcome {
      std::optional<OperationToken> token;
      std::exception_ptr error;
    };
    // Shared because work writes it and finish reads it, and the two may run on different threads.
    auto outcome = std::make_shared<Outcome>();
    AuthOptions options;
    web_app::State* state = context.request.state;
    if (state != nullptr) {
      options.fetch_key_set = state->fetch_key_set;
      options.bounds = state->token_check_bounds;
      options.cancel = state->stopping;
      options.client_lines = state->client_lines;
    }
    // The cache belongs to the bounds, so without bounds there is none, and the attempt on the
    // calling thread below is skipped.
    if (options.bounds) options.key_sets = options.bounds->key_sets;
    options.user = context.request.peer_user;
    std::optional<std::string> header = context.request.header("authorization");
    std::shared_ptr<void> place;
    // Requests without a token take no place, as get_operation_token answers them without any key
    // set.
    if (options.bounds && header && !header->empty()) {
      // Before the pool and any fetch: a user's checks wait on no one else's.
      place = options.bounds->begin(options.user, context.request.peer_reserved);
      if (!place) {
        const auto v = options.bounds->busy_lines.take(options.user);
        if (v.write) {
          log(web_app_log::WARNING, "Token check refused for user " +
                                        (options.user ? std::to_string(*options.user) : std::string("unknown")) +
                                        ": too many checks in flight" +
                                        core::http_server::LineBudget::dropped_text(options.user, v.dropped));
        }
        done(std::make_exception_ptr(http_error(429, "Too many token checks in flight")));
        return;
      }
    }
    // Holds the context by reference, so the context must stay alive until done has been called.
    auto finish = [outcome, &context, guard, done = std::move(done)] {
      if (outcome->error) {
        done(outcome->error);
        return;
      }
      try {
        // Stored before done is called with null, so whatever runs next can already read the
        // token.
        context.resolved = guard(outcome->token);
      } catch (...) {
        done(std::current_exception());
        return;
      }
      done(nullptr);
    };
    // Without offload the check runs on this thread in any case, so a separate first attempt would
    // save nothing.
    if (options.key_sets && context.request.offload) {
      // A check the key set kept answers (a known key, or an unknown one
      // within the gap) blocks on nothing: answered here, without the two
      // thread hand-overs a pool job costs.
      AuthOptions kept = options;
      kept.key_set_kept_only = true;
      bool answered = true;
      try {
        outcome->token = get_operation_token(header, kept);
      } catch (const KeySetWouldFetch&) {
        // Not a failure: the same check goes to the pool with the unchanged options, which allow a
        // fetch. The header is still intact, as it is moved only when work is built.
        answered = false;
      } catch (...) {
        outcome->error = std::current_exception();
      }
      if (answered) {
        // Given back before finish, so the user's place is not held while the rest of the request
        // runs.
        place.reset();
        finish();
        return;
      }
    }
    // Copies only: the work may run on a pool thread.
    auto work = [outcome, header = std::move(header), options, place]() mutable {
      // Nothing may escape into the thread that runs the job. The error is stored instead, and
      // finish passes it to done.
      try {
        outcome->token = get_operation_token(header, options);
      } catch (...) {
        outcome->error = std::current_exception();
      }
      // The job drops its copy when the check is over, whatever the result, and not when the
      // closure happens to be destroyed. The lambda is mutable for this.
      place.reset();
    };
    if (context.request.offload) {
      // finish reads what work wrote, so it has to run after work has ended, as the direct calls
      // below also do.
      context.request.offload(std::move(work), std::move(finish));
    } else {
      work();
      finish();
    }
  };
}

const OperationToken& resolved_token(const web_app::Context& context) {
  // The pointer form of any_cast gives null for an empty value or another type instead of
  // throwing. That means the route was set up without a token dependency, which is a programming
  // error and not the client's. The returned reference lives in the context and lasts only as long
  // as its resolved value.
  const auto* token = std::any_cast<OperationToken>(&context.resolved);
  if (token == nullptr) throw std::logic_error("route without an operation token dependency");
  return *token;
}

}  // namespace talvenor::durer::auth
