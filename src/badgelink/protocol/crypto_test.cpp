/*
 * Exercises the cryptographic profile against itself: sizes, round trips, and the exact class and
 * text of each refusal. Most failure checks run a call through raised(), which turns the exception
 * into a pair that can be compared, while plain() makes secret buffers comparable with Bytes.
 * Several cases break two rules at once to fix the order in which checks are made. Keys are
 * freshly generated, so the assertions rest on relations between results, not on stored vectors.
 */
#include "badgelink/protocol/crypto.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink::crypto {
namespace {

// Copies any byte range, SecretBytes included, into an ordinary vector for EXPECT_EQ.
template <class B>
Bytes plain(const B& b) {
  return Bytes(b.begin(), b.end());
}

// The class name and text of what `f` raised.
template <class F>
std::pair<std::string, std::string> raised(F&& f) {
  // The two classes are siblings, so the handler order is free. A class derived from CryptoError
  // would be reported under the name CryptoError, and an exception of another kind escapes and
  // fails the test.
  try {
    f();
  } catch (const WireFormatError& e) {
    return {"WireFormatError", e.what()};
  } catch (const CryptoError& e) {
    return {"CryptoError", e.what()};
  }
  return {"none", ""};
}

using Raised = std::pair<std::string, std::string>;

TEST(BadgeLinkCrypto, PublicKeyForms) {
  const auto key = generate_p256();
  const Bytes point = public_bytes(key);
  ASSERT_EQ(point.size(), PUBKEY_LEN);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(public_bytes(load_public(point)), point);
  EXPECT_EQ(raised([] { load_public(Bytes(64, 4)); }),
            Raised("WireFormatError", "expected 65-byte uncompressed P-256 point, got 64"));
  EXPECT_EQ(raised([] { load_public({}); }),
            Raised("WireFormatError", "expected 65-byte uncompressed P-256 point, got 0"));
  // The length is right here, so the refusal comes from the first byte and the text still says
  // "got 65".
  for (const std::uint8_t prefix : {0x02, 0x03}) {
    Bytes other = point;
    other[0] = prefix;
    EXPECT_EQ(raised([&] { load_public(other); }),
              Raised("WireFormatError", "expected 65-byte uncompressed P-256 point, got 65"));
  }
  // The point (0, 0) passes the length and prefix checks but does not satisfy the curve equation,
  // whose constant term is not zero. It therefore reaches the curve check.
  Bytes zero(65, 0);
  zero[0] = 0x04;
  // Caught by hand because raised() does not return the detail.
  try {
    load_public(zero);
    ADD_FAILURE() << "accepted";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "public key not on curve");
    EXPECT_FALSE(e.detail().empty());
  }
}

TEST(BadgeLinkCrypto, PrivateScalars) {
  // The value is 42 in big-endian form. Export must keep all 31 leading zero bytes, or the result
  // would not load again.
  Bytes small(32, 0);
  small[31] = 0x2A;  // far below 2^248: leading zero bytes
  const auto key = load_private(small);
  EXPECT_EQ(plain(private_scalar(key)), small);
  EXPECT_EQ(public_bytes(load_private(private_scalar(key))), public_bytes(key));
  const auto fresh = generate_p256();
  EXPECT_EQ(public_bytes(load_private(private_scalar(fresh))), public_bytes(fresh));
  EXPECT_EQ(raised([] { load_private(Bytes(31, 1)); }), Raised("WireFormatError", "private scalar must be 32 bytes"));
  EXPECT_EQ(raised([] { load_private(Bytes(33, 1)); }), Raised("WireFormatError", "private scalar must be 32 bytes"));
  EXPECT_EQ(raised([] { load_private(Bytes(32, 0)); }), Raised("CryptoError", "private scalar out of range"));
  // 32 bytes of 0xFF lie above the group order, so the upper bound is tested as well as zero.
  EXPECT_EQ(raised([] { load_private(Bytes(32, 0xFF)); }), Raised("CryptoError", "private scalar out of range"));
}

TEST(BadgeLinkCrypto, EcdhAgreesAndRefusesBadPoints) {
  const auto a = generate_p256();
  const auto b = generate_p256();
  const auto ab = ecdh(a, public_bytes(b));
  EXPECT_EQ(ab.size(), SHARED_LEN);
  // Each side uses its own private key and the other's point, and both must reach the same secret.
  EXPECT_EQ(plain(ab), plain(ecdh(b, public_bytes(a))));
  EXPECT_EQ(raised([&] { ecdh(a, Bytes(10)); }),
            Raised("WireFormatError", "expected 65-byte uncompressed P-256 point, got 10"));
}

