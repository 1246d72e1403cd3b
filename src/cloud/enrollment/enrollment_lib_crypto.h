#pragma once

// Identity key primitives of enrollment: P-256 key pairs, PEM forms of public
// (SubjectPublicKeyInfo) and private (unencrypted PKCS#8) keys, and the full
// and short fingerprints of a public key. Bytes and text are both std::string.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkey.h"

namespace talvenor::cloud::enrollment_lib::crypto {

using Key = core::pkey::Key;

inline constexpr std::size_t SHORT_FINGERPRINT_HEX_CHARS = 12;

// One key pair: `public_key` is always taken from `private_key`.
struct IdentityKeypair {
  const Key private_key;
  const Key public_key;
};

IdentityKeypair generate_identity_keypair();
std::string serialize_public_key_pem(const Key& pub);
std::string serialize_private_key_pem(const Key& priv);
// Text holding a byte outside ASCII throws std::invalid_argument before any
// parsing; unreadable PEM throws core::pkey::PkeyError; a key of another type
// std::invalid_argument "expected an EC public key" / "... private key". Any curve.
Key load_public_key_pem(std::string_view pem);
Key load_private_key_pem(std::string_view pem);
// 64 lower-case hex digits of SHA-256 over the DER SubjectPublicKeyInfo.
std::string public_key_fingerprint(const Key& pub);
// "9f:3c:07:a1:e4:b2" from the first 12 digits of a hex digest (trimmed, any
// case); the empty text when those 12 are missing or not all hex digits.
std::string short_fingerprint_from_hex(std::optional<std::string_view> hex_digest);
std::string short_public_key_fingerprint(const Key& pub);

// Throws std::invalid_argument, as Python's str.encode("ascii") would, when
// `text` holds a byte outside ASCII.
void require_ascii(std::string_view text);

}  // namespace talvenor::cloud::enrollment_lib::crypto
