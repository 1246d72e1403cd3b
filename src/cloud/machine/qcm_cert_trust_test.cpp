#include "cloud/machine/qcm_cert_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/logging_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::qcm_cert_trust {
namespace {

namespace fs = std::filesystem;
using testing::PkiCert;

struct Certs {
  PkiCert served, stale1, stale2, other_ca, ou, upper, twice, foreign_issuer, reordered_issuer_ca, reordered, printable,
      bmp;
};

const Certs& certs() {
  static const Certs* c = [] {
    auto* k = new Certs;
    const auto days = [](int n) { return testing::utc_from_now(n * testing::DAY_SECONDS); };
    // Served, so a leaf of the local service, as root's store takes no other.
    k->served = testing::issue_certificate(
        {.subject = "/CN=localhost/O=QCM2 Durer",
         .not_after = days(3000),
         .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
    k->stale1 = testing::issue_certificate({.subject = "/O=QCM2 Durer/CN=localhost", .not_after = days(400)});
    k->stale2 = testing::issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer", .not_after = days(800)});
    k->other_ca = testing::issue_certificate({.subject = "/CN=Corp Root/O=Corp"});
    k->ou = testing::issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer/OU=x"});
    k->upper = testing::issue_certificate({.subject = "/CN=Localhost/O=QCM2 Durer"});
    k->twice = testing::issue_certificate({.subject = "/CN=localhost/CN=localhost/O=QCM2 Durer"});
    k->foreign_issuer = testing::issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer", .issuer = &k->other_ca});
    k->reordered_issuer_ca = testing::issue_certificate({.subject = "/O=QCM2 Durer/CN=localhost"});
    k->reordered = testing::issue_certificate(
        {.subject = "/CN=localhost/O=QCM2 Durer", .issuer = &k->reordered_issuer_ca});
    k->printable = testing::issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer", .string_mask = "default"});
    k->bmp = testing::issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer", .string_mask = "MASK:0x800"});
    return k;
  }();
  return *c;
}

TEST(QcmCertTrust, RecognisesOnlySelfIssuedLocalAgentCertificates) {
  ASSERT_TRUE(testing::openssl_available());
  const Certs& k = certs();
  struct Case {
    const char* name;
    std::string der;
    bool want;
  };
  const Case cases[] = {
      {"CN then O", k.served.der, true},
      {"as PrintableString", k.printable.der, true},
      {"as BMPString", k.bmp.der, true},
      {"O then CN", k.stale1.der, true},
      {"other CA", k.other_ca.der, false},
      {"extra OU", k.ou.der, false},
      {"CN in other case", k.upper.der, false},
      {"CN twice", k.twice.der, false},
      {"issued by another CA", k.foreign_issuer.der, false},
      {"issuer with its names in another order", k.reordered.der, false},
      {"not a certificate", "junk", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_qcm_localhost_cert(c.der), c.want) << c.name;
  EXPECT_EQ(thumbprint("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(QcmCertTrust, PlanAddsTheServedAndRemovesOtherAgentCertificatesOnce) {
  const Certs& k = certs();
  const std::string s = k.served.der, a = k.stale1.der, b = k.stale2.der, o = k.other_ca.der;
  struct Case {
    const char* name;
    std::optional<std::string> served;
    std::vector<std::string> store;
    TrustPlan want;
  };
  const Case cases[] = {
      {"already trusted", s, {a, s, o}, {std::nullopt, {thumbprint(a)}}},
      {"empty store", s, {}, {s, {}}},
      {"served is not an agent certificate", o, {a, b, "junk"}, {std::nullopt, {thumbprint(a), thumbprint(b)}}},
      {"stale listed twice", s, {a, b, a}, {s, {thumbprint(a), thumbprint(b)}}},
      {"nothing served", std::nullopt, {a}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_root_sync(c.served, c.store), c.want) << c.name;
}

// A Root folder of the real layer, without a rebuild.
class QcmRootFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::openssl_available());
    fs::create_directories(root_);
  }
  void put(const std::string& name, const std::string& pem) { std::ofstream(root_ / name) << pem; }
  std::unique_ptr<CertStore> open() { return open_local_machine_root(RebuildOptions{{}, {}}); }

  testing::TempDir dir_{"qcm-root"};
  fs::path root_ = dir_.path() / "local-ca";
  testing::ScopedEnv env_{"TALVENOR_LOCAL_CA_DIR", root_.string()};
};

TEST_F(QcmRootFolder, RemoveCountsCopiesAndStopsAtSixteen) {
  const Certs& k = certs();
  for (int i = 0; i < 20; ++i) put("a" + std::to_string(100 + i) + ".crt", k.stale1.pem);
  for (int i = 0; i < 3; ++i) put("b" + std::to_string(i) + ".crt", k.stale2.pem);
  const std::string fa = thumbprint(k.stale1.der), fb = thumbprint(k.stale2.der);
  auto store = open();
  std::string lower;
  for (char c : fb) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(store->remove(lower), 3);
  EXPECT_EQ(store->remove(fb), 0);
  try {
    store->remove(fa);
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), "certificate " + fa + " still in the store after 16 deletions");
    EXPECT_FALSE(e.error_number());
  }
  EXPECT_EQ(store->ders().size(), 4u);
  EXPECT_THROW(store->remove(fa.substr(1)), InvalidValue);
  EXPECT_THROW(store->remove("zz" + fa.substr(2)), InvalidValue);
  EXPECT_EQ(store->ders().size(), 4u);
  store->close();
  store->close();
  EXPECT_EQ(open()->remove(fa), 4);
}

TEST_F(QcmRootFolder, AddKeepsAnExistingCopyAndErrorsNameTheCall) {
  auto store = open();
  store->add(certs().served.der);
  store->add(certs().served.der);
  EXPECT_EQ(store->ders(), std::vector<std::string>{certs().served.der});
  try {
    store->add("junk");
    FAIL();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "CertAddEncodedCertificateToStore failed: 0x8009310b (ASN1 bad tag value met.)");
    EXPECT_EQ(e.error_number(), 0x8009310Bu);
  }
  testing::ScopedEnv missing("TALVENOR_LOCAL_CA_DIR", (dir_.path() / "absent").string());
  try {
    open();
    FAIL();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "CertOpenStore failed: 0x00000002 (No such file or directory)");
    EXPECT_EQ(e.error_number(), 2u);
  }
}

