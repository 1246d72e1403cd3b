#include "durer/trust/cert_trust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/logging_fake.h"
#include "durer/trust/cert_trust_fake.h"
#include "durer/config_fake.h"
#include "platform/program_data.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;
using testing::TrustToolbox;
using Calls = std::vector<std::vector<std::string>>;

std::string run_shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// openssl's own fingerprint, colons removed: the oracle of our digests.
std::string openssl_fingerprint(const fs::path& cert, const std::string& digest) {
  return cert_trust_detail::fingerprint_from_openssl(
      run_shell("openssl x509 -noout -fingerprint -" + digest + " -in '" + cert.string() + "'"));
}

TrustEnvironment env_for(const std::string& os, bool root, double scale = 1.0) {
  TrustEnvironment env;
  env.system_name = [os] { return os; };
  env.is_root = [root] { return root; };
  env.time_limit_scale = scale;
  return env;
}

class DurerTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
    // A leaf of the local service: the Linux branch trusts no other kind.
    first_ = talvenor::testing::issue_certificate(
        {.subject = "/CN=localhost/O=QCM2 Durer", .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
    second_ = talvenor::testing::issue_certificate({.subject = "/CN=other"});
    cert_ = dir_.write("cert.pem", first_.pem);
  }
  talvenor::testing::PkiCert first_, second_;
  talvenor::testing::TempDir dir_;
  fs::path cert_;
};

