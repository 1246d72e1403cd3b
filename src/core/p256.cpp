/*
 * Generates and loads P-256 keys, derives shared secrets, signs and verifies with ECDSA over
 * SHA-256, and converts signatures between the fixed-width r‖s form and DER, all on top of
 * OpenSSL. Keys enter through generate, from_scalar or load_point, are held as EVP_PKEY handles
 * owned by PrivateKey and PublicKey, and leave as bytes through scalar and point. Signing does its
 * own big-number arithmetic with a nonce derived from the key and the digest, so the same key and
 * data give the same signature. Verifying goes through raw_to_der into OpenSSL's digest verifier.
 * Failures are thrown as CryptoFailure with a kind, while verify answers false for a signature
 * that does not match.
 */
#include "core/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace talvenor::core::p256 {

namespace {

using Kind = CryptoFailure::Kind;

// Collects OpenSSL's error text first, then puts it both in the message and in the separate
// reason. Being noreturn, it lets callers use the checked result straight after the test.
[[noreturn]] void library_failure(const char* step) {
  const std::string reason = openssl_error_text();
  throw CryptoFailure(Kind::kLibrary, std::string(step) + " failed: " + reason, reason);
}

// Wipes the number before freeing it, because the same Bn type holds the private scalar, the nonce
// and its inverse as well as public values.
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
struct MontCtxFree {
  void operator()(BN_MONT_CTX* m) const noexcept { BN_MONT_CTX_free(m); }
};
using MontCtx = std::unique_ptr<BN_MONT_CTX, MontCtxFree>;
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

Bn bn() {
  Bn b(BN_new());
  if (!b) library_failure("BN_new");
  return b;
}

// Reads the bytes as an unsigned big-endian integer, so leading zero bytes do not change the
// value: 00 05 gives 5.
Bn bn_of(ByteView bytes) {
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) library_failure("BN_bin2bn");
  return b;
}

BnCtx bn_ctx() {
  BnCtx c(BN_CTX_new());
  if (!c) library_failure("BN_CTX_new");
  return c;
}

// The curve, built once and only read afterwards (safe to share between threads).
const EC_GROUP* group() {
  // If the lambda throws, the static stays uninitialised and the next call tries again. The group
  // is not freed, so pointers handed out stay valid until the process ends.
  static const EC_GROUP* const g = [] {
    EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (made == nullptr) library_failure("EC_GROUP_new_by_curve_name");
    return made;
  }();
  return g;
}

Bytes encode_point(const EC_POINT* p, BN_CTX* ctx) {
  Bytes out(POINT_LEN);
  // The return value is the number of bytes written. The point at infinity encodes to a single
  // byte, so comparing with the full length refuses it along with real errors.
  if (EC_POINT_point2oct(group(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != POINT_LEN) {
    library_failure("EC_POINT_point2oct");
  }
  return out;
}

// Returns null on failure instead of throwing, because the callers read it differently: load_point
// reports a bad point, from_scalar a library failure. The caller owns the key it gets back.
EVP_PKEY* key_from_params(const OSSL_PARAM* params, int selection) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return key;
}

Bytes encoded_public(EVP_PKEY* key) {
  unsigned char buf[POINT_LEN + 8];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) {
    library_failure("reading the public point");
  }
  if (len == POINT_LEN && buf[0] == 0x04) return Bytes(buf, buf + len);
  // Any other encoding is turned into the uncompressed one.
  BnCtx ctx = bn_ctx();
  Point p(EC_POINT_new(group()));
  if (!p || EC_POINT_oct2point(group(), p.get(), buf, len, ctx.get()) != 1) library_failure("EC_POINT_oct2point");
  return encode_point(p.get(), ctx.get());
}

Bn private_bn(const PrivateKey& key) {
  BIGNUM* d = nullptr;
  // With d null on entry, OpenSSL allocates the number, so the Bn returned below has to own and
  // wipe it.
  if (key.get() == nullptr || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    library_failure("reading the private scalar");
  }
  // The flag travels with the number, so later OpenSSL arithmetic on the scalar can select its
  // constant-time paths.
  BN_set_flags(d, BN_FLG_CONSTTIME);
  return Bn(d);
}

