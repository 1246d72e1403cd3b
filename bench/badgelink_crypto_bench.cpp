// Badge link crypto beside the bare OpenSSL calls it wraps, in the same run:
// RFC 6979 signing against OpenSSL's random-nonce EVP_DigestSign, verification
// against EVP_DigestVerify on a ready DER signature, ECDH against a bare
// EVP_PKEY_derive, AES-CCM of 1 KiB against the bare EVP call sequence, and a
// one-shot seal of 64 bytes against a bare HKDF plus CCM.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/p256.h"

namespace {

using namespace talvenor::badgelink;
using crypto::Bytes;

// Times the badge link crypto wrappers and the OpenSSL calls beneath them on equal inputs. One
// P-256 key, generated on first use, serves all the signing, verifying and key agreement
// benchmarks, while the cipher ones use fixed byte strings. The bare versions create and free
// their OpenSSL contexts inside the loop, so that setup counts as part of the call. Keys and
// signatures converted before a loop are left out of its figure, which is how the cost of loading
// a public key can be told apart from the cost of using it.
const crypto::PrivateKey& key() {
  static const crypto::PrivateKey k = crypto::generate_p256();
  return k;
}
const Bytes kData(64, 0x5A);

void BM_EcdsaSignRfc6979(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ecdsa_sign(key(), kData));
}
BENCHMARK(BM_EcdsaSignRfc6979);

void BM_OpensslDigestSignRandomNonce(benchmark::State& state) {
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A DER signature for P-256 takes at most 72 bytes: 2 for the sequence header and twice 2 + 33
    // for the integers.
    unsigned char sig[80];
    // Read as the buffer's capacity and overwritten with the signature's real length, so it must
    // be set anew on each pass.
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key().get());
    EVP_DigestSign(md, sig, &len, kData.data(), kData.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OpensslDigestSignRandomNonce);

void BM_EcdsaVerify(benchmark::State& state) {
  const Bytes pub = crypto::public_bytes(key());
  const Bytes sig = crypto::ecdsa_sign(key(), kData);
  for (auto _ : state) crypto::ecdsa_verify(pub, kData, sig);
}
BENCHMARK(BM_EcdsaVerify);

void BM_OpensslDigestVerifyReadyDer(benchmark::State& state) {
  // ecdsa_sign returns the two raw 32-byte halves, while EVP_DigestVerify takes DER; converting
  // here keeps that step out of the timing.
  const Bytes der = talvenor::core::p256::raw_to_der(crypto::ecdsa_sign(key(), kData), 32);
  const auto pub = crypto::load_public(crypto::public_bytes(key()));
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub.get());
    benchmark::DoNotOptimize(EVP_DigestVerify(md, der.data(), der.size(), kData.data(), kData.size()));
    EVP_MD_CTX_free(md);
  }
}
BENCHMARK(BM_OpensslDigestVerifyReadyDer);

// The same OpenSSL verification, the key loaded from its 65 bytes each time as
// ecdsa_verify must (it keeps no key between calls).
void BM_OpensslLoadKeyAndDigestVerifyReadyDer(benchmark::State& state) {
  const Bytes der = talvenor::core::p256::raw_to_der(crypto::ecdsa_sign(key(), kData), 32);
  const Bytes point = crypto::public_bytes(key());
  for (auto _ : state) {
    const auto pub = talvenor::core::p256::load_point(point);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub.get());
    benchmark::DoNotOptimize(EVP_DigestVerify(md, der.data(), der.size(), kData.data(), kData.size()));
    EVP_MD_CTX_free(md);
  }
}
BENCHMARK(BM_OpensslLoadKeyAndDigestVerifyReadyDer);

// Point loading by itself, to show what share of ecdsa_verify and ecdh, which both take the public
// key as bytes, it can account for.
void BM_LoadPublic(benchmark::State& state) {
  const Bytes point = crypto::public_bytes(key());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::load_public(point));
}
BENCHMARK(BM_LoadPublic);

void BM_Ecdh(benchmark::State& state) {
  const auto peer = crypto::generate_p256();
  const Bytes point = crypto::public_bytes(peer);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ecdh(key(), point));
}
BENCHMARK(BM_Ecdh);

