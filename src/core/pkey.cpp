/*
 * Loads, builds, exports and uses OpenSSL keys behind the reference-counted Key. Loaders and
 * generators hand the new EVP_PKEY straight to a Key, which owns that reference from then on; the
 * other functions only borrow the pointer through get(). PEM text and private exports pass through
 * memory BIOs, while public DER first tries a shortcut for P-256. Loading, exporting and signing
 * report failure by throwing PkeyError, whereas the verify functions return false and empty
 * OpenSSL's per-thread error queue. The conversions between raw and DER signatures only work out
 * the field width here and leave the rest to p256.
 */
#include "core/pkey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/p256.h"

namespace talvenor::core::pkey {

namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Call this straight after the OpenSSL call that failed, since the text describes OpenSSL's
// current errors. Being noreturn, it lets callers use the checked pointer on the next line.
[[noreturn]] void fail(const std::string& what) { throw PkeyError(what + ": " + openssl_error_text()); }

// The BIO reads the caller's bytes in place, so data must outlive it. The size test keeps the cast
// to int from wrapping: a length of -1 would make OpenSSL look for a terminating NUL instead.
BioPtr read_bio(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) throw PkeyError("key data too long");
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) fail("BIO_new_mem_buf");
  return bio;
}

// The memory still belongs to the BIO, so the bytes are copied out before the caller's BioPtr
// frees it.
std::string drain(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Refuses to prompt: an encrypted PEM fails instead of asking a terminal.
int no_password(char*, int, int, void*) { return -1; }

const EVP_MD* md_of(Digest d) {
  switch (d) {
    case Digest::kSha1: return EVP_sha1();
    case Digest::kSha384: return EVP_sha384();
    case Digest::kSha512: return EVP_sha512();
    case Digest::kSha256: break;
  }
  return EVP_sha256();
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Key::Key(const Key& other) noexcept : key_(other.key_) {
  if (key_) EVP_PKEY_up_ref(key_);
}

// The test compares the holders, not the keys: two Keys sharing one EVP_PKEY go through, and the
// count rises by one and falls by one.
Key& Key::operator=(const Key& other) noexcept {
  if (this != &other) {
    if (other.key_) EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
  }
  return *this;
}

// Takes over the other's reference without touching the count. Without the self test, moving a Key
// onto itself would free its key and leave it empty.
Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

Key::~Key() { EVP_PKEY_free(key_); }

// RSA-PSS keys have an id of their own and come out as kOther, so sign and the verify functions
// refuse them along with Ed25519.
KeyType Key::type() const noexcept {
  if (!key_) return KeyType::kOther;
  switch (EVP_PKEY_get_base_id(key_)) {
    case EVP_PKEY_EC: return KeyType::kEc;
    case EVP_PKEY_RSA: return KeyType::kRsa;
    default: return KeyType::kOther;
  }
}

std::string Key::type_name() const {
  if (!key_) return "none";
  if (const char* type = EVP_PKEY_get0_type_name(key_)) return type;
  const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key_));
  return name ? name : "unknown";
}

std::string Key::curve_name() const {
  if (type() != KeyType::kEc) return {};
  char name[80] = {};
  std::size_t len = 0;
  // A key whose group has no name is not an error to the caller, so the queue is cleared and the
  // result is empty.
  if (EVP_PKEY_get_utf8_string_param(key_, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(name, len);
}

int Key::bits() const noexcept { return key_ ? EVP_PKEY_get_bits(key_) : 0; }

bool Key::has_private() const noexcept {
  if (!key_) return false;
  BIGNUM* d = nullptr;
  const char* param = type() == KeyType::kRsa ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  // With d null OpenSSL allocates a copy of the private number, which is wiped as it is freed
  // because only its presence matters.
  if (EVP_PKEY_get_bn_param(key_, param, &d) == 1) {
    BN_clear_free(d);
    return true;
  }
  ERR_clear_error();
  // Keys whose private part is not a number (Ed25519) answer through their octets.
  std::size_t len = 0;
  // A null buffer asks for the length alone, so no private bytes are copied out.
  const bool octets = EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0, &len) == 1 && len > 0;
  ERR_clear_error();
  return octets;
}

Key generate_ec(std::string_view curve) {
  // The view need not end in NUL, so a temporary string supplies the C string; it lives until the
  // call returns.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(curve).c_str());
  if (!k) fail("EC key generation");
  return Key(k);
}

Key generate_rsa(int bits) {
  // The bit count is a variadic argument that OpenSSL reads as size_t, so passing the int without
  // the cast would be misread.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!k) fail("RSA key generation");
  return Key(k);
}

// The round trip through SubjectPublicKeyInfo drops the private part, because that structure has
// no place for it.
Key public_only(const Key& key) { return load_public_der(public_der(key)); }

Key load_public_pem(std::string_view pem) {
  BioPtr bio = read_bio(pem);
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr);
  if (!k) fail("could not load PEM public key");
  return Key(k);
}