// HMAC-SHA-256 of the concatenated parts, for the RFC 6979 generator.
class HmacDrbgMac {
 public:
  HmacDrbgMac() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (mac_ == nullptr) library_failure("EVP_MAC_fetch");
  }
  ~HmacDrbgMac() { EVP_MAC_free(mac_); }
  // The destructor frees mac_, so a copy would free it a second time.
  HmacDrbgMac(const HmacDrbgMac&) = delete;
  HmacDrbgMac& operator=(const HmacDrbgMac&) = delete;

  // Computes the tag over the parts in order with a fresh context, so no state carries over
  // between runs. `out` may be the same buffer as `key` or one of the parts, as sign relies on:
  // the tag is built in a buffer of its own and swapped in only after all input has been read.
  void run(SecretBytes& out, ByteView key, std::initializer_list<ByteView> parts) const {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac_));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) library_failure("HMAC init");
    for (const ByteView part : parts) {
      if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) library_failure("HMAC update");
    }
    SecretBytes result(crypto::SHA256_LEN);
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), result.data(), &len, result.size()) != 1) library_failure("HMAC final");
    out.swap(result);
  }

 private:
  EVP_MAC* mac_;
};

}  // namespace

// Frees the key held so far, then empties the source so that just one object frees the handle. The
// self-check matters: without it, a self-move would free the key and then lose it.
PublicKey& PublicKey::operator=(PublicKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}
PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}
PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

PrivateKey generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) library_failure("P-256 key generation");
  return PrivateKey(key);
}

PrivateKey from_scalar(ByteView scalar_bytes) {
  if (scalar_bytes.size() != SCALAR_LEN) {
    throw CryptoFailure(Kind::kBadScalarLength, "private scalar must be 32 bytes");
  }
  Bn d = bn_of(scalar_bytes);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // Accepts 1 to q-1, where q is the group order: 32 zero bytes are refused, and so is q itself.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group())) >= 0) {
    throw CryptoFailure(Kind::kScalarOutOfRange, "private scalar out of range");
  }
  BnCtx ctx = bn_ctx();
  // The public point is d·G, computed here so that the key is loaded as a complete pair and
  // point() can read it back later.
  Point pub(EC_POINT_new(group()));
  if (!pub || EC_POINT_mul(group(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    library_failure("deriving the public point");
  }
  const Bytes pub_bytes = encode_point(pub.get(), ctx.get());
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to d and pub_bytes until OSSL_PARAM_BLD_to_param copies them, so
  // both must outlive that call.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_bytes.data(), pub_bytes.size()) != 1) {
    library_failure("building key parameters");
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) library_failure("building key parameters");
  EVP_PKEY* key = key_from_params(params.get(), EVP_PKEY_KEYPAIR);
  if (key == nullptr) library_failure("loading the private key");
  return PrivateKey(key);
}

SecretBytes scalar(const PrivateKey& key) {
  const Bn d = private_bn(key);
  SecretBytes out(SCALAR_LEN);
  // Pads on the left to the full width: a scalar of 1 becomes 31 zero bytes and then 01, which
  // from_scalar accepts again.
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(SCALAR_LEN)) {
    library_failure("writing the private scalar");
  }
  return out;
}

Bytes point(const PrivateKey& key) { return encoded_public(key.get()); }
Bytes point(const PublicKey& key) { return encoded_public(key.get()); }

PublicKey load_point(ByteView bytes) {
  // The length is tested first, so bytes[0] is not read from an empty view.
  if (bytes.size() != POINT_LEN || bytes[0] != 0x04) {
    throw CryptoFailure(Kind::kBadPointForm,
                        "expected 65-byte uncompressed P-256 point, got " + std::to_string(bytes.size()));
  }
  // Empties the error queue so that the reason read after a failed load belongs to this point and
  // not to an earlier call.
  ERR_clear_error();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(bytes.data()),
                                        bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = key_from_params(params, EVP_PKEY_PUBLIC_KEY);
  if (key == nullptr) {
    const std::string reason = openssl_error_text();
    throw CryptoFailure(Kind::kNotOnCurve, "public key not on curve", reason);
  }
  return PublicKey(key);
}

// The result is the raw x-coordinate of the shared point, with no key derivation applied to it.
SecretBytes ecdh(const PrivateKey& key, const PublicKey& peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Goes in as the room in `out` and comes back as the number of bytes written, which is checked
  // below.
  std::size_t len = SHARED_LEN;
  SecretBytes out(SHARED_LEN);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    library_failure("ECDH");
  }
  if (len != SHARED_LEN) throw CryptoFailure(Kind::kLibrary, "ECDH secret is not 32 bytes");
  return out;
}

