// The service's composition (the test-hooks executable) with its CA folder
// redirected, and the trust store's rebuild program named by the test: a
// stand-in that runs the system's program only for a call confined to the
// folder and its own rebuild folder, and refuses any other before it touches
// anything. What comes first on PATH as update-ca-certificates and sudo only
// records (and fails), so a program found on PATH would show there.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench/service_sandbox.h"
#include "cloud/machine/qcm_cert_trust.h"
#include "core/atomic_file.h"
#include "core/process.h"
#include "core/x509.h"
#include "durer/trust/cert_trust_fake.h"
#include "tests/fixtures/line_child.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

namespace fs = std::filesystem;
namespace qct = talvenor::cloud::qcm_cert_trust;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceTestHooks";
const fs::path kShipped = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
const fs::path kReadOnlyTrust = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "machine_trust_read_only";
const fs::path kTool = fs::path(TALVENOR_BINARY_DIR) / "talvenor_durer_cert";
const fs::path kGuard = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "confined_rebuild_guard";

std::string read_or_empty(const fs::path& file) {
  try {
    return talvenor::core::read_file(file);
  } catch (const std::exception&) {
    return {};
  }
}

bool holds(const std::string& bundle, const std::string& der) {
  try {
    std::size_t at = 0;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    while ((at = bundle.find(begin, at)) != std::string::npos) {
      if (talvenor::core::x509::from_pem(std::string_view(bundle).substr(at)).der() == der) return true;
      at += begin.size();
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::string der_of(const fs::path& pem) {
  try {
    return talvenor::core::x509::from_pem(talvenor::core::read_file(pem)).der();
  } catch (const std::exception&) {
    return {};
  }
}

// Every entry under `folder` (not following links): its kind, mode, size and
// link target.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path(), ec).string();
    out[it->path().lexically_relative(folder).string()] = what;
  }
  return out;
}

// The service on a sandbox of its own, started and stopped by the test.
class ServiceTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service installs trust without sudo only as root";
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    ASSERT_TRUE(fs::exists(kGuard)) << kGuard;
    std::string why;
    const talvenor::bench::Env sandbox = talvenor::bench::service_sandbox_env(dir_.path(), why);
    if (sandbox.empty()) GTEST_SKIP() << why;
    tools_.add("update-ca-certificates").exit_code("update-ca-certificates", 1);
    tools_.add("sudo").exit_code("sudo", 1);
    for (const auto& [k, v] : sandbox) env_[k] = v;
    env_["PATH"] = std::getenv("PATH");  // the toolbox's stand-ins first
    env_["TALVENOR_TEST_REBUILD_PROGRAM"] = kGuard.string();
    env_["TALVENOR_TEST_REBUILD_CALLS"] = calls_.string();
    // The caller's sanitizer settings, without the leak check at the service's exit.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    env_["DISPLAY"] = "";
    env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir_.path() / "no_bus").string();
    local_ = env_["TALVENOR_LOCAL_CA_DIR"];
    rebuild_ = qct::rebuild_options_for(local_);
    cert_ = fs::path(env_["PROGRAMDATA"]) / "TalvenorDurer" / "qcm" / "cert.pem";
    ASSERT_EQ(rebuild_.bundle, local_.parent_path() / "local.rebuild" / "ca-certificates.crt");
    std::error_code ec;
    machine_before_ = fs::last_write_time(std::string(qct::MACHINE_BUNDLE), ec);
    had_machine_bundle_ = !ec;
  }

  void TearDown() override {
    stop();
    if (IsSkipped()) return;
    EXPECT_EQ(tools_.calls(), std::vector<std::vector<std::string>>{}) << "a program on PATH ran";
    EXPECT_EQ(refused(), 0u) << read_or_empty(calls_);
    if (had_machine_bundle_) {
      EXPECT_EQ(fs::last_write_time(std::string(qct::MACHINE_BUNDLE)), machine_before_);
    }
  }

  void start(std::vector<std::string> argv = {kBinary.string(), "debug"}) {
    pid_ = talvenor::testing::spawn_with_env(argv, env_, out_);
    ASSERT_GT(pid_, 0);
  }

  // Stops the service as Ctrl+C does; it must end by itself with status 0 (a sanitizer's report
  // at its exit changes the status, and would otherwise pass unseen).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    bool killed = false;
    for (const auto give_up = Clock::now() + 60s; ::waitpid(pid_, &status, WNOHANG) == 0;) {
      if (Clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
    EXPECT_FALSE(killed) << "the service did not stop within 60 s: " << read_or_empty(out_);
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "the service ended with " << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                           : "signal " + std::to_string(WTERMSIG(status)))
        << ": " << read_or_empty(out_);
  }

  // Polls `done` until it holds or `limit` passes; false also when the
  // service has ended.
  bool within(Clock::duration limit, const std::function<bool()>& done) {
    for (const auto give_up = Clock::now() + limit; Clock::now() < give_up;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        ADD_FAILURE() << "the service ended: " << read_or_empty(out_);
        return false;
      }
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The certificate installed, the bundle rebuilt and whole, the server up.
  bool serving_trusted() {
    const std::string der = der_of(cert_);
    return !der.empty() && fs::exists(local_ / "qcm2-durer.crt") && holds(read_or_empty(rebuild_.bundle), der) &&
           qct::bundle_problem(rebuild_) == std::nullopt &&
           read_or_empty(out_).find("QCM agent server starting...") != std::string::npos;
  }

  std::size_t lines_starting(const std::string& word) {
    std::istringstream in(read_or_empty(calls_));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(word + " ", 0) == 0 ? 1 : 0;
    return n;
  }
  std::size_t runs() { return lines_starting("run"); }
  std::size_t refused() { return lines_starting("refused"); }

  // The SHA-256 fingerprint of the certificate the service serves now.
  std::string served_fingerprint() {
    const auto r = talvenor::core::run_process(
        {"sh", "-c",
         "openssl s_client -connect 127.0.0.1:" + env_["DURER_PORT"] +
             " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"},
        10s);
    return r.ok() ? r.output : std::string();
  }
  std::string file_fingerprint() {
    const auto r = talvenor::core::run_process(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert_.string()}, 10s);
    return r.ok() ? r.output : std::string();
  }

  talvenor::testing::TempDir dir_{"trust-confined"};
  talvenor::durer::testing::TrustToolbox tools_;  // first on our PATH from here on
  std::map<std::string, std::string> env_;
  fs::path calls_ = dir_.path() / "rebuild-calls.txt";
  fs::path out_ = dir_.path() / "output.txt";
  fs::path local_;
  fs::path cert_;
  qct::RebuildOptions rebuild_;
  pid_t pid_ = -1;
  fs::file_time_type machine_before_;
  bool had_machine_bundle_ = false;
};