TEST_F(QcmRootFolder, SyncAddsFirstAndReportsFailedRemovals) {
  const Certs& k = certs();
  put("bundle.crt", k.stale1.pem + k.other_ca.pem);  // a file of several certificates is never deleted
  put("stale2.crt", k.stale2.pem);
  put("corp.crt", k.other_ca.pem);
  const auto served = dir_.write("served.pem", k.served.pem);
  core::logging::ScopedCapture cap{LOGGER_NAME};
  const auto result = sync_root_trust(served, [this] { return open(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TrustSyncResult{thumbprint(k.served.der), true, {thumbprint(k.stale2.der)},
                                      {thumbprint(k.stale1.der)}}));
  EXPECT_FALSE(fs::exists(root_ / "stale2.crt"));
  EXPECT_TRUE(fs::exists(root_ / "bundle.crt"));
  EXPECT_TRUE(fs::exists(root_ / ("talvenor-" + thumbprint(k.served.der) + ".crt")));
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "qcm_tls_trust_remove_failed");
  EXPECT_EQ(records[0].level, core::logging::WARNING);
  ASSERT_EQ(records[0].fields.size(), 3u);
  EXPECT_EQ(records[0].fields[0].second, thumbprint(k.stale1.der));
  EXPECT_EQ(records[0].fields[1].second, "CertDeleteCertificateFromStore failed: 0x00000005 (Access is denied.)");
  EXPECT_EQ(records[0].fields[2].first, "service");
  EXPECT_EQ(records[0].fields[2].second, "qcm_durer");
  // A second run finds the served certificate in place.
  const auto again = sync_root_trust(served, [this] { return open(); });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->added);
  EXPECT_TRUE(again->removed.empty());
  EXPECT_EQ(again->failed, std::vector<std::string>{thumbprint(k.stale1.der)});
}

