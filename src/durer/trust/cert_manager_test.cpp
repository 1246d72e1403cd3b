#include "durer/trust/cert_manager.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/logging_fake.h"
#include "core/x509.h"
#include "durer/trust/cert_trust_fake.h"
#include "durer/config_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::ScopedEnv;

const std::string kRule(70, '=');
const std::string kInputEndedAtInstall =
    "\n\u26a0\ufe0f  The new certificate and its key are in place, but trusting it was not confirmed "
    "(the input ended): it is not installed in the trust store.\n"
    "   Run 'install' command to add it later.\n\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tool on the Linux branch as root, with the extra CA folder and the
// settings' pair in a scratch folder and a stand-in rebuild.
class DurerCertManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
    fs::create_directories(ca_dir_);
    fs::create_directories(own_);
    context_.trust.system_name = [] { return std::string("Linux"); };
    context_.trust.is_root = [] { return true; };
    context_.trust.local_ca_dir = ca_dir_;
    // The stand-in on PATH rebuilds nothing, so no bundle is checked.
    context_.trust.rebuild =
        cloud::qcm_cert_trust::RebuildOptions({"update-ca-certificates"}, std::chrono::seconds(30));
    context_.upkeep.now = [] { return std::int64_t{1893456000}; };  // 2030-01-01
    tools_.add("update-ca-certificates");
    cert_pem_ = talvenor::testing::issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer",
                                                      .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"})
                    .pem;
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "talvenor_durer_cert");
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = cert_manager_main(args, {in, out, err}, context_);
    return {status, out.str(), err.str()};
  }
  fs::path write_cert() {
    std::ofstream(cert_, std::ios::trunc) << cert_pem_;
    return cert_;
  }
  bool installed() const { return fs::exists(ca_dir_ / "qcm2-durer.crt"); }

  testing::ScopedSettingsReset reset_;
  talvenor::testing::TempDir dir_;
  fs::path ca_dir_ = dir_.path() / "store" / "local";
  fs::path own_ = dir_.path() / "own";
  fs::path cert_ = own_ / "cert.pem";
  fs::path key_ = own_ / "key.pem";
  ScopedEnv certfile_{"DURER_SSL_CERTFILE", cert_.string()};
  ScopedEnv keyfile_{"DURER_SSL_KEYFILE", key_.string()};
  ScopedEnv domain_{"DURER_USE_DOMAIN_CERT", "false"};
  testing::TrustToolbox tools_;
  CertManagerContext context_;
  std::string cert_pem_;
};

