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
  if (!raw) throw std::logic_error("bad hex in vectors: " + h);
  return Bytes(raw->begin(), raw->end());
}

template <class B>
Bytes plain(const B& b) {
  return Bytes(b.begin(), b.end());
}

// Lines of the published-vector file of one kind, each as name -> bytes.
std::vector<std::map<std::string, Bytes>> vectors(const std::string& kind) {
  std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/crypto_vectors.txt");
  std::vector<std::map<std::string, Bytes>> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first != kind) continue;
    std::map<std::string, Bytes> v;
    for (std::string word; words >> word;) {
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
  for (auto v : all) EXPECT_EQ(crypto::hmac_sha256(v["key"], v["msg"]), v["mac"]);
}

TEST(CryptoVectors, HkdfSha256Rfc5869) {
  const auto all = vectors("hkdf");
  ASSERT_EQ(all.size(), 3u);
  for (auto v : all) {
    EXPECT_EQ(plain(crypto::hkdf_sha256(v["ikm"], v["salt"], v["info"], v["okm"].size())), v["okm"]);
  }
}

TEST(CryptoVectors, Aes128CcmNistWithThirteenByteNonceAndEightByteTag) {
  const auto all = vectors("ccm");
  ASSERT_EQ(all.size(), 10u);
  for (auto v : all) {
    EXPECT_EQ(crypto::aes128_ccm_encrypt(v["key"], v["nonce"], v["aad"], v["pt"]), v["ct"]);
    EXPECT_EQ(crypto::aes128_ccm_decrypt(v["key"], v["nonce"], v["aad"], v["ct"]), v["pt"]);
  }
}

TEST(CryptoVectors, EcdsaRfc6979AndEcdhRfc5903) {
  for (auto v : vectors("ecdsa")) {
    const auto key = p256::from_scalar(v["key"]);
    EXPECT_EQ(p256::point(key), v["pub"]);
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
    EXPECT_EQ(plain(p256::ecdh(i, p256::load_point(v["gr"]))), v["z"]);
    EXPECT_EQ(plain(p256::ecdh(r, p256::load_point(v["gi"]))), v["z"]);
  }
}

TEST(Crypto, CcmEdges) {
  const Bytes key(16, 7), nonce(13, 1), aad = {1, 2, 3};
  const Bytes sealed = crypto::aes128_ccm_encrypt(key, nonce, {}, {});
  EXPECT_EQ(sealed.size(), 8u);
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, {}, sealed), Bytes{});
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, aad, sealed), std::nullopt);
  const Bytes with_aad = crypto::aes128_ccm_encrypt(key, nonce, aad, Bytes{9, 9, 9});
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, aad, with_aad), (Bytes{9, 9, 9}));
  for (std::size_t i = 0; i < with_aad.size(); ++i) {
    Bytes flipped = with_aad;
    flipped[i] ^= 0x01;
    EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, aad, flipped), std::nullopt) << i;
  }
  EXPECT_EQ(crypto::aes128_ccm_decrypt(key, nonce, {}, Bytes(7)), std::nullopt);
  EXPECT_THROW(crypto::aes128_ccm_encrypt(Bytes(32), nonce, {}, {}), std::invalid_argument);
  EXPECT_THROW(crypto::aes128_ccm_encrypt(key, Bytes(12), {}, {}), std::invalid_argument);
  EXPECT_THROW(crypto::aes128_ccm_encrypt(key, nonce, {}, Bytes(65536)), CryptoFailure);
}

TEST(Crypto, HkdfEmptySaltIsTheDefaultSalt) {
  const Bytes ikm(32, 0x42), info = {'x'};
  EXPECT_EQ(plain(crypto::hkdf_sha256(ikm, {}, info, 32)), plain(crypto::hkdf_sha256(ikm, Bytes(32, 0), info, 32)));
  EXPECT_EQ(crypto::hkdf_sha256(ikm, {}, {}, 8160).size(), 8160u);
  EXPECT_THROW(crypto::hkdf_sha256(ikm, {}, {}, 8161), std::invalid_argument);
}

TEST(Crypto, ConstantTimeEqualityAndRandomBytes) {
  EXPECT_TRUE(crypto::ct_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_TRUE(crypto::ct_equal(Bytes{}, Bytes{}));
  EXPECT_FALSE(crypto::ct_equal(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(crypto::ct_equal(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
}

}  // namespace
}  // namespace talvenor::core
