#pragma once

// The badge link's cryptographic profile over the core crypto facility: P-256
// keys whose only byte forms are the 65-byte uncompressed point and the
// 32-byte scalar, ECDH, ECDSA-SHA-256 as raw r‖s with deterministic nonces,
// SHA-256, HMAC-SHA-256, HKDF-SHA-256, AES-128-CCM (13-byte nonce, 8-byte
// tag), a constant-time comparison and random bytes. Failures are the badge
// link's own classes with fixed texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/p256.h"
#include "core/secret_bytes.h"

namespace talvenor::badgelink::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using core::SecretBytes;
using PrivateKey = core::p256::PrivateKey;
using PublicKey = core::p256::PublicKey;

inline constexpr std::size_t PUBKEY_LEN = 65;
inline constexpr std::size_t SIG_LEN = 64;
inline constexpr std::size_t SHARED_LEN = 32;
inline constexpr std::size_t CCM_KEY_LEN = 16;
inline constexpr std::size_t CCM_NONCE_LEN = 13;
inline constexpr std::size_t CCM_TAG_LEN = 8;

PrivateKey generate_p256();
Bytes public_bytes(const PrivateKey& priv);
Bytes public_bytes(const PublicKey& pub);
// WireFormatError "expected 65-byte uncompressed P-256 point, got N";
// CryptoError "public key not on curve" with OpenSSL's reason as detail.
PublicKey load_public(ByteView point);
SecretBytes private_scalar(const PrivateKey& priv);
// WireFormatError "private scalar must be 32 bytes"; CryptoError
// "private scalar out of range" for zero or a value not below the order.
PrivateKey load_private(ByteView scalar);

SecretBytes ecdh(const PrivateKey& priv, ByteView peer_point);
Bytes ecdsa_sign(const PrivateKey& priv, ByteView data);
// Returns when the signature is good; raises CryptoError otherwise.
void ecdsa_verify(ByteView peer_point, ByteView data, ByteView sig);

Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
bool ct_equal(ByteView a, ByteView b) noexcept;
SecretBytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length = 32);

// CryptoError "CCM key must be 16 bytes", then "CCM nonce must be 13 bytes".
void _check_ccm(ByteView key, ByteView nonce);
Bytes ccm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// CryptoError "AES-CCM tag mismatch" when the tag does not authenticate,
// a ciphertext shorter than the tag included.
Bytes ccm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

Bytes random_bytes(std::size_t n);

}  // namespace talvenor::badgelink::crypto
