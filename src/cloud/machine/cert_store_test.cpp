#include "cloud/machine/cert_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pkey.h"
#include "platform/machine_cert_store_fake.h"
#include "tests/fixtures/openssl_certs.h"

namespace talvenor::cloud::cert_store {
namespace {

using ::testing::HasSubstr;
using mcs::FakeBackend;
using mcs::FakeKeyScript;
using testing::CertKey;
using testing::IssueRequest;
using testing::PkiCert;

constexpr const char* CA_EXT = "basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign";
constexpr const char* GUID_CN = "0b4e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

struct Pki {
  PkiCert root, inter, host_rsa, guid_ec, other_ec, server_only, no_eku, expired;
};

const Pki& pki() {
  static const Pki* p = [] {
    auto* k = new Pki;
    k->root = testing::issue_certificate({.subject = "/CN=Corp Root/O=Corp", .extensions = CA_EXT});
    k->inter = testing::issue_certificate({.subject = "/CN=Corp Issuing/O=Corp", .issuer = &k->root, .extensions = CA_EXT});
    const auto leaf = [&](std::string subject, CertKey key, std::string not_after, std::string ext) {
      IssueRequest r;
      r.subject = std::move(subject);
      r.key = key;
      r.issuer = &k->inter;
      r.not_after = std::move(not_after);
      r.extensions = std::move(ext);
      return testing::issue_certificate(r);
    };
    k->host_rsa = leaf("/CN=WS17.corp.example", CertKey::kRsa2048, "20390101000000Z",
                       "extendedKeyUsage=clientAuth,serverAuth");
    k->guid_ec = leaf(std::string("/CN=") + GUID_CN, CertKey::kP256, "20400101000000Z", "extendedKeyUsage=clientAuth");
    k->other_ec = leaf("/CN=other.corp.example", CertKey::kP256, "20380101000000Z", "extendedKeyUsage=clientAuth");
    k->server_only = leaf("/CN=ws17-web", CertKey::kP256, "20400101000000Z", "extendedKeyUsage=serverAuth");
    k->no_eku = leaf("/CN=ws17-plain", CertKey::kP256, "20400101000000Z", "");
    k->expired = leaf("/CN=ws17-old", CertKey::kP256, "20210101000000Z", "extendedKeyUsage=clientAuth");
    return k;
  }();
  return *p;
}

FakeKeyScript cng(const PkiCert& c) {
  FakeKeyScript s;
  s.private_key_pem = c.key_pem;
  return s;
}

core::pkey::Key public_key(const PkiCert& c) { return core::x509::from_der(c.der).public_key(); }

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::openssl_available());
    (void)pki();
  }
  Module::Deps deps() {
    Module::Deps d;
    d.backend = &fake_;
    d.clock = &clock_;
    d.hostname = [this] { return hostname_; };
    return d;
  }
  FakeBackend fake_;
  core::FakeClock clock_;
  std::string hostname_ = "ws17";
};

// ---------------------------------------------------------------- predicates

TEST_F(CertStoreTest, ParseRefusesWhatIsNotOneDerCertificate) {
  const std::string& der = pki().host_rsa.der;
  EXPECT_TRUE(_parse_cert(der));
  for (const std::string& bad : {std::string(), pki().host_rsa.pem, der.substr(0, der.size() - 1), der + "x"}) {
    EXPECT_FALSE(_parse_cert(bad));
  }
}

// host_rsa with a letter in its notAfter time: DER that decodes, a time that does not.
std::string bad_time_cert() {
  std::string der = pki().host_rsa.der;
  const auto at = der.find("390101000000Z");
  if (at == std::string::npos) throw std::runtime_error("no notAfter found");
  der[at + 11] = 'x';
  return der;
}

TEST_F(CertStoreTest, CertificateWithAnUndecodableTimeIsSkippedNotTheEndOfTheScan) {
  const std::string bad = bad_time_cert();
  EXPECT_FALSE(_parse_cert(bad));
  fake_.set_store("My", {bad, pki().other_ec.der});
  fake_.set_key(bad, cng(pki().host_rsa));
  fake_.set_key(pki().other_ec.der, cng(pki().other_ec));
  Module m(deps());
  const auto best = m.find_adcs_client_auth_cert();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->der, pki().other_ec.der);
  EXPECT_EQ(m.list_adcs_client_auth_certs()->size(), 1u);
  const auto report = m.inspect_adcs_certs();
  EXPECT_EQ(report["reason"], "");
  EXPECT_EQ(report["total_certs"], 2);
  EXPECT_EQ(report["candidates"].size(), 1u);
}

