/*
 * Holds the certificate summary and the JSON description against Python's cryptography package as
 * a second reader. Certificates are issued for each test through openssl, passed to a Python
 * script in hex, and the lines it prints are compared with the fields the code under test returns.
 * Further tests patch or cut the DER bytes to reach the error paths. Standard error is a
 * process-wide stream, so tests that look at the trace swap it out for a scope. A test whose
 * outside tools are not installed is skipped, not failed.
 */
#include "monitors/certificate_utils.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/bytes.h"
#include "platform/std_streams.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::monitors::certificate_utils {
namespace {

using testing::IssueRequest;
using testing::issue_certificate;

// Routes standard error to memory for the test's life.
class StderrCapture {
 public:
  // Members are initialised in declaration order, so the former stream is saved and mem_ exists
  // before the body installs it.
  StderrCapture() : old_(platform::std_stream(platform::StdStreamName::Stderr)) {
    platform::set_std_stream(platform::StdStreamName::Stderr, mem_);
  }
  // Runs also when an ASSERT returns early or an exception unwinds the test, so later tests get
  // the former stream back.
  ~StderrCapture() { platform::set_std_stream(platform::StdStreamName::Stderr, old_); }
  std::string text() const { return mem_->contents(); }

 private:
  std::shared_ptr<platform::TextStream> old_;
  std::shared_ptr<platform::MemoryTextStream> mem_ = std::make_shared<platform::MemoryTextStream>();
};

// What python3-cryptography makes of the certificate: one line each for CN,
// serial, the two dates, the UPN (or None), then one per extension value.
const char* const ORACLE = R"PY(
import sys
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtensionOID
c = x509.load_der_x509_certificate(bytes.fromhex(sys.argv[1]))
print(c.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value)
print(c.serial_number)
import datetime
print(c.not_valid_before.replace(tzinfo=datetime.timezone.utc).isoformat())
print(c.not_valid_after.replace(tzinfo=datetime.timezone.utc).isoformat())
upn = None
try:
    san = c.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME).value
    for n in san:
        if isinstance(n, x509.OtherName) and n.type_id.dotted_string == "1.3.6.1.4.1.311.20.2.3":
            upn = n.value[2:] if n.value[1] < 0x80 else n.value[2 + (n.value[1] & 0x7f):]
            upn = upn.strip().decode()
            break
except x509.ExtensionNotFound:
    pass
print(upn)
for e in c.extensions:
    print(e.oid.dotted_string + "|" + repr(e.value))
)PY";

