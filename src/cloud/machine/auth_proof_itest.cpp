// The proof module against real peers: openssl and PyJWT read what it
// writes, python3 stand-ins on PATH play dsregcmd, PowerShell, azcmagent,
// klist and icacls, and Debian's klist runs without a credential cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "cloud/machine/auth_capabilities.h"
#include "cloud/machine/auth_proof.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/logging_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud::auth_proof {
namespace {

namespace fs = std::filesystem;
using core::logging::ScopedCapture;
using testing::shell_output;
using testing::shell_quote;

std::string sh(const fs::path& p) { return shell_quote(p.string()); }

std::string part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const std::size_t end = token.find('.', start);
  return token.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One key folder with a real key, made once for the suite.
struct MadeKey {
  testing::TempDir dir{"auth-proof-peer"};
  std::unique_ptr<SelfSignedKey> key;
  std::string token;

  MadeKey() {
    SelfSignedDeps d;
    d.key_dir = dir.path() / "auth";
    d.hook = [] { return std::shared_ptr<const CertEventCallback>(); };
    key = std::make_unique<SelfSignedKey>(std::move(d));
    token = key->generate_proof("machine-peer", "HOST-1", Json{{"entra_tenant_id", "tenant-1"}}).value();
  }
};

MadeKey& made() {
  static MadeKey m;
  return m;
}

#define REQUIRE_PEERS()                                                             \
  if (!testing::openssl_available() || !testing::python_has("jwt")) {              \
    GTEST_SKIP() << "openssl or python3-jwt missing (scripts/setup.sh installs them)"; \
  }

TEST(AuthProofPeers, OpensslReadsTheCertificateAndTheKey) {
  REQUIRE_PEERS();
  const MadeKey& m = made();
  const std::string text = shell_output("openssl x509 -in " + sh(m.key->cert_file()) + " -noout -text");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = machine-peer, O = Talvenor Durer Self-Signed"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = machine-peer, O = Talvenor Durer Self-Signed"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_EQ(text.find("X509v3"), std::string::npos) << "no extensions expected";
  // Serial: positive, at most 159 bits.
  std::string serial = shell_output("openssl x509 -in " + sh(m.key->cert_file()) + " -noout -serial");
  serial = serial.substr(serial.find('=') + 1);
  while (!serial.empty() && (serial.back() == '\n')) serial.pop_back();
  const std::string bits =
      shell_output("/usr/bin/python3 -c " + shell_quote("import sys; print(int(sys.argv[1], 16).bit_length())") + " " +
                   serial);
  EXPECT_GT(std::stoi(bits), 0);
  EXPECT_LE(std::stoi(bits), 159);
  // 3650 days from now, as openssl counts.
  const std::string checkend = "openssl x509 -in " + sh(m.key->cert_file()) + " -noout -checkend ";
  EXPECT_NE(shell_output(checkend + std::to_string(3650LL * 86400 - 600) + "; true").find("will not expire"),
            std::string::npos);
  EXPECT_NE(shell_output(checkend + std::to_string(3650LL * 86400 + 600) + "; true").find("will expire"),
            std::string::npos);
  EXPECT_NE(shell_output("openssl pkey -in " + sh(m.key->key_file()) + " -noout -text").find("Private-Key: (2048 bit"),
            std::string::npos);
  EXPECT_NE(core::read_file(m.key->key_file()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(AuthProofPeers, OpensslVerifiesTheSignatureAndTheThumbprint) {
  REQUIRE_PEERS();
  const MadeKey& m = made();
  const testing::TempDir work("auth-proof-dgst");
  const std::string input = part(m.token, 0) + "." + part(m.token, 1);
  const fs::path in = work.write("input.txt", input);
  const fs::path sig = work.write("sig.bin", *core::base64url_decode(part(m.token, 2)));
  const fs::path pub = work.path() / "pub.pem";
  shell_output("openssl x509 -in " + sh(m.key->cert_file()) + " -pubkey -noout > " + sh(pub));
  EXPECT_EQ(shell_output("openssl dgst -sha256 -verify " + sh(pub) + " -signature " + sh(sig) + " " + sh(in)),
            "Verified OK\n");
  const std::string digest =
      shell_output("openssl x509 -in " + sh(m.key->cert_file()) + " -outform DER | sha256sum").substr(0, 64);
  const Json header = Json::parse(*core::base64url_decode(part(m.token, 0)));
  const Json claims = Json::parse(*core::base64url_decode(part(m.token, 1)));
  EXPECT_EQ(header["x5t#S256"], digest);
  EXPECT_EQ(claims["iss"], digest);
}

// PyJWT decodes with the x5c leaf's key; json.dumps(separators=(",", ":"))
// of each decoded part gives back its exact bytes.
constexpr const char* PYJWT_CHECK = R"(import base64, json, sys, jwt
from cryptography import x509
token = open(sys.argv[1]).read().strip()
header = jwt.get_unverified_header(token)
leaf = x509.load_der_x509_certificate(base64.b64decode(header["x5c"][0]))
claims = jwt.decode(token, leaf.public_key(), algorithms=["RS256"], options={"verify_aud": False})
print(len(claims), claims["exp"] - claims["iat"], list(claims)[-1], claims["cert_type"])
def raw(i):
    p = token.split(".")[i]
    return base64.urlsafe_b64decode(p + "=" * (-len(p) % 4))
for i in (0, 1):
    print(json.dumps(json.loads(raw(i)), separators=(",", ":")).encode() == raw(i))
)";

TEST(AuthProofPeers, PyJwtDecodesTheSelfSignedToken) {
  REQUIRE_PEERS();
  const std::vector<std::string> out = testing::python_lines(PYJWT_CHECK, made().token);
  EXPECT_EQ(out, (std::vector<std::string>{"11 300 public_key_pem self-signed", "True", "True"}));
}

// ---- stand-ins on PATH

// PowerShell stand-in: keeps each script it is given (ps-<n>.txt), then
// answers by the mode file: a collection with collect.txt, a signing script
// with the RS256 signature of its quoted input under key.pem; "exit1" ends
// with status 1, "sleep" overruns every limit.
constexpr const char* POWERSHELL = R"(#!/usr/bin/python3
import base64, os, sys, time
d = os.environ["STANDIN_DIR"]
n = len([f for f in os.listdir(d) if f.startswith("ps-")])
open(os.path.join(d, "ps-%d.txt" % n), "w").write(sys.argv[4])
mode = open(os.path.join(d, "mode.txt")).read().strip() if os.path.exists(os.path.join(d, "mode.txt")) else ""
if mode == "sleep":
    time.sleep(30)
if mode == "exit1":
    sys.exit(1)
script = sys.argv[4]
if "GetRSAPrivateKey" in script:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    data = script.split('GetBytes("')[1].split('")')[0]
    key = serialization.load_pem_private_key(open(os.path.join(d, "key.pem"), "rb").read(), None)
    print(base64.b64encode(key.sign(data.encode(), padding.PKCS1v15(), hashes.SHA256())).decode())
elif "Thumbprint + '|'" in script:
    print("ABCDEF|CN=Corp Issuing CA|2027-01-01T00:00:00.0000000Z")
else:
    print("  " + open(os.path.join(d, "collect.txt")).read().strip() + "  ")
)";

constexpr const char* DSREGCMD = R"(#!/usr/bin/python3
import sys, time
if sys.argv[1:] == ["sleep"]:
    time.sleep(30)
sys.stdout.buffer.write(b"+----+\r\n         AzureAdJoined : YES\r\n          DomainJoined : YES\r\n"
    b"              TenantId : 11111111-2222-3333-4444-555555555555\r\n"
    b"              DeviceId : aaaa-bbbb\r\n")
)";

constexpr const char* AZCMAGENT = R"(#!/usr/bin/python3
import sys, time
if sys.argv[1:] == ["sleep"]:
    time.sleep(30)
print("Resource Name  : pc-1\nAgent Status   : Connected\nResource Id    : /subscriptions/s/rg/pc-1  ")
)";

