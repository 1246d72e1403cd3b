/*
 * Checks verify_entra_device_proof against a small PKI that openssl issues once for the suite. The
 * fixture keeps certificates with their private keys by short name, pop() signs a challenge with
 * one of those keys, and refusal() turns the outcome into text that can be compared. The first
 * test reads the fields of accepted proofs, the second damages a date inside a certificate, and
 * the last is a table that pins which check speaks first when an input has several faults.
 */
#include "cloud/enrollment/enrollment_lib_entra.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "core/bytes.h"
#include "core/pkey.h"
#include "core/x509.h"
#include "tests/fixtures/openssl_certs.h"

namespace talvenor::cloud::enrollment_lib::entra {
namespace {

namespace pkey = core::pkey;
using testing::CertKey;
using testing::PkiCert;
constexpr std::int64_t kNow = 1893456000;  // 2030-01-01
const std::string kNonce(32, '\x11');
const std::string kClient = "extendedKeyUsage=clientAuth";

class EntraProof : public ::testing::Test {
 protected:
  // Runs once, before the tests. Without openssl it returns early and leaves pki_ null, which
  // SetUp() reads as the sign to skip.
  static void SetUpTestSuite() {
    if (!testing::openssl_available()) return;
    auto& p = *(pki_ = std::make_unique<std::map<std::string, PkiCert>>());
    p["root"] = testing::issue_certificate({.subject = "/CN=Root", .extensions = "basicConstraints=critical,CA:true"});
    // The pointer stays good while more certificates are added, because std::map does not move its
    // nodes on insertion.
    const PkiCert* root = &p["root"];
    p["leaf"] = testing::issue_certificate({.subject = "/CN=dev-1/O=tenant-9", .issuer = root, .extensions = kClient});
    p["two_cn"] = testing::issue_certificate({.subject = "/CN=first/CN=second", .issuer = root, .extensions = kClient});
    p["no_o"] = testing::issue_certificate({.subject = "/CN=dev-2", .issuer = root, .extensions = kClient});
    p["no_cn"] = testing::issue_certificate({.subject = "/O=tenant", .issuer = root, .extensions = kClient});
    p["p384"] = testing::issue_certificate({.subject = "/CN=p384", .key = CertKey::kP384, .issuer = root, .extensions = kClient});
    p["rsa"] = testing::issue_certificate({.subject = "/CN=rsa", .key = CertKey::kRsa2048, .issuer = root, .extensions = kClient});
    p["ed"] = testing::issue_certificate({.subject = "/CN=ed", .key = CertKey::kEd25519, .issuer = root, .extensions = kClient});
    p["server"] = testing::issue_certificate({.subject = "/CN=srv", .issuer = root, .extensions = "extendedKeyUsage=serverAuth"});
    p["stray_root"] = testing::issue_certificate({.subject = "/CN=Stray", .extensions = "basicConstraints=critical,CA:true"});
  }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    if (!pki_) GTEST_SKIP() << "openssl missing";
  }
  static const PkiCert& c(const std::string& n) { return pki_->at(n); }
  // Base64 signature over the message with the key of the named certificate. The default message
  // is the domain tag followed by the raw nonce; a test passes another message, or another name
  // than the chain's leaf, to get a well-formed signature that must not verify.
  static std::string pop(const std::string& name, const std::string& message = challenge::DOMAIN_TAG + kNonce) {
    return core::base64_encode(pkey::sign(pkey::load_private_pem(c(name).key_pem), message));
  }
  // Catches EntraProofError alone, so an exception of another type escapes and fails the test
  // instead of passing for a refusal.
  static std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const EntraProofError& e) {
      return e.what();
    }
    return "ok";
  }
  static std::unique_ptr<std::map<std::string, PkiCert>> pki_;
};
std::unique_ptr<std::map<std::string, PkiCert>> EntraProof::pki_;