TEST_F(DurerTrust, ThumbprintIsOpensslsSha1OfTheFirstCertificate) {
  const fs::path two = dir_.write("two.pem", first_.pem + second_.pem);
  const CertificateTrustManager manager(two.string(), env_for("Linux", true));
  const auto thumbprint = manager._get_cert_thumbprint();
  ASSERT_TRUE(thumbprint);
  EXPECT_EQ(*thumbprint, openssl_fingerprint(cert_, "sha1"));
  EXPECT_EQ(thumbprint->size(), 40u);
  EXPECT_EQ(thumbprint->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *thumbprint;

  core::logging::ScopedCapture cap("durer.core.cert_trust");
  for (const fs::path& bad : {dir_.path() / "missing.pem", dir_.write("der.pem", first_.der),
                              dir_.write("cut.pem", first_.pem.substr(0, 200)), dir_.path(),
                              dir_.write("big.pem", first_.pem + std::string(2 << 20, '\n'))}) {
    EXPECT_EQ(CertificateTrustManager(bad.string(), env_for("Linux", true))._get_cert_thumbprint(), std::nullopt)
        << bad;
  }
  EXPECT_TRUE(cap.contains("Error computing certificate thumbprint: [Errno 2] No such file or directory: '"));
}

TEST(DurerTrustParse, FingerprintsAndKeychainListings) {
  const struct {
    std::string output;
    std::string want;
  } fingerprints[] = {
      {"sha256 Fingerprint=AB:cd:01\n", "ABCD01"},
      {"  SHA1 Fingerprint=aa:bb=cc \n", "AABB=CC"},
      {"no equals sign here", "NO EQUALS SIGN HERE"},
      {"", ""},
  };
  for (const auto& c : fingerprints) EXPECT_EQ(cert_trust_detail::fingerprint_from_openssl(c.output), c.want);

  const std::string listing =
      "SHA-256 hash: 1111\nkeychain: \"/Library/Keychains/System.keychain\"\r\n"
      "SHA-1 hash: ABCD\n   SHA-256 hash:   abcdef  \r\nattributes: x";
  EXPECT_TRUE(cert_trust_detail::find_certificate_lists(listing, "ABCDEF"));
  EXPECT_TRUE(cert_trust_detail::find_certificate_lists(listing, "1111"));
  EXPECT_FALSE(cert_trust_detail::find_certificate_lists(listing, "ABCD"));  // a SHA-1 line does not count
  EXPECT_FALSE(cert_trust_detail::find_certificate_lists("", ""));
  EXPECT_EQ(cert_trust_detail::powershell_quote("C:\\a b\\it's $x.pem"), "'C:\\a b\\it''s $x.pem'");
}

// What the privileged step takes on its standard input: root trusts it for
// every program of the machine, so only the local service's own kind passes.
TEST_F(DurerTrust, ThePrivilegedStepTakesOnlyTheLocalServicesOwnCertificate) {
  using talvenor::testing::issue_certificate;
  const fs::path key = dir_.path() / "own" / "key.pem";
  const fs::path own = dir_.path() / "own" / "cert.pem";
  generate_tls_pair(key, own, 1893456000);
  const std::string service = slurp(own);
  const auto with = [](const std::string& subject, const std::string& extensions) {
    return issue_certificate({.subject = subject, .extensions = extensions}).pem;
  };
  const std::string san_only = with("/O=QCM2 Durer", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,IP:::1");
  const std::string cn_only = with("/CN=LocalHost", "basicConstraints=CA:FALSE");
  std::string trusted_label = service;
  for (const char* end : {"-----BEGIN ", "-----END "}) {
    const std::size_t at = trusted_label.find(end);
    trusted_label.insert(at + std::string(end).size(), "TRUSTED ");
  }
  const std::string marked = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n"
                             "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
                             service.substr(service.find('\n') + 1);
  const struct {
    const char* name;
    std::string input;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"the service's generated certificate", service, ""},
      {"with text around it", "subject=CN = localhost\n" + service + "\n\n", ""},
      {"loopback addresses alone", san_only, ""},
      {"a common name alone, in any case", cn_only, ""},
      {"the caller's own CA", with("/CN=localhost", "basicConstraints=critical,CA:true\nsubjectAltName=DNS:localhost"),
       "it is a CA certificate"},
      {"a signer without the constraint", with("/CN=localhost", "keyUsage=keyCertSign,digitalSignature"),
       "it is a CA certificate"},
      {"a signer that says it is no CA",
       with("/CN=localhost", "basicConstraints=CA:FALSE\nkeyUsage=keyCertSign,digitalSignature"),
       "it is a CA certificate"},
      {"a version 1 self-signed one", with("/CN=localhost", ""), "it is a CA certificate"},
      {"another host beside localhost", with("/CN=localhost", "subjectAltName=DNS:localhost,DNS:bank.invalid"),
       "it names 'bank.invalid', not only the local service"},
      {"a wildcard", with("/CN=localhost", "subjectAltName=DNS:*.localhost"),
       "it names '*.localhost', not only the local service"},
      {"another common name", with("/CN=bank.invalid", "subjectAltName=DNS:localhost"),
       "it names 'bank.invalid', not only the local service"},
      {"another address", with("/CN=localhost", "subjectAltName=IP:10.0.0.1"),
       "it names an address other than 127.0.0.1 and ::1"},
      {"a mail address", with("/CN=localhost", "subjectAltName=DNS:localhost,email:a@b.invalid"),
       "its subjectAltName holds a name that is not a host"},
      {"no host at all", with("/O=QCM2 Durer", "basicConstraints=CA:FALSE"), "it names no host"},
      {"a critical extension of no known kind", with("/CN=localhost", "1.2.3.4=critical,ASN1:NULL"),
       "it has a critical extension this step does not know"},
      {"two certificates", service + first_.pem, "more than one PEM block on standard input"},
      {"a key beside it", service + first_.key_pem, "more than one PEM block on standard input"},
      {"a key alone", first_.key_pem, "the PEM block is 'PRIVATE KEY', not a certificate"},
      {"a trusted-certificate block", trusted_label, "the PEM block is 'TRUSTED CERTIFICATE', not a certificate"},
      {"headers", marked, "the PEM block has headers"},
      {"a body that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "the certificate does not parse"},
      {"DER", first_.der, "no PEM certificate on standard input"},
      {"nothing", "", "no PEM certificate on standard input"},
      {"more than 64 KiB", service + std::string(64 * 1024, '\n'), "more than 64 KiB on standard input"},
  };
  for (const auto& c : cases) {
    const cert_trust_detail::StepCertificate got = cert_trust_detail::local_service_certificate(c.input);
    EXPECT_EQ(got.refusal, c.refusal) << c.name;
    EXPECT_EQ(got.pem.has_value(), c.refusal.empty()) << c.name;
    // What passes is written as its own PEM, the same certificate.
    if (got.pem) {
      EXPECT_EQ(cert_trust_detail::first_certificate_der(*got.pem), cert_trust_detail::first_certificate_der(c.input))
          << c.name;
    }
  }
  EXPECT_EQ(cert_trust_detail::local_service_certificate("subject=CN = localhost\n" + service).pem, service);
}

// As root the step changes only the machine's folder (or the one code gave
// it): sudo may pass its caller's environment. Without root it works with
// its caller's rights, in the caller's folder.
TEST(DurerTrustStepFolder, RootNeverTakesTheFolderFromTheEnvironment) {
  const fs::path machine = "/usr/local/share/ca-certificates";
  const struct {
    const char* name;
    bool as_root;
    std::optional<std::string> env_dir;
    fs::path given;
    fs::path want;
  } cases[] = {
      {"root, the caller's folder in the environment", true, "/home/caller/ca", {}, machine},
      {"root, nothing set", true, std::nullopt, {}, machine},
      {"root, a folder code gave it", true, "/home/caller/ca", "/srv/ca", "/srv/ca"},
      {"the caller itself", false, "/home/caller/ca", {}, "/home/caller/ca"},
      {"the caller without a folder", false, std::nullopt, {}, machine},
  };
  for (const auto& c : cases) {
    const talvenor::testing::ScopedEnv dir("TALVENOR_LOCAL_CA_DIR", c.env_dir);
    TrustEnvironment env;
    env.local_ca_dir = c.given;
    EXPECT_EQ(privileged_step_ca_dir(env, c.as_root), c.want) << c.name;
  }
}

TEST_F(DurerTrust, DispatchAndUnsupportedSystems) {
  EXPECT_EQ(CREATE_NO_WINDOW_FLAGS, 0u);
  core::logging::ScopedCapture cap("durer.core.cert_trust");
  const CertificateTrustManager bsd(cert_.string(), env_for("FreeBSD", true));
  EXPECT_EQ(bsd.os_type(), "FreeBSD");
  EXPECT_FALSE(bsd.is_certificate_trusted());
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{"Unsupported OS for certificate trust check: FreeBSD"});
  EXPECT_EQ(bsd.install_certificate(), (TrustResult{false, "Unsupported operating system: FreeBSD"}));
  EXPECT_EQ(bsd.uninstall_certificate(), (TrustResult{false, "Unsupported operating system: FreeBSD"}));

  // A missing file is reported before the system is looked at, and as given.
  const std::string missing = "no/such/dir/../cert.pem";
  cap.clear();
  for (const char* os : {"FreeBSD", "Windows", "Linux", "Darwin"}) {
    EXPECT_EQ(CertificateTrustManager(missing, env_for(os, true)).install_certificate(),
              (TrustResult{false, "Certificate file not found: " + missing}))
        << os;
  }
  EXPECT_EQ(cap.handler().size(), 0u);
  EXPECT_EQ(CertificateTrustManager(missing, env_for("Windows", true)).uninstall_certificate(),
            (TrustResult{false, "Could not compute certificate thumbprint"}));
  EXPECT_EQ(CertificateTrustManager(cert_.string()).os_type(), system_name());
}

TEST_F(DurerTrust, WindowsDirectRoute) {
  TrustToolbox tools;
  tools.add("certutil");
  // Blanks, a dollar sign and a quote arrive as one unchanged argument.
  const fs::path odd = dir_.write("my cert $HOME 'x'.pem", first_.pem);
  const CertificateTrustManager manager(odd.string(), env_for("Windows", true));
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{true, "Certificate installed successfully in Windows Trusted Root store"}));
  EXPECT_EQ(tools.calls(), (Calls{{"certutil", "-enterprise", "-addstore", "Root", odd.string()}}));

  const std::string thumbprint = *manager._get_cert_thumbprint();
  tools.clear_calls();
  EXPECT_TRUE(manager.is_certificate_trusted());
  EXPECT_EQ(manager.uninstall_certificate(),
            (TrustResult{true, "Certificate removed successfully from Windows Trusted Root store"}));
  EXPECT_EQ(tools.calls(), (Calls{{"certutil", "-enterprise", "-verifystore", "Root", thumbprint},
                                  {"certutil", "-enterprise", "-delstore", "Root", thumbprint}}));

  // Error text: standard error stripped, else standard output stripped.
  const struct {
    std::string out, err, want;
  } failures[] = {
      {"out text\n", "  denied \n", "denied"},
      {"  only output \n", " \n\t", "only output"},
      {"", "", ""},
  };
  for (const auto& f : failures) {
    tools.exit_code("certutil", 5).stdout_text("certutil", f.out).stderr_text("certutil", f.err);
    EXPECT_EQ(manager.install_certificate(), (TrustResult{false, "Failed to install certificate: " + f.want}));
    EXPECT_EQ(manager.uninstall_certificate(), (TrustResult{false, "Failed to remove certificate: " + f.want}));
    EXPECT_FALSE(manager.is_certificate_trusted());
  }
}

