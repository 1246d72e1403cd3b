#pragma once

// Generic OpenSSL keys (EVP_PKEY) of any type: PEM and DER forms
// (SubjectPublicKeyInfo, unencrypted PKCS#8, traditional EC), key type and
// curve, and ECDSA / RSA PKCS#1 v1.5 signatures with OpenSSL's random
// per-signature k. Byte strings travel in std::string. The P-256 specifics
// (points, deterministic signatures) stay in core/p256.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

typedef struct evp_pkey_st EVP_PKEY;

namespace talvenor::core::pkey {

// A key that does not parse, or a sign step OpenSSL refuses; the text is
// OpenSSL's own reason after a short prefix.
class PkeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class KeyType { kEc, kRsa, kOther };

enum class Digest { kSha1, kSha256, kSha384, kSha512 };

// Shared owner of one EVP_PKEY: copies take a reference, never a deep copy.
// OpenSSL keys are safe to read from several threads at once.
class Key {
 public:
  Key() noexcept = default;
  explicit Key(EVP_PKEY* owned) noexcept : key_(owned) {}
  Key(const Key& other) noexcept;
  Key& operator=(const Key& other) noexcept;
  Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  Key& operator=(Key&& other) noexcept;
  ~Key();

  EVP_PKEY* get() const noexcept { return key_; }
  explicit operator bool() const noexcept { return key_ != nullptr; }
  KeyType type() const noexcept;
  // OpenSSL's short name of the key type: "EC", "RSA", "ED25519", "RSA-PSS", ...
  std::string type_name() const;
  // The curve's short name for an EC key ("prime256v1", "secp384r1"); empty otherwise.
  std::string curve_name() const;
  int bits() const noexcept;
  bool has_private() const noexcept;

 private:
  EVP_PKEY* key_ = nullptr;
};

Key generate_ec(std::string_view curve = "P-256");
Key generate_rsa(int bits);
// The public half alone (a new key object without the private part).
Key public_only(const Key& key);

// PEM SubjectPublicKeyInfo ("PUBLIC KEY"); throws PkeyError.
Key load_public_pem(std::string_view pem);
Key load_public_der(std::string_view der);
// Unencrypted PKCS#8 or traditional ("EC PRIVATE KEY", "RSA PRIVATE KEY") PEM;
// an encrypted key is refused (no password is ever asked for).
// An RSA public key from its big-endian modulus and exponent (a JWK's "n"
// and "e" decoded), checked as the cryptography package checks public
// numbers: n >= 3, 3 <= e < n, e odd; moduli over 16384 bits are refused.
Key rsa_public_from_components(std::string_view modulus, std::string_view exponent);
// The big-endian modulus and exponent of an RSA key (PkeyError otherwise).
std::pair<std::string, std::string> rsa_public_components(const Key& key);

Key load_private_pem(std::string_view pem);
Key load_private_der(std::string_view der);

std::string public_pem(const Key& key);
std::string public_der(const Key& key);
std::string private_pkcs8_pem(const Key& key);
std::string private_pkcs8_der(const Key& key);

// EC key: DER ECDSA-Sig-Value. RSA key: PKCS#1 v1.5. Throws PkeyError for any
// other key type or a key without its private half.
std::string sign(const Key& key, std::string_view message, Digest digest = Digest::kSha256);
// False for any failure (bad form, wrong key type, no match).
bool verify(const Key& key, std::string_view message, std::string_view signature, Digest digest = Digest::kSha256);

// ECDSA check of a DER signature over an already computed digest (the bytes
// are not hashed again). False for any failure.
bool verify_prehashed(const Key& key, std::string_view digest, std::string_view der_signature);
// RSASSA-PKCS1-v1_5 check over an already computed digest of kind `digest_kind`
// (the bytes are not hashed again). False for any failure or a non-RSA key.
bool verify_prehashed_pkcs1(const Key& key, std::string_view digest, std::string_view signature,
                            Digest digest_kind = Digest::kSha256);

// Byte width of the EC key's field (32 for P-256, 48 for P-384, 66 for P-521).
std::size_t ec_field_size(const Key& key);
// r‖s <-> DER for this key's curve, through core/p256's conversions; throw
// core::CryptoFailure on a bad form.
std::string ecdsa_raw_to_der(const Key& key, std::string_view raw);
std::string ecdsa_der_to_raw(const Key& key, std::string_view der);

}  // namespace talvenor::core::pkey
