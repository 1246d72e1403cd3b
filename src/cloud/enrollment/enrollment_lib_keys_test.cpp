/*
 * Exercises loading and lookups of the signing keyset with freshly generated keys. keyset_error()
 * loads a set and gives back the refusal text, so a case reads as input against message. The cases
 * fix the order of the checks, the refusal of RSA and encrypted keys, and the insertion order that
 * kids() and jwks() keep.
 */
#include "cloud/enrollment/enrollment_lib_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud::enrollment_lib::keys {
namespace {

namespace pkey = core::pkey;

// Catches KeysetError alone; another exception type escapes and fails the test.
std::string keyset_error(const std::vector<std::pair<std::string, std::string>>& pems, const std::string& active) {
  try {
    load_signing_keyset(pems, active);
  } catch (const KeysetError& e) {
    return e.what();
  }
  return "ok";
}

TEST(SigningKeyset, RefusalsInOrder) {
  const std::string a = pkey::private_pkcs8_pem(pkey::generate_ec());
  const std::string rsa = pkey::private_pkcs8_pem(pkey::generate_rsa(2048));
  EXPECT_EQ(keyset_error({}, "k1"), "pem_by_kid must be a non-empty dict");
  EXPECT_EQ(keyset_error({{"k1", a}, {"", a}}, "k1"), "empty kid");
  // Pairs are checked in turn, so the bad PEM of the first is reported before the empty kid of the
  // second. The text after the prefix is the loader's and is not compared.
  EXPECT_EQ(keyset_error({{"k1", "junk"}, {"", a}}, "k1").rfind("bad PEM for kid=k1: ", 0), 0u);
  EXPECT_EQ(keyset_error({{"k1", rsa}}, "k1"), "bad PEM for kid=k1: expected an EC private key");
  EXPECT_EQ(keyset_error({{"k1", a}}, ""), "active_kid must name a key in the keyset");
  // Kids are compared exactly, case included.
  EXPECT_EQ(keyset_error({{"k1", a}}, "K1"), "active_kid must name a key in the keyset");
  // The active kid is looked up after the PEMs have loaded, so the bad one is reported here.
  EXPECT_EQ(keyset_error({{"k1", a}, {"k2", "junk"}}, "nope").rfind("bad PEM for kid=k2: ", 0), 0u);
  EXPECT_THROW(SigningKeyset({}, std::nullopt), KeysetError);
  try {
    load_signing_keyset({{"k1", rsa}}, "k1");
    ADD_FAILURE() << "an RSA key was taken";
  } catch (const KeysetError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);  // the loader's error is the cause
  }
}

TEST(SigningKeyset, AnEncryptedKeyIsRefused) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  // The loader is given no passphrase, so it cannot read this key.
  const std::string encrypted = testing::shell_output(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret 2>/dev/null");
  EXPECT_EQ(keyset_error({{"enc", encrypted}}, "enc").rfind("bad PEM for kid=enc: ", 0), 0u);
}

TEST(SigningKeyset, LookupsAndJwksKeepInsertionOrder) {
  const pkey::Key kb = pkey::generate_ec();
  const pkey::Key ka = pkey::generate_ec("P-384");
  // "b" comes before "a", so that a container sorted by kid would fail the checks below.
  const SigningKeyset set =
      load_signing_keyset({{"b", pkey::private_pkcs8_pem(kb)}, {"a", pkey::private_pkcs8_pem(ka)}}, "a");
  EXPECT_EQ(set.kids(), (std::vector<std::string>{"b", "a"}));
  const auto [kid, priv] = set.active();
  EXPECT_EQ(kid, "a");
  EXPECT_TRUE(pkey::verify(set.public_key_for_kid("a"), "m", pkey::sign(priv, "m")));
  try {
    set.public_key_for_kid("c");
    ADD_FAILURE();
  } catch (const KeysetError& e) {
    EXPECT_STREQ(e.what(), "unknown kid: c");
  }
  const auto doc = set.jwks("", "aud");
  // Compared as text to pin the member order too; the empty issuer is written out as "", not
  // dropped.
  const std::string expected_head = R"({"issuer":"","audience":"aud","active_kid":"a","keys":[{"kid":"b","kty":"EC",)"
                                    R"("crv":"P-256","use":"sig","alg":"ES256","public_key_pem":)";
  EXPECT_EQ(doc.dump().substr(0, expected_head.size()), expected_head);
  ASSERT_EQ(doc["keys"].size(), 2u);
  EXPECT_EQ(doc["keys"][1]["kid"], "a");
  EXPECT_EQ(doc["keys"][1]["crv"], "P-256");  // a constant, even for P-384
  EXPECT_EQ(doc["keys"][1]["public_key_pem"], crypto::serialize_public_key_pem(set.public_key_for_kid("a")));
  EXPECT_EQ(doc["keys"][0]["public_key_pem"], crypto::serialize_public_key_pem(kb));
  EXPECT_EQ(doc["keys"][0].size(), 6u);
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::keys
