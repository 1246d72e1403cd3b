/*
 * Runs the chain check against certificates that openssl really issues, so signatures, dates and
 * extensions are genuine. The suite builds one map of named certificates, and the tests pick
 * chains and roots from it by name. A table pairs each input with the exact verdict expected, and
 * marked rows are also put to the openssl command line as a second opinion. Separate tests cover
 * input that does not parse and a call without a fixed time. Where openssl is missing the tests
 * are skipped.
 */
#include "cloud/enrollment/enrollment_lib_ca_trust.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/x509.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud::enrollment_lib::ca_trust {
namespace {

using testing::CertKey;
using testing::IssueRequest;
using testing::PkiCert;

// The tests fix the clock here, so certificates ending in 2025 count as expired and those starting
// in 2035 as not yet valid, whatever day the suite runs.
constexpr std::int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z
const std::string kCa = "basicConstraints=critical,CA:true";
const std::string kClient = "extendedKeyUsage=clientAuth";

// One PKI for the suite: openssl is slow, the certificates are immutable.
class CaTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving the pointer null is the signal that SetUp reads to skip each test.
    if (!testing::openssl_available()) return;
    // The map is stored first and filled through the reference p, so the issue lambda and the
    // lines below work on the same object.
    auto& p = *(pki_ = std::make_unique<std::map<std::string, PkiCert>>());
    auto issue = [&](const std::string& name, IssueRequest r) { p[name] = testing::issue_certificate(r); };
    issue("root", {.subject = "/CN=Root", .extensions = kCa});
    // It shares the subject and key of root, so whatever root signed also verifies against this
    // one. That lets a row put an expired root in front of a good one and see which is taken.
    issue("root_expired_same_key",
          {.subject = "/CN=Root", .key_pem = p["root"].key_pem, .not_after = "20250101000000Z", .extensions = kCa});
    // Issued without extensions, to show that a configured root anchors a path without
    // basicConstraints.
    issue("root_nobc", {.subject = "/CN=Root NoBC"});
    issue("root_rsa", {.subject = "/CN=Root RSA", .key = CertKey::kRsa2048, .extensions = kCa});
    issue("root_ed", {.subject = "/CN=Root Ed", .key = CertKey::kEd25519, .extensions = kCa});
    // A proper CA in every respect except that the rows never list it as a trusted root.
    issue("root_untrusted", {.subject = "/CN=Other", .extensions = kCa});
    // Pointers to map values stay valid while further entries are inserted, because std::map never
    // moves its nodes. With a vector in its place this pointer would dangle after a later
    // insertion.
    const PkiCert* root = &p["root"];
    issue("inter", {.subject = "/CN=Inter", .issuer = root, .extensions = kCa});
    // The same key as inter under another subject: the signature on leaf verifies against it,
    // although the issuer name in leaf says Inter.
    issue("inter_renamed", {.subject = "/CN=Renamed", .key_pem = p["inter"].key_pem, .issuer = root, .extensions = kCa});
    // This and the next one have good signatures from root and fail only on the CA flag: here the
    // extension is absent, there it is present with the value false.
    issue("inter_nobc", {.subject = "/CN=Inter NoBC", .issuer = root});
    issue("inter_cafalse", {.subject = "/CN=Inter CA false", .issuer = root, .extensions = "basicConstraints=CA:false"});
    issue("inter_expired",
          {.subject = "/CN=Inter old", .issuer = root, .not_after = "20250101000000Z", .extensions = kCa});
    issue("inter_future",
          {.subject = "/CN=Inter new", .issuer = root, .not_before = "20350101000000Z", .extensions = kCa});
    const PkiCert* inter = &p["inter"];
    issue("leaf", {.subject = "/CN=leaf", .issuer = inter, .extensions = kClient});
    issue("leaf_server", {.subject = "/CN=server", .issuer = inter, .extensions = "extendedKeyUsage=serverAuth"});
    issue("leaf_any", {.subject = "/CN=any", .issuer = inter, .extensions = "extendedKeyUsage=anyExtendedKeyUsage"});
    issue("leaf_noeku", {.subject = "/CN=noeku", .issuer = inter});
    issue("leaf_expired", {.subject = "/CN=old", .issuer = inter, .not_after = "20250101000000Z", .extensions = kClient});
    // Two faults in one leaf, expired and lacking clientAuth, so the reason returned shows which
    // test comes first.
    issue("leaf_expired_server",
          {.subject = "/CN=oldsrv", .issuer = inter, .not_after = "20250101000000Z",
           .extensions = "extendedKeyUsage=serverAuth"});
    issue("leaf_future", {.subject = "/CN=new", .issuer = inter, .not_before = "20350101000000Z", .extensions = kClient});
    issue("leaf_direct", {.subject = "/CN=direct", .issuer = root, .extensions = kClient});
    // No issuer is given, so it can be accepted only by being listed as a root itself.
    issue("leaf_self_trusted", {.subject = "/CN=selftrust", .extensions = kClient});
    // Valid for exactly one day from kNow, that is from kNow to kNow + 86400, so the rows can
    // probe both edges to the second.
    issue("leaf_bounds", {.subject = "/CN=bounds", .issuer = root, .not_before = "20300101000000Z",
                          .not_after = "20300102000000Z", .extensions = kClient});
    issue("leaf_nobc", {.subject = "/CN=under nobc", .issuer = &p["inter_nobc"], .extensions = kClient});
    issue("leaf_cafalse", {.subject = "/CN=under cafalse", .issuer = &p["inter_cafalse"], .extensions = kClient});
    issue("leaf_inter_expired", {.subject = "/CN=under old", .issuer = &p["inter_expired"], .extensions = kClient});
    issue("leaf_inter_future", {.subject = "/CN=under new", .issuer = &p["inter_future"], .extensions = kClient});
    issue("leaf_root_nobc", {.subject = "/CN=under root nobc", .issuer = &p["root_nobc"], .extensions = kClient});
    // Signed with PSS padding by an ordinary RSA key, so the padding has to be read from the
    // signature in the leaf and not from the issuer's key.
    issue("leaf_pss", {.subject = "/CN=pss", .issuer = &p["root_rsa"], .extensions = kClient, .rsa_pss = true});
    issue("leaf_ed", {.subject = "/CN=under ed", .issuer = &p["root_ed"], .extensions = kClient});
    issue("leaf_untrusted", {.subject = "/CN=stray", .issuer = &p["root_untrusted"], .extensions = kClient});
    issue("leaf_multi", {.subject = "/CN=multi", .issuer = root, .extensions = "extendedKeyUsage=serverAuth"});
  }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so the helpers below never
    // dereference a null map.
    if (!pki_) GTEST_SKIP() << "openssl missing";
  }
  // at() throws on a misspelt name, where operator[] would quietly insert an empty certificate and
  // spoil the test.
  static const PkiCert& c(const std::string& name) { return pki_->at(name); }
  // The order of names is the order of the chain, so the leaf must be named first.
  static std::vector<std::string> ders(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(c(n).der);
    return out;
  }
  static std::vector<std::string> pems(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(c(n).pem);
    return out;
  }
  // Derived from the DER form, while the check reads its roots from PEM; the two agree because the
  // fingerprint covers the certificate and not its text wrapping.
  static std::string fp(const std::string& name) { return core::x509::from_der(c(name).der).sha256_hex(); }

  static std::unique_ptr<std::map<std::string, PkiCert>> pki_;
};
std::unique_ptr<std::map<std::string, PkiCert>> CaTrust::pki_;

