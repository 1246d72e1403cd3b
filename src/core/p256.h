#pragma once

// P-256 keys and the operations the agent signs and agrees keys with: keys as
// move-only wrappers of OpenSSL's EVP_PKEY, 65-byte uncompressed points,
// 32-byte scalars, ECDH (the 32-byte X of d·Q), and ECDSA-SHA-256 in raw r‖s
// with deterministic nonces (RFC 6979), which OpenSSL 3.0 lacks. Also the
// one conversion between raw r‖s and DER signatures, for any field size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/crypto.h"
#include "core/secret_bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace talvenor::core::p256 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t POINT_LEN = 65;
inline constexpr std::size_t SCALAR_LEN = 32;
inline constexpr std::size_t SIG_LEN = 64;
inline constexpr std::size_t SHARED_LEN = 32;

class PublicKey {
 public:
  explicit PublicKey(EVP_PKEY* owned) noexcept : key_(owned) {}
  PublicKey(PublicKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  PublicKey& operator=(PublicKey&& other) noexcept;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  ~PublicKey();
  EVP_PKEY* get() const noexcept { return key_; }

 private:
  EVP_PKEY* key_;
};

class PrivateKey {
 public:
  explicit PrivateKey(EVP_PKEY* owned) noexcept : key_(owned) {}
  PrivateKey(PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();
  EVP_PKEY* get() const noexcept { return key_; }

 private:
  EVP_PKEY* key_;
};

PrivateKey generate();
// Throws CryptoFailure kBadScalarLength (not 32 bytes) or kScalarOutOfRange
// (zero, or not below the group order).
PrivateKey from_scalar(ByteView scalar);
SecretBytes scalar(const PrivateKey& key);
Bytes point(const PrivateKey& key);
Bytes point(const PublicKey& key);
// Throws kBadPointForm unless 65 bytes beginning 0x04 (tested before OpenSSL,
// which would also take compressed points), kNotOnCurve with OpenSSL's reason.
PublicKey load_point(ByteView point);

SecretBytes ecdh(const PrivateKey& key, const PublicKey& peer);

// ECDSA over SHA-256 of `data`, RFC 6979 nonce, raw r‖s (s not normalised).
Bytes sign(const PrivateKey& key, ByteView data);
// False for a signature that is not 64 bytes or does not verify (r or s zero
// or not below the order included).
bool verify(const PublicKey& key, ByteView data, ByteView raw_signature);

// r‖s, each `field_size` bytes, to a DER ECDSA-Sig-Value and back. Throw
// kBadSignatureForm for a raw signature of another length, DER that does not
// parse exactly, or an r or s wider than the field.
Bytes raw_to_der(ByteView raw_signature, std::size_t field_size);
Bytes der_to_raw(ByteView der, std::size_t field_size);

}  // namespace talvenor::core::p256
