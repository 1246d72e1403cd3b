// The trust sync against the real trust rebuild: update-ca-certificates in a
// sandbox (tests/fixtures/update_ca_wrapper), checked with openssl verify.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud::qcm_cert_trust {
namespace {

namespace fs = std::filesystem;

const std::string WRAPPER = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/update_ca_wrapper";
// The built-in rebuild's program here: the system's, for confined calls only.
const std::string GUARD = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/confined_rebuild_guard";

// The members build on each other in declaration order: local_ needs sandbox_, bundle_ needs
// local_, and the second variable needs bundle_. Reordering them would read a path before it is
// set.
class QcmTrustRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so a host without these tools fails at
    // once and not halfway through a sync.
    ASSERT_TRUE(testing::openssl_available());
    ASSERT_TRUE(fs::exists("/usr/sbin/update-ca-certificates"));
    fs::create_directories(local_);
    // The program is process-wide state, so TearDown puts the default back;
    // TheMachinesOwnFolderKeepsThePlainProgram compares against that default and would otherwise
    // see the guard.
    set_rebuild_program(GUARD);
  }
  void TearDown() override { set_rebuild_program(std::string(DEFAULT_REBUILD_PROGRAM)); }
  // Options built from a command and a time limit leave bundle and local_ca_dir empty, so
  // rebuild_trust_store neither prepares a folder nor checks the bundle: the wrapper's exit status
  // alone decides.
  std::unique_ptr<CertStore> open() { return open_local_machine_root(RebuildOptions{{WRAPPER}, std::chrono::seconds(30)}); }
  // openssl verify of a PEM file against the rebuilt bundle.
  bool verifies(const fs::path& pem) {
    const auto r = core::run_process({"openssl", "verify", "-CAfile", bundle_.string(),
                                      pem.string()},
                                     std::chrono::seconds(10));
    return r.ok();
  }

  testing::TempDir dir_{"qcm-rebuild"};
  fs::path sandbox_ = dir_.path() / "sandbox";
  fs::path local_ = sandbox_ / "local-ca";
  testing::ScopedEnv env_{"TALVENOR_LOCAL_CA_DIR", local_.string()};
  // The wrapper writes where the built-in rebuild does: the folder's own rebuild folder.
  fs::path bundle_ = rebuild_folder_for(local_) / "ca-certificates.crt";
  testing::ScopedEnv sandbox_env_{"TALVENOR_CA_SANDBOX", bundle_.parent_path().string()};
};

