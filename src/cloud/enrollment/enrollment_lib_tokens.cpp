#include "cloud/enrollment/enrollment_lib_tokens.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>

#include "core/bytes.h"
#include "core/json.h"
#include "core/jwt.h"

namespace talvenor::cloud::enrollment_lib::tokens {

namespace jwt = core::jwt;

namespace {

std::int64_t wall_clock_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A claim the decoder has already accepted as a number (iat, exp); text was
// accepted for exp by Python's int() too.
std::int64_t int_claim(const jwt::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  throw TokenError("token invalid: claim is not an integer");
}

}  // namespace

std::pair<std::string, TokenClaims> mint_api_token(const Key& signing_key, const std::string& machine_id,
                                                   const std::string& org_id, const std::vector<std::string>& scopes,
                                                   const std::string& issuer, const std::string& audience,
                                                   const std::string& kid, std::int64_t ttl_sec,
                                                   std::optional<std::int64_t> now) {
  const std::int64_t iat = now.value_or(wall_clock_second());
  if (issuer.empty() || audience.empty()) throw TokenError("issuer and audience are required");
  if (kid.empty()) throw TokenError("kid is required");
  std::string jti = "jti_";
  for (const char c : core::uuid4()) {
    if (c != '-') jti.push_back(c);
  }
  TokenClaims claims{machine_id, org_id, scopes, iat, iat + ttl_sec, jti, issuer, audience, kid};
  jwt::Json payload;
  payload["sub"] = claims.sub;
  payload["org"] = claims.org;
  payload["scope"] = claims.scopes;
  payload["iat"] = claims.iat;
  payload["exp"] = claims.exp;
  payload["jti"] = claims.jti;
  payload["iss"] = claims.iss;
  payload["aud"] = claims.aud;
  std::string token = jwt::encode(payload, signing_key, "ES256", {{"kid", kid}});
  return {std::move(token), std::move(claims)};
}

TokenClaims verify_api_token(const KeyResolver& verifying_key_resolver, const std::string& token,
                             const Expected& expected) {
  if (expected.issuer.empty() || expected.audience.empty()) {
    throw TokenError("expected_issuer and expected_audience are required");
  }
  jwt::Json header;
  try {
    header = jwt::get_unverified_header(token);
  } catch (const jwt::InvalidTokenError& e) {
    std::throw_with_nested(TokenError(std::string("malformed header: ") + e.what()));
  }
  const jwt::Json* kid_member = core::json::member(header, "kid");
  if (kid_member == nullptr || !kid_member->is_string() || kid_member->get<std::string>().empty()) {
    throw TokenError("kid header missing");
  }
  const std::string kid = kid_member->get<std::string>();
  Key key;
  if (const Key* fixed = std::get_if<Key>(&verifying_key_resolver)) {
    key = *fixed;
  } else {
    try {
      key = std::get<1>(verifying_key_resolver)(kid);
    } catch (const std::exception&) {
      std::throw_with_nested(TokenError("unknown kid: " + kid));
    }
  }

  jwt::Json p;
  try {
    jwt::DecodeArgs args;
    args.options.require = {"sub", "org", "scope", "iat", "exp", "jti", "iss", "aud"};
    args.issuer = expected.issuer;
    args.audience = std::vector<std::string>{expected.audience};
    args.now = expected.now;
    p = jwt::decode(token, key, {"ES256"}, args);
    if (!p["sub"].is_string()) throw jwt::InvalidTokenError("Subject must be a string");
    if (!p["jti"].is_string()) throw jwt::InvalidTokenError("JWT ID must be a string");
  } catch (const jwt::ExpiredSignatureError&) {
    std::throw_with_nested(TokenError("token expired"));
  } catch (const jwt::InvalidIssuerError&) {
    std::throw_with_nested(TokenError("issuer mismatch"));
  } catch (const jwt::InvalidAudienceError&) {
    std::throw_with_nested(TokenError("audience mismatch"));
  } catch (const jwt::InvalidTokenError& e) {
    std::throw_with_nested(TokenError(std::string("token invalid: ") + e.what()));
  } catch (const jwt::InvalidKeyError& e) {
    std::throw_with_nested(TokenError(std::string("token invalid: ") + e.what()));
  }

  std::vector<std::string> scopes;
  const jwt::Json& scope = p["scope"];
  if (!scope.is_array()) throw TokenError("token invalid: scope must be a list of strings");
  for (const auto& s : scope) {
    if (!s.is_string()) throw TokenError("token invalid: scope must be a list of strings");
    scopes.push_back(s.get<std::string>());
  }
  if (!p["org"].is_string()) throw TokenError("token invalid: org must be a string");
  // An array "aud" passed the decoder only by holding the expected value.
  return TokenClaims{p["sub"].get<std::string>(), p["org"].get<std::string>(), std::move(scopes),
                     int_claim(p["iat"]),         int_claim(p["exp"]),         p["jti"].get<std::string>(),
                     p["iss"].get<std::string>(), expected.audience,           kid};
}

}  // namespace talvenor::cloud::enrollment_lib::tokens