// The peer key is loaded before the loop, whereas BM_Ecdh starts from the encoded point on each
// pass.
void BM_OpensslDeriveLoadedPeer(benchmark::State& state) {
  const auto peer = crypto::generate_p256();
  const auto pub = crypto::load_public(crypto::public_bytes(peer));
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key().get(), nullptr);
    // The shared secret is the x coordinate alone, 32 bytes on P-256.
    unsigned char z[32];
    std::size_t len = sizeof z;
    EVP_PKEY_derive_init(ctx);
    // OpenSSL also checks the peer's public key in this call, so the figure covers more than the
    // derivation.
    EVP_PKEY_derive_set_peer(ctx, pub.get());
    EVP_PKEY_derive(ctx, z, &len);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(z);
  }
}
BENCHMARK(BM_OpensslDeriveLoadedPeer);

// Encrypts in one pass and leaves the ciphertext followed by an 8-byte tag in out, which the
// caller must size to pt.size() + 8. The key must have 16 bytes and the nonce 13. A 13-byte nonce
// leaves 15 - 13 = 2 bytes for the length field, so pt can hold at most 65535 bytes.
void bare_ccm(const Bytes& k, const Bytes& nonce, const Bytes& aad, const Bytes& pt, Bytes& out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  // The nonce and tag lengths have to be set before the key and nonce are loaded below.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 8, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, k.data(), nonce.data());
  // With no input and no output buffer, this only declares the message length. CCM puts the length
  // into its first authenticated block, so it must be known before the associated data.
  EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(pt.size()));
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  // CCM takes the whole message in a single update; it cannot be fed in pieces.
  EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  // The tag can be read only after encryption; for 1024 bytes of text it fills bytes 1024 to 1031.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 8, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
}

void BM_CcmEncrypt1KiB(benchmark::State& state) {
  const Bytes k(16, 1), nonce(13, 2), aad(32, 3), pt(1024, 4);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ccm_encrypt(k, nonce, aad, pt));
}
BENCHMARK(BM_CcmEncrypt1KiB);

void BM_BareEvpCcm1KiB(benchmark::State& state) {
  const Bytes k(16, 1), nonce(13, 2), aad(32, 3), pt(1024, 4);
  for (auto _ : state) {
    // Allocated on each pass because ccm_encrypt also returns a new buffer each time.
    Bytes out(pt.size() + 8);
    bare_ccm(k, nonce, aad, pt, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareEvpCcm1KiB);

void BM_ChannelSeal64(benchmark::State& state) {
  const Bytes z(32, 7), salt(32, 8), pt(64, 9);
  const Bytes label = wire::bytes_of(messages::SESSION_HS_INFO);
  for (auto _ : state) benchmark::DoNotOptimize(channel::seal(z, salt, label, messages::SESSION_MSG2, pt));
}
BENCHMARK(BM_ChannelSeal64);

void BM_BareHkdfPlusCcm64(benchmark::State& state) {
  const Bytes z(32, 7), salt(32, 8), pt(64, 9), nonce(13, 0);
  // The HKDF info is the label followed by one byte for the message type, so the same secret gives
  // another key for another type.
  Bytes info = wire::bytes_of(messages::SESSION_HS_INFO);
  info.push_back(static_cast<std::uint8_t>(messages::SESSION_MSG2));
  for (auto _ : state) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the algorithm, so this one can go at once.
    EVP_KDF_free(kdf);
    // The parameters point at z, salt and info without copying, so all three must live until the
    // derive call. A size of 0 for the digest name makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(z.data()), z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
    // The buffer's size sets how much HKDF produces: 16 bytes, an AES-128 key.
    Bytes k(16);
    EVP_KDF_derive(kctx, k.data(), k.size(), params);
    EVP_KDF_CTX_free(kctx);
    Bytes out(pt.size() + 8);
    // The salt serves twice, in the key derivation and again here as associated data, so the tag
    // covers it too.
    bare_ccm(k, nonce, salt, pt, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareHkdfPlusCcm64);

}  // namespace