TEST_F(DurerCertManager, StatusAndMissingCertificate) {
  const std::string missing = "\u274c Certificate not found: " + cert_.string() +
                              "\n   Run 'regenerate' command to create a new certificate.\n";
  for (const char* command : {"status", "install", "uninstall"}) {
    const Outcome o = run({command});
    EXPECT_EQ(o.status, 1) << command;
    EXPECT_EQ(o.out, missing) << command;
  }
  write_cert();
  const Outcome untrusted = run({"status"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.out, "\n" + kRule + "\n\U0001F50D QCM2 Durer Certificate Trust Status\n" + kRule +
                               "\n\nCertificate Path: " + cert_.string() +
                               "\nOperating System: Linux\n"
                               "\n\u26a0\ufe0f  Status: NOT TRUSTED\n"
                               "   The certificate is NOT installed in the OS trust store.\n"
                               "   Browsers will show security warnings for HTTPS connections.\n"
                               "\n   Run 'install' command to add it to the trust store.\n\n");
  std::ofstream(ca_dir_ / "qcm2-durer.crt") << cert_pem_;
  const Outcome trusted = run({"status"});
  EXPECT_EQ(trusted.status, 0);
  EXPECT_NE(trusted.out.find("\n\u2705 Status: TRUSTED\n   The certificate is installed in the OS trust store.\n"
                             "   Browsers should accept HTTPS connections without warnings.\n\n"),
            std::string::npos)
      << trusted.out;
  // A --cert-path is used as typed: no "~" expansion.
  const Outcome tilde = run({"status", "--cert-path", "~/cert.pem"});
  EXPECT_EQ(tilde.out, "\u274c Certificate not found: ~/cert.pem\n"
                       "   Run 'regenerate' command to create a new certificate.\n");
}

TEST_F(DurerCertManager, InstallAnswers) {
  write_cert();
  const struct {
    std::string input;
    bool confirms;
  } answers[] = {{"Y\n", true},  {" yes \n", true}, {"YES", true},  {"ye\n", false},
                 {"\n", false},  {"no\n", false},   {"", false}};
  const std::string head = "\n" + kRule + "\n\U0001F4E6 Installing QCM2 Durer Certificate\n" + kRule +
                           "\n\nCertificate: " + cert_.string() +
                           "\nOperating System: Linux\n"
                           "Subject: 'O=QCM2 Durer,CN=localhost'\n"
                           "Names: 'localhost', 'localhost'\n"
                           "CA certificate: no\n"
                           "\n\u26a0\ufe0f  This operation requires administrator/sudo privileges.\n"
                           "\nProceed with installation? (y/N): ";
  for (const auto& a : answers) {
    fs::remove(ca_dir_ / "qcm2-durer.crt");
    const Outcome o = run({"install"}, a.input);
    if (a.confirms) {
      EXPECT_EQ(o.status, 0) << a.input;
      EXPECT_EQ(o.out, head +
                           "\n\U0001F4E6 Installing certificate...\n"
                           "\u2705 Certificate installed successfully in Linux CA trust store\n"
                           "\n\U0001F389 Installation complete!\n"
                           "   Browsers should now accept Durer HTTPS connections.\n\n")
          << a.input;
    } else {
      EXPECT_EQ(o.status, 1) << a.input;
      EXPECT_EQ(o.out, head + "\n\u274c Installation cancelled.\n\n") << a.input;
    }
    EXPECT_EQ(installed(), a.confirms) << a.input;
  }
  // Already trusted: no question.
  std::ofstream(ca_dir_ / "qcm2-durer.crt") << cert_pem_;
  const Outcome again = run({"install"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("Proceed"), std::string::npos);
  EXPECT_NE(again.out.find("\n\u2705 Certificate is already trusted!\n   No action needed.\n\n"), std::string::npos);

  // A failed installation.
  fs::remove(ca_dir_ / "qcm2-durer.crt");
  tools_.exit_code("update-ca-certificates", 1).stderr_text("update-ca-certificates", "E: no\n");
  const Outcome failed = run({"install"}, "y\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("\u274c Failed to update CA certificates: E: no\n"
                            "\n\u26a0\ufe0f  Installation failed. See error message above.\n\n"),
            std::string::npos)
      << failed.out;
}

// Every path by which root trusts the local service's certificate takes only
// the service's own kind, as the privileged step does: what the service's
// account may have put in its folder is refused with the step's reason,
// nothing is written and no rebuild runs.
TEST_F(DurerCertManager, EveryRootPathTrustsOnlyTheLocalServicesOwnLeaf) {
  namespace qct = cloud::qcm_cert_trust;
  using talvenor::testing::issue_certificate;
  const auto made = [&](const std::string& name, const std::string& extensions) {
    const talvenor::testing::PkiCert c =
        issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer", .extensions = extensions});
    fs::create_directories(dir_.path() / name);
    return std::make_pair(dir_.write(name + "/cert.pem", c.pem), dir_.write(name + "/key.pem", c.key_pem));
  };
  const fs::path own_cert = dir_.path() / "agent" / "cert.pem";
  generate_tls_pair(dir_.path() / "agent" / "key.pem", own_cert, static_cast<std::int64_t>(std::time(nullptr)));
  const struct {
    const char* name;
    std::pair<fs::path, fs::path> pair;  // certificate and key
    bool ca;
    std::string refusal;  // empty: trusted
  } rows[] = {
      {"a CA in the agent's name",
       made("ca",
            "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectAltName=DNS:localhost"),
       true, "it is a CA certificate"},
      {"certificate signing without CA:TRUE",
       made("signer", "keyUsage=digitalSignature,keyCertSign\nsubjectAltName=DNS:localhost"), true, "it is a CA certificate"},
      {"a leaf for another name too",
       made("other", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,DNS:updates.invalid"), false,
       "it names 'updates.invalid', not only the local service"},
      {"the agent's own leaf", {own_cert, dir_.path() / "agent" / "key.pem"}, false, ""},
  };
  // Each path: whether it trusted the certificate, and what it said.
  struct Said {
    bool trusted;
    std::string text;
  };
  core::logging::ScopedCapture log{"durer.core.cert_trust"};
  const auto upkeep_error = [&] {
    const auto errors = log.handler().messages_at(core::logging::ERROR);
    return errors.empty() ? std::string("no ERROR") : errors.back();
  };
  const struct {
    const char* name;
    std::function<Said(const fs::path& cert, const fs::path& key)> trust;
    std::string refused_says;  // beside the refusal
  } paths[] = {
      {"the tool's install --cert-path",
       [&](const fs::path& cert, const fs::path&) {
         const Outcome o = run({"install", "--cert-path", cert.string()}, "y\n");
         return Said{o.status == 0, o.out};
       },
       "Installation failed. See error message above."},
      {"the host's own install at its start",
       [&](const fs::path& cert, const fs::path&) {
         try {
           return Said{ensure_certificate_trusted(cert, context_.trust), ""};
         } catch (const ExitRequest&) {
           return Said{false, upkeep_error()};
         }
       },
       "is not one the agent would make"},
      {"the domain-distributed certificate",
       [&](const fs::path& cert, const fs::path& key) {
         const ScopedEnv use{"DURER_USE_DOMAIN_CERT", "true"};
         const ScopedEnv domain_cert{"DURER_DOMAIN_CERT_PATH", cert.string()};
         const ScopedEnv domain_key{"DURER_DOMAIN_KEY_PATH", key.string()};
         const testing::ScopedSettingsReset settings;
         try {
           ensure_tls_certs(true, tls_upkeep_with_trust(context_.trust));
           return Said{true, ""};
         } catch (const ExitRequest&) {
           return Said{false, upkeep_error()};
         }
       },
       "It is the domain-distributed certificate"},
      {"the hosts' trust sync",
       [&](const fs::path& cert, const fs::path&) {
         const ScopedEnv root_folder{"TALVENOR_LOCAL_CA_DIR", ca_dir_.string()};
         try {
           const auto r = qct::sync_root_trust(cert, [] {
             return qct::open_local_machine_root(
                 qct::RebuildOptions({"update-ca-certificates"}, std::chrono::seconds(30)));
           });
           return Said{r && r->added, ""};
         } catch (const std::exception& e) {
           return Said{false, e.what()};
         }
       },
       ""},
  };
  for (const auto& path : paths) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(path.name) + ", " + row.name);
      fs::remove_all(ca_dir_);
      fs::create_directories(ca_dir_);
      tools_.clear_calls();
      log.clear();
      const Said said = path.trust(row.pair.first, row.pair.second);
      std::vector<fs::path> held;
      for (const auto& e : fs::directory_iterator(ca_dir_)) held.push_back(e.path());
      if (row.refusal.empty()) {
        EXPECT_TRUE(said.trusted) << said.text;
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(core::x509::from_pem(slurp(held[0])).der(), core::x509::from_pem(slurp(row.pair.first)).der());
        EXPECT_EQ(tools_.calls().size(), 1u);
      } else {
        EXPECT_FALSE(said.trusted);
        EXPECT_NE(said.text.find("Refusing the certificate: " + row.refusal), std::string::npos) << said.text;
        EXPECT_NE(said.text.find(path.refused_says), std::string::npos) << said.text;
        // Never a route to root's trust of what was refused.
        EXPECT_EQ(said.text.find("install --cert-path"), std::string::npos) << said.text;
        EXPECT_EQ(said.text.find("Proceed with installation"), std::string::npos) << said.text;
        EXPECT_EQ(held, std::vector<fs::path>{});
        EXPECT_EQ(tools_.calls(), (std::vector<std::vector<std::string>>{}));
      }
      if (std::string_view(path.name) == "the tool's install --cert-path") {
        const std::string ca_line = std::string("\nCA certificate: ") + (row.ca ? "yes" : "no") + "\n";
        EXPECT_NE(said.text.find(ca_line), std::string::npos) << said.text;
      }
    }
  }
}