CAMatchResult match(const std::string& root_fp) { return {true, root_fp, std::nullopt}; }
CAMatchResult no(const std::string& reason) { return {false, std::nullopt, reason}; }

// The certificate with a letter in its notAfter time (the second UTCTime of
// the validity: tag 0x17, 13 bytes): DER that parses, a time that does not decode.
std::string with_bad_time(std::string der) {
  // The first match is taken as notBefore, so the search goes on one byte later to find notAfter.
  const auto before = der.find("\x17\x0d");
  const auto at = before == std::string::npos ? before : der.find("\x17\x0d", before + 1);
  // Stops the test loudly when there are not two such fields, for instance because a date from
  // 2050 on is written as GeneralizedTime, which has another tag.
  if (at == std::string::npos) throw std::runtime_error("no notAfter found");
  // Skipping 2 bytes of tag and length, offset 11 in YYMMDDHHMMSSZ is the last digit of the
  // seconds. One byte replaces another, so the enclosing DER lengths stay right and only the time
  // is broken.
  der[at + 2 + 11] = 'x';
  return der;
}

std::string to_pem(const std::string& der) {
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  const std::string b64 = core::base64_encode(der);
  // PEM bodies are wrapped at 64 characters. The last substr is cut at the end of the text, so 100
  // characters give lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

TEST_F(CaTrust, AValidityTimeThatDoesNotDecodeIsAParseErrorNotAnEscape) {
  // Only the time is set; the required usages and the depth keep their defaults.
  const ChainOptions at_now{.now = kNow};
  // The broken time sits once in the leaf and once in the intermediate, since every chain entry
  // must parse before anything else is judged.
  for (const auto& chain : {std::vector<std::string>{with_bad_time(c("leaf").der), c("inter").der},
                            std::vector<std::string>{c("leaf").der, with_bad_time(c("inter").der)}}) {
    const CAMatchResult r = verify_chain_against_trusted_roots(chain, pems({"root"}), at_now);
    EXPECT_FALSE(r.matched);
    // Only the start of the reason is compared, as more detail may follow. An absent reason
    // becomes an empty string and fails the expectation instead of throwing.
    EXPECT_TRUE(r.reason.value_or("").starts_with("chain parse error: certificate time does not decode"))
        << r.reason.value_or("");
  }
  // A trusted root of that kind is an unusable entry, skipped like any other.
  const CAMatchResult r = verify_chain_against_trusted_roots(
      ders({"leaf", "inter"}), {to_pem(with_bad_time(c("root").der))}, at_now);
  // The broken root was the only one, so skipping it leaves no roots at all, and that is the
  // reason reported.
  EXPECT_EQ(r.reason, "no valid trusted roots could be parsed");
}

TEST_F(CaTrust, VerdictTable) {
  struct Row {
    const char* name;
    std::vector<std::string> chain;
    std::vector<std::string> roots;
    ChainOptions options;
    CAMatchResult expected;
    bool openssl_agrees;  // cross-checked with openssl verify -partial_chain -purpose sslclient
  };
  const ChainOptions at_now{.now = kNow};
  // The reason for any leaf without clientAuth under the default options; quotes and brackets are
  // part of the compared text.
  const std::string no_client = "leaf missing required EKU(s): ['1.3.6.1.5.5.7.3.2']";
  // Rows with several faults pin the order of the tests, so a change of order shows up as another
  // reason. In the row on character order the leaf carries serverAuth, ending in 3.1, so 3.10 and
  // 3.2 remain, and 3.10 comes first because '1' sorts before '2'.
  const std::vector<Row> rows = {
      {"leaf via intermediate", ders({"leaf", "inter"}), pems({"root"}), at_now, match(fp("root")), true},
      {"leaf signed by the root", ders({"leaf_direct"}), pems({"root"}), at_now, match(fp("root")), true},
      {"order leaf, root, intermediate, extras ignored", ders({"leaf", "root", "leaf_any", "inter", "root_rsa"}),
       pems({"root"}), at_now, match(fp("root")), true},
      {"expired leaf", ders({"leaf_expired", "inter"}), pems({"root"}), at_now,
       no("leaf cert is not currently within its validity period"), true},
      {"not yet valid leaf", ders({"leaf_future", "inter"}), pems({"root"}), at_now,
       no("leaf cert is not currently within its validity period"), true},
      {"serverAuth only", ders({"leaf_server", "inter"}), pems({"root"}), at_now, no(no_client), true},
      {"usage before validity", ders({"leaf_expired_server", "inter"}), pems({"root"}), at_now, no(no_client), true},
      // Intended differences from openssl:
      {"no EKU is not any EKU", ders({"leaf_noeku", "inter"}), pems({"root"}), at_now, no(no_client), false},
      {"anyExtendedKeyUsage is no wildcard", ders({"leaf_any", "inter"}), pems({"root"}), at_now, no(no_client),
       false},
      {"no EKU passes without a requirement", ders({"leaf_noeku", "inter"}), pems({"root"}),
       {.required_leaf_ekus = {}, .now = kNow}, match(fp("root")), false},
      {"missing usages in character order", ders({"leaf_multi"}), pems({"root"}),
       {.required_leaf_ekus = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.10", "1.3.6.1.5.5.7.3.1"}, .now = kNow},
       no("leaf missing required EKU(s): ['1.3.6.1.5.5.7.3.10', '1.3.6.1.5.5.7.3.2']"), false},
      {"issuer found by signature despite another name", ders({"leaf", "inter_renamed"}), pems({"root"}), at_now,
       match(fp("root")), false},
      {"root without basicConstraints anchors", ders({"leaf_root_nobc"}), pems({"root_nobc"}), at_now,
       match(fp("root_nobc")), false},
      {"RSA-PSS signature", ders({"leaf_pss"}), pems({"root_rsa"}), at_now, match(fp("root_rsa")), true},
      {"Ed25519 issuer never verifies", ders({"leaf_ed"}), pems({"root_ed"}), at_now,
       no("chain does not anchor to a trusted root"), false},
      {"untrusted self-signed root in the chain", ders({"leaf_untrusted", "root_untrusted"}), pems({"root"}), at_now,
       no("chain does not anchor to a trusted root"), true},
      {"missing intermediate", ders({"leaf"}), pems({"root"}), at_now, no("chain does not anchor to a trusted root"),
       true},
      {"trusted leaf itself", ders({"leaf_self_trusted"}), pems({"leaf_self_trusted"}), at_now,
       match(fp("leaf_self_trusted")), false},
      {"depth 2 reaches the root", ders({"leaf_direct"}), pems({"root"}), {.now = kNow, .max_path_depth = 2},
       match(fp("root")), false},
      {"depth 1 does not", ders({"leaf_direct"}), pems({"root"}), {.now = kNow, .max_path_depth = 1},
       no("path-building depth exceeded"), false},
      {"depth 0 refuses even a trusted leaf", ders({"leaf_self_trusted"}), pems({"leaf_self_trusted"}),
       {.now = kNow, .max_path_depth = 0}, no("path-building depth exceeded"), false},
      {"depth 0 after the usage check", ders({"leaf_server"}), pems({"root"}), {.now = kNow, .max_path_depth = 0},
       no(no_client), false},
      {"intermediate without basicConstraints", ders({"leaf_nobc", "inter_nobc"}), pems({"root"}), at_now,
       no("intermediate is not a CA cert (BasicConstraints)"), true},
      {"intermediate with cA false", ders({"leaf_cafalse", "inter_cafalse"}), pems({"root"}), at_now,
       no("intermediate is not a CA cert (BasicConstraints)"), true},
      {"expired intermediate", ders({"leaf_inter_expired", "inter_expired"}), pems({"root"}), at_now,
       no("intermediate cert expired"), true},
      {"not yet valid intermediate", ders({"leaf_inter_future", "inter_future"}), pems({"root"}), at_now,
       no("intermediate cert expired"), true},
      {"expired root first, same key", ders({"leaf", "inter"}), pems({"root_expired_same_key", "root"}), at_now,
       no("trusted root is expired"), false},
      {"root tested before a faulty intermediate", ders({"leaf_nobc", "inter_nobc"}),
       pems({"root_expired_same_key"}), at_now, no("trusted root is expired"), false},
      {"good root among junk entries", ders({"leaf", "inter"}),
       {"junk", c("root").pem, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
        "\xc3\xa9" + c("root").pem},
       at_now, match(fp("root")), false},
      {"leaf at notBefore", ders({"leaf_bounds"}), pems({"root"}), at_now, match(fp("root")), false},
      {"leaf at notAfter", ders({"leaf_bounds"}), pems({"root"}), {.now = kNow + 86400}, match(fp("root")), false},
      {"leaf after notAfter", ders({"leaf_bounds"}), pems({"root"}), {.now = kNow + 86401},
       no("leaf cert is not currently within its validity period"), false},
      {"empty chain first", {}, {}, at_now, no("empty chain"), false},
      {"no roots", ders({"leaf"}), {}, at_now, no("no trusted roots configured"), false},
      {"no parsable root", ders({"leaf"}), {"junk", "\xc3\xa9"}, at_now,
       no("no valid trusted roots could be parsed"), false},
  };
  testing::TempDir dir("ca-trust");
  for (const auto& row : rows) {
    // The defaulted equality compares verdict, fingerprint and reason together, so a right refusal
    // with a wrong reason still fails.
    EXPECT_EQ(verify_chain_against_trusted_roots(row.chain, row.roots, row.options), row.expected) << row.name;
    // Rows that differ from openssl on purpose, or test limits of this check alone, stop here. The
    // rows that go on need a leaf and a set time, because both are dereferenced below.
    if (!row.openssl_agrees) continue;
    std::string roots, untrusted;
    for (const auto& r : row.roots) roots += r;
    // Starts at 1 because the leaf goes into a file of its own; the others are offered to openssl
    // as untrusted helpers.
    for (std::size_t i = 1; i < row.chain.size(); ++i) untrusted += core::x509::from_der(row.chain[i]).pem();
    const auto roots_file = dir.write("roots.pem", roots);
    const auto untrusted_file = dir.write("untrusted.pem", untrusted);
    const auto leaf_file = dir.write("leaf.pem", core::x509::from_der(row.chain[0]).pem());
    // The option -attime gives openssl the same clock as the row, and sslclient is its counterpart
    // to the clientAuth requirement. Errors are merged into the output, and the closing true hides
    // the failing exit status of a refused certificate.
    const std::string out = testing::shell_output(
        "openssl verify -partial_chain -purpose sslclient -attime " + std::to_string(*row.options.now) + " -CAfile " +
        roots_file.string() + (untrusted.empty() ? "" : " -untrusted " + untrusted_file.string()) + " " +
        leaf_file.string() + " 2>&1; true");
    // Only accept or refuse is compared, since openssl words its errors differently. The output is
    // printed on a mismatch to show its view.
    EXPECT_EQ(out.find(": OK\n") != std::string::npos, row.expected.matched) << row.name << ": " << out;
  }
}

TEST_F(CaTrust, ParseErrorsAndUndecodableKeys) {
  // The root is junk as well, so getting a chain parse error proves that the chain is parsed
  // before the roots.
  const auto bad = verify_chain_against_trusted_roots({c("leaf").der, "not der"}, {"junk"});
  EXPECT_FALSE(bad.matched);
  ASSERT_TRUE(bad.reason.has_value());
  EXPECT_EQ(bad.reason->rfind("chain parse error: ", 0), 0u) << *bad.reason;
  // One byte after a complete certificate must make the entry unparsable, not be ignored.
  const auto trailing = verify_chain_against_trusted_roots({c("leaf").der + "x"}, pems({"root"}));
  EXPECT_EQ(trailing.reason->rfind("chain parse error: ", 0), 0u);
  // Without `now`, today's clock: the PKI (2020 to ten years from now) is valid.
  EXPECT_TRUE(verify_chain_against_trusted_roots(ders({"leaf", "inter"}), pems({"root"})).matched);
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::ca_trust