TEST_F(CertStoreTest, ClientAuthUsageAndValidityBounds) {
  const auto any_only = testing::issue_certificate({.subject = "/CN=any", .extensions = "extendedKeyUsage=anyExtendedKeyUsage"});
  struct Case {
    const std::string* der;
    bool client_auth;
  };
  const Case cases[] = {{&pki().host_rsa.der, true}, {&pki().server_only.der, false}, {&pki().no_eku.der, false},
                        {&any_only.der, false},      {&pki().guid_ec.der, true}};
  for (const auto& c : cases) EXPECT_EQ(_cert_has_client_auth_eku(*_parse_cert(*c.der)), c.client_auth);
  const auto cert = *_parse_cert(pki().host_rsa.der);
  const auto nb = cert.not_before(), na = cert.not_after();
  EXPECT_TRUE(_cert_is_currently_valid(cert, nb));
  EXPECT_TRUE(_cert_is_currently_valid(cert, na));
  EXPECT_FALSE(_cert_is_currently_valid(cert, nb - 1));
  EXPECT_FALSE(_cert_is_currently_valid(cert, na + 1));
}

TEST_F(CertStoreTest, CommonNameFingerprintAndKeyAlgorithm) {
  const auto two = testing::issue_certificate({.subject = "/CN=first/CN=second"});
  const auto none = testing::issue_certificate({.subject = "/O=Corp"});
  const auto ed = testing::issue_certificate({.subject = "/CN=ed", .key = CertKey::kEd25519});
  const auto p384 = testing::issue_certificate({.subject = "/CN=p384", .key = CertKey::kP384});
  EXPECT_EQ(_cert_cn(*_parse_cert(two.der)), "first");
  EXPECT_EQ(_cert_cn(*_parse_cert(none.der)), "");
  EXPECT_EQ(_cert_cn(*_parse_cert(pki().host_rsa.der)), "WS17.corp.example");
  const std::string fp = _sha256_hex(pki().root.der);
  EXPECT_EQ(fp, core::x509::from_der(pki().root.der).sha256_hex());
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(_key_algo(*_parse_cert(pki().host_rsa.der)), "RSA");
  EXPECT_EQ(_key_algo(*_parse_cert(pki().guid_ec.der)), "EC (secp256r1)");
  EXPECT_EQ(_key_algo(*_parse_cert(p384.der)), "EC (secp384r1)");
  EXPECT_EQ(_key_algo(*_parse_cert(ed.der)), "Ed25519PublicKey");
  EXPECT_TRUE(_is_rsa(*_parse_cert(pki().host_rsa.der)));
  EXPECT_FALSE(_is_rsa(*_parse_cert(pki().guid_ec.der)));
  EXPECT_EQ(der_to_b64(""), "");
  EXPECT_EQ(der_to_b64(pki().root.der), core::base64_encode(pki().root.der));
  EXPECT_EQ(der_to_b64(pki().root.der).find('\n'), std::string::npos);
}