Key load_public_der(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw PkeyError("key data too long");
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) fail("could not load DER public key");
  // Owned before the trailing-data test, so the throw below frees the key. d2i_PUBKEY has moved p
  // past what it parsed; one extra byte leaves p one short of the end.
  Key key(k);
  if (p != bytes_of(der) + der.size()) throw PkeyError("could not load DER public key: trailing data");
  return key;
}

Key rsa_public_from_components(std::string_view modulus, std::string_view exponent) {
  constexpr int kMaxModulusBits = 16384;
  struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
  };
  using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
  // The limit is 16384 / 8 + 1 = 2049 bytes: 2048 for the number and one for a leading zero. It
  // bounds the work and the int casts before any BIGNUM is made; the bit count below then refuses
  // a 2049-byte modulus that starts with 0x01, which has 16385 bits.
  if (modulus.size() > static_cast<std::size_t>(kMaxModulusBits / 8 + 1) ||
      exponent.size() > static_cast<std::size_t>(kMaxModulusBits / 8 + 1)) {
    throw PkeyError("RSA modulus over 16384 bits");
  }
  BnPtr n(BN_bin2bn(bytes_of(modulus), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(bytes_of(exponent), static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) fail("BN_bin2bn");
  if (BN_num_bits(n.get()) > kMaxModulusBits) throw PkeyError("RSA modulus over 16384 bits");
  // This stops 0 and 1. A modulus of 2 gets past, but the next line refuses it, as no e of two or
  // more bits is below 2.
  if (BN_cmp(n.get(), BN_value_one()) <= 0 || BN_num_bits(n.get()) < 2) throw PkeyError("n must be >= 3");
  if (BN_num_bits(e.get()) < 2 || BN_cmp(e.get(), n.get()) >= 0) throw PkeyError("e must be >= 3 and < n");
  // An exponent of 2 has two bits and passes the range test, so this is what makes 3 the smallest
  // one accepted.
  if (!BN_is_odd(e.get())) throw PkeyError("e must be odd");
  struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
  };
  struct ParamFree {
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
  };
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the BIGNUMs rather than copies, so n and e must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    fail("RSA parameters");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    fail("could not build RSA public key");
  }
  return Key(k);
}

std::pair<std::string, std::string> rsa_public_components(const Key& key) {
  if (key.type() != KeyType::kRsa) throw PkeyError("not an RSA key");
  auto component = [&](const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &bn) <= 0 || bn == nullptr) fail("RSA parameters");
    // BN_num_bytes gives the shortest length, so leading zeros are gone: 65537 comes out as the
    // three bytes 01 00 01, and a modulus loaded with a zero in front comes back one byte shorter.
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  };
  return {component(OSSL_PKEY_PARAM_RSA_N), component(OSSL_PKEY_PARAM_RSA_E)};
}

Key load_private_pem(std::string_view pem) {
  BioPtr bio = read_bio(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
  if (!k) fail("could not load PEM private key");
  return Key(k);
}

Key load_private_der(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw PkeyError("key data too long");
  // Works out the key type from the DER itself, so the caller need not say which kind of key it
  // holds.
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!k) fail("could not load DER private key");
  return Key(k);
}

std::string public_pem(const Key& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) fail("PEM_write_bio_PUBKEY");
  return drain(bio.get());
}

namespace {

// The SubjectPublicKeyInfo of a named-curve P-256 key with an uncompressed
// point: this fixed prefix, then the 65 bytes of the point.
constexpr unsigned char P256_SPKI_PREFIX[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                              0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// The P-256 encoding without OpenSSL's encoder look-up, which costs several
// times a signature; nullopt for any other key, which i2d_PUBKEY encodes.
std::optional<std::string> p256_public_der(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
  char group[32] = {};
  std::size_t group_len = 0;
  // OpenSSL reports this name even for a key generated as "P-256".
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &group_len) != 1 || std::string_view(group, group_len) != "prime256v1") {
    return std::nullopt;
  }
  char encoding[32] = {};
  std::size_t encoding_len = 0;
  // The prefix names the curve, so a key set to write out explicit curve parameters must take the
  // general path to keep its encoding.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &encoding_len) != 1 ||
      std::string_view(encoding, encoding_len) != OSSL_PKEY_EC_ENCODING_GROUP) {
    return std::nullopt;
  }
  unsigned char point[65];
  std::size_t point_len = 0;
  // A key set to the compressed form gives 33 bytes here and falls back to i2d_PUBKEY as well.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1 ||
      point_len != sizeof point || point[0] != 0x04) {
    return std::nullopt;
  }
  // 26 bytes of prefix and 65 of point make 91 in all.
  std::string out(reinterpret_cast<const char*>(P256_SPKI_PREFIX), sizeof P256_SPKI_PREFIX);
  out.append(reinterpret_cast<const char*>(point), sizeof point);
  return out;
}

}  // namespace