// The rebuild writes only in a folder of its own beside the CA folder: a
// sibling folder of links under the same parent (dangling ones, links into
// the system's certificates and into the CA folder) stays as it was, and the
// parent gains nothing but the rebuild folder.
TEST_F(ServiceTrust, ARedirectedFolderGetsOnlyTheConfinedRebuildWithoutTheTestsWrapper) {
  const fs::path parent = local_.parent_path();
  const fs::path sibling = parent / "sibling";
  fs::create_directories(sibling / "deep");
  fs::create_symlink(dir_.path() / "gone.pem", sibling / "deep" / "dangling-link");
  fs::path system_cert;
  for (const auto& entry : fs::recursive_directory_iterator(std::string(qct::CERTS_DIR))) {
    if (entry.path().extension() == ".crt") {
      system_cert = entry.path();
      break;
    }
  }
  ASSERT_FALSE(system_cert.empty());
  fs::create_symlink(system_cert, sibling / "system-link.pem");
  fs::create_symlink(local_ / "qcm2-durer.crt", sibling / "local-link.pem");
  const auto sibling_before = listing(sibling);
  ASSERT_EQ(sibling_before.size(), 4u);

  start();
  EXPECT_TRUE(within(120s, [&] { return serving_trusted(); })) << read_or_empty(out_);
  stop();
  EXPECT_GE(runs(), 1u) << read_or_empty(calls_);
  EXPECT_EQ(listing(sibling), sibling_before);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(parent)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"local", "local.rebuild", "sibling"}));
  // The rebuild folder is the service's alone.
  struct stat st {};
  ASSERT_EQ(::lstat(rebuild_.bundle.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// A redirected folder whose parent every account may write is refused: the
// service makes nothing beside it and runs no rebuild (nor serves, as after
// any failed trust installation).
TEST_F(ServiceTrust, AFolderWhoseParentOthersMayWriteIsRefused) {
  const fs::path open = dir_.path() / "open";
  fs::create_directories(open / "local");
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  env_["TALVENOR_LOCAL_CA_DIR"] = (open / "local").string();
  start();
  EXPECT_TRUE(within(60s, [&] {
    return read_or_empty(out_).find("refusing the CA folder " + (open / "local").string()) != std::string::npos;
  })) << read_or_empty(out_);
  stop();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(open)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"local"}));
  EXPECT_TRUE(fs::is_empty(open / "local"));
  EXPECT_EQ(runs(), 0u) << read_or_empty(calls_);
  ::chmod(open.c_str(), 0755);
}