TEST(CertStoreRank, HostNameContainedThenNonGuidThenExpiry) {
  struct Case {
    std::optional<std::string> cn;
    std::optional<std::string> host;
    Rank rank;
  };
  const Case cases[] = {
      {"WS17.corp.example", "ws17", {1, 1, 5}},
      {"WS17.corp.example", "ws1", {1, 1, 5}},
      {"srv-ws17", "ws17", {1, 1, 5}},
      {"ws-17", "ws17", {0, 1, 5}},
      {"ws17", "", {0, 1, 5}},
      {"ws17", std::nullopt, {0, 1, 5}},
      {"0B4E2F6A-1C3D-4E5F-8A9B-0C1D2E3F4A5B", "ws17", {0, 0, 5}},
      {"0b4e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b\n", "ws17", {0, 0, 5}},
      {"{0b4e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b}", "ws17", {0, 1, 5}},
      {"x0b4e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "ws17", {0, 1, 5}},
      {"0b4e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b\n\n", "ws17", {0, 1, 5}},
      {"0b4e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5", "ws17", {0, 1, 5}},
      {"", "ws17", {0, 1, 5}},
      {std::nullopt, "ws17", {0, 1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn.value_or("<none>") + " / " + c.host.value_or("<none>"));
    EXPECT_EQ(_cert_rank(c.cn, c.host, 5), c.rank);
  }
  // The order the selection takes: third, first, second.
  std::vector<Rank> ranks{{1, 0, 100}, {0, 1, 300}, {1, 1, 50}};
  std::stable_sort(ranks.begin(), ranks.end(), std::greater<>());
  EXPECT_EQ(ranks, (std::vector<Rank>{{1, 1, 50}, {1, 0, 100}, {0, 1, 300}}));
}

// ---------------------------------------------------------------- store bindings

TEST_F(CertStoreTest, OpenFailureLogsTheCodeAndOffPlatformNothingOpens) {
  core::logging::ScopedCapture cap{LOGGER_NAME};
  fake_.set_open_error("My", 5);
  Module m(deps());
  EXPECT_EQ(m._open_local_machine_store("My"), nullptr);
  EXPECT_THAT(cap.messages(), ::testing::ElementsAre("CertOpenStore(My) failed: 0x00000005"));
  ASSERT_EQ(fake_.counts().opens.size(), 1u);
  EXPECT_EQ(fake_.counts().opens[0].second, 0x20004u);
  fake_.set_present(false);
  cap.clear();
  EXPECT_EQ(m._open_local_machine_store("CA"), nullptr);
  EXPECT_EQ(cap.messages().size(), 0u);
  EXPECT_EQ(fake_.counts().opens.size(), 1u);
  m._close_store(nullptr);
}

TEST_F(CertStoreTest, KeyAcquisitionPassesSilentPreferFlagsAndLogsFailures) {
  core::logging::ScopedCapture cap{LOGGER_NAME};
  fake_.set_store("My", {pki().host_rsa.der, pki().other_ec.der});
  fake_.set_key(pki().host_rsa.der, cng(pki().host_rsa));
  Module m(deps());
  const auto store = m._open_local_machine_store("My");
  const auto first = m._enum_next(store, nullptr);
  const auto second = m._enum_next(store, first);
  EXPECT_EQ(m._enum_next(store, second), nullptr);
  EXPECT_EQ(Module::_ctx_der(first), pki().host_rsa.der);
  const auto key = m._acquire_private_key(first);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_spec, _CERT_NCRYPT_KEY_SPEC);
  EXPECT_FALSE(m._acquire_private_key(second));
  EXPECT_THAT(cap.messages(), ::testing::ElementsAre("CryptAcquireCertificatePrivateKey failed: 0x8009200b"));
  EXPECT_EQ(fake_.counts().acquire_flags, (std::vector<std::uint32_t>{0x40040, 0x40040}));
  m._free_private_key(key->handle, key->key_spec);
  m._free_private_key(nullptr, 2);
  EXPECT_EQ(fake_.counts().ncrypt_frees, 1);
  EXPECT_EQ(fake_.counts().capi_releases, 0);
}

// ---------------------------------------------------------------- signer

TEST_F(CertStoreTest, CngSignaturesVerifyInTheirForms) {
  fake_.set_store("My", {pki().host_rsa.der, pki().guid_ec.der});
  fake_.set_key(pki().host_rsa.der, cng(pki().host_rsa));
  fake_.set_key(pki().guid_ec.der, cng(pki().guid_ec));
  Module m(deps());
  auto store = m._open_local_machine_store("My");
  const auto rsa_ctx = m._enum_next(store, nullptr);
  const auto ec_ctx = m._enum_next(store, rsa_ctx);
  const auto rsa = m._build_signer(rsa_ctx, true);
  const auto ec = m._build_signer(ec_ctx, false);
  ASSERT_TRUE(rsa && ec);
  store.reset();  // signers outlive the store and its contexts
  for (const std::string& msg : {std::string("hello"), std::string()}) {
    const std::string rs = (*rsa)(msg);
    EXPECT_EQ(rs.size(), 256u);
    EXPECT_TRUE(core::pkey::verify(public_key(pki().host_rsa), msg, rs));
    const std::string es = (*ec)(msg);
    ASSERT_EQ(es.size(), 64u);
    const auto pub = public_key(pki().guid_ec);
    EXPECT_FALSE(core::pkey::verify(pub, msg, es));
    EXPECT_TRUE(core::pkey::verify(pub, msg, core::pkey::ecdsa_raw_to_der(pub, es)));
  }
}

TEST_F(CertStoreTest, CngFailuresNameTheCallAndTheStatus) {
  auto size_fail = cng(pki().host_rsa);
  size_fail.ncrypt_size_status = static_cast<std::int32_t>(0x80090008u);
  auto sign_fail = cng(pki().guid_ec);
  sign_fail.ncrypt_sign_status = 5;
  fake_.set_store("My", {pki().host_rsa.der, pki().guid_ec.der});
  fake_.set_key(pki().host_rsa.der, size_fail);
  fake_.set_key(pki().guid_ec.der, sign_fail);
  Module m(deps());
  auto store = m._open_local_machine_store("My");
  const auto a = m._enum_next(store, nullptr);
  const auto b = m._enum_next(store, a);
  const auto sa = m._build_signer(a, true);
  const auto sb = m._build_signer(b, false);
  try {
    (*sa)("m");
    FAIL();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "NCryptSignHash sizing failed: 0x80090008 (is_rsa=True)");
  }
  try {
    (*sb)("m");
    FAIL();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "NCryptSignHash sign failed: 0x00000005 (is_rsa=False)");
  }
}

FakeKeyScript capi(const PkiCert& c, std::uint32_t flags, bool aes) {
  FakeKeyScript s;
  s.private_key_pem = c.key_pem;
  s.key_spec = 2;
  s.prov_info = mcs::KeyProvInfo{"container-1", "Microsoft Software Key Storage Provider", flags, 2};
  s.aes_provider = aes;
  return s;
}