constexpr const char* KLIST = R"(#!/usr/bin/python3
import sys, time
if sys.argv[1:] == ["sleep"]:
    time.sleep(30)
print("Cached Tickets: (1)\n#0> Client: PC$ @ CORP.EXAMPLE.INVALID\n    Server: krbtgt/CORP.EXAMPLE.INVALID")
)";

constexpr const char* ICACLS = R"(#!/usr/bin/python3
import os, sys, time
if sys.argv[1:] == ["sleep"]:
    time.sleep(30)
d = os.environ["STANDIN_DIR"]
open(os.path.join(d, "icacls.txt"), "a").write(" ".join(sys.argv[1:]) + "\n")
sys.exit(0 if sys.argv[2] == "/reset" or sys.argv[2] == "/inheritance:r" else 5)
)";

struct StandIns {
  testing::TempDir dir{"auth-standins"};
  fs::path bin = dir.path() / "bin";
  testing::ScopedEnv path_env{"PATH", (dir.path() / "bin").string()};
  testing::ScopedEnv dir_env{"STANDIN_DIR", dir.path().string()};

  StandIns() {
    fs::create_directories(bin);
    for (const auto& [name, text] : {std::pair{"powershell.exe", POWERSHELL}, std::pair{"powershell", POWERSHELL},
                                     std::pair{"dsregcmd", DSREGCMD}, std::pair{"azcmagent", AZCMAGENT},
                                     std::pair{"klist", KLIST}, std::pair{"icacls", ICACLS}}) {
      core::atomic_write(bin / name, text, 0755);
    }
  }
  void mode(const std::string& m) const { dir.write("mode.txt", m); }
  std::string script(int n) const { return core::read_file(dir.path() / ("ps-" + std::to_string(n) + ".txt")); }
};

