// The trust manager and the real talvenor_durer_cert against the system's
// update-ca-certificates (through the sandbox wrapper) and openssl verify.

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/inotify.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "cloud/machine/qcm_cert_trust.h"
#include "platform/machine_cert_store.h"
#include "core/process.h"
#include "durer/trust/cert_manager.h"
#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_fake.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/sanitizer_options.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

const fs::path kTool = fs::path(TALVENOR_BINARY_DIR) / "talvenor_durer_cert";
const fs::path kWrapper = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "update_ca_wrapper";
// The in-process rebuild's program: the system's, for confined calls only.
const fs::path kGuard = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "confined_rebuild_guard";
// The tool as root runs where the machine's trust folders are read-only.
const fs::path kReadOnlyTrust = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "machine_trust_read_only";
// Runs a program where the machine's trust folders are copies (tests/fixtures).
const fs::path kTrustCopies = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "machine_trust_copies";
// Records every process that loads it, in "<its path>.ran".
const fs::path kMarkerModule = fs::path(TALVENOR_BINARY_DIR) / "src" / "durer" / "trust" / "trust_marker_module.so";
const std::string kRule(70, '=');
constexpr std::int64_t kNow = 1893456000;  // 2030-01-01

class DurerTrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::openssl_available() || !fs::exists("/usr/sbin/update-ca-certificates")) {
      GTEST_SKIP() << "no openssl or update-ca-certificates";
    }
    fs::create_directories(ca_dir_);
    tools_.link("update-ca-certificates", kWrapper);
    cloud::qcm_cert_trust::set_rebuild_program(kGuard);
    generate_tls_pair(key_, cert_, kNow);
  }
  void TearDown() override {
    cloud::qcm_cert_trust::set_rebuild_program(std::string(cloud::qcm_cert_trust::DEFAULT_REBUILD_PROGRAM));
  }
  // openssl verify of `cert` against the rebuilt bundle, at a time inside the
  // generated certificate's validity.
  bool bundle_trusts(const fs::path& cert) const {
    const auto r = core::run_process({"openssl", "verify", "-attime", std::to_string(kNow + 3600), "-CAfile",
                                      bundle_.string(), cert.string()},
                                     std::chrono::seconds(30));
    return r.ok();
  }

  talvenor::testing::TempDir dir_;
  fs::path store_ = dir_.path() / "store";
  fs::path ca_dir_ = store_ / "local";
  fs::path bundle_ = store_ / "local.rebuild" / "ca-certificates.crt";
  fs::path own_ = dir_.path() / "own";
  fs::path cert_ = own_ / "cert.pem";
  fs::path key_ = own_ / "key.pem";
  talvenor::testing::ScopedEnv ca_env_{"TALVENOR_LOCAL_CA_DIR", ca_dir_.string()};
  testing::TrustToolbox tools_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rebuild program copies what every *.crt link names into the bundle all
// accounts read: a link out of the folder is refused before anything is
// written, on the manager's own change and on the step's.
TEST_F(DurerTrustStore, TheRebuildFollowsNoLinkOutOfTheFolder) {
  const std::string hidden = "-----BEGIN CERTIFICATE-----\nbm90LWZvci10aGUtY2FsbGVy\n-----END CERTIFICATE-----\n";
  const fs::path secret = dir_.write("root-only.pem", hidden);
  ::chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, ca_dir_ / "leak.crt");
  TrustEnvironment env;
  env.is_root = [] { return true; };
  const CertificateTrustManager manager(cert_.string(), env);
  const TrustResult installed = manager.install_certificate();
  EXPECT_FALSE(installed.ok);
  EXPECT_EQ(installed.message, "Installation error: refusing the CA folder " + ca_dir_.string() + ": " +
                                   (ca_dir_ / "leak.crt").string() + " is a link out of the folder");
  EXPECT_FALSE(fs::exists(ca_dir_ / "qcm2-durer.crt"));
  EXPECT_EQ(slurp(bundle_).find("bm90LWZvci10aGUtY2FsbGVy"), std::string::npos);

  std::istringstream in(slurp(cert_));
  std::ostringstream out, err;
  CertManagerContext context;
  context.trust = env;
  context.trust.local_ca_dir = ca_dir_;
  EXPECT_EQ(cert_manager_main({"talvenor_durer_cert", "--locked-trust-change", "install"}, {in, out, err}, context), 1);
  EXPECT_EQ(out.str(), installed.message + "\n");
  EXPECT_FALSE(fs::exists(ca_dir_ / "qcm2-durer.crt"));
  EXPECT_EQ(slurp(bundle_).find("bm90LWZvci10aGUtY2FsbGVy"), std::string::npos);

  // A link that stays inside is the folder's own business.
  fs::remove(ca_dir_ / "leak.crt");
  const fs::path inside = ca_dir_ / "sub" / "copy.pem";
  fs::create_directories(inside.parent_path());
  fs::copy_file(cert_, inside);
  fs::create_symlink(inside, ca_dir_ / "again.crt");
  const TrustResult with_inside = manager.install_certificate();
  EXPECT_TRUE(with_inside.ok) << with_inside.message;
  EXPECT_TRUE(bundle_trusts(cert_));
}