TEST_F(CertStoreTest, CryptoApiSignatureIsReversedIntoBigEndian) {
  core::logging::ScopedCapture cap{LOGGER_NAME};
  fake_.set_store("My", {pki().host_rsa.der});
  fake_.set_key(pki().host_rsa.der, capi(pki().host_rsa, 0x20, true));
  Module m(deps());
  const auto store = m._open_local_machine_store("My");
  const auto signer = m._build_signer(m._enum_next(store, nullptr), true);
  ASSERT_TRUE(signer && signer->aes_hprov());
  const std::string sig = (*signer)("payload");
  EXPECT_TRUE(core::pkey::verify(public_key(pki().host_rsa), "payload", sig));
  const std::string as_written(sig.rbegin(), sig.rend());
  EXPECT_FALSE(core::pkey::verify(public_key(pki().host_rsa), "payload", as_written));
  EXPECT_EQ(fake_.counts().aes_acquire_flags, std::vector<std::uint32_t>{0x60});
  EXPECT_EQ(fake_.counts().aes_containers, std::vector<std::string>{"container-1"});
  EXPECT_EQ(fake_.counts().aes_capi_signs, 1);
  EXPECT_EQ(fake_.counts().key_capi_signs, 0);
  EXPECT_EQ(cap.handler().size(), 0u);
}