Bytes sign(const PrivateKey& key, ByteView data) {
  const EC_GROUP* g = group();
  const BIGNUM* q = EC_GROUP_get0_order(g);
  BnCtx ctx = bn_ctx();
  const Bn d = private_bn(key);
  const Bytes h = crypto::sha256(data);
  // qlen equals hlen (256 bits): bits2int is the plain integer of the digest.
  const Bn e = bn_of(h);
  // bits2octets: the digest reduced once modulo q.
  Bn z = bn();
  // One subtraction is enough, because q is above 2^255 and the digest below 2^256, hence below
  // 2q. A digest of q+5 gives 5, and q itself gives 0.
  if (BN_cmp(e.get(), q) >= 0 ? BN_sub(z.get(), e.get(), q) != 1 : BN_copy(z.get(), e.get()) == nullptr) {
    library_failure("reducing the digest");
  }
  std::uint8_t h1[32];
  SecretBytes x(SCALAR_LEN);
  // Both values go into the MAC at a fixed 32 bytes, zero-padded on the left; a shorter encoding
  // would change the nonce.
  if (BN_bn2binpad(z.get(), h1, sizeof h1) != 32 || BN_bn2binpad(d.get(), x.data(), 32) != 32) {
    library_failure("RFC 6979 inputs");
  }
  // RFC 6979 §3.2, HMAC-SHA-256 DRBG.
  const HmacDrbgMac mac;
  SecretBytes v(32, 0x01), k_mac(32, 0x00);
  const std::uint8_t zero[1] = {0x00}, one[1] = {0x01};
  // Each new k_mac is followed by a new v made with it, and this order decides the nonce. The 0x00
  // and 0x01 bytes keep the two seeding rounds apart.
  mac.run(k_mac, k_mac, {v, zero, x, h1});
  mac.run(v, k_mac, {v});
  mac.run(k_mac, k_mac, {v, one, x, h1});
  mac.run(v, k_mac, {v});

  Bn k = bn(), r = bn(), s = bn(), t = bn(), kinv = bn(), q_minus_2 = bn(), xr = bn();
  Bn d_mont = bn(), kinv_mont = bn();
  // r and xr are not in the list, since r is published in the signature. d got its flag in
  // private_bn.
  for (BIGNUM* secret : {k.get(), kinv.get(), t.get(), s.get(), d_mont.get(), kinv_mont.get()}) {
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  }
  // The exponent for inverting k: q is prime, so k^(q-2) is k^-1 mod q. With small numbers, q = 7
  // and k = 3 give 3^5 = 243, which is 5 mod 7, and 3·5 = 15 is 1 mod 7.
  if (BN_copy(q_minus_2.get(), q) == nullptr || BN_sub_word(q_minus_2.get(), 2) != 1) library_failure("q - 2");
  // A Montgomery product carries an extra factor R^-1, so converting just one operand cancels it:
  // r times d·R gives plain r·d. That is why only d and kinv are converted, and t and s come out
  // as ordinary numbers.
  MontCtx mont(BN_MONT_CTX_new());
  if (!mont || BN_MONT_CTX_set(mont.get(), q, ctx.get()) != 1) library_failure("BN_MONT_CTX_set");
  Point big_r(EC_POINT_new(g));
  if (!big_r) library_failure("EC_POINT_new");
  for (;;) {
    // One 32-byte output has exactly the bits of q, so each turn yields a whole candidate without
    // joining blocks.
    mac.run(v, k_mac, {v});
    if (BN_bin2bn(v.data(), static_cast<int>(v.size()), k.get()) == nullptr) library_failure("BN_bin2bn");
    if (!BN_is_zero(k.get()) && BN_cmp(k.get(), q) < 0) {
      if (EC_POINT_mul(g, big_r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(g, big_r.get(), xr.get(), nullptr, ctx.get()) != 1 ||
          BN_nnmod(r.get(), xr.get(), q, ctx.get()) != 1) {
        library_failure("k·G");
      }
      if (!BN_is_zero(r.get())) {
        // s = k^-1 (z + r·d) mod q, every step on the secrets in constant time:
        // the inverse by Fermat, the products in Montgomery form (a plain
        // BN_mod_mul trims and divides by the operands' values), the sum
        // reduced by the constant-time division that the flag selects.
        if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), q_minus_2.get(), q, ctx.get(), nullptr) != 1 ||
            BN_to_montgomery(d_mont.get(), d.get(), mont.get(), ctx.get()) != 1 ||
            BN_mod_mul_montgomery(t.get(), r.get(), d_mont.get(), mont.get(), ctx.get()) != 1 ||
            BN_mod_add(t.get(), t.get(), z.get(), q, ctx.get()) != 1 ||
            BN_to_montgomery(kinv_mont.get(), kinv.get(), mont.get(), ctx.get()) != 1 ||
            BN_mod_mul_montgomery(s.get(), t.get(), kinv_mont.get(), mont.get(), ctx.get()) != 1) {
          library_failure("computing s");
        }
        // The only way out of the loop, reached once k is in range and both r and s are non-zero.
        if (!BN_is_zero(s.get())) break;
      }
    }
    // k out of range, or r or s zero: the generator's next candidate.
    mac.run(k_mac, k_mac, {v, zero});
    mac.run(v, k_mac, {v});
  }
  Bytes out(SIG_LEN);
  if (BN_bn2binpad(r.get(), out.data(), 32) != 32 || BN_bn2binpad(s.get(), out.data() + 32, 32) != 32) {
    library_failure("writing the signature");
  }
  return out;
}