TEST(AuthProofStandIns, PowerShellRunsAndItsFailures) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 missing";
  StandIns s;
  s.dir.write("collect.txt", "x|y");
  ScopedCapture cap("talvenor_durer.auth_proof");
  // Output stripped, script passed as one argument, byte for byte.
  const std::string script = "line one\n\"quoted\" $x | y\n";
  EXPECT_EQ(_run_ps(script), "x|y");
  EXPECT_EQ(s.script(0), script);
  s.mode("exit1");
  EXPECT_EQ(_run_ps("s"), std::nullopt);
  EXPECT_EQ(cap.handler().size(), 0u);  // a non-zero exit is not logged
  s.mode("sleep");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_run_ps("s", 1), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(cap.contains("PowerShell execution failed: Command '['powershell.exe', '-NoProfile', "
                           "'-NonInteractive', '-Command', 's']' timed out after 1 seconds"));
  const testing::ScopedEnv empty_path("PATH", (s.dir.path() / "nothing").string());
  EXPECT_EQ(_run_ps("s"), std::nullopt);
  EXPECT_TRUE(cap.contains("PowerShell execution failed: [Errno 2] No such file or directory: 'powershell.exe'"));
}

TEST(AuthProofStandIns, AnEntraProofSignedByPowerShellVerifiesWithPyJwt) {
  REQUIRE_PEERS();
  StandIns s;
  const std::string key_pem = core::read_file(made().key->key_file());
  s.dir.write("key.pem", key_pem);
  // The collected chain: the leaf of that key, then a second certificate.
  const std::string leaf = made().key->values()->cert_b64;
  const std::string thumb = made().key->values()->thumbprint;
  s.dir.write("collect.txt", thumb + "|" + leaf + "|" + leaf);
  ProofDeps d;
  d.self_signed_proof = [](const std::string&, const std::string&, const Json&) { return std::nullopt; };
  d.check_expiry = [](const Json&) {};
  ProofGenerator g(std::move(d));
  const Json caps = {{"is_entra_joined", true}, {"entra_tenant_id", "T"}, {"entra_device_id", "D"}};
  const Json proofs = g.generate("m-1", "PC-1", caps);
  ASSERT_EQ(proofs.size(), 1u) << proofs.dump();
  EXPECT_EQ(proofs[0]["cert_type"], "entra-device");
  const std::string token = proofs[0]["jwt"];
  EXPECT_EQ(s.script(0), ENTRA_COLLECT_SCRIPT);
  EXPECT_EQ(s.script(1), *signing_script(CERT_TYPE_ENTRA, part(token, 0) + "." + part(token, 1)));
  const std::vector<std::string> out = testing::python_lines(PYJWT_CHECK, token);
  EXPECT_EQ(out, (std::vector<std::string>{"10 300 domain_name entra-device", "True", "True"}));
  const Json header = Json::parse(*core::base64url_decode(part(token, 0)));
  EXPECT_EQ(header["x5c"], Json::array({leaf, leaf}));
}