TEST_F(CertStoreTest, AesProviderFallbackRules) {
  struct Case {
    const char* name;
    std::uint32_t prov_flags;
    bool has_container;
    bool aes_opens;
    std::optional<mcs::CapiFailure> aes_failure;
    std::uint32_t want_flags;  // 0: the AES provider is not opened
    bool want_error;           // the caller gets the AES error
    int want_key_signs;
    std::size_t want_records;
  };
  const Case cases[] = {
      {"user key set, AES fails to open", 0x0, true, false, std::nullopt, 0x40, false, 1, 0},
      {"no container", 0x20, false, true, std::nullopt, 0, false, 1, 0},
      {"bad algorithm on AES is final", 0x20, true, true, mcs::CapiFailure{mcs::CapiStep::kSign, 0x80090008}, 0x60,
       true, 0, 0},
      {"other AES failure retries on the key", 0x20, true, true, mcs::CapiFailure{mcs::CapiStep::kSignSize, 0x57},
       0x60, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake;
    auto script = capi(pki().host_rsa, c.prov_flags, c.aes_opens);
    if (!c.has_container) script.prov_info->container.reset();
    script.aes_capi_failure = c.aes_failure;
    fake.set_store("My", {pki().host_rsa.der});
    fake.set_key(pki().host_rsa.der, script);
    Module::Deps d = deps();
    d.backend = &fake;
    Module m(d);
    core::logging::ScopedCapture cap{LOGGER_NAME};
    const auto store = m._open_local_machine_store("My");
    const auto signer = m._build_signer(m._enum_next(store, nullptr), true);
    ASSERT_TRUE(signer);
    EXPECT_EQ(fake.counts().aes_acquire_flags,
              c.want_flags ? std::vector<std::uint32_t>{c.want_flags} : std::vector<std::uint32_t>{});
    if (!c.aes_opens) {
      EXPECT_THAT(cap.messages(),
                  ::testing::ElementsAre("CryptAcquireContextW(PROV_RSA_AES, 'container-1') failed: 0x80090016"));
    }
    cap.clear();
    if (c.want_error) {
      try {
        (*signer)("x");
        FAIL();
      } catch (const OsError& e) {
        EXPECT_STREQ(e.what(), "CryptSignHashW sign failed: 0x80090008");
      }
    } else {
      EXPECT_TRUE(core::pkey::verify(public_key(pki().host_rsa), "x", (*signer)("x")));
    }
    EXPECT_EQ(fake.counts().key_capi_signs, c.want_key_signs);
    EXPECT_EQ(cap.handler().size(), c.want_records);
    if (c.want_records == 1 && c.aes_failure) {
      EXPECT_EQ(cap.messages()[0], "aes-csp sign failed, retrying on original handle: CryptSignHashW size failed: 0x00000057");
    }
  }
}

TEST_F(CertStoreTest, CryptoApiStepsFailWithTheirTexts) {
  const std::pair<mcs::CapiStep, const char*> steps[] = {
      {mcs::CapiStep::kCreateHash, "CryptCreateHash failed: 0x80090016"},
      {mcs::CapiStep::kSetHashParam, "CryptSetHashParam failed: 0x80090016"},
      {mcs::CapiStep::kSignSize, "CryptSignHashW size failed: 0x80090016"},
      {mcs::CapiStep::kSign, "CryptSignHashW sign failed: 0x80090016"},
  };
  for (const auto& [step, text] : steps) {
    FakeBackend fake;
    auto script = capi(pki().host_rsa, 0, false);
    script.prov_info.reset();
    script.key_capi_failure = mcs::CapiFailure{step, 0x80090016};
    fake.set_store("My", {pki().host_rsa.der});
    fake.set_key(pki().host_rsa.der, script);
    Module::Deps d = deps();
    d.backend = &fake;
    Module m(d);
    const auto store = m._open_local_machine_store("My");
    const auto signer = m._build_signer(m._enum_next(store, nullptr), true);
    ASSERT_TRUE(signer);
    EXPECT_FALSE(signer->aes_hprov());
    try {
      (*signer)("x");
      ADD_FAILURE() << text;
    } catch (const OsError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST_F(CertStoreTest, SignerCacheKeepsSuccessesOnly) {
  fake_.set_store("My", {pki().host_rsa.der, pki().other_ec.der});
  fake_.set_key(pki().host_rsa.der, cng(pki().host_rsa));
  Module m(deps());
  const auto store = m._open_local_machine_store("My");
  const auto a = m._enum_next(store, nullptr);
  const auto b = m._enum_next(store, a);
  EXPECT_EQ(m._get_or_build_signer("fp-b", b, false), nullptr);
  EXPECT_EQ(m._get_or_build_signer("fp-b", b, false), nullptr);
  EXPECT_EQ(fake_.counts().acquisitions.at(pki().other_ec.der), 2);
  const auto first = m._get_or_build_signer("fp-a", a, true);
  ASSERT_TRUE(first);
  const auto again = m._get_or_build_signer("fp-a", b, false);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(again->is_rsa());
  EXPECT_EQ(fake_.counts().acquisitions.at(pki().host_rsa.der), 1);
}

// ---------------------------------------------------------------- selection

TEST_F(CertStoreTest, BestCertificateOrderAcrossHostNameGuidAndExpiry) {
  struct Case {
    const char* name;
    std::string hostname;
    std::vector<const PkiCert*> store;
    const PkiCert* want;
  };
  const Pki& k = pki();
  const Case cases[] = {
      {"host name beats later expiry", "ws17", {&k.guid_ec, &k.other_ec, &k.host_rsa}, &k.host_rsa},
      {"non-GUID beats later GUID", "nomatch", {&k.guid_ec, &k.other_ec, &k.host_rsa}, &k.host_rsa},
      {"later expiry among non-GUIDs", "nomatch", {&k.other_ec, &k.host_rsa}, &k.host_rsa},
      {"empty host name matches nothing", "", {&k.guid_ec, &k.other_ec}, &k.other_ec},
      {"tie keeps store order", "corp", {&k.other_ec, &k.host_rsa}, &k.host_rsa},
      {"only unusable", "ws17", {&k.server_only, &k.no_eku, &k.expired}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake;
    std::vector<std::string> ders;
    for (const auto* p : c.store) {
      ders.push_back(p->der);
      fake.set_key(p->der, cng(*p));
    }
    fake.set_store("My", ders);
    Module::Deps d = deps();
    d.backend = &fake;
    d.hostname = [h = c.hostname] { return h; };
    Module m(d);
    const auto got = m.find_adcs_client_auth_cert();
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->der, c.want->der);
  }
}

TEST_F(CertStoreTest, BestCertificateRecordCarriesChainSignerAndLogsTheScan) {
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::INFO);
  fake_.set_store("My", {pki().server_only.der, pki().expired.der, pki().host_rsa.der, "junk"});
  fake_.set_store("CA", {pki().inter.der});
  fake_.set_store("Root", {pki().root.der});
  fake_.set_key(pki().host_rsa.der, cng(pki().host_rsa));
  Module m(deps());
  const auto rec = m.find_adcs_client_auth_cert();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->chain_ders, (std::vector<std::string>{pki().host_rsa.der, pki().inter.der, pki().root.der}));
  EXPECT_EQ(rec->subject_cn, "WS17.corp.example");
  EXPECT_EQ(rec->not_after, 2177452800);
  EXPECT_EQ(rec->not_before, 1577836800);
  EXPECT_EQ(rec->sha256_hex, _sha256_hex(pki().host_rsa.der));
  EXPECT_TRUE(core::pkey::verify(public_key(pki().host_rsa), "bind", (*rec->sign)("bind")));
  const std::string fp16 = rec->sha256_hex.substr(0, 16);
  EXPECT_THAT(cap.messages(),
              ::testing::ElementsAre(
                  "adcs: candidate cn='WS17.corp.example' hostname_match=1 is_guid=0 not_after=2177452800 fp=" + fp16,
                  "adcs: LocalMachine\\My scan total=4 no_eku=1 expired=1 candidates=1 hostname='ws17'",
                  "adcs: picked cn='WS17.corp.example' rank=(1, 1, 2177452800)",
                  "adcs: private key acquired (is_rsa=True) \u2014 cert is usable"));
  EXPECT_EQ(fake_.counts().closes, 3);  // My, CA and Root
}

TEST_F(CertStoreTest, InaccessibleBestKeyGivesNothingWhileTheListingKeepsTheOther) {
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::WARNING);
  fake_.set_store("My", {pki().host_rsa.der, pki().other_ec.der});
  fake_.set_key(pki().other_ec.der, cng(pki().other_ec));
  Module m(deps());
  EXPECT_EQ(m.find_adcs_client_auth_cert(), nullptr);
  EXPECT_THAT(cap.messages(), ::testing::ElementsAre("adcs: private key inaccessible for best cert "
                                                     "(CryptAcquireCertificatePrivateKey returned none)"));
  const auto list = m.list_adcs_client_auth_certs();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].der, pki().other_ec.der);
}