TEST_F(DurerTrust, WindowsTimeLimitsAndMissingTools) {
  TrustToolbox tools;
  tools.add("certutil").sleep_seconds("certutil", 1.0);
  // At 1/20 the limits are 0.5 s (check) and 1.5 s (direct change).
  const CertificateTrustManager manager(cert_.string(), env_for("Windows", true, 0.05));
  core::logging::ScopedCapture cap("durer.core.cert_trust");
  EXPECT_FALSE(manager._is_trusted_windows());
  EXPECT_TRUE(cap.contains("Error checking Windows trust: Command '['certutil', '-enterprise', '-verifystore', "
                           "'Root', '"));
  EXPECT_TRUE(cap.contains("timed out after 10 seconds"));
  EXPECT_TRUE(manager.install_certificate().ok);
  tools.sleep_seconds("certutil", 3.0);
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{false, "Installation timed out (UAC dialog may have been left open)"}));
  EXPECT_EQ(manager.uninstall_certificate(),
            (TrustResult{false, "Uninstallation timed out (UAC dialog may have been left open)"}));

  const talvenor::testing::ScopedEnv path("PATH", tools.bin().string());
  ::unlink((tools.bin() / "certutil").c_str());
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{false, "Installation error: [Errno 2] No such file or directory: 'certutil'"}));
  EXPECT_EQ(manager.uninstall_certificate(),
            (TrustResult{false, "Uninstallation error: [Errno 2] No such file or directory: 'certutil'"}));
}