TEST_F(DurerTrustStore, InstallRenewAndRemoveThroughTheSystemTool) {
  TrustEnvironment env;
  env.is_root = [] { return true; };
  const CertificateTrustManager manager(cert_.string(), env);
  ASSERT_EQ(manager.linux_destination(), ca_dir_ / "qcm2-durer.crt");
  EXPECT_FALSE(manager.is_certificate_trusted());
  const TrustResult installed = manager.install_certificate();
  ASSERT_TRUE(installed.ok) << installed.message;
  EXPECT_TRUE(manager.is_certificate_trusted());
  EXPECT_TRUE(bundle_trusts(cert_));

  // A regenerated certificate is not the installed one until installed again.
  const fs::path old = dir_.path() / "old.pem";
  fs::copy_file(cert_, old);
  generate_tls_pair(key_, cert_, kNow);
  EXPECT_FALSE(manager.is_certificate_trusted());
  EXPECT_FALSE(bundle_trusts(cert_));
  ASSERT_TRUE(manager.install_certificate().ok);
  EXPECT_TRUE(manager.is_certificate_trusted());
  EXPECT_TRUE(bundle_trusts(cert_));
  EXPECT_FALSE(bundle_trusts(old));

  const TrustResult removed = manager.uninstall_certificate();
  EXPECT_EQ(removed, (TrustResult{true, "Certificate removed successfully from Linux CA trust store"}));
  EXPECT_FALSE(manager.is_certificate_trusted());
  EXPECT_FALSE(bundle_trusts(cert_));
}

// The real program, its input piped.
class DurerCertTool : public DurerTrustStore {
 protected:
  struct Outcome {
    int status;
    std::string out;
  };
  Outcome tool(const std::vector<std::string>& args, const std::string& input,
               const std::vector<std::string>& prefix = {}) {
    return tool_with(args, input, {{"DURER_SSL_CERTFILE", cert_.string()}, {"DURER_SSL_KEYFILE", key_.string()}},
                     prefix);
  }
  Outcome tool_with(const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    if (argv.empty() && ::geteuid() == 0) argv.push_back(kReadOnlyTrust.string());
    if (!args.empty() || prefix.empty()) argv.push_back(kTool.string());
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.input = input;
    o.separate_error = true;
    o.timeout = std::chrono::seconds(60);
    o.cwd = dir_.path();
    o.env_overrides = {{"HOME", dir_.path().string()}, {"DURER_USE_DOMAIN_CERT", "false"}};
    for (const auto& [name, value] : env) o.env_overrides[name] = value;
    const auto r = core::run_process(argv, o);
    EXPECT_FALSE(r.timed_out);
    return {r.returncode(), r.output};
  }
  std::string banner(const std::string& title) const { return "\n" + kRule + "\n" + title + "\n" + kRule + "\n"; }
};

