/*
 * Wraps OpenSSL's digests, HMAC, HKDF, AES-128-CCM and random generator. CCM comes in two forms:
 * free functions that build a context per call, and a class that keeps one context per direction
 * and sets it up again after a failure. Both pass the same argument checks first, then give
 * OpenSSL the lengths, key and nonce, associated data and message in that order. Library failures
 * become CryptoFailure with OpenSSL's text, while a tag that does not match is an ordinary
 * negative result.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <utility>

namespace talvenor::core {

std::string openssl_error_text() {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown OpenSSL failure";
  // OpenSSL returns null when it has no text for the code; the numeric form below then stands in.
  if (const char* reason = ERR_reason_error_string(last)) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

namespace crypto {

namespace {

[[noreturn]] void library_failure(const char* step) {
  const std::string reason = openssl_error_text();
  throw CryptoFailure(CryptoFailure::Kind::kLibrary, std::string(step) + " failed: " + reason, reason);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL treats a null input as "no data" in places where an empty one is
// meant; empty spans point here instead.
const unsigned char kEmpty[1] = {0};
const unsigned char* ptr(ByteView b) { return b.empty() ? kEmpty : b.data(); }

void check_ccm_args(ByteView key, ByteView nonce, std::size_t length) {
  // A wrong key or nonce length is the caller's mistake and gives invalid_argument; an overlong
  // message gives CryptoFailure. The length field has 15 - 13 = 2 bytes, so 65535 passes and 65536
  // throws.
  if (key.size() != CCM_KEY_LEN) throw std::invalid_argument("AES-128-CCM key must be 16 bytes");
  if (nonce.size() != CCM_NONCE_LEN) throw std::invalid_argument("AES-CCM nonce must be 13 bytes");
  // A 13-byte nonce leaves a two-byte length field.
  if (length > 0xFFFF) throw CryptoFailure(CryptoFailure::Kind::kLibrary, "AES-CCM message longer than 65535 bytes");
}

// Key, nonce, total length and associated data, in the order OpenSSL's CCM needs.
CipherCtx ccm_context(bool encrypt, ByteView key, ByteView nonce, ByteView aad, std::size_t length,
                      const unsigned char* tag) {
  // Owned from the start, so the context is freed when a later step throws.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) library_failure("EVP_CIPHER_CTX_new");
  int n = 0;
  // The cipher comes first, then the nonce and tag lengths, and key and nonce last, because CCM
  // uses those lengths when it takes the nonce. A null `tag` (encryption) sets the tag's length
  // alone; otherwise it is the tag to expect. The update with null input and output announces the
  // message length, which CCM needs before any associated data.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(CCM_NONCE_LEN), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(CCM_TAG_LEN),
                          const_cast<unsigned char*>(tag)) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, static_cast<int>(length)) != 1) {
    library_failure("AES-CCM set-up");
  }
  // An empty AAD is not handed over: a null update would reset the length.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    library_failure("AES-CCM associated data");
  }
  return ctx;
}

}  // namespace

Bytes sha256(ByteView data) {
  Bytes out(SHA256_LEN);
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) library_failure("SHA-256");
  return out;
}

Bytes sha1(ByteView data) {
  Bytes out(20);
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1) library_failure("SHA-1");
  return out;
}

namespace {
std::string hex_of(const Bytes& b, const char* digits) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    // High half first: 0xC4 gives digits[12] and then digits[4], "c4" with the lower-case table.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
ByteView view_of(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
}  // namespace

std::string sha1_hex_upper(std::string_view data) { return hex_of(sha1(view_of(data)), "0123456789ABCDEF"); }
std::string sha256_hex(std::string_view data) { return hex_of(sha256(view_of(data)), "0123456789abcdef"); }

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(SHA256_LEN);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(), &len) ==
      nullptr) {
    library_failure("HMAC-SHA-256");
  }
  return out;
}

SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // 255 blocks of 32 bytes make 8160, so 8160 passes and 8161 throws.
  if (length > HKDF_MAX_LEN) throw std::invalid_argument("HKDF-SHA-256 output longer than 8160 bytes");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) library_failure("HKDF fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, ahead of the
  // null check that may throw.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) library_failure("HKDF context");
  // Room for digest, key, salt, info and the end marker; without a salt the marker moves up one
  // slot.
  OSSL_PARAM params[5];
  std::size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  // The parameters point at the caller's bytes without copying them, so the views must stay valid
  // until the derivation is done. OpenSSL's constructors take non-const pointers, hence the casts.
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(ikm)), ikm.size());
  // An absent salt is HKDF's default, which equals an empty one.
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                                    salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(ptr(info)),
                                                  info.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  // A zero length skips the derivation and gives an empty result.
  const int ok = length == 0 ? 1 : EVP_KDF_derive(ctx, out.data(), length, params);
  // Freed before the check, because library_failure() throws and nothing else owns the context.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) library_failure("HKDF-SHA-256");
  return out;
}

Bytes aes128_ccm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  check_ccm_args(key, nonce, plaintext.size());
  CipherCtx ctx = ccm_context(true, key, nonce, aad, plaintext.size(), nullptr);
  // Ciphertext is as long as plaintext and the tag follows it: 3 bytes in give 3 + 8 = 11 out.
  Bytes out(plaintext.size() + CCM_TAG_LEN);
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, ptr(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(CCM_TAG_LEN),
                          out.data() + plaintext.size()) != 1) {
    library_failure("AES-CCM encryption");
  }
  return out;
}

std::optional<Bytes> aes128_ccm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < CCM_TAG_LEN) {
    // Key and nonce are still checked, so a wrong length throws here as well and does not pass for
    // a failed tag.
    check_ccm_args(key, nonce, 0);
    return std::nullopt;
  }
  // The tag is the last 8 bytes: an 11-byte input has 3 bytes of ciphertext, and its tag starts at
  // offset 3.
  const std::size_t length = ciphertext.size() - CCM_TAG_LEN;
  check_ccm_args(key, nonce, length);
  CipherCtx ctx = ccm_context(false, key, nonce, aad, length, ciphertext.data() + length);
  Bytes out(length);
  int n = 0;
  // An empty vector's data() may be null, and a null output would make OpenSSL take the update for
  // a length or associated data. This byte gives it a real address.
  unsigned char none[1];
  // CCM authenticates inside this one update; nothing of `out` leaves on failure.
  if (EVP_CipherUpdate(ctx.get(), length == 0 ? none : out.data(), &n,
                       ptr(ciphertext), static_cast<int>(length)) != 1) {
    // A mismatch is an expected answer, so its error must not stay queued and surface in a later
    // openssl_error_text().
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

namespace {

// Cipher, nonce length and tag length: what stays from one message to the next.
bool prime_ccm(EVP_CIPHER_CTX*& ctx, bool encrypt) {
  // `ctx` refers to the caller's member, so a new context is stored there even if a later step
  // fails, and the destructor frees it.
  if (ctx == nullptr) ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // When decrypting, the tag is left out here: it differs per message, and decrypt() sets it each
  // time.
  return EVP_CipherInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(CCM_NONCE_LEN), nullptr) == 1 &&
         (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(CCM_TAG_LEN), nullptr) == 1);
}

}  // namespace

Aes128Ccm::~Aes128Ccm() {
  // Freeing null does nothing, so an unused or moved-from object needs no special case.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

Aes128Ccm::Aes128Ccm(Aes128Ccm&& other) noexcept
    : enc_(std::exchange(other.enc_, nullptr)),
      dec_(std::exchange(other.dec_, nullptr)),
      enc_ready_(std::exchange(other.enc_ready_, false)),
      dec_ready_(std::exchange(other.dec_ready_, false)) {}

Aes128Ccm& Aes128Ccm::operator=(Aes128Ccm&& other) noexcept {
  // On self-assignment the frees below would destroy the very contexts about to be taken.
  if (this != &other) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = std::exchange(other.enc_, nullptr);
    dec_ = std::exchange(other.dec_, nullptr);
    enc_ready_ = std::exchange(other.enc_ready_, false);
    dec_ready_ = std::exchange(other.dec_ready_, false);
  }
  return *this;
}

void Aes128Ccm::encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) {
  check_ccm_args(key, nonce, plaintext.size());
  if (!enc_ready_ && !prime_ccm(enc_, true)) library_failure("AES-CCM set-up");
  // Cleared before the first step that can fail and set again at the very end, so a throw in
  // between makes the next message prime the context anew. Refused arguments throw earlier and
  // leave the flag as it was.
  enc_ready_ = false;
  int n = 0;
  // Without a cipher argument OpenSSL keeps the primed cipher and lengths and replaces just key
  // and nonce.
  if (EVP_CipherInit_ex(enc_, nullptr, nullptr, key.data(), nonce.data(), 1) != 1 ||
      EVP_CipherUpdate(enc_, nullptr, &n, nullptr, static_cast<int>(plaintext.size())) != 1) {
    library_failure("AES-CCM set-up");
  }
  if (!aad.empty() && EVP_CipherUpdate(enc_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    library_failure("AES-CCM associated data");
  }
  if (EVP_CipherUpdate(enc_, out, &n, ptr(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(enc_, out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(CCM_TAG_LEN), out + plaintext.size()) != 1) {
    library_failure("AES-CCM encryption");
  }
  enc_ready_ = true;
}

bool Aes128Ccm::decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, std::uint8_t* out) {
  // Returns before the context is touched, so a short input costs no new set-up.
  if (ciphertext.size() < CCM_TAG_LEN) {
    check_ccm_args(key, nonce, 0);
    return false;
  }
  const std::size_t length = ciphertext.size() - CCM_TAG_LEN;
  check_ccm_args(key, nonce, length);
  if (!dec_ready_ && !prime_ccm(dec_, false)) library_failure("AES-CCM set-up");
  dec_ready_ = false;
  int n = 0;
  // The expected tag must be in place before the ciphertext update, as that update does the
  // comparison.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(CCM_TAG_LEN),
                          const_cast<std::uint8_t*>(ciphertext.data() + length)) != 1 ||
      EVP_CipherInit_ex(dec_, nullptr, nullptr, key.data(), nonce.data(), 0) != 1 ||
      EVP_CipherUpdate(dec_, nullptr, &n, nullptr, static_cast<int>(length)) != 1) {
    library_failure("AES-CCM set-up");
  }
  if (!aad.empty() && EVP_CipherUpdate(dec_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    library_failure("AES-CCM associated data");
  }
  unsigned char none[1];
  // CCM authenticates inside this one update.
  if (EVP_CipherUpdate(dec_, length == 0 ? none : out, &n, ptr(ciphertext), static_cast<int>(length)) != 1) {
    ERR_clear_error();
    // With a zero length nothing was written to `out`, so there is nothing to wipe. dec_ready_
    // stays false, and the next call primes the context again.
    if (length != 0) OPENSSL_cleanse(out, length);
    return false;
  }
  dec_ready_ = true;
  return true;
}

bool ct_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without a call, which keeps their possibly null pointers away from
  // CRYPTO_memcmp().
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // Zero bytes need no call, and a failing generator throws, so no unfilled buffer is returned.
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) library_failure("RAND_bytes");
  return out;
}

}  // namespace crypto
}  // namespace talvenor::core
