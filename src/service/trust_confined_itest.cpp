// The shipped service with its CA folder redirected and no trust wrapper on
// PATH: its trust install and trust sync rebuild only the bundle beside that
// folder, with the system's program confined to it. What comes first on PATH
// as update-ca-certificates and sudo only records (and fails), so a plain run
// would show there and never reach the machine's bundle.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "bench/service_sandbox.h"
#include "cloud/machine/qcm_cert_trust.h"
#include "core/atomic_file.h"
#include "core/x509.h"
#include "durer/trust/cert_trust_fake.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

namespace fs = std::filesystem;
namespace qct = talvenor::cloud::qcm_cert_trust;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
const fs::path kWrapper = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "update_ca_wrapper";

// `path` without any folder whose update-ca-certificates is the tests' wrapper.
std::string without_wrapper(const std::string& path) {
  std::string out;
  std::istringstream in(path);
  for (std::string entry; std::getline(in, entry, ':');) {
    std::error_code ec;
    if (fs::equivalent(fs::path(entry) / "update-ca-certificates", kWrapper, ec)) continue;
    if (!out.empty()) out += ":";
    out += entry;
  }
  return out;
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

TEST(ServiceTrust, ARedirectedFolderGetsOnlyTheConfinedRebuildWithoutTheTestsWrapper) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service installs trust without sudo only as root";
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  talvenor::testing::TempDir dir{"trust-confined"};
  std::string why;
  const talvenor::bench::Env sandbox = talvenor::bench::service_sandbox_env(dir.path(), why);
  if (sandbox.empty()) GTEST_SKIP() << why;
  talvenor::durer::testing::TrustToolbox tools;  // first on our PATH from here on
  tools.add("update-ca-certificates").exit_code("update-ca-certificates", 1);
  tools.add("sudo").exit_code("sudo", 1);
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : sandbox) env[k] = v;
  env["PATH"] = without_wrapper(std::getenv("PATH"));
  // The caller's sanitizer settings, without the leak check at the service's exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  env["DISPLAY"] = "";
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no_bus").string();
  ASSERT_EQ(env["PATH"].rfind(tools.bin().string() + ":", 0), 0u) << env["PATH"];
  ASSERT_EQ(without_wrapper(env["PATH"]), env["PATH"]);
  const fs::path local = env["TALVENOR_LOCAL_CA_DIR"];
  const qct::RebuildOptions rebuild = qct::rebuild_options_for(local);
  ASSERT_NE(rebuild.bundle, fs::path(std::string(qct::MACHINE_BUNDLE)));
  std::error_code ec;
  const auto machine_before = fs::last_write_time(std::string(qct::MACHINE_BUNDLE), ec);

  const fs::path out = dir.path() / "output.txt";
  const pid_t pid = talvenor::testing::spawn_with_env({kBinary.string(), "debug"}, env, out);
  ASSERT_GT(pid, 0);
  // The trust install has put the certificate in the folder and rebuilt its
  // bundle (the trust sync then finds it there).
  const fs::path cert = fs::path(env["PROGRAMDATA"]) / "TalvenorDurer" / "qcm" / "cert.pem";
  std::string der;
  bool done = false;
  for (const auto give_up = Clock::now() + 120s; !done && Clock::now() < give_up;) {
    std::this_thread::sleep_for(100ms);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << talvenor::core::read_file(out);
    try {
      der = talvenor::core::x509::from_pem(talvenor::core::read_file(cert)).der();
      done = fs::exists(local / "qcm2-durer.crt") && fs::exists(rebuild.bundle) &&
             holds(talvenor::core::read_file(rebuild.bundle), der) && qct::bundle_problem(rebuild) == std::nullopt &&
             talvenor::core::read_file(out).find("QCM agent server starting...") != std::string::npos;
    } catch (const std::exception&) {
    }
  }
  ::kill(pid, SIGINT);
  int status = 0;
  for (const auto give_up = Clock::now() + 60s; ::waitpid(pid, &status, WNOHANG) == 0;) {
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(done) << talvenor::core::read_file(out);
  EXPECT_EQ(tools.calls(), std::vector<std::vector<std::string>>{}) << "a plain rebuild ran";
  if (!ec) {
    EXPECT_EQ(fs::last_write_time(std::string(qct::MACHINE_BUNDLE)), machine_before);
  }
}

}  // namespace
