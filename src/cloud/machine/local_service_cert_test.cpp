/*
 * Issues certificates with openssl, runs each through summarize_certificate and compares subject,
 * names and CA flag with text written out in its final form, quotes and escapes included. Input
 * without a readable certificate must give nullopt.
 */
#include "cloud/machine/local_service_cert.h"

#include <gtest/gtest.h>

#include "tests/fixtures/openssl_certs.h"

namespace talvenor::cloud::qcm_cert_trust {
namespace {

// What root's tool shows of a certificate before it asks: names an account
// chose reach root's terminal, so each is escaped and bounded, and a CA is
// told as the check counts one.
TEST(LocalServiceCertificateSummary, ShowsSubjectNamesAndCaEscaped) {
  if (!testing::openssl_available()) GTEST_SKIP() << "no openssl";
  using testing::issue_certificate;
  const std::string clear = "\x1b[2J\x1b[H";  // clears the screen and homes the cursor
  // Longer than the 64 characters shown of a name. The common name takes only the first 64, the
  // most X.509 allows there, so it fits whole while the DNS entry is cut to the same text.
  const std::string long_name(300, 'a');
  // Subjects are expected in RFC 2253 order, last attribute first. Names are not merged: localhost
  // as common name and as DNS entry is listed twice.
  const struct {
    const char* name;
    std::string pem;
    std::string subject;
    std::vector<std::string> names;
    bool ca;
  } cases[] = {
      {"the local service's leaf",
       issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer",
                          .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"})
           .pem,
       "'O=QCM2 Durer,CN=localhost'", {"'localhost'", "'localhost'", "'127.0.0.1'", "'::1'"}, false},
      {"a CA",
       issue_certificate({.subject = "/CN=Evil Root CA", .extensions = "basicConstraints=critical,CA:TRUE"}).pem,
       "'CN=Evil Root CA'", {"'Evil Root CA'"}, true},
      {"a signer that says it is no CA",
       issue_certificate({.subject = "/CN=localhost", .extensions = "basicConstraints=CA:FALSE\nkeyUsage=keyCertSign"})
           .pem,
       "'CN=localhost'", {"'localhost'"}, true},
      {"control characters in its names",
       issue_certificate({.subject = "/CN=" + clear, .extensions = "subjectAltName=email:a@b.invalid,URI:http://x.invalid/"})
           .pem,
       "'CN=\\x1b[2J\\x1b[H'", {"'\\x1b[2J\\x1b[H'", "'email:a@b.invalid'", "'URI:http://x.invalid/'"}, false},
      {"a name longer than a line", issue_certificate({.subject = "/CN=" + long_name.substr(0, 64),
                                                       .extensions = "subjectAltName=DNS:" + long_name}).pem,
       "'CN=" + long_name.substr(0, 64) + "'", {"'" + long_name.substr(0, 64) + "'", "'" + long_name.substr(0, 64) + "'"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading line shows that text before the block is skipped.
    const std::optional<CertificateSummary> got = summarize_certificate("text before it\n" + c.pem);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->subject, c.subject);
    EXPECT_EQ(got->names, c.names);
    EXPECT_EQ(got->ca, c.ca);
    // Looks for a raw escape character directly, so this holds even if an expected text above is
    // edited wrongly.
    for (const std::string& shown : got->names) EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(got->subject.find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(summarize_certificate("no certificate"), std::nullopt);
  // The framing is well formed, but what it holds is no certificate.
  EXPECT_EQ(summarize_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), std::nullopt);
}

}  // namespace
}  // namespace talvenor::cloud::qcm_cert_trust