TEST_F(DurerCertManager, Uninstall) {
  write_cert();
  const Outcome nothing = run({"uninstall"}, "y\n");
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "\n" + kRule + "\n\U0001F5D1\ufe0f  Uninstalling QCM2 Durer Certificate\n" + kRule +
                             "\n\nOperating System: Linux\n"
                             "\n\u2705 Certificate is not currently trusted.\n   No action needed.\n\n");
  std::ofstream(ca_dir_ / "qcm2-durer.crt") << cert_pem_;
  const std::string asked = "\n\u26a0\ufe0f  This will remove the certificate from the OS trust store.\n"
                            "   Browsers will show security warnings after removal.\n"
                            "\n\u26a0\ufe0f  This operation requires administrator/sudo privileges.\n"
                            "\nProceed with uninstallation? (y/N): ";
  const Outcome declined = run({"uninstall"}, "");
  EXPECT_EQ(declined.status, 1);
  EXPECT_NE(declined.out.find(asked + "\n\u274c Uninstallation cancelled.\n\n"), std::string::npos) << declined.out;
  EXPECT_TRUE(installed());
  const Outcome removed = run({"uninstall"}, "yes\n");
  EXPECT_EQ(removed.status, 0);
  EXPECT_NE(removed.out.find(asked +
                             "\n\U0001F5D1\ufe0f  Uninstalling certificate...\n"
                             "\u2705 Certificate removed successfully from Linux CA trust store\n"
                             "\n\U0001F389 Uninstallation complete!\n\n"),
            std::string::npos)
      << removed.out;
  EXPECT_FALSE(installed());
}