TEST_F(DurerTrust, WindowsElevatedRoute) {
  TrustToolbox tools;
  tools.add("certutil").add("powershell");
  const fs::path odd = dir_.write("it's $(x) a.pem", first_.pem);
  const CertificateTrustManager manager(odd.string(), env_for("Windows", false));
  const std::string thumbprint = *manager._get_cert_thumbprint();
  const std::string add_command =
      "Start-Process -FilePath \"certutil\" -ArgumentList \"-enterprise\",\"-addstore\",\"Root\",'" +
      dir_.path().string() + "/it''s $(x) a.pem' -Verb RunAs -Wait -WindowStyle Hidden";
  const std::string del_command =
      "Start-Process -FilePath \"certutil\" -ArgumentList \"-enterprise\",\"-delstore\",\"Root\",\"" + thumbprint +
      "\" -Verb RunAs -Wait -WindowStyle Hidden";

  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{true, "Certificate installed successfully in Windows Trusted Root store (elevated)"}));
  EXPECT_EQ(tools.calls(), (Calls{{"powershell", "-NoProfile", "-Command", add_command},
                                  {"certutil", "-enterprise", "-verifystore", "Root", thumbprint}}));

  // The re-check still finds nothing.
  tools.clear_calls();
  tools.exit_code("certutil", 1).stdout_text("powershell", "  ps said \n");
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{false, "UAC elevation succeeded but certificate not found in store: ps said"}));
  EXPECT_EQ(manager.uninstall_certificate(),
            (TrustResult{true, "Certificate removed successfully from Windows Trusted Root store (elevated)"}));
  EXPECT_EQ(tools.calls()[2], (Calls::value_type{"powershell", "-NoProfile", "-Command", del_command}));
  tools.exit_code("certutil", 0);
  EXPECT_EQ(manager.uninstall_certificate(),
            (TrustResult{false, "UAC elevation succeeded but certificate still in store: ps said"}));

  // A refused prompt, in any letter case, only on installation.
  for (const std::string err : {"The operation was CANCELED by the user.", "Cancelled", "x cAnCeLlEd"}) {
    tools.exit_code("powershell", 1).stderr_text("powershell", err);
    EXPECT_EQ(manager.install_certificate(), (TrustResult{false, "UAC elevation was cancelled by the user"}));
    EXPECT_EQ(manager.uninstall_certificate(), (TrustResult{false, "Failed to remove certificate (elevated): " + err}));
  }
  tools.stderr_text("powershell", "Access denied");
  EXPECT_EQ(manager.install_certificate(), (TrustResult{false, "Failed to install certificate (elevated): Access denied"}));

  // A file without a certificate: nothing runs on removal.
  const fs::path junk = dir_.write("junk.pem", "not a certificate");
  tools.clear_calls();
  EXPECT_EQ(CertificateTrustManager(junk.string(), env_for("Windows", false)).uninstall_certificate(),
            (TrustResult{false, "Could not compute certificate thumbprint"}));
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(DurerTrust, WindowsElevatedTimeLimit) {
  TrustToolbox tools;
  tools.add("certutil").add("powershell").sleep_seconds("powershell", 0.8);
  // At 1/50 the elevated limit is 1.2 s and the check's 0.2 s: a 0.8 s prompt
  // is waited for, 2 s is not.
  const CertificateTrustManager manager(cert_.string(), env_for("Windows", false, 0.02));
  EXPECT_TRUE(manager.install_certificate().ok);
  tools.sleep_seconds("powershell", 2.0);
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{false, "Installation timed out (UAC dialog may have been left open)"}));
}