TEST(AuthProofStandIns, DiscoveryReadsTheStandInsOutputs) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 missing";
  StandIns s;
  auth_capabilities::Deps d = auth_capabilities::Deps::defaults();
  d.getenv = [](const std::string& n) -> std::optional<std::string> {
    if (n == "USERDNSDOMAIN") return std::string("CORP.EXAMPLE.INVALID");
    if (n == "COMPUTERNAME") return std::string("PC-1");
    return std::nullopt;  // no ProgramFiles: azcmagent by program search
  };
  auth_capabilities::Discoverer disc(std::move(d));
  const auth_capabilities::AuthCapabilities caps = disc.discover();
  EXPECT_TRUE(caps.is_domain_joined);
  EXPECT_TRUE(caps.is_entra_joined);
  EXPECT_TRUE(caps.is_hybrid_joined);
  EXPECT_EQ(caps.entra_tenant_id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(caps.entra_device_id, "aaaa-bbbb");
  EXPECT_TRUE(caps.is_arc_enabled);
  EXPECT_EQ(caps.arc_resource_id, "/subscriptions/s/rg/pc-1");
  EXPECT_TRUE(caps.has_machine_cert);
  EXPECT_EQ(caps.machine_cert_issuer, "CN=Corp Issuing CA");
  EXPECT_TRUE(caps.can_obtain_kerberos_ticket);
  EXPECT_EQ(caps.available_auth_methods,
            (std::vector<std::string>{"arc-managed-identity", "entra-device-token", "adcs-machine-cert", "kerberos"}));
  EXPECT_EQ(s.script(0), auth_capabilities::CERT_QUERY_SCRIPT);

  ScopedCapture cap("talvenor_durer.auth_capabilities");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(auth_capabilities::_run_command({"dsregcmd", "sleep"}, 1), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(cap.contains("Command '['dsregcmd', 'sleep']' timed out after 1s"));
}

TEST(AuthProofStandIns, EveryStandInIsEndedAtItsTimeLimit) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 missing";
  StandIns s;
  for (const char* name : {"dsregcmd", "azcmagent", "klist", "icacls"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(auth_capabilities::run_program({name, "sleep"}, 1), auth_capabilities::ProgramTimeout) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << name;
  }
}

TEST(AuthProofStandIns, IcaclsExitCodesAndAMissingProgram) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 missing";
  StandIns s;
  EXPECT_TRUE(_icacls({"C:\\k", "/reset"}));
  EXPECT_FALSE(_icacls({"C:\\k", "/grant:r", "x"}));
  EXPECT_EQ(core::read_file(s.dir.path() / "icacls.txt"), "C:\\k /reset\nC:\\k /grant:r x\n");
  const testing::ScopedEnv empty_path("PATH", (s.dir.path() / "nothing").string());
  EXPECT_FALSE(_icacls({"C:\\k", "/reset"}));
}

TEST(AuthProofStandIns, DebianKlistWithoutACredentialCache) {
  if (!fs::exists("/usr/bin/klist")) GTEST_SKIP() << "klist (krb5-user) missing; scripts/setup.sh installs it";
  const testing::TempDir dir("auth-klist");
  const testing::ScopedEnv cache("KRB5CCNAME", "FILE:" + (dir.path() / "no-cache").string());
  const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  auth_capabilities::Deps d = auth_capabilities::Deps::defaults();
  auth_capabilities::Discoverer disc(std::move(d));
  auth_capabilities::AuthCapabilities caps;
  caps.is_domain_joined = true;
  ScopedCapture cap("talvenor_durer.auth_capabilities");
  disc.check_kerberos(caps);
  EXPECT_TRUE(caps.can_obtain_kerberos_ticket);
  EXPECT_TRUE(cap.contains("Kerberos: domain-joined but TGT not confirmed (DC may be unreachable)"));
}

}  // namespace
}  // namespace talvenor::cloud::auth_proof
