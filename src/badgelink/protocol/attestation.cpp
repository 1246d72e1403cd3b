/*
 * Binds a badge to a claim by a P-256 signature and decides how far that proof is accepted. Signer
 * and verifier must build the same claim digest, in which the two public keys are hashed together
 * before the context and salt are added. The trust store is filled from certificates and keyed by
 * their SHA-256, and a check uses the badge's reference to find the stored key that its signature
 * is verified against. Signatures are kept as fixed-length raw values and turned into DER just for
 * OpenSSL.
 */
#include "badgelink/protocol/attestation.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "badgelink/protocol/credential.h"
#include "core/crypto.h"
#include "core/p256.h"

namespace talvenor::badgelink::attestation {

namespace {

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// An EC key whose parameters are the named curve P-256. OpenSSL matches
// explicit parameters to a curve name too, so the encoding itself is read:
// explicit parameters are a sequence, a named curve an object identifier.
bool names_p256(X509_PUBKEY* spki) {
  // The pointers filled in below belong to spki and must not be freed.
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* params = nullptr;
  if (spki == nullptr || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &params, spki) != 1) return false;
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey || params == nullptr) return false;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, params);
  // The type is tested before the cast, because value points to an ASN1_OBJECT only for that type.
  return type == V_ASN1_OBJECT && OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(value)) == NID_X9_62_prime256v1;
}

}  // namespace

// The order is part of the format: owner key before device key, then context, salt and inner hash.
// Swapping any two gives another digest, and existing signatures stop verifying.
Bytes claim_digest(ByteView salt_id, ByteView owner_pub, ByteView device_pub) {
  Bytes keys;
  keys.reserve(owner_pub.size() + device_pub.size());
  append(keys, owner_pub);
  append(keys, device_pub);
  const Bytes inner = crypto::sha256(keys);
  Bytes outer;
  outer.reserve(ATTEST_CONTEXT.size() + salt_id.size() + inner.size());
  append(outer, text_bytes(ATTEST_CONTEXT));
  append(outer, salt_id);
  append(outer, inner);
  return crypto::sha256(outer);
}

Bytes cert_ref(ByteView cert_der) { return crypto::sha256(cert_der); }

Bytes public_key_of(ByteView cert_der) {
  // Drops errors left by earlier OpenSSL calls, so the text reported below belongs to this
  // certificate.
  ERR_clear_error();
  const unsigned char* p = cert_der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) {
    std::string text = core::openssl_error_text();
    throw CertificateParseError(text.empty() ? "not a DER certificate" : text);
  }
  // d2i_X509 moves p past what it parsed and ignores the rest, so bytes after the certificate show
  // up as p short of the end.
  if (p != cert_der.data() + cert_der.size()) throw CertificateParseError("trailing bytes after the certificate");
  if (!names_p256(X509_get_X509_PUBKEY(cert.get()))) {
    // A failed parameter read may leave entries in the error queue, which must not surface in a
    // later message.
    ERR_clear_error();
    throw CredentialError("an attestation certificate must carry a P-256 key");
  }
  // The reference count of the key is ours from here on.
  crypto::PublicKey key(X509_get_pubkey(cert.get()));
  if (key.get() == nullptr) {
    const std::string text = core::openssl_error_text();
    throw CertificateParseError(text.empty() ? "the certificate's public key does not parse" : text);
  }
  return crypto::public_bytes(key);
}

// Signs the digest as it is, without hashing again, and returns the raw form that verify_digest()
// expects.
Bytes sign_claim(const crypto::PrivateKey& signer, ByteView digest) {
  if (digest.size() != core::crypto::SHA256_LEN) throw std::invalid_argument("claim digest must be 32 bytes");
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, signer.get(), nullptr));
  std::size_t len = 0;
  // With a null buffer this call reports the largest possible signature size, which sizes the
  // buffer below.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    throw CryptoError("claim signing failed", core::openssl_error_text());
  }
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) {
    throw CryptoError("claim signing failed", core::openssl_error_text());
  }
  // DER signatures vary in length, so the buffer is cut to the size actually written before it is
  // converted.
  der.resize(len);
  return core::p256::der_to_raw(der, SIG_LEN / 2);
}

// A wrong length or a signature that does not match returns false; failing to set up OpenSSL
// throws instead, so a caller can tell a refusal from a fault.
bool verify_digest(ByteView pub, ByteView digest, ByteView sig) {
  if (sig.size() != SIG_LEN) return false;
  const auto key = credential::cached_public(pub);
  if (digest.size() != core::crypto::SHA256_LEN) return false;
  const Bytes der = core::p256::raw_to_der(sig, SIG_LEN / 2);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) throw CryptoError("claim verification failed");
  // 0 is a bad signature; -1 a signature OpenSSL could not even read (r or s out of range).
  const int ok = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size());
  // A rejected signature leaves errors queued, and these would otherwise turn up in the text of
  // some later failure.
  ERR_clear_error();
  return ok == 1;
}

// A single certificate that fails to parse throws, so no partly filled store is returned. The same
// certificate listed twice gives one entry with the later name.
AttestationTrust AttestationTrust::from_certs(const std::vector<std::pair<std::string, Bytes>>& certs, bool require) {
  AttestationTrust trust;
  trust.require = require;
  for (const auto& [name, der] : certs) {
    const Bytes ref = cert_ref(der);
    trust.keys[ref] = public_key_of(der);
    trust.names[ref] = name;
  }
  return trust;
}

// Copies the keys and names and leaves this store unchanged.
AttestationTrust AttestationTrust::with_require(bool require_attestation) const {
  return AttestationTrust{keys, names, require_attestation};
}

// The require flag matters just when reference and signature are both absent: the badge is then
// refused or rated as retrofit. An attestation that is present must verify either way, so a bad
// one is not downgraded to retrofit.
std::string AttestationTrust::check(const std::optional<Bytes>& ref, const std::optional<Bytes>& sig,
                                    ByteView digest) const {
  if (!ref && !sig) {
    if (require) {
      throw AttestationRefused("attestation_required", "this badge did not prove it is a genuine Talvenor badge");
    }
    return std::string(ASSURANCE_RETROFIT);
  }
  // Half an attestation is refused even where none is required.
  if (!ref || !sig || ref->size() != REF_LEN) {
    throw AttestationRefused("attestation_invalid", "the badge's attestation is incomplete");
  }
  const auto it = keys.find(*ref);
  if (it == keys.end()) {
    throw AttestationRefused("attestation_unknown", "the badge's attestation certificate is not a trusted one");
  }
  // The key comes from the trust store, not from the badge, so the reference can select a key but
  // not supply one.
  if (!verify_digest(it->second, digest, *sig)) {
    throw AttestationRefused("attestation_invalid", "the badge's attestation does not verify");
  }
  return std::string(ASSURANCE_BATCH);
}

}  // namespace talvenor::badgelink::attestation