TEST_F(DurerTrust, MacosCheckWithRealOpenssl) {
  TrustToolbox tools;
  tools.add("security");
  const CertificateTrustManager manager(cert_.string(), env_for("Darwin", false));
  const std::string sha256 = openssl_fingerprint(cert_, "sha256");
  ASSERT_EQ(sha256.size(), 64u);
  std::string lower = sha256;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const struct {
    std::string listing;
    int code;
    bool want;
  } cases[] = {
      {"SHA-256 hash: " + std::string(64, 'A') + "\nSHA-256 hash: " + lower + "\n", 0, true},
      {"SHA-256 hash: " + std::string(64, 'A') + "\n", 0, false},
      {"", 0, false},
      {"SHA-256 hash: " + sha256 + "\n", 44, false},
  };
  for (const auto& c : cases) {
    tools.stdout_text("security", c.listing).exit_code("security", c.code);
    tools.clear_calls();
    EXPECT_EQ(manager.is_certificate_trusted(), c.want) << c.listing;
    // Reads never carry sudo.
    EXPECT_EQ(tools.calls(),
              (Calls{{"security", "find-certificate", "-c", "localhost", "-a", "-Z", "/Library/Keychains/System.keychain"}}));
  }
  // A certificate openssl cannot read is never trusted; the keychain is not asked.
  tools.clear_calls();
  tools.stdout_text("security", "SHA-256 hash: " + sha256).exit_code("security", 0);
  EXPECT_FALSE(CertificateTrustManager(dir_.write("bad.pem", "junk").string(), env_for("Darwin", true))
                   .is_certificate_trusted());
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(DurerTrust, MacosInstallAndRemove) {
  TrustToolbox tools;
  tools.add("security").add_runner("sudo");
  const std::string keychain = "/Library/Keychains/System.keychain";
  const Calls::value_type del_by_name = {"sudo", "security", "delete-certificate", "-c", "localhost", keychain};
  const Calls::value_type add = {"sudo", "security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k", keychain,
                                 cert_.string()};
  const CertificateTrustManager manager(cert_.string(), env_for("Darwin", false));

  // Deletes by name until one fails, at most ten, then the add.
  tools.exit_codes("security", {0, 0, 1, 0});
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{true, "Certificate installed successfully in macOS System Keychain"}));
  Calls calls = tools.calls();
  Calls want;
  for (int i = 0; i < 3; ++i) {
    want.push_back(del_by_name);
    want.push_back({del_by_name.begin() + 1, del_by_name.end()});
  }
  want.push_back(add);
  want.push_back({add.begin() + 1, add.end()});
  EXPECT_EQ(calls, want);

  tools.clear_calls();
  tools.exit_codes("security", std::vector<int>(10, 0)).exit_code("security", 7).stderr_text("security", " refused ");
  EXPECT_EQ(manager.install_certificate(), (TrustResult{false, "Failed to install certificate: refused"}));
  EXPECT_EQ(tools.calls().size(), 22u);  // ten deletes and the add, each through sudo

  // Removal by SHA-1 when openssl reads the file, else by name; as root no sudo.
  tools.clear_calls();
  tools.exit_code("security", 0);
  const CertificateTrustManager as_root(cert_.string(), env_for("Darwin", true));
  EXPECT_EQ(as_root.uninstall_certificate(),
            (TrustResult{true, "Certificate removed successfully from macOS System Keychain"}));
  const CertificateTrustManager missing((dir_.path() / "gone.pem").string(), env_for("Darwin", true));
  tools.exit_code("security", 3).stderr_text("security", "not found");
  EXPECT_EQ(missing.uninstall_certificate(), (TrustResult{false, "Failed to remove certificate: not found"}));
  EXPECT_EQ(tools.calls(),
            (Calls{{"security", "delete-certificate", "-Z", openssl_fingerprint(cert_, "sha1"), keychain},
                   {"security", "delete-certificate", "-c", "localhost", keychain}}));

  // openssl cannot be started at all: nothing is deleted.
  tools.clear_calls();
  const talvenor::testing::ScopedEnv path("PATH", tools.bin().string());
  EXPECT_EQ(as_root.uninstall_certificate(),
            (TrustResult{false, "Uninstallation error: [Errno 2] No such file or directory: 'openssl'"}));
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(DurerTrust, MacosSudoThatWaitsForAPassword) {
  TrustToolbox tools;
  tools.add("security").exit_code("security", 1).add_runner("sudo").sleep_seconds("sudo", 3.0);
  // At 1/20: deletes 0.5 s, add and removal 1.5 s.
  const CertificateTrustManager manager(cert_.string(), env_for("Darwin", false, 0.05));
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{false, "Installation timed out (sudo may require interactive terminal)"}));
  const TrustResult removed = manager.uninstall_certificate();
  EXPECT_FALSE(removed.ok);
  EXPECT_EQ(removed.message.rfind("Uninstallation error: Command '['sudo', 'security', 'delete-certificate', '-Z', '",
                                  0),
            0u)
      << removed.message;
  EXPECT_NE(removed.message.find("' timed out after 30 seconds"), std::string::npos) << removed.message;
}

class DurerTrustLinux : public DurerTrust {
 protected:
  void SetUp() override {
    DurerTrust::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(ca_dir_);
    env_ = env_for("Linux", true);
    env_.local_ca_dir = ca_dir_;
    // The stand-in on PATH rebuilds nothing, so no bundle is checked.
    env_.rebuild = cloud::qcm_cert_trust::RebuildOptions({"update-ca-certificates"}, std::chrono::seconds(30));
    tools_.add("update-ca-certificates");
  }
  fs::path installed() const { return ca_dir_ / "qcm2-durer.crt"; }
  fs::path ca_dir_ = dir_.path() / "store" / "local";
  TrustEnvironment env_;
  TrustToolbox tools_;
};