bool verify(const PublicKey& key, ByteView data, ByteView raw_signature) {
  // Answering here also keeps raw_to_der from throwing over the length, so a signature of the
  // wrong size is simply false.
  if (raw_signature.size() != SIG_LEN) return false;
  const Bytes der = raw_to_der(raw_signature, SCALAR_LEN);
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    library_failure("EVP_DigestVerifyInit");
  }
  // An empty view may carry a null pointer. This gives OpenSSL a valid address with length 0, so
  // the byte itself is not hashed.
  static const std::uint8_t kNone[1] = {0};
  // OpenSSL answers 0 for a bad signature and a negative value for one it
  // cannot read: both are "does not verify".
  const int rc = EVP_DigestVerify(md.get(), der.data(), der.size(), data.empty() ? kNone : data.data(), data.size());
  // A rejected signature leaves entries in the error queue that would otherwise show up in the
  // text of a later, unrelated failure.
  ERR_clear_error();
  return rc == 1;
}

// Splits the input in half, r first. field_size is the width of one value, so 32 takes 64 bytes
// and 48 takes 96. Only the length is checked, not whether r and s fit a curve's order.
Bytes raw_to_der(ByteView raw, std::size_t field_size) {
  if (field_size == 0 || raw.size() != 2 * field_size) {
    throw CryptoFailure(Kind::kBadSignatureForm, "raw signature must be " + std::to_string(2 * field_size) + " bytes");
  }
  Bn r = bn_of(raw.first(field_size));
  Bn s = bn_of(raw.subspan(field_size));
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  // Takes ownership only on success. On failure r and s still belong to their Bn, which is why
  // release comes after the check.
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) library_failure("ECDSA_SIG_set0");
  r.release();  // owned by `sig` now
  s.release();
  // The first call only measures. The second writes and moves its pointer past the output, hence
  // the separate p.
  const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) library_failure("i2d_ECDSA_SIG");
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (i2d_ECDSA_SIG(sig.get(), &p) != len) library_failure("i2d_ECDSA_SIG");
  return out;
}

// The reverse of raw_to_der: each value is padded on the left to field_size, so an r of 1 with
// size 32 becomes 31 zero bytes and 01.
Bytes der_to_raw(ByteView der, std::size_t field_size) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  // Parsing moves p past what it read, so a valid signature followed by even one extra byte is
  // refused.
  if (!sig || p != der.data() + der.size()) {
    throw CryptoFailure(Kind::kBadSignatureForm, "not a DER ECDSA signature");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes out(2 * field_size);
  // The sign is tested separately because BN_bn2binpad writes only the magnitude: -5 would come
  // out as 5. It returns -1 for a value that needs more than field_size bytes.
  if (BN_is_negative(r) || BN_is_negative(s) ||
      BN_bn2binpad(r, out.data(), static_cast<int>(field_size)) != static_cast<int>(field_size) ||
      BN_bn2binpad(s, out.data() + field_size, static_cast<int>(field_size)) != static_cast<int>(field_size)) {
    throw CryptoFailure(Kind::kBadSignatureForm, "signature value wider than the field");
  }
  return out;
}

}  // namespace talvenor::core::p256