// The shipped executable takes the program it runs as root from nowhere
// outside: the test executable's variable names a stand-in that records and
// fails, and the shipped service never runs it (nor anything on PATH). It
// runs where the machine's trust folders are read-only, since its rebuild is
// the system's program.
TEST_F(ServiceTrust, TheShippedServiceTakesNoRebuildProgramFromItsEnvironment) {
  ASSERT_TRUE(fs::exists(kShipped)) << kShipped;
  env_["TALVENOR_TEST_REBUILD_PROGRAM"] = (tools_.bin() / "update-ca-certificates").string();
  start({kReadOnlyTrust.string(), kShipped.string(), "debug"});
  EXPECT_TRUE(within(120s, [&] { return serving_trusted(); })) << read_or_empty(out_);
  stop();
  EXPECT_EQ(runs(), 0u) << read_or_empty(calls_);
}

// The lock of the store is beside its folder: a holder whose pipe folder is
// not the service's (this test's) still keeps the service's whole change
// (the copy included) waiting, and the service goes on once it lets go.
TEST_F(ServiceTrust, TheStoresLockIsBesideItsFolderWhateverThePipeFolder) {
  ASSERT_NE(talvenor::platform::pipe_dir(), fs::path(env_["TALVENOR_PIPE_DIR"]));
  qct::prepare_rebuild_folder(local_);
  const fs::path lock = qct::trust_lock_file(local_);
  ASSERT_EQ(lock.parent_path(), rebuild_.bundle.parent_path());
  talvenor::testing::LineChild holder({"flock", lock.string(), "cat"});
  ASSERT_TRUE(within(10s, [&] {
    return !talvenor::core::run_process({"flock", "-n", lock.string(), "true"}, 5s).ok();
  }));
  start();
  // The certificate is made before the trust change; a moment later it is
  // still not copied, nothing was rebuilt, and nothing is served.
  ASSERT_TRUE(within(60s, [&] { return !der_of(cert_).empty(); })) << read_or_empty(out_);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(local_ / "qcm2-durer.crt"));
  EXPECT_EQ(runs(), 0u) << read_or_empty(calls_);
  EXPECT_EQ(read_or_empty(out_).find("QCM agent server starting..."), std::string::npos);
  holder.close_input();
  EXPECT_EQ(holder.wait_end(10s), 0);
  EXPECT_TRUE(within(60s, [&] { return serving_trusted(); })) << read_or_empty(out_);
}

