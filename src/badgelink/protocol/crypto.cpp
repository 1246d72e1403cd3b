/*
 * Gives the badge link protocol its cryptographic operations by passing them on to the core
 * library. What it adds is length checks and the translation of core failures into badge link
 * errors, so that callers can tell malformed input from failed cryptography. It keeps no state,
 * and peer keys for both key agreement and signature checks enter through load_public.
 */
#include "badgelink/protocol/crypto.h"

#include <string>

#include "badgelink/protocol/errors.h"
#include "core/crypto.h"

namespace talvenor::badgelink::crypto {

namespace p256 = core::p256;
using Kind = core::CryptoFailure::Kind;

PrivateKey generate_p256() { return p256::generate(); }

Bytes public_bytes(const PrivateKey& priv) { return p256::point(priv); }
Bytes public_bytes(const PublicKey& pub) { return p256::point(pub); }

// A point of the wrong form becomes a WireFormatError, one off the curve a CryptoError with the
// core reason attached. Other failures pass through unchanged.
PublicKey load_public(ByteView point) {
  try {
    return p256::load_point(point);
  } catch (const core::CryptoFailure& e) {
    if (e.kind() == Kind::kBadPointForm) throw WireFormatError(e.what());
    if (e.kind() == Kind::kNotOnCurve) throw CryptoError("public key not on curve", e.reason());
    throw;
  }
}

SecretBytes private_scalar(const PrivateKey& priv) { return p256::scalar(priv); }

// Same split as load_public: wrong length is a format error, a value out of range a crypto error.
PrivateKey load_private(ByteView scalar) {
  try {
    return p256::from_scalar(scalar);
  } catch (const core::CryptoFailure& e) {
    if (e.kind() == Kind::kBadScalarLength) throw WireFormatError("private scalar must be 32 bytes");
    if (e.kind() == Kind::kScalarOutOfRange) throw CryptoError("private scalar out of range");
    throw;
  }
}

SecretBytes ecdh(const PrivateKey& priv, ByteView peer_point) {
  return p256::ecdh(priv, load_public(peer_point));
}

Bytes ecdsa_sign(const PrivateKey& priv, ByteView data) { return p256::sign(priv, data); }

void ecdsa_verify(ByteView peer_point, ByteView data, ByteView sig) {
  // Tested before the key is loaded, so a wrong length is reported even when the point is bad too.
  if (sig.size() != SIG_LEN) throw CryptoError("signature must be " + std::to_string(SIG_LEN) + " bytes");
  if (!p256::verify(load_public(peer_point), data, sig)) throw CryptoError("ECDSA verification failed");
}

Bytes sha256(ByteView data) { return core::crypto::sha256(data); }
Bytes hmac_sha256(ByteView key, ByteView data) { return core::crypto::hmac_sha256(key, data); }
bool ct_equal(ByteView a, ByteView b) noexcept { return core::crypto::ct_equal(a, b); }

SecretBytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return core::crypto::hkdf_sha256(ikm, salt, info, length);
}

// Both CCM directions call this first; the key is checked before the nonce.
void _check_ccm(ByteView key, ByteView nonce) {
  if (key.size() != CCM_KEY_LEN) throw CryptoError("CCM key must be " + std::to_string(CCM_KEY_LEN) + " bytes");
  if (nonce.size() != CCM_NONCE_LEN) {
    throw CryptoError("CCM nonce must be " + std::to_string(CCM_NONCE_LEN) + " bytes");
  }
}

Bytes ccm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  _check_ccm(key, nonce);
  return core::crypto::aes128_ccm_encrypt(key, nonce, aad, plaintext);
}

Bytes ccm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  _check_ccm(key, nonce);
  auto plain = core::crypto::aes128_ccm_decrypt(key, nonce, aad, ciphertext);
  // An empty result means the tag did not match, so the caller gets an exception and no plaintext.
  if (!plain) throw CryptoError("AES-CCM tag mismatch");
  return std::move(*plain);
}

Bytes random_bytes(std::size_t n) { return core::crypto::random_bytes(n); }

}  // namespace talvenor::badgelink::crypto