TEST_F(QcmTrustRebuild, ServedCertificateVerifiesAndTheStaleOneNoLonger) {
  // Valid still, ending before the served one.
  const auto stale = testing::issue_certificate(
      {.subject = "/CN=localhost/O=QCM2 Durer", .not_after = testing::utc_from_now(400 * testing::DAY_SECONDS)});
  const auto served = testing::issue_certificate(
      {.subject = "/CN=localhost/O=QCM2 Durer", .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
  const auto corp = testing::issue_certificate({.subject = "/CN=Corp Root/O=Corp"});
  // The name must be the one the store gives its own files, talvenor-<thumbprint>.crt, for this to
  // stand in for a certificate added by an earlier sync.
  std::ofstream(local_ / ("talvenor-" + thumbprint(stale.der) + ".crt")) << stale.pem;
  std::ofstream(local_ / "corp.crt") << corp.pem;
  const auto stale_pem = dir_.write("stale.pem", stale.pem);
  const auto served_pem = dir_.write("served.pem", served.pem);
  // The bundle as it stands before the sync.
  ASSERT_EQ(core::run_process({WRAPPER}, std::chrono::seconds(30)).returncode(), 0);
  // Both baselines matter: without them the later checks could pass although the sync had changed
  // nothing.
  ASSERT_TRUE(verifies(stale_pem));
  ASSERT_FALSE(verifies(served_pem));

  // The thumbprint is what openssl calls the SHA-1 fingerprint.
  const std::string fingerprint = testing::shell_output("openssl x509 -noout -fingerprint -sha1 -in " +
                                                        testing::shell_quote(served_pem.string()));
  std::string openssl_tp;
  // Cutting at the equals sign comes first, because the label itself contains hexadecimal letters.
  // From a value such as AA:BB the loop keeps AABB, dropping the colons and the newline.
  for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) openssl_tp += c;
  }
  EXPECT_EQ(thumbprint(served.der), openssl_tp);

  // Capture begins after the baseline run, so the zero records expected below speak for the sync
  // alone.
  core::logging::ScopedCapture cap{LOGGER_NAME};
  const auto started = std::chrono::steady_clock::now();
  // The rebuild runs when the changed store closes, which happens before sync_root_trust returns,
  // so the bundle can be verified straight afterwards.
  const auto result = sync_root_trust(served_pem, [this] { return open(); });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TrustSyncResult{thumbprint(served.der), true, {thumbprint(stale.der)}, {}}));
  EXPECT_TRUE(verifies(served_pem));
  EXPECT_FALSE(verifies(stale_pem));
  EXPECT_FALSE(fs::exists(local_ / ("talvenor-" + thumbprint(stale.der) + ".crt")));
  // The corporate root has another subject, so the sync has to leave its file alone.
  EXPECT_TRUE(fs::exists(local_ / "corp.crt"));
  EXPECT_EQ(cap.handler().size(), 0u);
  std::printf("sync with rebuild: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// With the folder redirected, the built-in rebuild (no wrapper on PATH, no
// command given) writes a bundle of its own beside the folder and leaves the
// machine's bundle as it was.
TEST_F(QcmTrustRebuild, TheBuiltInRebuildFollowsARedirectedFolder) {
  const fs::path machine_bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::error_code ec;
  // The error code keeps a host without a machine bundle from throwing; the comparison at the end
  // is then left out.
  const auto machine_before = fs::last_write_time(machine_bundle, ec);
  const bool had_machine_bundle = !ec;
  const auto served = testing::issue_certificate(
      {.subject = "/CN=localhost/O=QCM2 Durer", .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
  const auto served_pem = dir_.write("served.pem", served.pem);
  // The machine's own folder yields a one-element command. More elements show that the confining
  // arguments for the redirected folder are present.
  ASSERT_GT(default_rebuild_command().size(), 1u);
  core::logging::ScopedCapture cap{LOGGER_NAME};
  const auto result = sync_root_trust(served_pem);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->added);
  // An empty log also covers the bundle check here, since the default options name a bundle and a
  // mismatch would be logged at ERROR.
  EXPECT_EQ(cap.handler().size(), 0u);
  EXPECT_TRUE(fs::exists(bundle_));
  EXPECT_TRUE(verifies(served_pem));
  if (had_machine_bundle) {
    EXPECT_EQ(fs::last_write_time(machine_bundle), machine_before);
  }
}

TEST(QcmTrustRebuildCommand, TheMachinesOwnFolderKeepsThePlainProgram) {
  // The second spelling has a trailing slash, which must not make the same folder count as a
  // redirected one.
  for (const char* folder : {"/usr/local/share/ca-certificates", "/usr/local/share/ca-certificates/"}) {
    testing::ScopedEnv env{"TALVENOR_LOCAL_CA_DIR", folder};
    EXPECT_EQ(default_rebuild_command(), (std::vector<std::string>{std::string(DEFAULT_REBUILD_PROGRAM)})) << folder;
    EXPECT_TRUE(default_rebuild_env().empty()) << folder;
  }
}

TEST_F(QcmTrustRebuild, FailedRebuildIsLoggedAndTheFolderKeepsTheChange) {
  const auto served = testing::issue_certificate(
      {.subject = "/CN=localhost/O=QCM2 Durer", .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
  const auto served_pem = dir_.write("served.pem", served.pem);
  core::logging::ScopedCapture cap{LOGGER_NAME};
  const auto result = sync_root_trust(served_pem, [] {
    // /bin/false exits with a failure without writing anything, so the test sees only what the
    // store itself did to the folder.
    return open_local_machine_root(RebuildOptions{{"/bin/false"}, std::chrono::seconds(5)});
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->added);
  EXPECT_TRUE(fs::exists(local_ / ("talvenor-" + thumbprint(served.der) + ".crt")));
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "qcm_root_rebuild_failed");
  EXPECT_EQ(records[0].level, core::logging::WARNING);
  // Nothing changed: no rebuild.
  const auto again = sync_root_trust(served_pem, [] {
    return open_local_machine_root(RebuildOptions{{"/bin/false"}, std::chrono::seconds(5)});
  });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->added);
  EXPECT_EQ(cap.records().size(), 1u);
}

// The check agrees with what the real program writes for the whole system
// list, and costs little beside it; the lock uncontended costs nothing.
TEST_F(QcmTrustRebuild, TheBundleCheckAgreesWithTheProgramAndCostsLittle) {
  const auto corp = testing::issue_certificate({.subject = "/CN=Corp Root/O=Corp"});
  std::ofstream(local_ / "corp.crt") << corp.pem;
  const RebuildOptions options = rebuild_options_for(local_);
  ASSERT_EQ(options.bundle, bundle_);
  // The command is run directly below, not through rebuild_trust_store, so the rebuild and hooks
  // folders it is pointed at must be made here first.
  prepare_rebuild_folder(local_);
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const auto t0 = Clock::now();
  core::ProcessOptions process;
  // These additions carry TMPDIR, which keeps the program's temporary files in the rebuild folder.
  process.env_overrides = options.env;
  process.timeout = options.timeout;
  ASSERT_TRUE(core::run_process(options.command, process).ok());
  const auto t1 = Clock::now();
  EXPECT_EQ(bundle_problem(options), std::nullopt);
  const auto t2 = Clock::now();
  { const TrustStoreLock lock; }
  const auto t3 = Clock::now();
  core::logging::ScopedCapture cap{LOGGER_NAME};
  {
    // rebuild_trust_store takes no lock itself; its caller has to hold it for the whole call.
    const TrustStoreLock lock;
    EXPECT_TRUE(rebuild_trust_store(options).ok());
  }
  const auto t4 = Clock::now();
  // No record means that the first bundle check passed and the program was not run a second time.
  EXPECT_EQ(cap.records().size(), 0u);
  std::printf("rebuild of %s: program %lld ms, bundle check %lld ms, lock %lld us; locked and checked %lld ms\n",
              options.bundle.c_str(), ms(t1 - t0), ms(t2 - t1),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t3 - t2).count()),
              ms(t4 - t3));
  // Cut short, the check finds it.
  std::ofstream(options.bundle, std::ios::trunc) << corp.pem;
  // With only the corporate root left in the bundle, the listed system certificates count as
  // missing.
  EXPECT_NE(bundle_problem(options), std::nullopt);
}

}  // namespace
}  // namespace talvenor::cloud::qcm_cert_trust