TEST_F(DurerTrustLinux, InstallsComparesAndRemoves) {
  const CertificateTrustManager manager(cert_.string(), env_);
  EXPECT_EQ(manager.linux_destination(), installed());
  EXPECT_FALSE(manager.is_certificate_trusted());
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{true, "Certificate installed successfully in Linux CA trust store"}));
  EXPECT_EQ(slurp(installed()), first_.pem);
  EXPECT_TRUE(manager.is_certificate_trusted());
  EXPECT_EQ(tools_.calls(), (Calls{{"update-ca-certificates"}}));

  // Another certificate at the destination is not ours, and install replaces it.
  std::ofstream(installed(), std::ios::trunc) << second_.pem;
  EXPECT_FALSE(manager.is_certificate_trusted());
  ASSERT_TRUE(manager.install_certificate().ok);
  EXPECT_TRUE(manager.is_certificate_trusted());
  for (const std::string& content : {std::string("garbage"), first_.der, std::string()}) {
    std::ofstream(installed(), std::ios::trunc | std::ios::binary) << content;
    EXPECT_FALSE(manager.is_certificate_trusted());
  }
  // Our certificate first in the file counts; our file unreadable does not.
  std::ofstream(installed(), std::ios::trunc) << first_.pem << second_.pem;
  EXPECT_TRUE(manager.is_certificate_trusted());
  EXPECT_FALSE(CertificateTrustManager((dir_.path() / "gone.pem").string(), env_).is_certificate_trusted());

  EXPECT_EQ(manager.uninstall_certificate(),
            (TrustResult{true, "Certificate removed successfully from Linux CA trust store"}));
  EXPECT_FALSE(fs::exists(installed()));
  // Already absent: rm -f succeeds and the rebuild runs.
  tools_.clear_calls();
  EXPECT_TRUE(manager.uninstall_certificate().ok);
  EXPECT_EQ(tools_.calls(), (Calls{{"update-ca-certificates"}}));
}

TEST_F(DurerTrustLinux, FailedStepsAndSudo) {
  const CertificateTrustManager manager(cert_.string(), env_);
  tools_.exit_code("update-ca-certificates", 1).stderr_text("update-ca-certificates", "E: bundle locked\n");
  EXPECT_EQ(manager.install_certificate(), (TrustResult{false, "Failed to update CA certificates: E: bundle locked"}));
  EXPECT_TRUE(manager.is_certificate_trusted());  // the copied file stays
  EXPECT_EQ(manager.uninstall_certificate(),
            (TrustResult{false, "Failed to update CA certificates: E: bundle locked"}));

  // A copy that fails: the rebuild does not run.
  fs::remove_all(ca_dir_);
  tools_.clear_calls();
  EXPECT_EQ(manager.install_certificate(),
            (TrustResult{false, "Failed to copy certificate: [Errno 2] No such file or directory: '" +
                                    ca_dir_.string() + "'"}));
  EXPECT_TRUE(tools_.calls().empty());
  fs::create_directories(ca_dir_);

  // Without root the whole change is one command: the tool's privileged
  // step, which takes the store's lock around the copy, the rebuild and its
  // check. For the machine's folder it goes through sudo and is given no
  // path: the certificate's bytes, read with our rights, are its standard
  // input. Its one line is the result; anything else is sudo's own failure.
  // (The stand-in sudo runs nothing, so the machine's folder stays as it is.)
  const fs::path tool = dir_.write("talvenor_durer_cert", "");
  tools_.add("sudo").keep_input("sudo").stdout_text("sudo", "Certificate installed successfully in Linux CA trust store\n");
  TrustEnvironment user = env_;
  user.is_root = [] { return false; };
  user.local_ca_dir = "/usr/local/share/ca-certificates";
  user.privileged_tool = tool;
  const CertificateTrustManager as_user(cert_.string(), user);
  tools_.clear_calls();
  EXPECT_EQ(as_user.install_certificate(),
            (TrustResult{true, "Certificate installed successfully in Linux CA trust store"}));
  EXPECT_EQ(tools_.input("sudo"), first_.pem);
  tools_.stdout_text("sudo", "Failed to update CA certificates: E: bundle locked\n").exit_code("sudo", 1);
  EXPECT_EQ(as_user.uninstall_certificate(),
            (TrustResult{false, "Failed to update CA certificates: E: bundle locked"}));
  const auto step = [&](const std::string& change) {
    return Calls::value_type{"sudo", tool.string(), "--locked-trust-change", change};
  };
  EXPECT_EQ(tools_.calls(), (Calls{step("install"), step("uninstall")}));

  // A redirected folder: root's step would change the machine's instead, so
  // the same step runs with our own rights, without sudo.
  tools_.add("talvenor_durer_cert").keep_input("talvenor_durer_cert")
      .stdout_text("talvenor_durer_cert", "Certificate installed successfully in Linux CA trust store\n");
  TrustEnvironment redirected = user;
  redirected.local_ca_dir = ca_dir_;
  redirected.privileged_tool = tools_.bin() / "talvenor_durer_cert";
  tools_.clear_calls();
  EXPECT_EQ(CertificateTrustManager(cert_.string(), redirected).install_certificate(),
            (TrustResult{true, "Certificate installed successfully in Linux CA trust store"}));
  EXPECT_EQ(tools_.calls(), (Calls{{"talvenor_durer_cert", "--locked-trust-change", "install"}}));
  EXPECT_EQ(tools_.input("talvenor_durer_cert"), first_.pem);
  tools_.stdout_text("sudo", "").stderr_text("sudo", "sudo: a password is required\n");
  EXPECT_EQ(as_user.install_certificate(), (TrustResult{false, "Installation error: sudo: a password is required"}));
  EXPECT_EQ(as_user.uninstall_certificate(),
            (TrustResult{false, "Uninstallation error: sudo: a password is required"}));
  TrustEnvironment no_tool = user;
  no_tool.privileged_tool = dir_.path() / "gone" / "talvenor_durer_cert";
  EXPECT_EQ(CertificateTrustManager(cert_.string(), no_tool).install_certificate(),
            (TrustResult{false, "Installation error: [Errno 2] No such file or directory: '" +
                                    no_tool.privileged_tool.string() + "'"}));

  // A sudo that waits longer than the limit: the step's three steps and its
  // own wait for the lock, 2.1 s at 1/100.
  tools_.sleep_seconds("sudo", 3.0);
  user.time_limit_scale = 0.01;
  const CertificateTrustManager waiting(cert_.string(), user);
  EXPECT_EQ(waiting.install_certificate(),
            (TrustResult{false, "Installation timed out (sudo may require interactive terminal)"}));
  std::string words;
  for (const std::string& w : step("uninstall")) words += (words.empty() ? "'" : ", '") + w + "'";
  EXPECT_EQ(waiting.uninstall_certificate(),
            (TrustResult{false, "Uninstallation error: Command '[" + words + "]' timed out after 210 seconds"}));
}