TEST_F(DurerCertTool, CommandsAndAnswersByteForByte) {
  ASSERT_TRUE(fs::exists(kTool)) << kTool;
  const std::string status_head = banner("\U0001F50D QCM2 Durer Certificate Trust Status") +
                                  "\nCertificate Path: " + cert_.string() + "\nOperating System: Linux\n";
  const std::string install_head = banner("\U0001F4E6 Installing QCM2 Durer Certificate") +
                                   "\nCertificate: " + cert_.string() +
                                   "\nOperating System: Linux\n"
                                   "Subject: 'O=QCM2 Durer,CN=localhost'\n"
                                   "Names: 'localhost', 'localhost', '127.0.0.1', '::1'\n"
                                   "CA certificate: no\n"
                                   "\n\u26a0\ufe0f  This operation requires administrator/sudo privileges.\n"
                                   "\nProceed with installation? (y/N): ";
  const std::string cancelled = install_head + "\n\u274c Installation cancelled.\n\n";
  const std::string uninstall_head = banner("\U0001F5D1\ufe0f  Uninstalling QCM2 Durer Certificate") +
                                     "\nOperating System: Linux\n"
                                     "\n\u26a0\ufe0f  This will remove the certificate from the OS trust store.\n"
                                     "   Browsers will show security warnings after removal.\n"
                                     "\n\u26a0\ufe0f  This operation requires administrator/sudo privileges.\n"
                                     "\nProceed with uninstallation? (y/N): ";
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  } steps[] = {
      {{"status"}, "", 1,
       status_head +
           "\n\u26a0\ufe0f  Status: NOT TRUSTED\n"
           "   The certificate is NOT installed in the OS trust store.\n"
           "   Browsers will show security warnings for HTTPS connections.\n"
           "\n   Run 'install' command to add it to the trust store.\n\n"},
      {{"install"}, "ye\n", 1, cancelled},
      {{"install"}, "\n", 1, cancelled},
      {{"install"}, "", 1, cancelled},
      {{"install"}, "Y\n", 0,
       install_head +
           "\n\U0001F4E6 Installing certificate...\n"
           "\u2705 Certificate installed successfully in Linux CA trust store\n"
           "\n\U0001F389 Installation complete!\n"
           "   Browsers should now accept Durer HTTPS connections.\n\n"},
      {{"status"}, "", 0,
       status_head +
           "\n\u2705 Status: TRUSTED\n"
           "   The certificate is installed in the OS trust store.\n"
           "   Browsers should accept HTTPS connections without warnings.\n\n"},
      {{"uninstall"}, "", 1, uninstall_head + "\n\u274c Uninstallation cancelled.\n\n"},
      {{"uninstall"}, " yes \n", 0,
       uninstall_head +
           "\n\U0001F5D1\ufe0f  Uninstalling certificate...\n"
           "\u2705 Certificate removed successfully from Linux CA trust store\n"
           "\n\U0001F389 Uninstallation complete!\n\n"},
  };
  bool was_trusted = false;
  for (const auto& s : steps) {
    const Outcome o = tool(s.args, s.input);
    EXPECT_EQ(o.status, s.status) << s.args[0] << " " << s.input;
    EXPECT_EQ(o.out, s.out) << s.args[0] << " " << s.input;
    if (s.args[0] == "install" && s.status == 0) was_trusted = bundle_trusts(cert_);
  }
  EXPECT_TRUE(was_trusted);
  EXPECT_FALSE(bundle_trusts(cert_));

  // regenerate: a new pair at the settings' paths, then trusted on request.
  const std::string regen_head = banner("\U0001F504 Regenerating QCM2 Durer Certificate") +
                                 "\nCertificate Path: " + cert_.string() +
                                 "\n"
                                 "\n\u26a0\ufe0f  Existing certificate will be replaced.\n"
                                 "   If the old certificate is trusted, you should uninstall it first.\n"
                                 "\nProceed with regeneration? (y/N): "
                                 "\u2705 Removed old certificate\n"
                                 "\n\U0001F504 Generating new certificate...\n"
                                 "\u2705 New certificate generated: " +
                                 cert_.string() +
                                 "\n\n\U0001F4E6 The new certificate is not yet trusted by the OS.\n"
                                 "   Install it now? (y/N): ";
  // The input ends at the install question: the pair is in place and the
  // report says so, with status 1.
  const Outcome eof = tool({"regenerate"}, "y\n");
  EXPECT_EQ(eof.status, 1);
  EXPECT_EQ(eof.out, regen_head +
                         "\n\u26a0\ufe0f  The new certificate and its key are in place, but trusting it was not "
                         "confirmed (the input ended): it is not installed in the trust store.\n"
                         "   Run 'install' command to add it later.\n\n");
  EXPECT_TRUE(is_generated_cert_file(cert_));
  const Outcome regen = tool({"regenerate"}, "yes\ny\n");
  EXPECT_EQ(regen.status, 0);
  EXPECT_EQ(regen.out, regen_head + "\u2705 Certificate installed successfully in Linux CA trust store\n\n");
  EXPECT_TRUE(is_generated_cert_file(cert_));
  EXPECT_EQ(tls_cert_problem(cert_, key_, std::time(nullptr)), std::nullopt);
  const auto r = core::run_process({"openssl", "verify", "-CAfile", bundle_.string(), cert_.string()},
                                   std::chrono::seconds(30));
  EXPECT_TRUE(r.ok()) << r.output;

  const Outcome usage = tool({"bogus"}, "");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