TEST(BadgeLinkCrypto, SignaturesAreDeterministicAndChecked) {
  const auto key = generate_p256();
  const Bytes pub = public_bytes(key);
  const Bytes data = {'d', 'a', 't', 'a'};
  const Bytes sig = ecdsa_sign(key, data);
  ASSERT_EQ(sig.size(), SIG_LEN);
  EXPECT_EQ(ecdsa_sign(key, data), sig);
  EXPECT_NO_THROW(ecdsa_verify(pub, data, sig));
  Bytes flipped_data = data;
  flipped_data[0] ^= 1;
  EXPECT_EQ(raised([&] { ecdsa_verify(pub, flipped_data, sig); }), Raised("CryptoError", "ECDSA verification failed"));
  Bytes flipped_sig = sig;
  // Byte 40 lies in s, which fills bytes 32 to 63 of the raw signature.
  flipped_sig[40] ^= 0x80;
  EXPECT_EQ(raised([&] { ecdsa_verify(pub, data, flipped_sig); }), Raised("CryptoError", "ECDSA verification failed"));
  // ECDSA requires r and s to be at least 1, so an all-zero signature is refused whatever the
  // data.
  EXPECT_EQ(raised([&] { ecdsa_verify(pub, data, Bytes(64, 0)); }), Raised("CryptoError", "ECDSA verification failed"));
  // The length is tested before the point is looked at.
  EXPECT_EQ(raised([&] { ecdsa_verify(Bytes(3), data, Bytes(70)); }), Raised("CryptoError", "signature must be 64 bytes"));
  EXPECT_EQ(raised([&] { ecdsa_verify(Bytes(3), data, sig); }),
            Raised("WireFormatError", "expected 65-byte uncompressed P-256 point, got 3"));
}

TEST(BadgeLinkCrypto, CcmChecksAndTagMismatch) {
  const Bytes key(16, 1), nonce(13, 2), aad = {7};
  // CCM adds no padding, so sealing nothing yields the 8-byte tag alone, and the associated data
  // is still authenticated.
  const Bytes empty_sealed = ccm_encrypt(key, nonce, aad, {});
  EXPECT_EQ(empty_sealed.size(), CCM_TAG_LEN);
  EXPECT_EQ(ccm_decrypt(key, nonce, aad, empty_sealed), Bytes{});
  const Raised mismatch("CryptoError", "AES-CCM tag mismatch");
  EXPECT_EQ(raised([&] { ccm_decrypt(key, nonce, Bytes{8}, empty_sealed); }), mismatch);
  // Seven bytes cannot hold a tag; this is reported as a mismatch, not as a separate length error.
  EXPECT_EQ(raised([&] { ccm_decrypt(key, nonce, aad, Bytes(7)); }), mismatch);
  // The ciphertext is too short as well, which shows that the nonce is checked first. The next
  // case has a wrong key and a wrong nonce, and the key is named.
  EXPECT_EQ(raised([&] { ccm_decrypt(key, Bytes(12), aad, Bytes(7)); }), Raised("CryptoError", "CCM nonce must be 13 bytes"));
  EXPECT_EQ(raised([&] { ccm_encrypt(Bytes(32), Bytes(12), aad, {}); }), Raised("CryptoError", "CCM key must be 16 bytes"));
  const Bytes sealed = ccm_encrypt(key, nonce, aad, Bytes{1, 2, 3});
  EXPECT_EQ(sealed.size(), 3 + CCM_TAG_LEN);
  EXPECT_EQ(ccm_decrypt(key, nonce, aad, sealed), (Bytes{1, 2, 3}));
}

TEST(BadgeLinkCrypto, HashesKdfAndComparison) {
  EXPECT_EQ(sha256({}).size(), 32u);
  EXPECT_EQ(hmac_sha256(Bytes(100, 1), Bytes{1}).size(), 32u);  // any key length
  const Bytes ikm(32, 3);
  EXPECT_EQ(hkdf(ikm, {}, Bytes{1}).size(), 32u);
  // HMAC pads a short key with zeros to its block size, so an empty salt and 32 zero bytes give
  // the same output.
  EXPECT_EQ(plain(hkdf(ikm, {}, Bytes{1})), plain(hkdf(ikm, Bytes(32, 0), Bytes{1})));
  EXPECT_EQ(hkdf(ikm, {}, {}, 4).size(), 4u);
  // Unequal lengths give false even when the shorter input is a prefix of the longer.
  EXPECT_FALSE(ct_equal(Bytes{1}, Bytes{1, 1}));
  EXPECT_TRUE(ct_equal(Bytes{1, 1}, Bytes{1, 1}));
  EXPECT_EQ(random_bytes(16).size(), 16u);
}

}  // namespace
}  // namespace talvenor::badgelink::crypto