// Trust upkeep entry points.

class DurerTrustUpkeep : public DurerTrust {
 protected:
  std::vector<std::string> lines(int level) { return cap_.handler().messages_at(level); }
  core::logging::ScopedCapture cap_{"durer.core.cert_trust"};
};

TEST_F(DurerTrustUpkeep, AlreadyTrustedOrInstalledAtOnce) {
  TrustToolbox tools;
  tools.add("certutil").exit_codes("certutil", {0});
  EXPECT_TRUE(ensure_certificate_trusted(cert_, env_for("Windows", true)));
  EXPECT_EQ(lines(core::logging::INFO),
            std::vector<std::string>{"Durer certificate is already trusted by the operating system"});
  EXPECT_EQ(tools.calls().size(), 1u);

  cap_.clear();
  tools.clear_calls();
  tools.exit_codes("certutil", {1, 0});  // not trusted, then the add works
  EXPECT_TRUE(prompt_certificate_installation(cert_, env_for("Windows", true)));
  EXPECT_EQ(lines(core::logging::INFO),
            (std::vector<std::string>{
                "Durer certificate is not trusted \u2014 attempting auto-install into OS trust store...",
                "Certificate installed: Certificate installed successfully in Windows Trusted Root store"}));
  EXPECT_EQ(tools.calls()[1][2], "-addstore");
}

