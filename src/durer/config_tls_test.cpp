#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/logging_fake.h"
#include "core/x509.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z
constexpr std::int64_t kDay = 24 * 3600;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(DurerTls, GeneratedPairAsOpensslReadsIt) {
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  talvenor::testing::TempDir dir;
  const fs::path key = dir.path() / "a" / "b" / "key.pem";
  const fs::path cert = dir.path() / "a" / "b" / "cert.pem";
  generate_tls_pair(key, cert, kNow);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(cert), 0644u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(slurp(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  const std::string text = run("openssl x509 -noout -text -in '" + cert.string() + "'");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = localhost, O = QCM2 Durer"), std::string::npos) << text;
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2030 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 2031 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment"),
            std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: critical\n                TLS Web Server Authentication"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
  EXPECT_EQ(text.find("Key Identifier"), std::string::npos);
  EXPECT_EQ(text.find("X509v3 Subject Alternative Name: critical"), std::string::npos);
  const std::string asn1 = run("openssl asn1parse -in '" + cert.string() + "'");
  EXPECT_NE(asn1.find("UTF8STRING        :localhost"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("UTF8STRING        :QCM2 Durer"), std::string::npos);
  EXPECT_NE(run("openssl pkey -check -noout -in '" + key.string() + "' 2>&1").find("Key is valid"), std::string::npos);

  EXPECT_TRUE(is_generated_cert_file(cert));
  EXPECT_EQ(tls_cert_problem(cert, key, kNow), std::nullopt);
  EXPECT_EQ(tls_cert_problem(cert, key, kNow - 1), CERT_NOT_YET_VALID);
  EXPECT_EQ(tls_cert_problem(cert, key, kNow + 365 * kDay), CERT_EXPIRED);
  EXPECT_EQ(tls_cert_problem(cert, key, kNow + 335 * kDay), CERT_EXPIRES_SOON);  // exactly 30 days left
  EXPECT_EQ(tls_cert_problem(cert, key, kNow + 335 * kDay - 1), std::nullopt);
}

TEST(DurerTls, ProblemsOfForeignFiles) {
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  using talvenor::testing::CertKey;
  using talvenor::testing::issue_certificate;
  talvenor::testing::TempDir dir;
  const auto ec = issue_certificate({.subject = "/CN=ec", .key = CertKey::kP256});
  const auto ed = issue_certificate({.subject = "/CN=ed", .key = CertKey::kEd25519});
  const auto other = issue_certificate({.subject = "/CN=other"});
  const auto expired = issue_certificate({.subject = "/CN=old", .not_after = "20210101000000Z"});
  const fs::path missing = dir.path() / "missing.pem";
  struct Case {
    std::string name;
    fs::path cert;
    fs::path key;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"ec pair", dir.write("ec.crt", ec.pem), dir.write("ec.key", ec.key_pem), std::nullopt},
      {"ed25519 pair", dir.write("ed.crt", ed.pem), dir.write("ed.key", ed.key_pem), std::nullopt},
      {"two certificates, first counts", dir.write("two.crt", ec.pem + other.pem), dir.path() / "ec.key",
       std::nullopt},
      {"mismatch", dir.path() / "ec.crt", dir.write("other.key", other.key_pem), KEY_MISMATCH},
      {"expired", dir.write("old.crt", expired.pem), dir.write("old.key", expired.key_pem), CERT_EXPIRED},
      {"missing cert", missing, dir.path() / "ec.key", CERT_UNREADABLE},
      {"missing key", dir.path() / "ec.crt", missing, KEY_UNREADABLE},
      {"der instead of pem", dir.write("der.crt", ec.der), dir.path() / "ec.key", CERT_UNREADABLE},
      {"armour around garbage",
       dir.write("junk.crt", "-----BEGIN CERTIFICATE-----\nnot base64!!\n-----END CERTIFICATE-----\n"),
       dir.path() / "ec.key", CERT_UNREADABLE},
      {"truncated", dir.write("cut.crt", ec.pem.substr(0, ec.pem.size() / 2)), dir.path() / "ec.key",
       CERT_UNREADABLE},
      {"2 MiB certificate file", dir.write("big.crt", ec.pem + std::string(2 << 20, '\n')), dir.path() / "ec.key",
       CERT_UNREADABLE},
      {"key is a folder", dir.path() / "ec.crt", dir.path(), KEY_UNREADABLE},
  };
  for (const Case& c : cases) EXPECT_EQ(tls_cert_problem(c.cert, c.key, kNow), c.want) << c.name;

  // A key under a pass phrase is unreadable, and nothing is asked.
  const fs::path enc = dir.path() / "enc.key";
  run("openssl pkey -in '" + (dir.path() / "ec.key").string() + "' -aes256 -passout pass:pw -out '" + enc.string() +
      "'");
  ASSERT_NE(slurp(enc).find("ENCRYPTED"), std::string::npos);
  EXPECT_EQ(tls_cert_problem(dir.path() / "ec.crt", enc, kNow), KEY_UNREADABLE);
}

TEST(DurerTls, RecognisesOnlyTheAgentsOwnSubject) {
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  using talvenor::testing::issue_certificate;
  const struct {
    std::string subject;
    bool want;
  } cases[] = {
      {"/CN=localhost/O=QCM2 Durer", true},  {"/O=QCM2 Durer/CN=localhost", true},
      {"/CN=localhost/O=QCM2 Durer/OU=x", false}, {"/CN=Localhost/O=QCM2 Durer", false},
      {"/CN=localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_generated_cert_pem(issue_certificate({.subject = c.subject}).pem), c.want)
      << c.subject;
  const auto root = issue_certificate({.subject = "/CN=Root"});
  EXPECT_FALSE(is_generated_cert_pem(issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer", .issuer = &root}).pem));
  EXPECT_FALSE(is_generated_cert_pem("garbage"));
}

class DurerEnsureTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DURER_SSL_KEYFILE", (dir_.path() / "own" / "key.pem").c_str(), 1);
    ::setenv("DURER_SSL_CERTFILE", (dir_.path() / "own" / "cert.pem").c_str(), 1);
    ::setenv("DURER_DOMAIN_KEY_PATH", (dir_.path() / "dkey.pem").c_str(), 1);
    ::setenv("DURER_DOMAIN_CERT_PATH", (dir_.path() / "dcert.pem").c_str(), 1);
    upkeep_.now = [this] { return now_; };
    upkeep_.ensure_trusted = [this](const fs::path& p) { offered_.push_back(p); };
  }
  void TearDown() override {
    for (const char* n : {"DURER_SSL_KEYFILE", "DURER_SSL_CERTFILE", "DURER_DOMAIN_KEY_PATH", "DURER_DOMAIN_CERT_PATH"})
      ::unsetenv(n);
  }
  fs::path key() const { return dir_.path() / "own" / "key.pem"; }
  fs::path cert() const { return dir_.path() / "own" / "cert.pem"; }

  testing::ScopedSettingsReset reset_;
  talvenor::testing::TempDir dir_;
  std::int64_t now_ = kNow;
  std::vector<fs::path> offered_;
  TlsUpkeep upkeep_;
};

TEST_F(DurerEnsureTls, GeneratesKeepsAndRenewsItsOwnPair) {
  core::logging::ScopedCapture cap("durer.core.config");
  ensure_tls_certs(true, upkeep_);
  EXPECT_TRUE(cap.contains("Generated TLS certificate: " + cert().string()));
  ASSERT_EQ(offered_, std::vector<fs::path>{cert()});
  const std::string first = slurp(cert());

  cap.clear();
  ensure_tls_certs(false, upkeep_);  // a good pair is kept, nothing logged, no offer
  EXPECT_EQ(slurp(cert()), first);
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_EQ(offered_.size(), 1u);

  now_ = kNow + 340 * kDay;  // within the last 30 days: renewed
  ensure_tls_certs(false, upkeep_);
  EXPECT_TRUE(cap.contains("TLS certificate " + cert().string() + ": certificate expires soon. Generating a new one."));
  EXPECT_NE(slurp(cert()), first);
  EXPECT_EQ(tls_cert_problem(cert(), key(), now_), std::nullopt);
}

TEST_F(DurerEnsureTls, ForeignPairWithProblemIsKeptUnreadableIsReplaced) {
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  const auto old = talvenor::testing::issue_certificate({.subject = "/CN=mine", .not_after = "20210101000000Z"});
  fs::create_directories(cert().parent_path());
  dir_.write("own/cert.pem", old.pem);
  dir_.write("own/key.pem", old.key_pem);
  core::logging::ScopedCapture cap("durer.core.config");
  ensure_tls_certs(true, upkeep_);
  EXPECT_TRUE(cap.contains("TLS certificate " + cert().string() +
                           ": certificate expired. It was not generated by the agent, so it is kept; replace it."));
  EXPECT_EQ(slurp(cert()), old.pem);
  EXPECT_EQ(offered_.size(), 1u);

  dir_.write("own/cert.pem", "garbage");
  ensure_tls_certs(false, upkeep_);
  EXPECT_TRUE(cap.contains(": certificate unreadable. Generating a new one."));
  EXPECT_TRUE(is_generated_cert_file(cert()));
}

TEST_F(DurerEnsureTls, DomainPairIsCopiedAndNeverRegenerated) {
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  const auto dom = talvenor::testing::issue_certificate({.subject = "/CN=agent", .not_after = "20210101000000Z"});
  dir_.write("dkey.pem", dom.key_pem);
  dir_.write("dcert.pem", dom.pem);
  ::chmod((dir_.path() / "dkey.pem").c_str(), 0644);
  core::logging::ScopedCapture cap("durer.core.config");
  ensure_tls_certs(true, upkeep_);
  EXPECT_EQ(slurp(cert()), dom.pem);
  EXPECT_EQ(slurp(key()), dom.key_pem);
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_TRUE(cap.contains("Using domain-distributed certificate: " + (dir_.path() / "dcert.pem").string()));
  EXPECT_TRUE(cap.contains(": certificate expired. It is not replaced automatically; distribute a new one."));
  EXPECT_EQ(offered_.size(), 1u);
}

TEST_F(DurerEnsureTls, TrustFailuresAreLoggedExitRequestPasses) {
  struct Exit {
    int status;
  };
  upkeep_.ensure_trusted = [](const fs::path&) { throw std::runtime_error("store locked"); };
  core::logging::ScopedCapture cap("durer.core.config");
  EXPECT_NO_THROW(ensure_tls_certs(true, upkeep_));
  EXPECT_TRUE(cap.contains("Error during certificate trust installation: store locked"));
  upkeep_.ensure_trusted = [](const fs::path&) { throw Exit{1}; };
  EXPECT_THROW(ensure_tls_certs(true, upkeep_), Exit);
  upkeep_.ensure_trusted = nullptr;
  ensure_tls_certs(true, upkeep_);
  EXPECT_TRUE(cap.contains("Certificate trust management not available: "));
}

TEST(DurerTls, ExpandUser) {
  const char* home = ::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(expand_user("~/x/y"), fs::path(std::string(home) + "/x/y"));
  EXPECT_EQ(expand_user("/abs/~"), fs::path("/abs/~"));
  EXPECT_EQ(expand_user("~other/x"), fs::path("~other/x"));
}

}  // namespace
}  // namespace talvenor::durer
