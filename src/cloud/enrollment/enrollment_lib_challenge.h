#pragma once

// Enrollment challenges: the record the issuing side hands out, the
// domain-tagged answer message, the ADCS binding message that ties a machine
// certificate's key to the self-signed identity key, and signing and checking
// of both (ECDSA-SHA-256 in DER, or RSA PKCS#1 v1.5 SHA-256; signatures travel
// as standard base64). Nonces are byte strings in std::string.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/pkey.h"

namespace talvenor::cloud::enrollment_lib::challenge {

using Key = core::pkey::Key;

// Both tags end in one zero byte that belongs to them (33 and 36 bytes).
inline const std::string DOMAIN_TAG{"talvenor-enrollment-challenge-v1\0", 33};
inline const std::string ADCS_BINDING_TAG{"talvenor-enrollment-adcs-binding-v1\0", 36};
inline constexpr std::size_t CHALLENGE_NONCE_BYTES = 32;
inline constexpr std::int64_t CHALLENGE_DEFAULT_TTL_SEC = 60;

class ChallengeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Challenge {
  const std::string challenge_id;
  const std::string nonce;
  const std::int64_t issued_at;
  const std::int64_t ttl_sec = CHALLENGE_DEFAULT_TTL_SEC;

  std::int64_t expires_at() const noexcept { return issued_at + ttl_sec; }
  // Expired once `now` (default: the wall clock's whole second) passes expires_at.
  bool is_expired(std::optional<std::int64_t> now = std::nullopt) const;
  bool operator==(const Challenge&) const = default;
};

// "ch_" and a random UUID's 32 hex digits, 32 random bytes, the wall clock's second.
Challenge create_challenge(std::int64_t ttl_sec = CHALLENGE_DEFAULT_TTL_SEC);

// DOMAIN_TAG followed by the nonce; ChallengeError for an empty nonce.
std::string message_to_sign(std::string_view nonce);
// Base64 of a DER ECDSA-SHA-256 signature (random k); `priv` must be EC.
std::string sign_challenge(const Key& priv, std::string_view nonce);
void verify_challenge_signature(const Key& pub, std::string_view nonce, std::string_view signature_b64);

// ADCS_BINDING_TAG, u16 nonce length, nonce, u16 machine-id length, machine id
// (UTF-8), SHA-256 of the identity key's DER SubjectPublicKeyInfo. A length
// over 65535 throws std::out_of_range.
std::string adcs_binding_message(std::string_view nonce, std::string_view machine_id,
                                 std::string_view self_signed_public_key_pem);
// RSA keys sign PKCS#1 v1.5, others ECDSA (DER), both over SHA-256.
std::string sign_adcs_binding(const Key& priv, std::string_view nonce, std::string_view machine_id,
                              std::string_view self_signed_public_key_pem);
void verify_adcs_binding_signature(const Key& pub, std::string_view nonce, std::string_view machine_id,
                                   std::string_view self_signed_public_key_pem, std::string_view signature_b64);

// The shared check of both verifiers: lenient base64, then RSA or EC verify.
void verify_signature(const Key& pub, std::string_view msg, std::string_view signature_b64);

}  // namespace talvenor::cloud::enrollment_lib::challenge