// Root's tool given a CA the service's account made: it shows what it was
// given, refuses it in the step's words without asking, and the CA folder
// stays empty, so a leaf the account signs with it is trusted by no one.
TEST_F(DurerCertTool, RootsToolRefusesACertificateAuthorityItIsGiven) {
  ASSERT_TRUE(fs::exists(kTool)) << kTool;
  const auto ca = talvenor::testing::issue_certificate(
      {.subject = "/CN=Evil Root CA",
       .extensions = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign"});
  const auto leaf = talvenor::testing::issue_certificate(
      {.subject = "/CN=updates.invalid", .issuer = &ca, .extensions = "subjectAltName=DNS:updates.invalid"});
  const fs::path ca_file = dir_.write("account-ca.pem", ca.pem);
  const fs::path leaf_file = dir_.write("leaf.pem", leaf.pem);
  const Outcome o = tool({"install", "--cert-path", ca_file.string()}, "y\n");
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.out, banner("\U0001F4E6 Installing QCM2 Durer Certificate") + "\nCertificate: " + ca_file.string() +
                       "\nOperating System: Linux\n"
                       "Subject: 'CN=Evil Root CA'\n"
                       "Names: 'Evil Root CA'\n"
                       "CA certificate: yes\n"
                       "\n\u274c Refusing the certificate: it is a CA certificate\n"
                       "\n\u26a0\ufe0f  Installation failed. See error message above.\n\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(ca_dir_), fs::directory_iterator()), 0);
  EXPECT_FALSE(bundle_trusts(leaf_file));
}

// Without settings of its own the tool looks at the certificate the local
// service serves, as the service's host sets it.
TEST_F(DurerCertTool, WithoutSettingsItNamesTheServicesCertificate) {
  ASSERT_TRUE(fs::exists(kTool)) << kTool;
  const fs::path data = dir_.path() / "data";
  const fs::path service_cert = data / "TalvenorDurer" / "qcm" / "cert.pem";
  fs::create_directories(service_cert.parent_path());
  fs::copy_file(cert_, service_cert);
  fs::copy_file(key_, service_cert.parent_path() / "key.pem");
  const std::map<std::string, std::string> env = {{"PROGRAMDATA", data.string()}};

  const Outcome status = tool_with({"status"}, "", env);
  EXPECT_EQ(status.status, 1);  // not trusted
  EXPECT_NE(status.out.find("\nCertificate Path: " + service_cert.string() + "\n"), std::string::npos) << status.out;
  // The service's own path is the tool's certificate: regenerate accepts it.
  const Outcome regen = tool_with({"regenerate", "--cert-path", service_cert.string()}, "n\n", env);
  EXPECT_EQ(regen.status, 1);
  EXPECT_NE(regen.out.find("Existing certificate will be replaced"), std::string::npos) << regen.out;
  EXPECT_NE(regen.out.find("Regeneration cancelled"), std::string::npos) << regen.out;
  EXPECT_TRUE(fs::exists(service_cert));
  // A setting of the caller's still wins over the service's value.
  const Outcome own = tool_with({"status"}, "", {{"PROGRAMDATA", data.string()}, {"DURER_SSL_CERTFILE", cert_.string()}});
  EXPECT_NE(own.out.find("\nCertificate Path: " + cert_.string() + "\n"), std::string::npos) << own.out;
}

TEST_F(DurerCertTool, CertificateMarkedEncryptedNeverPromptsOnTheTerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script";
  // Our certificate with the headers of an encrypted PEM block.
  std::ifstream in(cert_);
  std::string first_line, rest, line;
  std::getline(in, first_line);
  while (std::getline(in, line)) rest += line + "\n";
  const std::string marked = first_line +
                             "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" + rest;
  const fs::path enc = dir_.write("enc.pem", marked);
  std::ofstream(ca_dir_ / "qcm2-durer.crt") << marked;
  // On a terminal (script's pty) a pass-phrase prompt would show in the output.
  const Outcome o = tool({}, "\n", {"script", "-qec", kTool.string() + " status --cert-path " + enc.string(), "/dev/null"});
  EXPECT_EQ(o.out.find("pass phrase"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Status: NOT TRUSTED"), std::string::npos) << o.out;
}

// Without root the whole change is one command: the tool's own step, which
// takes the store's lock beside the folder and holds it around the copy, the
// rebuild and its check. For the machine's folder sudo runs it, with no word
// that names a path: the certificate goes to its standard input. A
// redirected folder gets the same step with the caller's own rights, since
// root's step would change the machine's folder instead.
TEST_F(DurerCertTool, WithoutRootTheWholeChangeIsOneCommandThroughSudo) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  ASSERT_TRUE(fs::exists(kTool)) << kTool;
  // The stand-in sudo runs nothing: the machine's folder stays as it is.
  tools_.add("sudo").keep_input("sudo").stdout_text("sudo", "Certificate installed successfully in Linux CA trust store\n");
  tools_.open_to_all();
  // The account 65534 reads the certificate and owns the sandboxed store.
  for (const fs::path& p : {dir_.path(), own_}) ::chmod(p.c_str(), 0755);
  for (const fs::path& p : {store_, ca_dir_}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::map<std::string, std::string> pair = {{"DURER_SSL_CERTFILE", cert_.string()},
                                                   {"DURER_SSL_KEYFILE", key_.string()}};
  const Outcome installed = tool_with({"install"}, "y\n", pair, as_nobody);
  EXPECT_EQ(installed.status, 0) << installed.out;
  EXPECT_NE(installed.out.find("\u2705 Certificate installed successfully in Linux CA trust store\n"),
            std::string::npos)
      << installed.out;
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(bundle_trusts(cert_));
  struct stat st {};
  ASSERT_EQ(::stat(cloud::qcm_cert_trust::trust_lock_file(ca_dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // made by the step, with the caller's rights
  ASSERT_EQ(::lstat((ca_dir_ / "qcm2-durer.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  std::map<std::string, std::string> machine = pair;
  machine["TALVENOR_LOCAL_CA_DIR"] = "/usr/local/share/ca-certificates";
  const Outcome through_sudo = tool_with({"install"}, "y\n", machine, as_nobody);
  EXPECT_EQ(through_sudo.status, 0) << through_sudo.out;
  EXPECT_EQ(tools_.calls(), (Calls{{"sudo", kTool.string(), "--locked-trust-change", "install"}}));
  std::ifstream in(cert_, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(tools_.input("sudo"), pem);
}

// The step as sudo runs it: as root (when the test is), with every word,
// variable and input its caller chooses. What the caller names is refused
// before anything is read or written.
TEST_F(DurerCertTool, ThePrivilegedStepDoesNothingItsCallerNames) {
  ASSERT_TRUE(fs::exists(kTool)) << kTool;
  const testing::HostileCaller hostile(dir_.path());
  const fs::path& caller = hostile.folder;
  const fs::path& secret = hostile.secret;
  const std::string& own_ca = hostile.own_ca;
  const fs::path& own_ca_file = hostile.own_ca_file;
  const std::map<std::string, std::string> kept = {{"TALVENOR_LOCAL_CA_DIR", caller.string()}};
  const std::string step = "--locked-trust-change";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
  } attacks[] = {
      {"our name linked to a root-owned file",
       {step, "install", "--ca-dir", caller.string(), "--lock-wait", "120", "--cert-path", cert_.string()}, "", 2},
      {"a root-only file copied where the caller reads",
       {step, "install", "--ca-dir", caller.string(), "--lock-wait", "120", "--cert-path", secret.string()}, "", 2},
      {"the rebuild over the caller's links", {step, "uninstall", "--ca-dir", caller.string(), "--lock-wait", "120",
                                               "--cert-path", cert_.string()}, "", 2},
      {"the caller's own CA by path", {step, "install", "--cert-path", own_ca_file.string()}, "", 2},
      {"the caller's own CA on standard input", {step, "install"}, own_ca, 1},
  };
  for (const auto& a : attacks) {
    const Outcome o = tool_with(a.args, a.input, kept);
    EXPECT_EQ(o.status, a.status) << a.name << ": " << o.out;
    EXPECT_EQ(o.out.find(testing::HostileCaller::kSecretWord), std::string::npos) << a.name;
    EXPECT_EQ(o.out.find("successfully"), std::string::npos) << a.name << ": " << o.out;
    EXPECT_TRUE(hostile.untouched()) << a.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "caller.rebuild")) << a.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ca_dir_ / "qcm2-durer.crt"))) << a.name;
  }
}

// The step as root where sudo kept every variable of its caller, in a mount
// namespace over copies of the machine's trust folders: the caller's OpenSSL
// configuration with its provider module, modules and engines folders, its
// temporary folder, its PATH of look-alike programs, its library path and
// its CA folder. The change is made with the machine's own rebuild program
// and its hooks; nothing of the caller's is loaded, run, written or read,
// and the hooks get the step's fixed environment alone.
TEST_F(DurerCertTool, RootsStepTakesNoneOfItsCallersVariables) {
  if (::geteuid() != 0) GTEST_SKIP() << "the step replaces its environment only as root";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  ASSERT_TRUE(fs::exists(kTool)) << kTool;
  ASSERT_TRUE(fs::exists(kMarkerModule)) << kMarkerModule;
  const fs::path caller = dir_.path() / "caller";
  for (const char* sub : {"bin", "modules", "engines", "tmp", "ca", "lib"}) fs::create_directories(caller / sub);
  for (const fs::path& at : {caller / "provider.so", caller / "modules" / "marker.so",
                             caller / "engines" / "markereng.so", caller / "lib" / "libmarker.so"})
    fs::copy_file(kMarkerModule, at);
  std::ofstream(caller / "openssl.cnf") << "openssl_conf = init\n[init]\nproviders = providers\nengines = engines\n"
                                        << "[providers]\nbypath = bypath\nbyname = byname\n"
                                        << "[bypath]\nmodule = " << (caller / "provider.so").string()
                                        << "\nactivate = 1\n[byname]\nmodule = marker\nactivate = 1\n"
                                        << "[engines]\nmarker = engine\n[engine]\nengine_id = markereng\n"
                                        << "dynamic_path = markereng\ninit = 1\n";
  // Look-alikes of what the rebuild program and its hooks run, each noting its call first.
  for (const char* name : {"openssl", "sed", "find", "mktemp", "run-parts", "readlink", "dpkg", "dpkg-trigger"}) {
    const fs::path fake = caller / "bin" / name;
    std::ofstream(fake) << "#!/bin/sh\necho \"$0\" >> " << (caller / "bin.ran").string() << "\nexec /usr/bin/"
                        << name << " \"$@\"\n";
    fs::permissions(fake, fs::perms::owner_all);
  }
  // The machine's hooks folder, in the copies, holds one hook that records what it got.
  const fs::path hooks = dir_.path() / "hooks";
  fs::create_directories(hooks);
  std::ofstream(hooks / "record") << "#!/bin/sh\nenv > " << (dir_.path() / "hook.env").string() << "\ncat >> "
                                  << (dir_.path() / "hook.input").string() << "\n";
  fs::permissions(hooks / "record", fs::perms::owner_all);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* sub : {"tmp", "ca", "lib"})
    ASSERT_GE(::inotify_add_watch(watch, (caller / sub).c_str(), IN_CREATE | IN_OPEN), 0) << sub;
  const fs::path machine_copy = fs::path(std::string(platform::machine_cert_store::DEFAULT_LOCAL_CA_DIR));
  const bool machine_had_ours = fs::exists(fs::symlink_status(machine_copy / "qcm2-durer.crt"));

  const fs::path copies = dir_.path() / "copies";
  std::vector<std::string> prefix = {kTrustCopies.string(), copies.string(), hooks.string(), "/usr/bin/env", "-i",
                                     "PATH=" + (caller / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                     "OPENSSL_CONF=" + (caller / "openssl.cnf").string(),
                                     "OPENSSL_MODULES=" + (caller / "modules").string(),
                                     "OPENSSL_ENGINES=" + (caller / "engines").string(),
                                     "TMPDIR=" + (caller / "tmp").string(),
                                     "TALVENOR_LOCAL_CA_DIR=" + (caller / "ca").string(),
                                     "LD_LIBRARY_PATH=" + (caller / "lib").string(),
                                     "HOME=" + caller.string(), "LC_ALL=tr_TR.UTF-8"};
  // The sanitizers' own settings, which the step has read before main.
  for (const auto& [name, value] : talvenor::testing::sanitizer_options()) prefix.push_back(name + "=" + value);

  const std::string pem = slurp(cert_);
  const fs::path bundle = copies / "etc" / "ssl" / "certs" / "ca-certificates.crt";
  const fs::path installed = copies / "usr" / "local" / "share" / "ca-certificates" / "qcm2-durer.crt";
  for (const std::string change : {"install", "uninstall"}) {
    SCOPED_TRACE(change);
    const Outcome o = tool_with({"--locked-trust-change", change}, change == "install" ? pem : "", {}, prefix);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, change == "install" ? "Certificate installed successfully in Linux CA trust store\n"
                                         : "Certificate removed successfully from Linux CA trust store\n");
    EXPECT_EQ(fs::exists(installed), change == "install");
    EXPECT_EQ(slurp(bundle).find(pem.substr(28, 64)) != std::string::npos, change == "install");
  }

  std::vector<std::string> touched;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      std::string name = e->len ? e->name : "(a folder)";
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer's runtime maps its read-only data through a file in TMPDIR before main
      // runs; nothing of ours can refuse that, and nothing of the caller's is read from it.
      if (name.rfind("tsan.rodata.", 0) == 0) {
        p += sizeof(inotify_event) + e->len;
        continue;
      }
#endif
      touched.push_back(std::move(name));
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  EXPECT_TRUE(touched.empty()) << ::testing::PrintToString(touched);
  // Read after the watch: walking the folders opens them.
  std::vector<std::string> marks;
  for (const auto& e : fs::recursive_directory_iterator(caller))
    if (e.path().extension() == ".ran") marks.push_back(e.path().filename().string() + ": " + slurp(e.path()));
  EXPECT_TRUE(marks.empty()) << ::testing::PrintToString(marks);

  // What the hook's shell adds of its own aside, the fixed environment and no more.
  std::map<std::string, std::string> got;
  std::istringstream lines(slurp(dir_.path() / "hook.env"));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    const std::string name = line.substr(0, eq);
    if (name != "PWD" && name != "OLDPWD" && name != "SHLVL" && name != "_") got[name] = line.substr(eq + 1);
  }
  EXPECT_EQ(got, privileged_step_environment());
  const std::string input = slurp(dir_.path() / "hook.input");
  EXPECT_NE(input.find("+/etc/ssl/certs/qcm2-durer.pem"), std::string::npos) << input;
  EXPECT_EQ(fs::exists(fs::symlink_status(machine_copy / "qcm2-durer.crt")), machine_had_ours);
}

}  // namespace
}  // namespace talvenor::durer