std::string public_der(const Key& key) {
  if (auto fast = p256_public_der(key.get())) return std::move(*fast);
  // One encoding: each i2d_PUBKEY call looks its encoder up afresh, which
  // costs more than the encoding itself.
  unsigned char* der = nullptr;
  // With der null OpenSSL allocates the buffer, which must go back through OPENSSL_free once
  // copied.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0 || der == nullptr) fail("i2d_PUBKEY");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string private_pkcs8_pem(const Key& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher means the PKCS#8 is written unencrypted, so the password arguments go unused.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("PEM_write_bio_PKCS8PrivateKey");
  }
  return drain(bio.get());
}

std::string private_pkcs8_der(const Key& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("i2d_PKCS8PrivateKey_bio");
  }
  return drain(bio.get());
}

std::string sign(const Key& key, std::string_view message, Digest digest) {
  if (!key || (key.type() != KeyType::kEc && key.type() != KeyType::kRsa)) {
    // An empty Key gets here too, and type_name() then says "none".
    throw PkeyError("cannot sign with a key of type " + key.type_name());
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md_of(digest), nullptr, key.get()) != 1) fail("sign init");
  // The first call, with no buffer, only asks for the largest size. A DER ECDSA signature varies
  // in length: P-256 reports 72 bytes but often needs 70 or 71, so the string is cut to the length
  // the second call sets.
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes_of(message), message.size()) != 1) fail("sign");
  std::string out(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes_of(message),
                     message.size()) != 1) {
    fail("sign");
  }
  out.resize(len);
  return out;
}

bool verify(const Key& key, std::string_view message, std::string_view signature, Digest digest) {
  if (!key || (key.type() != KeyType::kEc && key.type() != KeyType::kRsa)) return false;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md_of(digest), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message),
                                   message.size()) == 1;
  // A refused signature can leave entries in the error queue; clearing them keeps a later fail()
  // from reporting them as its own reason.
  ERR_clear_error();
  return ok;
}

bool verify_prehashed(const Key& key, std::string_view digest, std::string_view der_signature) {
  if (!key || key.type() != KeyType::kEc) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // EVP_PKEY_verify returns 0 for a mismatch and a negative value for an error, so only a result
  // of exactly 1 counts.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), bytes_of(der_signature), der_signature.size(), bytes_of(digest),
                                  digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool verify_prehashed_pkcs1(const Key& key, std::string_view digest, std::string_view signature,
                            Digest digest_kind) {
  if (!key || key.type() != KeyType::kRsa) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Both settings belong to the verify operation and so follow its init. PKCS#1 v1.5 signs the
  // hash's identifier together with the digest, so the same bytes checked under another
  // digest_kind do not match.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), md_of(digest_kind)) == 1 &&
                  EVP_PKEY_verify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(digest),
                                  digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::size_t ec_field_size(const Key& key) {
  if (key.type() != KeyType::kEc) throw PkeyError("not an EC key: " + key.type_name());
  // Rounds up to whole bytes: 521 bits give (521 + 7) / 8 = 66, and 256 give 32.
  return static_cast<std::size_t>((key.bits() + 7) / 8);
}

std::string ecdsa_raw_to_der(const Key& key, std::string_view raw) {
  // A key that is not EC throws PkeyError from ec_field_size before any conversion; a wrong
  // length, such as 64 bytes for a P-384 key that needs 96, throws CryptoFailure instead.
  const auto der = p256::raw_to_der(std::span(bytes_of(raw), raw.size()), ec_field_size(key));
  return std::string(der.begin(), der.end());
}

std::string ecdsa_der_to_raw(const Key& key, std::string_view der) {
  // The result is twice the field width whatever the DER length, so P-521 gives 132 bytes.
  const auto raw = p256::der_to_raw(std::span(bytes_of(der), der.size()), ec_field_size(key));
  return std::string(raw.begin(), raw.end());
}

}  // namespace talvenor::core::pkey
