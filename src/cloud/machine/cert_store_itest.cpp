// The certificate module over the real store layer: a fixture folder made
// with openssl, signatures and the diagnostics report checked by python3's
// cryptography package.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cloud/machine/cert_store.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::cert_store {
namespace {

namespace fs = std::filesystem;
using testing::CertKey;
using testing::IssueRequest;
using testing::PkiCert;

constexpr const char* CA_EXT = "basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign";

struct Fixture {
  PkiCert root, inter, renewed_inter, host, guid, other, web, old, ed;
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* k = new Fixture;
    k->root = testing::issue_certificate({.subject = "/CN=Corp Root/O=Corp", .extensions = CA_EXT});
    k->inter = testing::issue_certificate({.subject = "/CN=Corp Issuing/O=Corp", .issuer = &k->root, .extensions = CA_EXT});
    k->renewed_inter = testing::issue_certificate(
        {.subject = "/CN=Corp Issuing/O=Corp", .issuer = &k->root, .not_after = "20450101000000Z", .extensions = CA_EXT});
    const auto leaf = [&](std::string subject, CertKey key, std::string not_after, std::string ext) {
      IssueRequest r;
      r.subject = std::move(subject);
      r.key = key;
      r.issuer = &k->inter;
      r.not_after = std::move(not_after);
      r.extensions = std::move(ext);
      return testing::issue_certificate(r);
    };
    k->host = leaf("/CN=WS17.corp.example", CertKey::kRsa2048, "20370101000000Z", "extendedKeyUsage=clientAuth,serverAuth");
    k->guid = leaf("/CN=0b4e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b", CertKey::kP256, "20400101000000Z",
                   "extendedKeyUsage=clientAuth");
    k->other = leaf("/CN=other.corp.example", CertKey::kP256, "20390101000000Z", "extendedKeyUsage=clientAuth");
    k->web = leaf("/CN=ws17-web", CertKey::kP256, "20400101000000Z", "extendedKeyUsage=serverAuth");
    k->old = leaf("/CN=ws17-old", CertKey::kP256, "20210101000000Z", "extendedKeyUsage=clientAuth");
    k->ed = leaf("/CN=ed.corp.example", CertKey::kEd25519, "20300101000000Z", "extendedKeyUsage=clientAuth");
    return k;
  }();
  return *f;
}

void put(const fs::path& p, const std::string& data, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

class CertStoreReal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::openssl_available());
    ASSERT_TRUE(testing::python_has("cryptography"));
    const Fixture& k = fixture();
    const fs::path my = dir_.path() / "stores" / "My";
    put(my / "10-host.crt", k.host.pem, 0644);
    put(my / "10-host.key", k.host.key_pem, 0600);
    put(my / "20-guid.pem", k.guid.pem, 0644);
    put(my / "20-guid.key", k.guid.key_pem, 0600);
    put(my / "30-other.der", k.other.der, 0644);
    put(my / "30-other.key", k.other.key_pem, 0600);
    put(my / "40-web.crt", k.web.pem, 0644);
    put(my / "40-web.key", k.web.key_pem, 0600);
    put(my / "50-old.crt", k.old.pem, 0644);
    put(my / "50-old.key", k.old.key_pem, 0600);
    put(my / "60-ed.crt", k.ed.pem, 0644);  // no key
    put(my / "notes.txt", "not a store file", 0644);
    put(dir_.path() / "stores" / "CA" / "a-issuing.crt", k.inter.pem, 0644);
    put(dir_.path() / "stores" / "CA" / "b-issuing-renewed.crt", k.renewed_inter.pem, 0644);
    put(dir_.path() / "local-ca" / "corp" / "root.crt", k.root.pem, 0644);
  }

  Module::Deps deps() {
    Module::Deps d;
    d.clock = &clock_;
    d.hostname = [] { return std::string("ws17"); };
    return d;
  }

  testing::TempDir dir_{"cert-store-real"};
  testing::ScopedEnv stores_{"TALVENOR_CERT_STORE_DIR", (dir_.path() / "stores").string()};
  testing::ScopedEnv root_{"TALVENOR_LOCAL_CA_DIR", (dir_.path() / "local-ca").string()};
  core::FakeClock clock_;
};

TEST_F(CertStoreReal, SelectionListingChainsAndCaches) {
  const Fixture& k = fixture();
  Module m(deps());
  const std::vector<std::string> chain_tail{k.inter.der, k.root.der};
  const auto best = m.find_adcs_client_auth_cert();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->der, k.host.der);
  EXPECT_EQ(best->chain_ders, (std::vector<std::string>{k.host.der, k.inter.der, k.root.der}));
  const auto list = m.list_adcs_client_auth_certs();
  ASSERT_EQ(list->size(), 3u);
  const std::string order[] = {k.host.der, k.guid.der, k.other.der};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*list)[i].der, order[i]);
    EXPECT_EQ((*list)[i].chain_ders, (std::vector<std::string>{order[i], k.inter.der, k.root.der}));
  }
  // The caches hold for 300 s, even with the store emptied, then expire.
  fs::remove_all(dir_.path() / "stores" / "My");
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(m.find_adcs_client_auth_cert(), best);
  EXPECT_EQ(m.list_adcs_client_auth_certs(), list);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(m.find_adcs_client_auth_cert(), nullptr);
  EXPECT_TRUE(m.list_adcs_client_auth_certs()->empty());
}