TEST_F(CertStoreTest, ListingKeepsStoreOrderAndDropsFailedProbes) {
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::INFO);
  auto empty = cng(pki().host_rsa);
  empty.empty_signature = true;
  fake_.set_store("My", {pki().other_ec.der, pki().host_rsa.der, pki().guid_ec.der, pki().expired.der});
  fake_.set_key(pki().other_ec.der, cng(pki().other_ec));
  fake_.set_key(pki().host_rsa.der, empty);
  fake_.set_key(pki().guid_ec.der, cng(pki().guid_ec));
  fake_.set_key(pki().expired.der, cng(pki().expired));
  Module m(deps());
  const auto list = m.list_adcs_client_auth_certs();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].der, pki().other_ec.der);
  EXPECT_EQ((*list)[1].der, pki().guid_ec.der);
  EXPECT_EQ((*list)[1].chain_ders.size(), 1u);  // no CA or Root store holds the issuer
  const auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "adcs: candidate cn='WS17.corp.example' fp=" + _sha256_hex(pki().host_rsa.der).substr(0, 16) +
                         " private key acquired but test-sign failed: signer returned empty signature");
  EXPECT_EQ(msgs[1], "adcs: 2 usable client-auth cert(s) collected");
  // The probe failure does not stop the best-certificate lookup.
  const auto best = m.find_adcs_client_auth_cert();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->der, pki().host_rsa.der);
  // Past the expiry of everything, nothing is listed.
  EXPECT_TRUE(m.list_adcs_client_auth_certs(4102444800 + 86400 * 400)->empty());
}

TEST_F(CertStoreTest, CachesHoldForTheLifetimeAndNeverKeepAbsence) {
  Module m(deps());
  EXPECT_EQ(m.find_adcs_client_auth_cert(), nullptr);
  EXPECT_TRUE(m.list_adcs_client_auth_certs()->empty());
  fake_.set_store("My", {pki().host_rsa.der});
  fake_.set_key(pki().host_rsa.der, cng(pki().host_rsa));
  const auto found = m.find_adcs_client_auth_cert();
  const auto listed = m.list_adcs_client_auth_certs();
  ASSERT_TRUE(found);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].sign, found->sign);  // one signer per certificate
  fake_.set_store("My", {});
  clock_.advance(std::chrono::milliseconds(299999));
  EXPECT_EQ(m.find_adcs_client_auth_cert(), found);
  EXPECT_EQ(m.list_adcs_client_auth_certs(), listed);
  // A given time bypasses the cache both ways.
  EXPECT_EQ(m.find_adcs_client_auth_cert(1700000000), nullptr);
  EXPECT_TRUE(m.list_adcs_client_auth_certs(1700000000)->empty());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(m.find_adcs_client_auth_cert(), nullptr);
  EXPECT_TRUE(m.list_adcs_client_auth_certs()->empty());
}

TEST_F(CertStoreTest, EnumerationErrorKeepsWhatWasGathered) {
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::WARNING);
  fake_.set_store("My", {pki().host_rsa.der, pki().other_ec.der});
  fake_.set_enumeration_failure("My", 1, "store went away");
  fake_.set_key(pki().host_rsa.der, cng(pki().host_rsa));
  fake_.set_key(pki().other_ec.der, cng(pki().other_ec));
  Module m(deps());
  const auto best = m.find_adcs_client_auth_cert();
  ASSERT_TRUE(best);
  EXPECT_EQ(m.list_adcs_client_auth_certs()->size(), 1u);
  EXPECT_THAT(cap.messages(), ::testing::ElementsAre("cert enumeration failed: store went away",
                                                     "cert enumeration failed: store went away"));
}

TEST_F(CertStoreTest, OffPlatformAndUnopenableStore) {
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::INFO);
  fake_.set_present(false);
  Module m(deps());
  EXPECT_EQ(m.find_adcs_client_auth_cert(), nullptr);
  EXPECT_TRUE(m.list_adcs_client_auth_certs()->empty());
  EXPECT_EQ(m._walk_issuer_chain(pki().host_rsa.der, nullptr), std::vector<std::string>{pki().host_rsa.der});
  EXPECT_EQ(cap.handler().size(), 0u);
  EXPECT_TRUE(fake_.counts().opens.empty());
  fake_.set_present(true);
  fake_.set_open_error("My", 5);
  EXPECT_EQ(m.find_adcs_client_auth_cert(), nullptr);
  EXPECT_TRUE(m.list_adcs_client_auth_certs()->empty());
  EXPECT_THAT(cap.messages(), ::testing::ElementsAre("adcs: could not open LocalMachine\\My"));
}

