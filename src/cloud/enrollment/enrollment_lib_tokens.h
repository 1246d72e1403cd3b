#pragma once

// Short-lived enrollment API tokens: ES256 JWTs naming a machine, its
// organisation and its scopes, minted with a kid and checked against a key
// chosen by that kid. Checking side only; the agent asks the console instead.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/pkey.h"

namespace talvenor::cloud::enrollment_lib::tokens {

using Key = core::pkey::Key;

inline constexpr std::int64_t DEFAULT_TTL_SEC = 900;

class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TokenClaims {
  const std::string sub;
  const std::string org;
  const std::vector<std::string> scopes;
  const std::int64_t iat;
  const std::int64_t exp;
  const std::string jti;
  const std::string iss;
  const std::string aud;
  const std::string kid;
  bool operator==(const TokenClaims&) const = default;
};

// A fixed key, or a function from kid to key that throws for a kid it does not know.
using KeyResolver = std::variant<Key, std::function<Key(const std::string&)>>;

std::pair<std::string, TokenClaims> mint_api_token(const Key& signing_key, const std::string& machine_id,
                                                   const std::string& org_id, const std::vector<std::string>& scopes,
                                                   const std::string& issuer, const std::string& audience,
                                                   const std::string& kid, std::int64_t ttl_sec = DEFAULT_TTL_SEC,
                                                   std::optional<std::int64_t> now = std::nullopt);

struct Expected {
  std::string issuer;
  std::string audience;
  std::optional<std::int64_t> now;  // unset: the wall clock
};

TokenClaims verify_api_token(const KeyResolver& verifying_key_resolver, const std::string& token,
                             const Expected& expected);

}  // namespace talvenor::cloud::enrollment_lib::tokens
