#include "core/x509_names.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "tests/fixtures/openssl_certs.h"

namespace talvenor::core::x509_names {
namespace {

using testing::make_certificate;

TEST(X509Names, UpnAndSimpleDisplayNameFromOpensslCertificates) {
  if (!testing::openssl_available()) GTEST_SKIP() << "no openssl";
  const std::string long_upn = std::string(600, 'u') + "@example.com";
  struct Case {
    const char* subject;
    std::string san;
    std::string upn;
    std::string display;
  } cases[] = {
      {"/CN=Ann Lee/O=Talvenor", "otherName:msUPN;UTF8:ann@example.com", "ann@example.com", "Ann Lee"},
      {"/O=Talvenor/OU=Badges", "otherName:msUPN;UTF8:bob@example.com", "bob@example.com", "Badges"},
      {"/O=Talvenor", "", "", "Talvenor"},
      {"/emailAddress=carl@example.com", "", "", "carl@example.com"},
      {"/", "email:dora@example.com,otherName:msUPN;UTF8:dora@corp", "dora@corp", "dora@example.com"},
      {"/CN=\xc5\xbd" "ofia Nov\xc3\xa1kov\xc3\xa1", "otherName:msUPN;UTF8:zofia@example.sk", "zofia@example.sk",
       "\xc5\xbd" "ofia Nov\xc3\xa1kov\xc3\xa1"},
      {"/CN=first/CN=second", "otherName:1.2.3.4;UTF8:not-a-upn", "", "first"},
      {"/", "DNS:host.example", "", ""},
      {"/CN=x", "otherName:msUPN;UTF8:" + long_upn, long_upn.substr(0, 511), "x"},
  };
  for (const auto& c : cases) {
    const auto der = make_certificate(c.subject, c.san);
    const auto names = read_names(der);
    ASSERT_TRUE(names) << c.subject;
    EXPECT_EQ(names->upn, c.upn) << c.subject;
    EXPECT_EQ(names->simple_display_name, c.display) << c.subject;
    if (!c.upn.empty() && c.upn.size() < 100) {
      EXPECT_NE(testing::certificate_text(der).find("UPN::" + c.upn), std::string::npos) << c.subject;
    }
  }
}

TEST(X509Names, UncutPrincipalNameOctets) {
  if (!testing::openssl_available()) GTEST_SKIP() << "no openssl";
  const std::string long_upn = std::string(600, 'u') + "@example.com";
  struct Case {
    std::string san;
    bool alt_name;
    std::optional<std::string> octets;
  } cases[] = {
      {"otherName:msUPN;UTF8:" + long_upn, true, long_upn},
      {"email:a@x,otherName:msUPN;UTF8:first@x,otherName:msUPN;UTF8:second@x", true, "first@x"},
      {"DNS:host.example", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto der = make_certificate("/CN=x", c.san);
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    const UpnOctets got = read_upn_octets(cert);
    X509_free(cert);
    EXPECT_EQ(got.alt_name_present, c.alt_name) << c.san;
    EXPECT_EQ(got.octets, c.octets) << c.san;
  }
}

TEST(X509Names, WhatDoesNotDecodeIsRefused) {
  EXPECT_FALSE(read_names({}));
  const std::vector<std::uint8_t> junk = {0x30, 0x82, 0x01, 0x00, 0x5A};
  EXPECT_FALSE(read_names(junk));
}

TEST(X509Names, ACertificateWithTrailingBytesIsRefused) {
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl is not installed";
  auto der = make_certificate("/CN=a");
  der.push_back(0);
  EXPECT_FALSE(read_names(der));
}

TEST(X509Names, CutCountsUtf16Units) {
  EXPECT_EQ(cut_utf16("abc", 2), "ab");
  EXPECT_EQ(cut_utf16("\xf0\x9f\x98\x80x", 2), "\xf0\x9f\x98\x80");  // a pair takes two units
  EXPECT_EQ(cut_utf16("a\xf0\x9f\x98\x80", 2), "a");                 // never half a pair
  EXPECT_EQ(cut_utf16("\xc5\xbd\xc5\xbd\xc5\xbd", 2), "\xc5\xbd\xc5\xbd");
  EXPECT_EQ(cut_utf16(std::string(511, 'a')).size(), 511u);
  EXPECT_EQ(cut_utf16(std::string(512, 'a')).size(), 511u);
}

}  // namespace
}  // namespace talvenor::core::x509_names