TEST_F(CertStoreTest, TwoThreadsScanningAtOnceGetUsableRecords) {
  fake_.set_store("My", {pki().host_rsa.der, pki().other_ec.der});
  fake_.set_key(pki().host_rsa.der, cng(pki().host_rsa));
  fake_.set_key(pki().other_ec.der, cng(pki().other_ec));
  Module m(deps());
  std::vector<MachineCertList> lists(2);
  std::vector<MachineCertPtr> bests(2);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          lists[t] = m.list_adcs_client_auth_certs();
          bests[t] = m.find_adcs_client_auth_cert();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(bests[t]);
    EXPECT_EQ(bests[t]->der, pki().host_rsa.der);
    ASSERT_EQ(lists[t]->size(), 2u);
  }
  // Whichever thread's signer a record holds, it signs.
  for (int t = 0; t < 2; ++t) {
    EXPECT_TRUE(core::pkey::verify(public_key(pki().host_rsa), "m", (*bests[t]->sign)("m")));
    EXPECT_TRUE(core::pkey::verify(public_key(pki().other_ec), "m",
                                   core::pkey::ecdsa_raw_to_der(public_key(pki().other_ec), (*(*lists[t])[1].sign)("m"))));
  }
}

// ---------------------------------------------------------------- chain

TEST_F(CertStoreTest, ChainWalkStopsAtRootsLoopsAndMissingIssuers) {
  const Pki& k = pki();
  Module m(deps());
  fake_.set_store("CA", {k.inter.der});
  fake_.set_store("Root", {k.root.der});
  // An intermediate in My is taken before the one in CA.
  const auto inter_again = testing::issue_certificate({.subject = "/CN=Corp Issuing/O=Corp", .key_pem = k.inter.key_pem,
                                                       .issuer = &k.root, .extensions = CA_EXT});
  auto my = mcs::make_memory_store();
  ASSERT_TRUE(my->add_encoded(inter_again.der, 2));
  EXPECT_EQ(m._walk_issuer_chain(k.host_rsa.der, my), (std::vector<std::string>{k.host_rsa.der, inter_again.der, k.root.der}));
  EXPECT_EQ(m._walk_issuer_chain(k.host_rsa.der, nullptr), (std::vector<std::string>{k.host_rsa.der, k.inter.der, k.root.der}));
  EXPECT_EQ(m._walk_issuer_chain(k.root.der, nullptr), std::vector<std::string>{k.root.der});
  EXPECT_EQ(m._walk_issuer_chain("junk", nullptr), std::vector<std::string>{"junk"});
  fake_.set_store("Root", {});
  EXPECT_EQ(m._walk_issuer_chain(k.host_rsa.der, nullptr), (std::vector<std::string>{k.host_rsa.der, k.inter.der}));
  // Two certificates with the wanted subject: the first not yet seen.
  fake_.set_store("CA", {k.inter.der, inter_again.der});
  EXPECT_EQ(m._find_cert_by_subject(m._open_local_machine_store("CA"), core::x509::from_der(k.inter.der).subject_der(),
                                    {_sha256_hex(k.inter.der)}),
            inter_again.der);
  EXPECT_EQ(m._find_cert_by_subject(nullptr, "x", {}), std::nullopt);
}

TEST_F(CertStoreTest, ChainWalkMatchesIssuerBytesAndBoundsItsDepth) {
  // The same name as PrintableString does not stand for the UTF8String issuer.
  const auto printable = testing::issue_certificate(
      {.subject = "/CN=Corp Issuing/O=Corp", .key_pem = pki().inter.key_pem, .issuer = &pki().root,
       .extensions = CA_EXT, .string_mask = "default"});
  fake_.set_store("CA", {printable.der});
  fake_.set_store("Root", {pki().root.der});
  Module m(deps());
  EXPECT_EQ(m._walk_issuer_chain(pki().host_rsa.der, nullptr).size(), 1u);

  // A and B name each other as issuer.
  const auto a_self = testing::issue_certificate({.subject = "/CN=A", .extensions = CA_EXT});
  const auto b = testing::issue_certificate({.subject = "/CN=B", .issuer = &a_self, .extensions = CA_EXT});
  const auto a = testing::issue_certificate({.subject = "/CN=A", .key_pem = a_self.key_pem, .issuer = &b, .extensions = CA_EXT});
  fake_.set_store("CA", {a.der, b.der});
  fake_.set_store("Root", {});
  EXPECT_EQ(m._walk_issuer_chain(a.der, nullptr), (std::vector<std::string>{a.der, b.der}));

  // Twelve issuers above a leaf: the walk keeps ten.
  std::vector<PkiCert> ladder;
  ladder.push_back(testing::issue_certificate({.subject = "/CN=L0", .extensions = CA_EXT}));
  for (int i = 1; i <= 12; ++i) {
    ladder.push_back(testing::issue_certificate(
        {.subject = "/CN=L" + std::to_string(i), .issuer = &ladder.back(), .extensions = CA_EXT}));
  }
  std::vector<std::string> ca;
  for (const auto& c : ladder) ca.push_back(c.der);
  fake_.set_store("CA", ca);
  const auto chain = m._walk_issuer_chain(ladder.back().der, nullptr);
  ASSERT_EQ(chain.size(), 11u);
  EXPECT_EQ(chain[10], ladder[2].der);
}