TEST_F(DurerCertManager, RegenerateReplacesTheAgentsPair) {
  const std::string head = "\n" + kRule + "\n\U0001F504 Regenerating QCM2 Durer Certificate\n" + kRule +
                           "\n\nCertificate Path: " + cert_.string() + "\n";
  const std::string generated = "\n\U0001F504 Generating new certificate...\n"
                                "\u2705 New certificate generated: " + cert_.string() +
                                "\n\n\U0001F4E6 The new certificate is not yet trusted by the OS.\n"
                                "   Install it now? (y/N): ";
  // Nothing there: no question, straight to the generator.
  const Outcome fresh = run({"regenerate"}, "n\n");
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.out, head + generated +
                           "\n\u26a0\ufe0f  Certificate generated but not installed in trust store.\n"
                           "   Run 'install' command to add it later.\n\n");
  ASSERT_TRUE(is_generated_cert_file(cert_));
  const std::string first = slurp(cert_);

  const std::string replace = "\n\u26a0\ufe0f  Existing certificate will be replaced.\n"
                              "   If the old certificate is trusted, you should uninstall it first.\n"
                              "\nProceed with regeneration? (y/N): ";
  const Outcome declined = run({"regenerate"}, "\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(declined.out, head + replace + "\n\u274c Regeneration cancelled.\n\n");
  EXPECT_EQ(slurp(cert_), first);

  const Outcome installed_now = run({"regenerate", "--cert-path", cert_.string()}, "y\nY\n");
  EXPECT_EQ(installed_now.status, 0);
  EXPECT_EQ(installed_now.out, head + replace + "\u2705 Removed old certificate\n" + generated +
                                   "\u2705 Certificate installed successfully in Linux CA trust store\n\n");
  EXPECT_NE(slurp(cert_), first);
  EXPECT_EQ(slurp(ca_dir_ / "qcm2-durer.crt"), slurp(cert_));

  // The input ends at the install question: the new pair stands, and the
  // report says so; only the trust was not asked for.
  const std::string before = slurp(cert_);
  const Outcome eof = run({"regenerate"}, "y\n");
  EXPECT_EQ(eof.status, 1);
  EXPECT_EQ(eof.out, head + replace + "\u2705 Removed old certificate\n" + generated + kInputEndedAtInstall);
  EXPECT_TRUE(is_generated_cert_file(cert_));
  EXPECT_NE(slurp(cert_), before);
  EXPECT_EQ(tls_cert_problem(cert_, key_, 1893456000), std::nullopt);
}

