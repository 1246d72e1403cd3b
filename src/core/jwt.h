#pragma once

// Compact JWS / JWT (RFC 7515, 7519) with ES256 and RS256, written and
// checked as PyJWT 2.6 does: header keys sorted, compact JSON with ASCII
// escapes, the same order of checks, the same error classes and texts.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkey.h"

namespace talvenor::core::jwt {

using Json = nlohmann::ordered_json;

class PyJWTError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class InvalidTokenError : public PyJWTError {
 public:
  using PyJWTError::PyJWTError;
};
class DecodeError : public InvalidTokenError {
 public:
  using InvalidTokenError::InvalidTokenError;
};
class InvalidSignatureError : public DecodeError {
 public:
  using DecodeError::DecodeError;
};
class ExpiredSignatureError : public InvalidTokenError {
 public:
  using InvalidTokenError::InvalidTokenError;
};
class InvalidAudienceError : public InvalidTokenError {
 public:
  using InvalidTokenError::InvalidTokenError;
};
class InvalidIssuerError : public InvalidTokenError {
 public:
  using InvalidTokenError::InvalidTokenError;
};
class InvalidIssuedAtError : public InvalidTokenError {
 public:
  using InvalidTokenError::InvalidTokenError;
};
class ImmatureSignatureError : public InvalidTokenError {
 public:
  using InvalidTokenError::InvalidTokenError;
};
class InvalidAlgorithmError : public InvalidTokenError {
 public:
  using InvalidTokenError::InvalidTokenError;
};
class MissingRequiredClaimError : public InvalidTokenError {
 public:
  explicit MissingRequiredClaimError(const std::string& claim)
      : InvalidTokenError("Token is missing the \"" + claim + "\" claim"), claim_(claim) {}
  const std::string& claim() const noexcept { return claim_; }

 private:
  std::string claim_;
};
// A key that does not fit the algorithm (not an InvalidTokenError, as in PyJWT).
class InvalidKeyError : public PyJWTError {
 public:
  using PyJWTError::PyJWTError;
};

// "ES256" (any EC key; r‖s of the key's field size) or "RS256".
std::string encode(const Json& payload, const pkey::Key& key, const std::string& algorithm,
                   const Json& headers = Json::object());

// A compact token cut at its dots and decoded, nothing verified: the reading
// PyJWT and python-jose share (the last dot ends the signing input, the first
// ends the header; segments padded and decoded leniently; the header a JSON
// object). Throws DecodeError.
struct Compact {
  Json header;
  std::string payload;        // decoded bytes
  std::string signing_input;  // header.payload as sent
  std::string signature;      // decoded bytes
};
Compact split(std::string_view token);

// The header, nothing verified. Throws DecodeError / InvalidTokenError.
Json get_unverified_header(std::string_view token);

struct DecodeOptions {
  bool verify_signature = true;
  // Unset: follow verify_signature.
  std::optional<bool> verify_exp, verify_nbf, verify_iat, verify_aud, verify_iss;
  std::vector<std::string> require;
};

struct DecodeArgs {
  DecodeOptions options;
  std::optional<std::vector<std::string>> audience;  // one text or several accepted
  std::optional<std::string> issuer;
  double leeway = 0;
  std::optional<std::int64_t> now;  // unset: the wall clock's second
};

// The payload object of a token that passes every check.
Json decode(std::string_view token, const pkey::Key& key, const std::vector<std::string>& algorithms,
            const DecodeArgs& args = {});

}  // namespace talvenor::core::jwt
