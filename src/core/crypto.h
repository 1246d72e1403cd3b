#pragma once

// Symmetric primitives over OpenSSL on plain byte strings: SHA-256,
// HMAC-SHA-256, HKDF-SHA-256, AES-128-CCM with a 13-byte nonce and an 8-byte
// tag, a constant-time comparison and random bytes. Keys and outputs that are
// secret come back as SecretBytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/secret_bytes.h"

struct evp_cipher_ctx_st;

namespace talvenor::core {

// A failure of the crypto facility: what was asked could not be done. `reason`
// carries OpenSSL's own text where there is one.
class CryptoFailure : public std::runtime_error {
 public:
  enum class Kind {
    kBadPointForm,       // not a 65-byte uncompressed point
    kNotOnCurve,         // OpenSSL refused the point
    kBadScalarLength,    // a private scalar that is not 32 bytes
    kScalarOutOfRange,   // zero, or not below the group order
    kBadSignatureForm,   // DER or raw signature of the wrong shape
    kLibrary,            // any other OpenSSL failure
  };
  CryptoFailure(Kind kind, const std::string& what, std::string reason = {})
      : std::runtime_error(what), kind_(kind), reason_(std::move(reason)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  Kind kind_;
  std::string reason_;
};

// The text of OpenSSL's most recent error on this thread (emptying its queue).
std::string openssl_error_text();

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t SHA256_LEN = 32;
inline constexpr std::size_t CCM_KEY_LEN = 16;
inline constexpr std::size_t CCM_NONCE_LEN = 13;
inline constexpr std::size_t CCM_TAG_LEN = 8;
// HKDF-SHA-256's cap: 255 blocks of 32 bytes.
inline constexpr std::size_t HKDF_MAX_LEN = 255 * SHA256_LEN;

Bytes sha256(ByteView data);
// SHA-1, for thumbprints only (certificate identities, never a signature).
Bytes sha1(ByteView data);
// Hexadecimal digests of a byte string as it stands (upper case for the
// Windows thumbprint form).
std::string sha1_hex_upper(std::string_view data);
std::string sha256_hex(std::string_view data);
Bytes hmac_sha256(ByteView key, ByteView data);
// RFC 5869; an empty salt is the RFC's default salt (32 zero bytes).
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// AES-128-CCM, RFC 3610 with a 13-byte nonce and an 8-byte tag appended to
// the ciphertext. The caller checks key and nonce lengths (std::invalid_argument
// here). Decrypt answers nullopt when the tag does not authenticate, never a
// partial plaintext.
Bytes aes128_ccm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> aes128_ccm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// The same AES-128-CCM with its two cipher contexts kept from message to
// message: a fresh context costs a cipher fetch and set-up each time, which
// dominates short records. Each message sets only key and nonce. Results are
// those of the functions above, byte for byte; lengths are checked as there.
// One owner at a time: no lock guards the contexts.
class Aes128Ccm {
 public:
  Aes128Ccm() = default;
  ~Aes128Ccm();
  Aes128Ccm(Aes128Ccm&& other) noexcept;
  Aes128Ccm& operator=(Aes128Ccm&& other) noexcept;
  Aes128Ccm(const Aes128Ccm&) = delete;
  Aes128Ccm& operator=(const Aes128Ccm&) = delete;

  // Writes plaintext.size() + CCM_TAG_LEN bytes at `out`, which must not
  // overlap the plaintext.
  void encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
  // Writes ciphertext.size() - CCM_TAG_LEN bytes at `out`; false, with those
  // bytes wiped, when the tag does not authenticate or the ciphertext is
  // shorter than the tag.
  bool decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, std::uint8_t* out);

 private:
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
  // False once a message failed part-way: the next one sets the context up anew.
  bool enc_ready_ = false;
  bool dec_ready_ = false;
};

// Equal lengths and equal bytes; the comparison's time depends on the length only.
bool ct_equal(ByteView a, ByteView b) noexcept;

// `n` bytes from OpenSSL's random generator (seeded by the kernel's getrandom).
Bytes random_bytes(std::size_t n);

}  // namespace crypto
}  // namespace talvenor::core