// The privileged step as sudo runs it for its caller: as root, with the
// caller's words, environment and standard input. None of them names a file
// or a folder to it, and it takes only the local service's own certificate.
TEST_F(DurerCertManager, ThePrivilegedStepTakesNoPathFromItsCaller) {
  // ca_dir_ is root's folder; the caller has a folder of its own.
  const testing::HostileCaller hostile(dir_.path());
  const fs::path& caller = hostile.folder;
  const fs::path& secret = hostile.secret;
  const std::string& own_ca = hostile.own_ca;
  const fs::path& own_ca_file = hostile.own_ca_file;
  generate_tls_pair(key_, cert_, 1893456000);
  const std::string service = slurp(cert_);
  // sudo kept the caller's variable. Here the folder comes from the context, so this holds
  // only that nothing else reads it; root's folder against the variable itself is
  // DurerTrustStepFolder.RootNeverTakesTheFolderFromTheEnvironment.
  const ScopedEnv steer{"TALVENOR_LOCAL_CA_DIR", caller.string()};
  const std::string step = "--locked-trust-change";
  const std::string refused = "Refusing the certificate: ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  } attacks[] = {
      {"our name linked to a root-owned file in the caller's folder",
       {step, "install", "--ca-dir", caller.string(), "--lock-wait", "120", "--cert-path", cert_.string()}, service, 2,
       ""},
      {"a root-only file copied into the caller's folder",
       {step, "install", "--ca-dir", caller.string(), "--lock-wait", "0", "--cert-path", secret.string()}, "", 2, ""},
      {"a rebuild of the caller's folder and its links", {step, "uninstall", "--ca-dir", caller.string()}, "", 2, ""},
      {"the caller's own CA by its path", {step, "install", "--cert-path", own_ca_file.string()}, "", 2, ""},
      {"the caller's own CA on standard input", {step, "install"}, own_ca, 1, refused + "it is a CA certificate\n"},
      {"a certificate for another host",
       {step, "install"},
       talvenor::testing::issue_certificate({.subject = "/CN=localhost", .extensions = "subjectAltName=DNS:bank.invalid"}).pem,
       1, refused + "it names 'bank.invalid', not only the local service\n"},
      {"its own certificate with the CA behind it", {step, "install"}, service + own_ca, 1,
       refused + "more than one PEM block on standard input\n"},
  };
  for (const auto& a : attacks) {
    const Outcome o = run(a.args, a.input);
    EXPECT_EQ(o.status, a.status) << a.name;
    EXPECT_EQ(o.out, a.out) << a.name;
    EXPECT_EQ(o.out.find(testing::HostileCaller::kSecretWord), std::string::npos) << a.name;
    // Nothing written: not root's folder, not the caller's, not the files
    // behind its links; no rebuild ran.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ca_dir_ / "qcm2-durer.crt"))) << a.name;
    EXPECT_TRUE(hostile.untouched()) << a.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "caller.rebuild")) << a.name;
    EXPECT_TRUE(tools_.calls().empty()) << a.name;
  }
  // Nothing read: the root-only text is in no file but its own.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.is_symlink() || !e.is_regular_file() || e.path() == secret) continue;
    EXPECT_EQ(slurp(e.path()).find(testing::HostileCaller::kSecretWord), std::string::npos) << e.path();
  }

  // What it does for its caller: the certificate into root's own folder,
  // through no link (ours points at another file of the folder, which stays).
  const fs::path other = ca_dir_ / "other.crt";
  std::ofstream(other) << cert_pem_;
  fs::create_symlink(other, ca_dir_ / "qcm2-durer.crt");
  const Outcome installed = run({step, "install"}, service);
  EXPECT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(installed.out, "Certificate installed successfully in Linux CA trust store\n");
  EXPECT_FALSE(fs::is_symlink(ca_dir_ / "qcm2-durer.crt"));
  EXPECT_EQ(slurp(ca_dir_ / "qcm2-durer.crt"), service);
  EXPECT_EQ(slurp(other), cert_pem_);
  EXPECT_TRUE(hostile.untouched());
  EXPECT_EQ(tools_.calls(), (std::vector<std::vector<std::string>>{{"update-ca-certificates"}}));
  // Removal takes away a link in our name, never what it names.
  fs::remove(ca_dir_ / "qcm2-durer.crt");
  fs::create_symlink(other, ca_dir_ / "qcm2-durer.crt");
  const Outcome removed = run({step, "uninstall"}, "");
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(ca_dir_ / "qcm2-durer.crt")));
  EXPECT_EQ(slurp(other), cert_pem_);
}