TEST_F(EntraProof, VerifiedProofReadsTheLeaf) {
  const std::string root_fp = core::x509::from_der(c("root").der).sha256_hex();
  const auto v = verify_entra_device_proof({c("leaf").der}, kNonce, pop("leaf"), {c("root").pem}, kNow);
  // The first two fields both come from the CN, the tenant from O, and the last is the fingerprint
  // of the root that anchored the chain.
  EXPECT_EQ(v, (VerifiedEntraProof{"dev-1", "dev-1", core::x509::from_der(c("leaf").der).sha256_hex(), "tenant-9",
                                   root_fp}));
  EXPECT_EQ(verify_entra_device_proof({c("two_cn").der}, kNonce, pop("two_cn"), {c("root").pem}, kNow).device_id,
            "first");
  // O is optional: without it the proof stands and tenant_id is unset.
  EXPECT_EQ(verify_entra_device_proof({c("no_o").der}, kNonce, pop("no_o"), {c("root").pem}, kNow).tenant_id,
            std::nullopt);
  EXPECT_EQ(verify_entra_device_proof({c("p384").der}, kNonce, pop("p384"), {c("root").pem}, kNow).subject_cn, "p384");
  EXPECT_EQ(verify_entra_device_proof({c("rsa").der}, kNonce, pop("rsa"), {c("root").pem}, kNow).subject_cn, "rsa");
  std::string spaced = pop("leaf");
  spaced.insert(8, " \n ");
  EXPECT_EQ(verify_entra_device_proof({c("leaf").der}, kNonce, spaced, {c("root").pem}, kNow).device_id, "dev-1");
}

TEST_F(EntraProof, ALeafTimeThatDoesNotDecodeIsARefusalNotAnEscape) {
  std::string der = c("leaf").der;
  // notAfter: the second UTCTime (tag 0x17, 13 bytes) of the validity.
  const auto before = der.find("\x17\x0d");
  ASSERT_NE(before, std::string::npos);
  // Starts one byte on, or the search would find notBefore again.
  const auto at = der.find("\x17\x0d", before + 1);
  ASSERT_NE(at, std::string::npos);
  // Two header bytes, then YYMMDDHHMMSSZ: offset 11 is the last digit of the seconds. The length
  // stays 13, so the structure still parses and just the time is bad.
  der[at + 2 + 11] = 'x';
  const std::string got = refusal([&] { verify_entra_device_proof({der}, kNonce, pop("leaf"), {c("root").pem}, kNow); });
  EXPECT_TRUE(got.starts_with("chain not trusted: chain parse error: certificate time does not decode")) << got;
}

TEST_F(EntraProof, RefusalsInOrder) {
  const std::string root = c("root").pem;
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  // Several rows carry later faults that must stay unreported. The "!!" signature is not even
  // base64, but at 4102444800 (2100-01-01) the leaf has expired and the chain is refused first.
  // The no_cn leaf with another key's signature is refused for the signature, so the CN is read
  // after the PoP. "QUJ" has three characters, not a multiple of four, hence the padding error; an
  // empty signature decodes to nothing and fails at verification instead.
  const Row rows[] = {
      {"empty chain first", [&] { verify_entra_device_proof({}, "", "", {}, kNow); }, "empty chain"},
      {"no roots", [&] { verify_entra_device_proof({c("leaf").der}, kNonce, "", {}, kNow); }, "no trusted roots configured"},
      {"empty nonce before the chain", [&] { verify_entra_device_proof({"junk"}, "", "", {root}, kNow); },
       "empty challenge nonce"},
      {"untrusted chain, good PoP",
       [&] { verify_entra_device_proof({c("leaf").der}, kNonce, pop("leaf"), {c("stray_root").pem}, kNow); },
       "chain not trusted: chain does not anchor to a trusted root"},
      {"no clientAuth", [&] { verify_entra_device_proof({c("server").der}, kNonce, pop("server"), {root}, kNow); },
       "chain not trusted: leaf missing required EKU(s): ['1.3.6.1.5.5.7.3.2']"},
      {"outside validity, signature not looked at",
       [&] { verify_entra_device_proof({c("leaf").der}, kNonce, "!!", {root}, 4102444800); },
       "chain not trusted: leaf cert is not currently within its validity period"},
      {"bad base64", [&] { verify_entra_device_proof({c("leaf").der}, kNonce, "QUJ", {root}, kNow); },
       "PoP: signature not valid base64: Incorrect padding"},
      {"empty signature", [&] { verify_entra_device_proof({c("leaf").der}, kNonce, "", {root}, kNow); },
       "PoP: signature does not verify"},
      {"nonce without the tag", [&] { verify_entra_device_proof({c("leaf").der}, kNonce, pop("leaf", kNonce), {root}, kNow); },
       "PoP: signature does not verify"},
      {"Ed25519 leaf", [&] { verify_entra_device_proof({c("ed").der}, kNonce, "AAAA", {root}, kNow); },
       "unsupported leaf key type"},
      {"no CN after a good PoP", [&] { verify_entra_device_proof({c("no_cn").der}, kNonce, pop("no_cn"), {root}, kNow); },
       "leaf missing subject CN"},
      {"no CN with a bad PoP", [&] { verify_entra_device_proof({c("no_cn").der}, kNonce, pop("leaf"), {root}, kNow); },
       "PoP: signature does not verify"},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(r.call), r.expected) << r.name;
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::entra