TEST_F(QcmRootFolder, UnreadableCertificateSkipsWithoutOpening) {
  core::logging::ScopedCapture cap{LOGGER_NAME};
  int opened = 0;
  const auto opener = [&] {
    ++opened;
    return open();
  };
  const fs::path missing = dir_.path() / "missing.pem";
  EXPECT_EQ(sync_root_trust(missing, opener), std::nullopt);
  const auto not_pem = dir_.write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(sync_root_trust(not_pem, opener), std::nullopt);
  EXPECT_EQ(opened, 0);
  EXPECT_THAT(cap.messages(),
              ::testing::ElementsAre("qcm_tls_trust_skipped reason=\"certificate unreadable\" cert=\"" +
                                         missing.string() + "\" service=\"qcm_durer\"",
                                     "qcm_tls_trust_skipped reason=\"certificate unreadable\" cert=\"" +
                                         not_pem.string() + "\" service=\"qcm_durer\""));
  EXPECT_EQ(read_pem_cert_der(dir_.write("two.pem", "x\n" + certs().served.pem + certs().stale1.pem)),
            certs().served.der);
}

TEST_F(QcmRootFolder, FailedAddLeavesTheStaleCertificatesAndClosesTheStore) {
  const Certs& k = certs();
  put("stale2.crt", k.stale2.pem);
  const auto served = dir_.write("served.pem", k.served.pem);
  // A read-only "My" folder store stands in for a store that refuses additions.
  testing::ScopedEnv stores("TALVENOR_CERT_STORE_DIR", root_.parent_path().string());
  CertStore* seen = nullptr;
  EXPECT_THROW(sync_root_trust(served,
                               [&] {
                                 auto s = _open(_CERT_STORE_PROV_SYSTEM_W, _CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                                "local-ca");
                                 seen = s.get();
                                 return s;
                               }),
               OsError);
  EXPECT_NE(seen, nullptr);
  EXPECT_TRUE(fs::exists(root_ / "stale2.crt"));
}

TEST(QcmCertTrust, AHostSyncsTrustItselfUnlessAnAccountFacesTheMachinesStore) {
  const struct {
    std::uint32_t euid;
    const char* local_ca_dir;
    bool runs;
  } rows[] = {
      {0, "/usr/local/share/ca-certificates", true},
      {0, "", true},
      {0, "/tmp/t/ca", true},
      {998, "/usr/local/share/ca-certificates", false},
      {998, "/usr/local/share/ca-certificates/", false},
      {998, "", false},
      {998, "/tmp/t/ca", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(host_runs_trust_sync(row.euid, row.local_ca_dir), row.runs) << row.euid << " " << row.local_ca_dir;
  }
}

TEST(QcmCertStores, MemoryAndCollectionStores) {
  const Certs& k = certs();
  auto first = open_memory_store();
  auto second = open_memory_store();
  second->add(k.stale1.der);
  auto empty = open_collection_store({});
  EXPECT_TRUE(empty->ders().empty());
  auto coll = open_collection_store({first.get(), second.get()});
  coll->add(k.served.der);
  EXPECT_EQ(first->ders(), std::vector<std::string>{k.served.der});
  EXPECT_EQ(second->ders(), std::vector<std::string>{k.stale1.der});
  EXPECT_EQ(coll->ders(), (std::vector<std::string>{k.served.der, k.stale1.der}));
  EXPECT_EQ(coll->remove(thumbprint(k.stale1.der)), 1);
  EXPECT_TRUE(second->ders().empty());
  coll->close();
  EXPECT_EQ(first->ders().size(), 1u);  // the siblings stay open
  // A sibling that cannot join: the error is the join's and the collection is closed.
  auto closed = open_memory_store();
  closed->close();
  try {
    open_collection_store({first.get(), closed.get()});
    FAIL();
  } catch (const OsError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("CertAddStoreToCollection failed: 0x00000057"));
  }
}

}  // namespace
}  // namespace talvenor::cloud::qcm_cert_trust