// A pair in the service's folder that is no leaf of the local service (a CA
// the service's account made in the agent's own name): the host at its start
// as root trusts nothing of it, rebuilds nothing and serves nothing, and its
// ERROR says to remove the pair. Removed as told, the next start makes a
// fresh pair, trusts it and serves it.
TEST_F(ServiceTrust, AnAccountsCaPairIsNeverTrustedAndRemovedGivesWayToAFreshOne) {
  const auto ca = talvenor::testing::issue_certificate(
      {.subject = "/CN=localhost/O=QCM2 Durer",
       .extensions =
           "basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,digitalSignature\nsubjectAltName=DNS:localhost"});
  const fs::path key = cert_.parent_path() / "key.pem";
  fs::create_directories(cert_.parent_path());
  ASSERT_EQ(::chmod(cert_.parent_path().c_str(), 0700), 0);
  talvenor::core::atomic_write(cert_, ca.pem, 0644);
  talvenor::core::atomic_write(key, ca.key_pem, 0600);
  start();
  const std::string refusal = "Refusing the certificate: it is a CA certificate";
  ASSERT_TRUE(within(60s, [&] { return read_or_empty(out_).find(refusal) != std::string::npos; }))
      << read_or_empty(out_);
  EXPECT_TRUE(within(10s, [&] {
    return read_or_empty(out_).find("sudo rm -f -- " + cert_.string() + " " + key.string()) != std::string::npos;
  })) << read_or_empty(out_);
  stop();
  EXPECT_EQ(read_or_empty(out_).find("install --cert-path"), std::string::npos) << read_or_empty(out_);
  EXPECT_EQ(read_or_empty(out_).find("QCM agent server starting..."), std::string::npos) << read_or_empty(out_);
  EXPECT_TRUE(fs::is_empty(local_)) << local_;
  EXPECT_EQ(runs(), 0u) << read_or_empty(calls_);

  fs::remove(cert_);
  fs::remove(key);
  start();
  EXPECT_TRUE(within(120s, [&] { return serving_trusted(); })) << read_or_empty(out_);
  EXPECT_NE(der_of(cert_), ca.der);
}

// talvenor_durer_cert regenerate under the running service (its own trust
// offer declined): within seconds the service serves the new certificate,
// trusted by the rebuilt bundle, with no restart.
TEST_F(ServiceTrust, ARegeneratedCertificateIsServedWithinSeconds) {
  ASSERT_TRUE(fs::exists(kTool)) << kTool;
  start();
  ASSERT_TRUE(within(120s, [&] { return serving_trusted(); })) << read_or_empty(out_);
  const std::string before = served_fingerprint();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before, file_fingerprint());

  talvenor::core::ProcessOptions o;
  o.input = "y\nn\n";
  o.timeout = 60s;
  o.env_overrides = {{"PROGRAMDATA", env_["PROGRAMDATA"]},
                     {"TALVENOR_LOCAL_CA_DIR", local_.string()},
                     {"HOME", dir_.path().string()}};
  const auto regenerated = talvenor::core::run_process({kTool.string(), "regenerate"}, o);
  ASSERT_TRUE(regenerated.ok()) << regenerated.output;
  const std::string after = file_fingerprint();
  ASSERT_FALSE(after.empty());
  ASSERT_NE(after, before);

  const auto started = Clock::now();
  // A few seconds here (the trust sync rebuilds the bundle first); room for a loaded CI.
  EXPECT_TRUE(within(20s, [&] { return served_fingerprint() == after; })) << read_or_empty(out_);
  const auto took = Clock::now() - started;
  EXPECT_TRUE(within(20s, [&] {
    return talvenor::core::run_process({"curl", "-sS", "--noproxy", "*", "--max-time", "5", "--cacert",
                                        rebuild_.bundle.string(),
                                        "https://localhost:" + env_["DURER_PORT"] + "/v1/info"},
                                       10s)
        .ok();
  })) << read_or_empty(out_);
  std::printf("regenerated certificate served after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
