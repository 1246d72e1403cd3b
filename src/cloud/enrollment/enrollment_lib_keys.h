#pragma once

// The console side's ES256 signing keys: one or more EC keys by key id, one
// of them active, published as a JWKS-like document. Immutable once made.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkey.h"

namespace talvenor::cloud::enrollment_lib::keys {

using Key = core::pkey::Key;

class KeysetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SigningKeyEntry {
  const std::string kid;
  const Key private_key;
};

class SigningKeyset {
 public:
  // Entries in insertion order; throws KeysetError "empty keyset" or
  // "active_kid must name a key in the keyset".
  SigningKeyset(std::vector<SigningKeyEntry> entries, std::optional<std::string> active_kid);

  std::pair<std::string, Key> active() const;
  // Throws KeysetError "unknown kid: <kid>".
  Key public_key_for_kid(const std::string& kid) const;
  std::vector<std::string> kids() const;
  nlohmann::ordered_json jwks(const std::string& issuer, const std::string& audience) const;

 private:
  const SigningKeyEntry* find(const std::string& kid) const;

  std::vector<SigningKeyEntry> entries_;
  std::string active_kid_;
};

// `pem_by_kid` in its own order; every refusal is a KeysetError.
SigningKeyset load_signing_keyset(const std::vector<std::pair<std::string, std::string>>& pem_by_kid,
                                  const std::string& active_kid);

}  // namespace talvenor::cloud::enrollment_lib::keys