constexpr const char* VERIFY_SCRIPT = R"(import sys, json, base64
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, ec, rsa, utils
for line in open(sys.argv[1]):
    item = json.loads(line)
    cert = x509.load_der_x509_certificate(base64.b64decode(item["der"]))
    key = cert.public_key()
    msg = base64.b64decode(item["msg"])
    sig = base64.b64decode(item["sig"])
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(sig, msg, padding.PKCS1v15(), hashes.SHA256())
        else:
            n = len(sig) // 2
            der = utils.encode_dss_signature(int.from_bytes(sig[:n], "big"), int.from_bytes(sig[n:], "big"))
            key.verify(der, msg, ec.ECDSA(hashes.SHA256()))
        print("ok")
    except Exception as e:
        print("bad " + type(e).__name__)
)";

TEST_F(CertStoreReal, SignaturesVerifyWithPythonCryptography) {
  Module m(deps());
  const auto list = m.list_adcs_client_auth_certs();
  ASSERT_EQ(list->size(), 3u);
  std::string input;
  for (const auto& rec : *list) {
    for (const std::string& msg : {std::string("bind-message"), std::string()}) {
      const std::string sig = (*rec.sign)(msg);
      input += R"({"der":")" + der_to_b64(rec.der) + R"(","msg":")" + core::base64_encode(msg) + R"(","sig":")" +
               core::base64_encode(sig) + "\"}\n";
    }
  }
  EXPECT_EQ(testing::python_lines(VERIFY_SCRIPT, input), std::vector<std::string>(6, "ok"));
}

constexpr const char* REPORT_SCRIPT = R"PY(import sys, json, os, hashlib, stat
from datetime import timezone
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
cfg = json.load(open(sys.argv[1]))
my, now = cfg["my"], cfg["now"]
report = {"available": True, "reason": "", "total_certs": 0, "candidates": []}
def certs_of(path):
    data = open(path, "rb").read()
    if path.endswith(".der"):
        return [x509.load_der_x509_certificate(data)]
    if path.endswith(".crt") or path.endswith(".pem"):
        blocks = data.split(b"-----END CERTIFICATE-----")[:-1]
        return [x509.load_pem_x509_certificate(b + b"-----END CERTIFICATE-----\n") for b in blocks]
    return []
for name in sorted(os.listdir(my)):
    path = os.path.join(my, name)
    for cert in certs_of(path):
        report["total_certs"] += 1
        try:
            ekus = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        except x509.ExtensionNotFound:
            continue
        if ExtendedKeyUsageOID.CLIENT_AUTH not in ekus:
            continue
        der = cert.public_bytes(serialization.Encoding.DER)
        key = cert.public_key()
        if isinstance(key, rsa.RSAPublicKey):
            algo = "RSA"
        elif isinstance(key, ec.EllipticCurvePublicKey):
            algo = "EC (%s)" % key.curve.name
        else:
            # The public class (older releases hand out a private subclass).
            algo = next(c.__name__ for c in type(key).__mro__ if not c.__name__.startswith("_"))
        cns = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        nb = int(cert.not_valid_before.replace(tzinfo=timezone.utc).timestamp())
        na = int(cert.not_valid_after.replace(tzinfo=timezone.utc).timestamp())
        key_path = os.path.splitext(path)[0] + ".key"
        has_key = os.path.exists(key_path) and stat.S_IMODE(os.stat(key_path).st_mode) & 0o077 == 0
        report["candidates"].append({
            "subject_cn": cns[0].value if cns else "",
            "fingerprint_sha256": hashlib.sha256(der).hexdigest(),
            "not_before": nb, "not_after": na,
            "has_client_auth_eku": True,
            "currently_valid": nb <= now <= na,
            "key_algo": algo,
            "private_key_accessible": has_key,
            "private_key_error": None,
            "key_spec": 4294967295 if has_key else None,
            "test_sign_ok": True if has_key else None,
            "test_sign_error": None,
        })
print(json.dumps(report, separators=(",", ":")))
)PY";

TEST_F(CertStoreReal, DiagnosticsReportEqualsThePythonExpectation) {
  clock_.set_time(1767225600);  // 2026-01-01
  Module m(deps());
  const auto report = m.inspect_adcs_certs();
  const std::string cfg = R"({"my":")" + (dir_.path() / "stores" / "My").string() + R"(","now":1767225600})";
  const auto lines = testing::python_lines(REPORT_SCRIPT, cfg);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(report.dump(), lines[0]);
  EXPECT_EQ(report["candidates"].size(), 5u);
}

}  // namespace
}  // namespace talvenor::cloud::cert_store
