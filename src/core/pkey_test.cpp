#include "core/pkey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "core/crypto.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::core::pkey {
namespace {

TEST(Pkey, FormsRoundTripAndNameTheirType) {
  struct Case {
    Key key;
    KeyType type;
    const char* type_name;
    const char* curve;
  };
  const Case cases[] = {
      {generate_ec("P-256"), KeyType::kEc, "EC", "prime256v1"},
      {generate_ec("P-384"), KeyType::kEc, "EC", "secp384r1"},
      {generate_rsa(2048), KeyType::kRsa, "RSA", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.type(), c.type);
    EXPECT_EQ(c.key.type_name(), c.type_name);
    EXPECT_EQ(c.key.curve_name(), c.curve);
    EXPECT_TRUE(c.key.has_private());
    const std::string spki = public_der(c.key);
    const Key pub = load_public_pem(public_pem(c.key));
    EXPECT_FALSE(pub.has_private());
    EXPECT_EQ(public_der(pub), spki);
    EXPECT_EQ(public_der(load_public_der(spki)), spki);
    EXPECT_EQ(public_der(public_only(c.key)), spki);
    const std::string pem = private_pkcs8_pem(c.key);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(public_der(load_private_pem(pem)), spki);
    EXPECT_EQ(public_der(load_private_der(private_pkcs8_der(c.key))), spki);
  }
}

// OpenSSL's own encoding of the key's SubjectPublicKeyInfo.
std::string openssl_spki(const Key& key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

TEST(Pkey, PublicDerIsOpensslsEncodingForEveryKind) {
  Key compressed = generate_ec("P-256");
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "compressed"),
            1);
  Key p256 = generate_ec("P-256");
  const Key cases[] = {p256, public_only(p256), generate_ec("P-384"), generate_rsa(2048), compressed};
  for (const Key& key : cases) {
    const std::string want = openssl_spki(key);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(public_der(key), want) << key.curve_name() << " " << key.bits();
  }
  EXPECT_EQ(public_der(p256).size(), 91u);
  EXPECT_EQ(public_der(compressed).size(), 59u);  // the point as the key states it
}

TEST(Pkey, LoadersRefuseWhatIsNotAnUnencryptedKey) {
  const Key ec = generate_ec();
  const std::string spki = public_der(ec);
  EXPECT_THROW(load_public_pem("not a pem"), PkeyError);
  EXPECT_THROW(load_public_pem(private_pkcs8_pem(ec)), PkeyError);
  EXPECT_THROW(load_private_pem(public_pem(ec)), PkeyError);
  EXPECT_THROW(load_public_der(spki.substr(0, spki.size() - 1)), PkeyError);
  EXPECT_THROW(load_public_der(spki + "x"), PkeyError);
  EXPECT_THROW(load_private_der(""), PkeyError);
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl missing";
  // An encrypted key fails at once: no password prompt.
  const std::string encrypted = testing::shell_output(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret 2>/dev/null");
  ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_THROW(load_private_pem(encrypted), PkeyError);
  // The traditional EC form loads.
  const std::string traditional =
      testing::shell_output("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null");
  ASSERT_NE(traditional.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(load_private_pem(traditional).curve_name(), "prime256v1");
  const Key ed = load_private_pem(testing::shell_output("openssl genpkey -algorithm ED25519 2>/dev/null"));
  EXPECT_EQ(ed.type(), KeyType::kOther);
  EXPECT_EQ(ed.type_name(), "ED25519");
  EXPECT_THROW(sign(ed, "m"), PkeyError);
  EXPECT_FALSE(verify(ed, "m", std::string(64, 'x')));
}

TEST(Pkey, SignaturesVerifyAndDiffer) {
  for (const Key& key : {generate_ec("P-256"), generate_ec("P-384"), generate_rsa(2048)}) {
    const std::string a = sign(key, "message");
    const std::string b = sign(key, "message");
    EXPECT_TRUE(verify(key, "message", a));
    EXPECT_TRUE(verify(public_only(key), "message", b));
    EXPECT_FALSE(verify(key, "messagf", a));
    EXPECT_FALSE(verify(key, "message", a.substr(1)));
    EXPECT_FALSE(verify(generate_ec(), "message", a));
    if (key.type() == KeyType::kEc) {
      EXPECT_NE(a, b);  // random k per signature
      const std::string raw = ecdsa_der_to_raw(key, a);
      EXPECT_EQ(raw.size(), 2 * ec_field_size(key));
      EXPECT_EQ(ecdsa_raw_to_der(key, raw), a);
      EXPECT_FALSE(verify(key, "message", raw));  // raw r‖s is not DER
    } else {
      EXPECT_EQ(a.size(), 256u);
      EXPECT_EQ(a, b);  // PKCS#1 v1.5 is deterministic
      EXPECT_THROW(ec_field_size(key), PkeyError);
    }
  }
  EXPECT_THROW(sign(public_only(generate_ec()), "m"), PkeyError);
  EXPECT_THROW(sign(Key(), "m"), PkeyError);
}

TEST(Pkey, PrehashedChecksTakeTheDigestAsGiven) {
  const std::string digest = crypto::sha256_hex("message");
  std::string raw_digest;
  for (std::size_t i = 0; i < digest.size(); i += 2)
    raw_digest.push_back(static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16)));
  const Key rsa = generate_rsa(2048);
  const Key ec = generate_ec();
  const std::string rsa_sig = sign(rsa, "message");
  const std::string ec_sig = sign(ec, "message");
  EXPECT_TRUE(verify_prehashed_pkcs1(public_only(rsa), raw_digest, rsa_sig));
  EXPECT_FALSE(verify_prehashed_pkcs1(rsa, raw_digest.substr(1), rsa_sig));
  EXPECT_FALSE(verify_prehashed_pkcs1(rsa, raw_digest, rsa_sig.substr(1)));
  EXPECT_FALSE(verify_prehashed_pkcs1(ec, raw_digest, ec_sig));  // not an RSA key
  EXPECT_FALSE(verify_prehashed_pkcs1(Key(), raw_digest, rsa_sig));
  EXPECT_TRUE(verify_prehashed(ec, raw_digest, ec_sig));
  EXPECT_FALSE(verify_prehashed(rsa, raw_digest, rsa_sig));
}

}  // namespace
}  // namespace talvenor::core::pkey
