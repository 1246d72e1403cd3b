#include "cloud/enrollment/enrollment_lib_crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud::enrollment_lib::crypto {
namespace {

namespace pkey = core::pkey;

TEST(EnrollmentCrypto, KeypairPemFormsRoundTrip) {
  const IdentityKeypair pair = generate_identity_keypair();
  EXPECT_EQ(pair.private_key.curve_name(), "prime256v1");
  EXPECT_FALSE(pair.public_key.has_private());
  const std::string pub_pem = serialize_public_key_pem(pair.public_key);
  EXPECT_EQ(pub_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(pub_pem.back(), '\n');
  EXPECT_EQ(serialize_public_key_pem(load_public_key_pem(pub_pem)), pub_pem);
  EXPECT_EQ(serialize_public_key_pem(pair.private_key), pub_pem);
  const std::string priv_pem = serialize_private_key_pem(pair.private_key);
  EXPECT_EQ(priv_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(serialize_public_key_pem(load_private_key_pem(priv_pem)), pub_pem);
  EXPECT_EQ(pkey::public_der(pair.public_key).size(), 91u);
}

TEST(EnrollmentCrypto, LoadersRefuseOtherKeysAndNonAscii) {
  const pkey::Key rsa = pkey::generate_rsa(2048);
  try {
    load_public_key_pem(pkey::public_pem(rsa));
    ADD_FAILURE() << "RSA public key loaded";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "expected an EC public key");
  }
  try {
    load_private_key_pem(pkey::private_pkcs8_pem(rsa));
    ADD_FAILURE() << "RSA private key loaded";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "expected an EC private key");
  }
  const pkey::Key p384 = pkey::generate_ec("P-384");
  EXPECT_EQ(load_public_key_pem(pkey::public_pem(p384)).curve_name(), "secp384r1");
  EXPECT_EQ(load_private_key_pem(pkey::private_pkcs8_pem(p384)).curve_name(), "secp384r1");
  std::string pem = pkey::public_pem(p384);
  pem.insert(pem.size() - 2, "\xc3\xa9");
  EXPECT_THROW(load_public_key_pem(pem), std::invalid_argument);
  EXPECT_THROW(load_public_key_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), pkey::PkeyError);
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl missing";
  const std::string encrypted = testing::shell_output(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret 2>/dev/null");
  EXPECT_THROW(load_private_key_pem(encrypted), pkey::PkeyError);
}

TEST(EnrollmentCrypto, FingerprintsMatchOpenssl) {
  const IdentityKeypair pair = generate_identity_keypair();
  const std::string full = public_key_fingerprint(pair.public_key);
  ASSERT_EQ(full.size(), 64u);
  if (testing::openssl_available()) {
    const std::string pem = serialize_public_key_pem(pair.public_key);
    const std::string out = testing::shell_output("printf '%s' " + testing::shell_quote(pem) +
                                                  " | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r");
    EXPECT_EQ(out.substr(0, 64), full);
  }
  const std::string expected = full.substr(0, 2) + ":" + full.substr(2, 2) + ":" + full.substr(4, 2) + ":" +
                               full.substr(6, 2) + ":" + full.substr(8, 2) + ":" + full.substr(10, 2);
  EXPECT_EQ(short_public_key_fingerprint(pair.public_key), expected);
}

TEST(EnrollmentCrypto, ShortFingerprintFromHexTable) {
  struct Case {
    std::optional<std::string> input;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \t\n", ""},
      {"9f3c07a1e4b", ""},                       // 11 digits
      {"9f3c07a1e4b2", "9f:3c:07:a1:e4:b2"},     // exactly 12
      {"  9F3C07A1E4B2D856\n", "9f:3c:07:a1:e4:b2"},
      {"9f:3c:07:a1:e4:b2", ""},                 // colon inside the head
      {"9f3c07 a1e4b2", ""},                     // blank inside the head
      {"9f3c07a1e4b2 zz!", "9f:3c:07:a1:e4:b2"}, // anything after the twelfth
      {"\u20039f3c07a1e4b2\u3000", "9f:3c:07:a1:e4:b2"},  // Unicode white space trimmed
      {"9f3c07a1e4\u00e9b2", ""},
      {"9f3c07a1e4bg", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_fingerprint_from_hex(c.input), c.expected) << c.input.value_or("<none>");
  }
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::crypto
