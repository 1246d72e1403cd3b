#include "core/x509.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "core/bytes.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::core::x509 {
namespace {

TEST(X509, ReadsFieldsAsOpensslWritesThem) {
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl missing";
  const auto root = testing::issue_certificate(
      {.subject = "/CN=Root", .not_before = "20210203040506Z", .not_after = "20510101000000Z",
       .extensions = "basicConstraints=critical,CA:true\nextendedKeyUsage=serverAuth,clientAuth,1.2.3.4"});
  const auto plain = testing::issue_certificate({.subject = "/CN=plain", .issuer = &root});
  const Certificate r = from_der(root.der);
  EXPECT_EQ(r.der(), root.der);
  EXPECT_EQ(from_pem(root.pem).der(), root.der);
  EXPECT_EQ(r.pem(), root.pem);
  EXPECT_EQ(r.not_before(), 1612325106);  // 2021-02-03T04:05:06Z
  EXPECT_EQ(r.not_after(), 2556144000);   // 2051-01-01, GeneralizedTime
  EXPECT_TRUE(r.is_ca());
  EXPECT_EQ(r.eku_oids(), (std::vector<std::string>{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", "1.2.3.4"}));
  const Certificate p = from_der(plain.der);
  EXPECT_FALSE(p.is_ca());
  EXPECT_TRUE(p.eku_oids().empty());
  EXPECT_TRUE(signature_verifies(p, r.public_key()));
  EXPECT_FALSE(signature_verifies(r, p.public_key()));
  const std::string fp = testing::shell_output("printf '%s' " + testing::shell_quote(root.pem) +
                                               " | openssl x509 -noout -fingerprint -sha256");
  std::string expected;
  for (const char ch : fp.substr(fp.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) expected.push_back(static_cast<char>(std::tolower(ch)));
  }
  EXPECT_EQ(r.sha256_hex(), expected);
  EXPECT_EQ(r.sha1_hex().size(), 40u);
  EXPECT_THROW(from_der(root.der.substr(0, 100)), X509Error);
  EXPECT_THROW(from_der(root.der + std::string(1, '\0')), X509Error);
  EXPECT_THROW(from_pem("junk"), X509Error);
}

TEST(X509, AValidityTimeThatDoesNotDecodeIsRefusedAtParse) {
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl missing";
  // Both times written out: the bytes are patched, never checked against a clock.
  const auto cert = testing::issue_certificate(
      {.subject = "/CN=times", .not_before = "20200101000000Z", .not_after = "20400101000000Z"});
  for (const char* time : {"200101000000Z", "400101000000Z"}) {  // notBefore, notAfter
    std::string der = cert.der;
    const auto at = der.find(time);
    ASSERT_NE(at, std::string::npos) << time;
    der[at + 11] = 'x';  // still DER, no longer a time
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    const std::string b64 = base64_encode(der);
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    for (const bool as_pem : {false, true}) {
      try {
        (void)(as_pem ? from_pem(pem) : from_der(der));
        ADD_FAILURE() << time << (as_pem ? " PEM" : " DER") << " parsed";
      } catch (const X509Error& e) {
        EXPECT_NE(std::string(e.what()).find("certificate time does not decode"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(X509, SelfSignedExtensionsInOrderAndUnknownRefused) {
  const pkey::Key key = pkey::generate_ec();
  SelfSignedRequest request{.name = {{"CN", "x"}}, .not_before = 1700000000, .not_after = 1800000000};
  request.extensions = {{"subjectAltName", "DNS:a.test,IP:::1"}, {"extendedKeyUsage", "critical,serverAuth"}};
  const Certificate cert = build_self_signed(key, request);
  ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), 0))), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), 0)), 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), 1)), 1);
  EXPECT_EQ(cert.eku_oids(), std::vector<std::string>{"1.3.6.1.5.5.7.3.1"});
  EXPECT_TRUE(signature_verifies(cert, key));
  request.extensions = {{"noSuchExtension", "x"}};
  EXPECT_THROW(build_self_signed(key, request), X509Error);
}