// Passes the DER bytes as hex in argv[1] and returns the script's output by line: indexes 0 to 4
// are the fixed fields, and extensions start at 5 in certificate order. A script that prints
// nothing gives an empty vector, which the caller has to check before indexing.
std::vector<std::string> oracle(const std::string& der) {
  const std::string out = testing::shell_output("/usr/bin/python3 -c " + testing::shell_quote(ORACLE) + " " +
                                                core::hex_encode(der));
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Every line has to end in a newline to count: "a\nb\n" gives "a" and "b", and a tail without
  // one is dropped. An empty line stays as an empty string, so the indexes do not shift.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

// The module probe ends in "|| true", so a failed import shows as output other than "1\n" and not
// as a failed command. The tool checks come first and short-circuit, so Python is not started when
// it is absent.
bool have_oracles() {
  return testing::openssl_available() && testing::python3_available() &&
         testing::shell_output("/usr/bin/python3 -c 'import cryptography; print(1)' 2>/dev/null || true") == "1\n";
}

TEST(CertificateSummary, MatchesTheCryptographyOracle) {
  if (!have_oracles()) GTEST_SKIP() << "no openssl or python3-cryptography";
  // 200 bytes no longer fit the one-byte DER length, which ends at 127. The header becomes 0x0C
  // 0x81 0xC8, three bytes, and the script skips 2 + (0x81 & 0x7f) = 3.
  const std::string long_upn = std::string(200, 'a');
  struct Case {
    const char* name;
    IssueRequest req;
  };
  // Of two CNs or two UPNs the first has to win, as the script takes index 0 and breaks at its
  // first match. The email entry stands before the UPN so that the search must pass over other
  // kinds of names. The wide serial has 20 bytes, far beyond a 64-bit integer, so its decimal
  // digits need big-number conversion.
  const std::vector<Case> cases = {
      {"no extensions", {.subject = "/CN=plain"}},
      {"two CNs", {.subject = "/CN=first/CN=second", .extensions = "basicConstraints=critical,CA:true,pathlen:2"}},
      {"email then UPN",
       {.subject = "/CN=u",
        .extensions = "subjectAltName=email:a@example.com,otherName:msUPN;UTF8:ann@example.com,DNS:h.example,"
                      "IP:127.0.0.1\nkeyUsage=digitalSignature,keyEncipherment,keyAgreement,encipherOnly\n"
                      "extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2,1.2.3.4\nsubjectKeyIdentifier=hash"}},
      {"two UPNs", {.subject = "/CN=u", .extensions = "subjectAltName=otherName:msUPN;UTF8:one@x,otherName:msUPN;UTF8:two@x"}},
      {"long UPN", {.subject = "/CN=u", .extensions = "subjectAltName=otherName:msUPN;UTF8:" + long_upn}},
      {"UPN with trailing space", {.subject = "/CN=u", .extensions = "subjectAltName=otherName:msUPN;UTF8:sp@x \n"}},
      {"far notAfter and wide serial",
       {.subject = "/CN=far", .not_after = "99991231235959Z",
        .extensions = "subjectKeyIdentifier=hash",
        .serial_hex = "7F0102030405060708090A0B0C0D0E0F10111213"}},
      {"umlaut", {.subject = "/CN=J\xc3\xbcrgen/OU=A/OU=B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the check for silence at the end sees this case's output
    // alone.
    StderrCapture err;
    const std::string der = issue_certificate(c.req).der;
    const std::vector<std::string> want = oracle(der);
    // Guards the fixed indexes below and the unsigned size() - 5, which would wrap to a huge
    // number on a shorter list.
    ASSERT_GE(want.size(), 5u);
    const CertInfo info = extract_cert_info(der);
    EXPECT_EQ(info.CommonName, want[0]);
    EXPECT_EQ(info.SerialNumber, want[1]);
    EXPECT_EQ(info.NotValidBeforeUtc, want[2]);
    EXPECT_EQ(info.NotValidAfterUtc, want[3]);
    // Python prints a missing value as "None", so an absent name is mapped to the same word.
    EXPECT_EQ(info.UserPrincipalName.value_or("None"), want[4]);
    ASSERT_EQ(info.Extensions.size(), want.size() - 5);
    for (std::size_t i = 5; i < want.size(); ++i) {
      // Splits at the first bar. A dotted OID has none, while the repr after it may hold more.
      const std::string oid = want[i].substr(0, want[i].find('|'));
      const std::string text = want[i].substr(oid.size() + 1);
      const std::string& ours = info.Extensions[i - 5];
      // These five extension types are compared in full; for the others only the start of the text
      // is checked, up to where the OID's name would follow.
      if (oid == "2.5.29.19" || oid == "2.5.29.15" || oid == "2.5.29.37" || oid == "2.5.29.17" || oid == "2.5.29.14") {
        EXPECT_EQ(ours, text);
      } else {
        // rfind with position 0 can match only at the start, so 0 means "begins with" and anything
        // else is npos.
        EXPECT_EQ(ours.rfind("<UnrecognizedExtension(oid=<ObjectIdentifier(oid=" + oid + ", name=", 0), 0u) << ours;
      }
    }
    // The trace belongs to a subjectAltName without a principal name. Each case has either no such
    // extension or one with a UPN, so nothing may be written.
    EXPECT_EQ(err.text(), "");
  }
}

TEST(CertificateSummary, PrincipalNameAbsentOrUndecodable) {
  if (!testing::openssl_available()) GTEST_SKIP() << "no openssl";
  {
    // Lives only to the end of this block; the checks after it run with the former stream.
    StderrCapture err;
    const CertInfo info = extract_cert_info(issue_certificate({.subject = "/CN=u", .extensions = "subjectAltName=DNS:x"}).der);
    EXPECT_FALSE(info.UserPrincipalName);
    EXPECT_NE(err.text().find("UserPrincipalName not found in subjectAltName"), std::string::npos);
    EXPECT_NE(err.text().find("Traceback (most recent call last):"), std::string::npos);
  }
  // A principal name whose bytes are not UTF-8 (patched in place; the
  // signature is not looked at).
  std::string bad = issue_certificate({.subject = "/CN=u", .extensions = "subjectAltName=otherName:msUPN;UTF8:AQQZB"}).der;
  const auto at = bad.find("AQQZB");
  ASSERT_NE(at, std::string::npos);
  // Five bytes replace five, so the DER lengths around them still hold and the failure comes from
  // the text, not the structure. The literal is split because B is a hex digit and would be read
  // as part of the \x80 escape.
  bad.replace(at, 5, "A\xff\xfe\x80" "B");
  EXPECT_THROW(extract_cert_info(bad), UnicodeDecodeError);
  // ASCII white space at both ends is stripped, inner space kept.
  bad.replace(at, 5, "\ta b ");
  // The new text is again five bytes long, so `at` and the lengths stay valid; the tab in front
  // and the space behind are gone from the result.
  EXPECT_EQ(extract_cert_info(bad).UserPrincipalName, "a b");
  // No CN: the summary fails, the description does not.
  const std::string no_cn = issue_certificate({.subject = "/OU=only"}).der;
  EXPECT_THROW(extract_cert_info(no_cn), std::out_of_range);
  EXPECT_NE(certificate_to_certinfo(no_cn).find("\"organizationalUnitName\": \"only\""), std::string::npos);
}

TEST(CertificateSummary, RefusesWhatIsNoCertificate) {
  if (!testing::openssl_available()) GTEST_SKIP() << "no openssl";
  const std::string der = issue_certificate({.subject = "/CN=x"}).der;
  // In order: no input, one byte too many, one byte too few, and a sequence header whose four
  // length bytes claim 4294967295 bytes of content where none follow. The explicit size 6 gives
  // the string its length.
  for (const std::string& bytes :
       {std::string(), der + std::string(1, '\0'), der.substr(0, der.size() - 1), std::string("\x30\x84\xff\xff\xff\xff", 6)}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_THROW(extract_cert_info(bytes), CertificateParseError);
    EXPECT_THROW(certificate_to_certinfo(bytes), CertificateParseError);
  }
}

// Python parses the text and dumps it again with indent 4, and the result must be the same byte
// for byte. That pins indentation, separators, ASCII escapes and the spelling of the serial; a
// repeated key would show too, since the parser keeps only its last value.
TEST(CertificateDescription, LayoutMatchesPythonJsonDumps) {
  if (!have_oracles()) GTEST_SKIP() << "no openssl or python3-cryptography";
  const testing::PkiCert root = issue_certificate({.subject = "/CN=Root", .key = testing::CertKey::kRsa2048});
  // The first request points at `root`, which therefore has to be declared before the list and
  // outlive it.
  const std::vector<IssueRequest> reqs = {
      {.subject = "/CN=J\xc3\xbcrgen/OU=A/OU=B/O=Org", .issuer = &root, .not_after = "99991231235959Z",
       .extensions = "keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n1.3.6.1.4.1.311.21.7=ASN1:NULL",
       .rsa_pss = true, .serial_hex = "7F0102030405060708090A0B0C0D0E0F10111213"},
      {.subject = "/CN=bare"},
  };
  for (const IssueRequest& r : reqs) {
    const testing::PkiCert cert = issue_certificate(r);
    const std::string text = certificate_to_certinfo(cert.der);
    // The assertion runs before anything is written, so a wrong serial leaves standard output
    // empty and the comparison below fails as well.
    const std::string script =
        "import json,sys\nfrom cryptography import x509\nt=sys.stdin.read()\nd=json.loads(t)\n"
        "c=x509.load_der_x509_certificate(bytes.fromhex(sys.argv[1]))\n"
        "assert d['serial_number']==c.serial_number, d['serial_number']\n"
        "sys.stdout.write(json.dumps(d, indent=4))";
    const std::string again = testing::shell_output("printf %s " + testing::shell_quote(text) + " | /usr/bin/python3 -c " +
                                                    testing::shell_quote(script) + " " + core::hex_encode(cert.der));
    EXPECT_EQ(text, again);
    if (r.rsa_pss) {
      EXPECT_NE(text.find("\"signature_algorithm\": \"rsassaPss\""), std::string::npos);
      EXPECT_NE(text.find("J\\u00fcrgen"), std::string::npos);
      EXPECT_NE(text.find("\"organizationalUnitName\": \"B\""), std::string::npos);
      // A name attribute that occurs twice keeps its last value here, unlike the summary's
      // CommonName, which takes the first.
      EXPECT_EQ(text.find("\"organizationalUnitName\": \"A\""), std::string::npos);
      // The O attribute is expected under the fallback key, as the table gives no name for its
      // OID.
      EXPECT_NE(text.find("\"Unknown OID\": \"Org\""), std::string::npos);
      EXPECT_NE(text.find("\"valid_until\": \"9999-12-31T23:59:59\""), std::string::npos);
      EXPECT_NE(text.find("\"msCertificateTemplate\": \"<UnrecognizedExtension("), std::string::npos);
    } else {
      // An empty object stays on one line, and the closing brace right after it shows that
      // extensions is the last member.
      EXPECT_NE(text.find("\"extensions\": {}\n}"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace talvenor::monitors::certificate_utils