TEST_F(DurerCertManager, RegenerateRefusesOtherFilesAndReportsFailedDeletes) {
  write_cert();
  // Another file than the settings' certificate is left alone, with its key.
  const fs::path other = dir_.write("cert.pem", "user's own certificate");
  const fs::path other_key = dir_.write("key.pem", "user's own key");
  const Outcome refused = run({"regenerate", "--cert-path", other.string()}, "y\ny\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\nCertificate Path: " + other.string() +
                             "\n\u274c regenerate works only on the agent's certificate: " + cert_.string() + "\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(slurp(other), "user's own certificate");
  EXPECT_EQ(slurp(other_key), "user's own key");
  EXPECT_EQ(slurp(cert_), cert_pem_);

  // The same file under another spelling is the agent's.
  const std::string spelled = (own_ / ".." / "own" / "." / "cert.pem").string();
  fs::create_directories(key_ / "held");  // key.pem that cannot be unlinked
  const Outcome blocked = run({"regenerate", "--cert-path", spelled}, "y\n");
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.out.find("\u274c Failed to remove old certificate: [Errno 21] Is a directory: '" +
                             (own_ / ".." / "own" / "." / "key.pem").string() + "'\n"),
            std::string::npos)
      << blocked.out;
  EXPECT_EQ(blocked.out.find("Generating"), std::string::npos);
  EXPECT_FALSE(fs::exists(cert_));  // deleted before the key failed, and stays deleted
}

TEST_F(DurerCertManager, UsageErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"bogus"}, {"status", "extra"}, {"status", "--cert-path"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Usage: talvenor_durer_cert"), std::string::npos) << o.err;
  }
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("QCM2 Durer Certificate Trust Management\n", 0), 0u);
  EXPECT_NE(help.out.find("Command to execute"), std::string::npos);
  EXPECT_NE(help.out.find("Path to certificate file (default: from Durer settings)"), std::string::npos);
  EXPECT_NE(help.out.find("\nExamples:\n  # Check certificate trust status\n  talvenor_durer_cert status\n\n"
                          "  # Install certificate in OS trust store\n  talvenor_durer_cert install\n\n"
                          "  # Uninstall certificate from OS trust store\n  talvenor_durer_cert uninstall\n\n"
                          "  # Regenerate certificate (removes old one first)\n  talvenor_durer_cert regenerate\n"),
            std::string::npos)
      << help.out;
}

}  // namespace
}  // namespace talvenor::durer
