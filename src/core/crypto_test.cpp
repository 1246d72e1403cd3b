/*
 * Checks the primitives against vectors read from a text fixture, then at their edges. The fixture
 * reader picks the lines of one kind and turns each into a map from field name to bytes, which the
 * vector tests feed to the functions. The other tests cover empty input, length limits and altered
 * messages, and compare the kept CCM context with the free functions on the same input.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/p256.h"

namespace talvenor::core {
namespace {

using crypto::Bytes;

Bytes unhex(const std::string& h) {
  const auto raw = hex_decode(h);
  // A typo in the fixture stops the test here and is not mistaken for a wrong result.
  if (!raw) throw std::logic_error("bad hex in vectors: " + h);
  return Bytes(raw->begin(), raw->end());
}

template <class B>
Bytes plain(const B& b) {
  // Copies any byte container into Bytes, so a SecretBytes result can be compared with a vector.
  return Bytes(b.begin(), b.end());
}

// Lines of the published-vector file of one kind, each as name -> bytes.
std::vector<std::map<std::string, Bytes>> vectors(const std::string& kind) {
  // A file that does not open yields no lines and so an empty result, which the count checks in
  // the HMAC, HKDF and CCM tests report.
  std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/crypto_vectors.txt");
  std::vector<std::map<std::string, Bytes>> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first != kind) continue;
    std::map<std::string, Bytes> v;
    for (std::string word; words >> word;) {
      // The name is what stands before the first '=', the hex value all that follows.
      const auto eq = word.find('=');
      v[word.substr(0, eq)] = unhex(word.substr(eq + 1));
    }
    out.push_back(std::move(v));
  }
  return out;
}

TEST(CryptoVectors, HmacSha256Rfc4231) {
  const auto all = vectors("hmac");
  ASSERT_GE(all.size(), 6u);
  // Copied on purpose: operator[] on a map is not const, and `all` is.
  for (auto v : all) EXPECT_EQ(crypto::hmac_sha256(v["key"], v["msg"]), v["mac"]);
}

TEST(CryptoVectors, HkdfSha256Rfc5869) {
  const auto all = vectors("hkdf");
  ASSERT_EQ(all.size(), 3u);
  for (auto v : all) {
    // The expected output sets the length to ask for, so vectors of different lengths share one
    // loop.
    EXPECT_EQ(plain(crypto::hkdf_sha256(v["ikm"], v["salt"], v["info"], v["okm"].size())), v["okm"]);
  }
}

TEST(CryptoVectors, Aes128CcmNistWithThirteenByteNonceAndEightByteTag) {
  const auto all = vectors("ccm");
  ASSERT_EQ(all.size(), 10u);
  for (auto v : all) {
    EXPECT_EQ(crypto::aes128_ccm_encrypt(v["key"], v["nonce"], v["aad"], v["pt"]), v["ct"]);
    // Comparing the optional with plain bytes also fails on nullopt, so a refused tag cannot pass.
    EXPECT_EQ(crypto::aes128_ccm_decrypt(v["key"], v["nonce"], v["aad"], v["ct"]), v["pt"]);
  }
}

TEST(CryptoVectors, EcdsaRfc6979AndEcdhRfc5903) {
  for (auto v : vectors("ecdsa")) {
    const auto key = p256::from_scalar(v["key"]);
    EXPECT_EQ(p256::point(key), v["pub"]);
    // The signature is r followed by s. Comparing it byte for byte works because RFC 6979 derives
    // the per-signature number from key and message, not from random input.
    Bytes expected = v["r"];
    expected.insert(expected.end(), v["s"].begin(), v["s"].end());
    EXPECT_EQ(p256::sign(key, v["msg"]), expected);
    EXPECT_TRUE(p256::verify(p256::load_point(v["pub"]), v["msg"], expected));
  }
  for (auto v : vectors("ecdh")) {
    const auto i = p256::from_scalar(v["i"]);
    const auto r = p256::from_scalar(v["r"]);
    EXPECT_EQ(p256::point(i), v["gi"]);
    EXPECT_EQ(p256::point(r), v["gr"]);
    // Each side combines its own scalar with the other's point, and both must reach the same
    // shared value.
    EXPECT_EQ(plain(p256::ecdh(i, p256::load_point(v["gr"]))), v["z"]);
    EXPECT_EQ(plain(p256::ecdh(r, p256::load_point(v["gi"]))), v["z"]);
  }
}

TEST(Crypto, CcmEdges) {
  const Bytes key(16, 7), nonce(13, 1), aad = {1, 2, 3};
  const Bytes sealed = crypto::aes128_ccm_encrypt(key, nonce, {}, {});
  // An empty plaintext leaves nothing but the 8-byte tag.
  EXPECT_EQ(sealed.size(), 8u);
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, {}, sealed), Bytes{});
  // Same key, nonce and tag, but associated data that was absent when sealing: the tag covers it,
  // so this must fail.
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, aad, sealed), std::nullopt);
  const Bytes with_aad = crypto::aes128_ccm_encrypt(key, nonce, aad, Bytes{9, 9, 9});
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, aad, with_aad), (Bytes{9, 9, 9}));
  // The message has 3 + 8 = 11 bytes, so the flipped bit visits the ciphertext and every byte of
  // the tag.
  for (std::size_t i = 0; i < with_aad.size(); ++i) {
    Bytes flipped = with_aad;
    flipped[i] ^= 0x01;
    EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, aad, flipped), std::nullopt) << i;
  }
  // One byte short of a tag.
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, {}, Bytes(7)), std::nullopt);
  EXPECT_THROW(crypto::aes128_ccm_encrypt(Bytes(32), nonce, {}, {}), std::invalid_argument);
  EXPECT_THROW(crypto::aes128_ccm_encrypt(key, Bytes(12), {}, {}), std::invalid_argument);
  EXPECT_THROW(crypto::aes128_ccm_encrypt(key, nonce, {}, Bytes(65536)), CryptoFailure);
}

// One kept context over a run of messages of every shape, a forgery and a
// refused length among them, gives what a fresh context gives each time.
TEST(Crypto, KeptCcmContextAgreesWithFreshOnesAcrossMessages) {
  crypto::Aes128Ccm kept;
  const Bytes key_a(16, 7), key_b(16, 0xC4), aad = {1, 2, 3};
  const struct {
    std::size_t size;
    bool other_key;
    bool with_aad;
    bool forge;
  } rows[] = {{0, false, false, false},  {1, false, true, false},  {16, true, true, true},
              {17, true, false, false},  {1000, false, true, true}, {65535, true, true, false},
              {3, false, false, true},   {3, false, false, false}};
  std::uint8_t nonce_byte = 0;
  for (const auto& row : rows) {
    const Bytes& key = row.other_key ? key_b : key_a;
    // Incremented before use, so the eight rows get nonces filled with 1 to 8 and no two rows
    // share one.
    const Bytes nonce(13, ++nonce_byte);
    const Bytes a = row.with_aad ? aad : Bytes{};
    Bytes plain(row.size);
    // The conversion keeps the low byte; a size of 3 gives 3, 34, 65.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + row.size);
    const Bytes fresh = crypto::aes128_ccm_encrypt(key, nonce, a, plain);
    // Filled with a marker, so a byte that encrypt() failed to write would show up in the
    // comparison.
    Bytes sealed(plain.size() + crypto::CCM_TAG_LEN, 0xEE);
    kept.encrypt(key, nonce, a, plain, sealed.data());
    ASSERT_EQ(sealed, fresh) << row.size;
    // The middle byte may fall in either part: for size 16 it is index 12 of 24, in the
    // ciphertext; for size 3 it is index 5 of 11, in the tag.
    if (row.forge) sealed[sealed.size() / 2] ^= 0x40;
    // The non-zero fill makes the wipe after a forgery visible.
    Bytes opened(row.size, 0xEE);
    const bool ok = kept.decrypt(key, nonce, a, sealed, opened.data());
    EXPECT_EQ(ok, !row.forge) << row.size;
    EXPECT_EQ(ok, crypto::aes128_ccm_decrypt(key, nonce, a, sealed).has_value()) << row.size;
    if (ok) {
      EXPECT_EQ(opened, plain) << row.size;
    } else if (row.size > 0) {
      EXPECT_EQ(opened, Bytes(row.size, 0)) << "a forgery's output is wiped";
    }
  }
  // Large enough for these calls, since all four are refused before anything is written.
  std::uint8_t sink[16];
  EXPECT_FALSE(kept.decrypt(key_a, Bytes(13, 1), {}, Bytes(7), sink));
  EXPECT_THROW(kept.encrypt(Bytes(32), Bytes(13), {}, {}, sink), std::invalid_argument);
  EXPECT_THROW(kept.decrypt(key_a, Bytes(12), {}, Bytes(8), sink), std::invalid_argument);
  EXPECT_THROW(kept.encrypt(key_a, Bytes(13), {}, Bytes(65536), sink), CryptoFailure);
  // Still good after the refusals, and after a move.
  crypto::Aes128Ccm moved = std::move(kept);
  Bytes sealed(8 + 4);
  moved.encrypt(key_a, Bytes(13, 9), aad, Bytes{1, 2, 3, 4}, sealed.data());
  EXPECT_EQ(sealed, crypto::aes128_ccm_encrypt(key_a, Bytes(13, 9), aad, Bytes{1, 2, 3, 4}));
}

TEST(Crypto, HkdfEmptySaltIsTheDefaultSalt) {
  const Bytes ikm(32, 0x42), info = {'x'};
  EXPECT_EQ(plain(crypto::hkdf_sha256(ikm, {}, info, 32)), plain(crypto::hkdf_sha256(ikm, Bytes(32, 0), info, 32)));
  // The cap itself, 255 * 32 = 8160, still works; one byte more is refused.
  EXPECT_EQ(crypto::hkdf_sha256(ikm, {}, {}, 8160).size(), 8160u);
  EXPECT_THROW(crypto::hkdf_sha256(ikm, {}, {}, 8161), std::invalid_argument);
}

TEST(Crypto, ConstantTimeEqualityAndRandomBytes) {
  EXPECT_TRUE(crypto::ct_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_TRUE(crypto::ct_equal(Bytes{}, Bytes{}));
  EXPECT_FALSE(crypto::ct_equal(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(crypto::ct_equal(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
  // Two honest 32-byte draws coincide with a chance of 1 in 2^256, so equality would mean a broken
  // generator.
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
}

}  // namespace
}  // namespace talvenor::core