TEST_F(DurerTrustUpkeep, FailedInstallationLogsAndAsksToExit) {
  TrustToolbox tools;
  tools.add("certutil").exit_code("certutil", 1).add("powershell").exit_code("powershell", 1);
  tools.stderr_text("powershell", "The operation was canceled by the user.");
  const auto exit_status = [](const std::function<void()>& call) -> std::optional<int> {
    try {
      call();
    } catch (const ExitRequest& e) {
      return e.status;
    }
    return std::nullopt;
  };
  EXPECT_EQ(exit_status([&] { ensure_certificate_trusted(cert_, env_for("Windows", false)); }), 1);
  const std::vector<std::string> errors = lines(core::logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const std::string want_head = "Certificate trust installation requires root/admin privileges.\n"
                                "  Certificate: " + cert_.string() + "\n"
                                "  Error: UAC elevation was cancelled by the user\n"
                                "  Please restart the agent with elevated privileges:\n"
                                "    Run the agent as Administrator\n"
                                "  Or install manually:\n"
                                "    ";
  EXPECT_EQ(errors[0].rfind(want_head, 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("/talvenor_durer_cert install --cert-path " + cert_.string()), std::string::npos);

  // Without root. On Linux root's run of the agent refuses the account's data folder, so the
  // remedy is root's trust step and a restart, each a command to run as printed (the
  // certificate's path quoted for the shell); macOS keeps the run under sudo.
  const fs::path exe = platform::executable_path();
  const struct {
    const char* os;
    std::vector<std::string> lines;
  } remedies[] = {
      {"Linux",
       {"  The local HTTPS service does not run until the certificate is trusted and the agent is started again.",
        "\n    sudo " + (exe.parent_path() / "talvenor_durer_cert").string() + " install --cert-path '" +
            (dir_.path() / "missing cert.pem").string() + "'\n",
        "\n    sudo systemctl restart " + exe.filename().string() + "\n",
        "the sudoers rule under \"What the Linux build does not do\""}},
      {"Darwin", {"\n    sudo " + exe.string() + " debug\n  Or install manually:\n"}},
  };
  for (const auto& r : remedies) {
    SCOPED_TRACE(r.os);
    cap_.clear();
    TrustEnvironment env = env_for(r.os, false);
    env.local_ca_dir = dir_.path() / "no-such-folder";
    const fs::path missing = dir_.path() / "missing cert.pem";
    EXPECT_EQ(exit_status([&] { prompt_certificate_installation(missing, env); }), 1);
    const std::vector<std::string> e = lines(core::logging::ERROR);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(e[0].find("  Error: Certificate file not found: " + missing.string() + "\n"), std::string::npos);
    for (const auto& line : r.lines) EXPECT_NE(e[0].find(line), std::string::npos) << line << "\nin\n" << e[0];
    if (std::string_view(r.os) == "Linux") {
      EXPECT_EQ(e[0].find(" debug\n"), std::string::npos) << e[0];
    }
  }

  // With root: the short failure line.
  cap_.clear();
  tools.exit_code("certutil", 1).stderr_text("certutil", "store locked");
  EXPECT_EQ(exit_status([&] { ensure_certificate_trusted(cert_, env_for("Windows", true)); }), 1);
  EXPECT_EQ(lines(core::logging::ERROR),
            std::vector<std::string>{"Certificate trust installation failed: Failed to install certificate: store locked"});
}

// Without root, a certificate the step would refuse for what it is (the pair in
// the service's folder is the account's to change): sudo is never asked, and
// the ERROR gives the way out, a fresh pair, never root's trust of this one.
TEST_F(DurerTrustUpkeep, ARefusedCertificateIsNeverHandedToRoot) {
  TrustToolbox tools;
  tools.add("sudo").stdout_text("sudo", "Refusing the certificate: it is a CA certificate\n").exit_code("sudo", 1);
  const auto ca = talvenor::testing::issue_certificate(
      {.subject = "/CN=localhost/O=QCM2 Durer",
       .extensions = "basicConstraints=critical,CA:true\nsubjectAltName=DNS:localhost"});
  fs::create_directories(dir_.path() / "qcm");
  const fs::path cert = dir_.write("qcm/cert.pem", ca.pem);
  const fs::path key = dir_.write("qcm/its key.pem", ca.key_pem);
  testing::ScopedSettingsReset reset;
  const talvenor::testing::ScopedEnv certfile("DURER_SSL_CERTFILE", cert.string());
  const talvenor::testing::ScopedEnv keyfile("DURER_SSL_KEYFILE", key.string());
  const talvenor::testing::ScopedEnv domain("DURER_USE_DOMAIN_CERT", "false");
  TrustEnvironment env = env_for("Linux", false);
  env.local_ca_dir = "/usr/local/share/ca-certificates";
  env.privileged_tool = dir_.write("talvenor_durer_cert", "");
  bool asked_to_exit = false;
  try {
    ensure_certificate_trusted(cert, env);
  } catch (const ExitRequest& e) {
    asked_to_exit = e.status == 1;
  }
  EXPECT_TRUE(asked_to_exit);
  EXPECT_EQ(tools.calls(), Calls{});
  const std::vector<std::string> errors = lines(core::logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  for (const std::string& part :
       {"Certificate trust installation failed: Refusing the certificate: it is a CA certificate\n  Certificate: " +
            cert.string() + "\n",
        "  The pair in " + (dir_.path() / "qcm").string() + " is not one the agent would make",
        "\n    sudo rm -f -- " + cert.string() + " '" + key.string() + "'\n",
        "\n    sudo systemctl restart " + platform::executable_path().filename().string()}) {
    EXPECT_NE(errors[0].find(part), std::string::npos) << part << "\nin\n" << errors[0];
  }
  EXPECT_EQ(errors[0].find("install --cert-path"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find("requires root/admin privileges"), std::string::npos) << errors[0];
}

TEST_F(DurerTrustUpkeep, TlsUpkeepOffersTrustAndLetsTheExitRequestThrough) {
  TrustToolbox tools;
  tools.add("certutil");
  testing::ScopedSettingsReset reset;
  const talvenor::testing::ScopedEnv keyfile("DURER_SSL_KEYFILE", (dir_.path() / "own" / "key.pem").string());
  const talvenor::testing::ScopedEnv certfile("DURER_SSL_CERTFILE", (dir_.path() / "own" / "cert.pem").string());
  const talvenor::testing::ScopedEnv domain("DURER_USE_DOMAIN_CERT", "false");
  ensure_tls_certs(true, tls_upkeep_with_trust(env_for("Windows", true)));
  ASSERT_EQ(tools.calls().size(), 1u);  // already trusted: the check only
  EXPECT_EQ(tools.calls()[0][2], "-verifystore");

  tools.exit_code("certutil", 1);
  bool asked_to_exit = false;
  try {
    ensure_tls_certs(true, tls_upkeep_with_trust(env_for("Windows", true)));
  } catch (const ExitRequest& e) {
    asked_to_exit = e.status == 1;
  }
  EXPECT_TRUE(asked_to_exit);
}

}  // namespace
}  // namespace talvenor::durer