// ---------------------------------------------------------------- report

TEST_F(CertStoreTest, ReportEntriesForEachKeyKind) {
  const Pki& k = pki();
  auto capi_retry = capi(k.host_rsa, 0x20, true);
  capi_retry.aes_capi_failure = mcs::CapiFailure{mcs::CapiStep::kSign, 0x80090008};
  auto empty = cng(k.other_ec);
  empty.empty_signature = true;
  fake_.set_store("My", {k.host_rsa.der, k.guid_ec.der, k.server_only.der, "junk", k.expired.der, k.other_ec.der,
                         k.root.der});
  fake_.set_unreadable("My", 6, "context gone");
  fake_.set_key(k.host_rsa.der, capi_retry);
  fake_.set_key(k.guid_ec.der, cng(k.guid_ec));
  fake_.set_key(k.other_ec.der, empty);
  clock_.set_time(1767225600);  // 2026-01-01
  Module m(deps());
  const auto r = m.inspect_adcs_certs();
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["reason"], "");
  EXPECT_EQ(r["total_certs"], 7);
  const auto& c = r["candidates"];
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].dump(), nlohmann::ordered_json({{"subject_cn", "WS17.corp.example"},
                                                 {"fingerprint_sha256", _sha256_hex(k.host_rsa.der)},
                                                 {"not_before", 1577836800},
                                                 {"not_after", 2177452800},
                                                 {"has_client_auth_eku", true},
                                                 {"currently_valid", true},
                                                 {"key_algo", "RSA"},
                                                 {"private_key_accessible", true},
                                                 {"private_key_error", nullptr},
                                                 {"key_spec", 2},
                                                 {"test_sign_ok", true},
                                                 {"test_sign_error", nullptr}})
                             .dump());
  EXPECT_EQ(c[1]["key_algo"], "EC (secp256r1)");
  EXPECT_EQ(c[1]["key_spec"], 4294967295u);
  EXPECT_EQ(c[1]["test_sign_ok"], true);
  EXPECT_EQ(c[2]["subject_cn"], "ws17-old");
  EXPECT_EQ(c[2]["currently_valid"], false);
  EXPECT_EQ(c[2]["private_key_accessible"], false);
  EXPECT_TRUE(c[2]["private_key_error"].is_null());
  EXPECT_TRUE(c[2]["key_spec"].is_null());
  EXPECT_TRUE(c[2]["test_sign_ok"].is_null());
  EXPECT_EQ(c[3]["test_sign_ok"], false);
  EXPECT_EQ(c[3]["test_sign_error"], "empty signature");
  EXPECT_EQ(c[4].dump(), R"({"error":"der_read: context gone"})");
  const auto counts = fake_.counts();
  EXPECT_EQ(counts.aes_capi_signs, 1);
  EXPECT_EQ(counts.key_capi_signs, 1);  // retried on the key's own handle
  EXPECT_EQ(counts.context_releases, 1);
  EXPECT_EQ(counts.capi_releases, 1);
  EXPECT_EQ(counts.ncrypt_frees, 2);
  EXPECT_EQ(counts.closes, 1);
}

TEST_F(CertStoreTest, ReportReasons) {
  Module m(deps());
  auto r = m.inspect_adcs_certs();
  EXPECT_EQ(r.dump(), R"({"available":true,"reason":"","total_certs":0,"candidates":[]})");
  fake_.set_store("My", {pki().guid_ec.der, pki().no_eku.der, pki().other_ec.der});
  fake_.set_enumeration_failure("My", 2, "boom");
  r = m.inspect_adcs_certs();
  EXPECT_EQ(r["reason"], "enumeration: boom");
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["total_certs"], 2);
  EXPECT_EQ(r["candidates"].size(), 1u);
  fake_.set_open_error("My", 5);
  EXPECT_EQ(m.inspect_adcs_certs().dump(),
            R"({"available":false,"reason":"CertOpenStore(LocalMachine\\My) failed","total_certs":0,"candidates":[]})");
  fake_.set_present(false);
  EXPECT_EQ(m.inspect_adcs_certs().dump(), R"({"available":false,"reason":"not-windows","total_certs":0,"candidates":[]})");
}

}  // namespace
}  // namespace talvenor::cloud::cert_store