TEST(X509Names, AttributesAndStructuralEquality) {
  ASSERT_TRUE(testing::openssl_available());
  const auto utf8 = from_der(testing::issue_certificate({.subject = "/CN=Corp CA/O=Corp"}).der);
  const auto printable =
      from_der(testing::issue_certificate({.subject = "/CN=Corp CA/O=Corp", .string_mask = "default"}).der);
  const auto reordered = from_der(testing::issue_certificate({.subject = "/O=Corp/CN=Corp CA"}).der);
  const auto attrs = utf8.subject_attributes();
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].oid, "2.5.4.3");
  EXPECT_EQ(attrs[0].value, "Corp CA");
  EXPECT_EQ(attrs[1].oid, "2.5.4.10");
  EXPECT_NE(attrs[0].rdn, attrs[1].rdn);
  // The string type plays no part in equality, the byte encoding does.
  EXPECT_TRUE(names_equal(utf8.subject_attributes(), printable.subject_attributes()));
  EXPECT_NE(utf8.subject_der(), printable.subject_der());
  EXPECT_FALSE(names_equal(utf8.subject_attributes(), reordered.subject_attributes()));
  EXPECT_TRUE(names_equal(utf8.issuer_attributes(), utf8.subject_attributes()));
  EXPECT_EQ(utf8.issuer_der(), utf8.subject_der());
  // One multi-valued RDN equals itself in any order of its members.
  const std::vector<Certificate::NameAttribute> ab{{0, "2.5.4.3", "a"}, {0, "2.5.4.10", "b"}};
  const std::vector<Certificate::NameAttribute> ba{{0, "2.5.4.10", "b"}, {0, "2.5.4.3", "a"}};
  const std::vector<Certificate::NameAttribute> split{{0, "2.5.4.10", "b"}, {1, "2.5.4.3", "a"}};
  EXPECT_TRUE(names_equal(ab, ba));
  EXPECT_FALSE(names_equal(ab, split));
}

TEST(X509, Rfc4514NamesEscapedAndReversed) {
  const pkey::Key key = pkey::generate_ec();
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"a,b", "a\\,b"},   {"#x", "\\#x"},   {" x ", "\\ x\\ "}, {" ", "\\\\ "},
      {"a+b<c>d;e", "a\\+b\\<c\\>d\\;e"}, {"q\"\\", "q\\\"\\\\"}, {"Zo\xC3\xAB", "Zo\xC3\xAB"},
  };
  for (const Case& c : cases) {
    SelfSignedRequest request{.name = {{"C", "FI"}, {"O", c.value}, {"CN", "n"}, {"1.2.3.4", "v"}, {"DC", "ex"}},
                              .not_before = 1700000000,
                              .not_after = 1800000000};
    const Certificate cert = build_self_signed(key, request);
    EXPECT_EQ(cert.subject_rfc4514(), "DC=ex,1.2.3.4=v,CN=n,O=" + c.text + ",C=FI") << c.value;
    EXPECT_EQ(cert.issuer_rfc4514(), cert.subject_rfc4514());
  }
  SelfSignedRequest request{.name = {{"CN", "x"}}, .not_before = 1700000000, .not_after = 1800000000};
  const Certificate plain = build_self_signed(key, request);
  EXPECT_FALSE(plain.key_usage_bits().has_value());
  request.extensions = {{"keyUsage", "critical,digitalSignature,keyAgreement,decipherOnly"}};
  EXPECT_EQ(build_self_signed(key, request).key_usage_bits(), std::optional<std::uint16_t>(0x1 | 0x10 | 0x100));
  EXPECT_FALSE(plain.serial_decimal().empty());
  EXPECT_EQ(plain.serial_decimal().find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::core::x509
