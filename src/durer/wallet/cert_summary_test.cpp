/*
 * Checks the certificate texts one by one and then the whole record built from them. The plain
 * text helpers get literal input, while the record tests make their keys and certificates in
 * memory through self_signed, so no fixture files are needed. Its fixed validity period makes the
 * expected dates constant. The thumbprint is compared with a digest OpenSSL computes itself, not
 * with a stored value.
 */
#include "durer/wallet/cert_summary.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/bytes.h"
#include "core/crypto.h"

namespace talvenor::durer::cert_summary {
namespace {

using Attr = core::x509::Certificate::NameAttribute;

// A self-signed certificate has one name as both subject and issuer, which the record test relies
// on. It is valid for one hour from the fixed start.
core::x509::Certificate self_signed(const core::pkey::Key& key, std::vector<core::x509::NameAttribute> name,
                                    std::vector<core::x509::ExtensionSpec> extensions = {}) {
  core::x509::SelfSignedRequest r;
  r.name = std::move(name);
  r.not_before = 1714552200;  // 2024-05-01T08:30:00Z
  r.not_after = 1714552200 + 3600;
  r.extensions = std::move(extensions);
  return core::x509::build_self_signed(key, r);
}

TEST(CertSummary, FriendlyNames) {
  // The country is dropped because other attributes match, both OU entries stay, and the comma
  // inside the CN value is not escaped.
  const std::vector<Attr> encoded = {{0, "2.5.4.6", "SE"}, {1, "2.5.4.10", "Acme"}, {2, "2.5.4.11", "Lab"},
                                     {3, "2.5.4.11", "Two"}, {4, "2.5.4.3", "Alice, Jr"}};
  EXPECT_EQ(friendly_dn(encoded), "O=Acme,OU=Lab,OU=Two,CN=Alice, Jr");
  // With no CN, O or OU the fallback applies: dotted OIDs, last attribute first.
  EXPECT_EQ(friendly_dn({{0, "2.5.4.6", "SE"}, {1, "2.5.4.5", "42"}}), "2.5.4.5=42,2.5.4.6=SE");
  EXPECT_EQ(friendly_dn({}), "");
}

TEST(CertSummary, SmallTexts) {
  EXPECT_EQ(utc_time_text(1714552200), "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(utc_time_text(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(slot_name("9c"), "Digital Signature");
  EXPECT_EQ(slot_name("9b"), "9b");
  EXPECT_EQ(slot_list(), "['9a', '9c', '9d', '9e']");
  EXPECT_EQ(trimmed("\n -----BEGIN X-----\nAA==\n-----END X-----\n"), "-----BEGIN X-----\nAA==\n-----END X-----");
  // 48 bytes make exactly one 64-character line: no empty line follows it.
  const std::string pem = csr_pem(std::string(48, '\x01'));
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE REQUEST-----\n" + core::base64_encode(std::string(48, '\x01')) +
                     "\n-----END CERTIFICATE REQUEST-----");
  // 49 bytes encode to 68 characters, so there are two body lines. With the BEGIN line that makes
  // three line feeds, as the END line has none.
  const std::string longer = csr_pem(std::string(49, '\x01'));
  EXPECT_EQ(std::count(longer.begin(), longer.end(), '\n'), 3);
}

TEST(CertSummary, KeyAlgorithmNames) {
  EXPECT_EQ(key_algorithm(core::pkey::generate_rsa(3072)), "RSA3072");
  EXPECT_EQ(key_algorithm(core::pkey::generate_ec("P-521")), "ECCP521");
  // An Ed25519 key is neither RSA nor EC, so it takes the default branch.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  EXPECT_EQ(key_algorithm(core::pkey::Key(ed)), "Unknown");
}

TEST(CertSummary, RecordOfACertificate) {
  const core::pkey::Key key = core::pkey::generate_ec("P-384");
  const core::x509::Certificate cert =
      self_signed(key, {{"C", "SE"}, {"O", "Acme"}, {"OU", "Lab"}, {"CN", "Alice"}},
                  {{"keyUsage", "critical,digitalSignature,keyEncipherment,nonRepudiation,keyAgreement,keyCertSign"}});
  const WalletJson r = record(cert, "9e");
  std::vector<std::string> keys;
  // Collected in iteration order, so a moved, missing or extra key fails the comparison.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"slot", "slot_name", "subject", "issuer", "serial_number", "not_before",
                                            "not_after", "key_algorithm", "key_usage", "thumbprint"}));
  EXPECT_EQ(r["slot_name"], "Card Authentication");
  EXPECT_EQ(r["subject"], "O=Acme,OU=Lab,CN=Alice");
  EXPECT_EQ(r["issuer"], r["subject"]);
  EXPECT_EQ(r["serial_number"], cert.serial_decimal());
  EXPECT_EQ(r["not_after"], "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(r["key_algorithm"], "ECCP384");
  // keyCertSign is set in the certificate but has no name in the table, so it must not appear.
  EXPECT_EQ(r["key_usage"], WalletJson({"digitalSignature", "keyEncipherment", "nonRepudiation", "keyAgreement"}));
  // The thumbprint against OpenSSL's own SHA-1 fingerprint.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha1(), md, &len), 1);
  std::string expected;
  for (unsigned i = 0; i < len; ++i) {
    char b[4];
    // The longest piece is a colon and two digits, which with the terminator fills the four bytes
    // of b. 20 digest bytes give 40 digits and 19 colons, 59 characters.
    std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
    expected += b;
  }
  EXPECT_EQ(r["thumbprint"], expected);
  EXPECT_EQ(expected.size(), 59u);

  // Without the extension the field is still an empty array, not null.
  const core::x509::Certificate plain = self_signed(key, {{"CN", "x"}});
  EXPECT_EQ(record(plain, "9a")["key_usage"], WalletJson::array());
  // Here the extension is present, but its only bit is one the table does not name; the result is
  // the same empty array.
  const core::x509::Certificate ca_only = self_signed(key, {{"CN", "x"}}, {{"keyUsage", "keyCertSign"}});
  EXPECT_EQ(record(ca_only, "9a")["key_usage"], WalletJson::array());
}

TEST(CertSummary, NegativeSerialKeepsItsSign) {
  const core::pkey::Key key = core::pkey::generate_ec("P-256");
  core::x509::Certificate cert = self_signed(key, {{"CN", "x"}});
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(serial, -500);
  // OpenSSL copies the serial, so it is freed right after. The change comes after signing and
  // breaks the signature, which does not matter here because record() only reads fields.
  X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);
  EXPECT_EQ(record(cert, "9a")["serial_number"], "-500");
}

}  // namespace
}  // namespace talvenor::durer::cert_summary
