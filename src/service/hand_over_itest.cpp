// The shipped first host's first start as root after `install` took the data
// folder back from the unit's account, which had swapped the local HTTPS
// service's pair for a CA of its own: the start makes, trusts and serves a
// fresh pair, never the account's. The trust store is the sandbox's folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "bench/service_sandbox.h"
#include "core/atomic_file.h"
#include "core/x509.h"
#include "service/service_command_line.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvenor::service::handle_service_command_line;
using talvenor::service::ServiceCommandContext;

// The same program serves twice: the install command gets it as its executable, and the test later
// spawns it directly.
const fs::path kShipped = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";

// Turns a failed read into an empty string, because the polling below asks for files that the
// service may not have written yet. An empty result can therefore mean a missing file, so the test
// asserts that the served certificate is non-empty before it parses it.
std::string read_or_empty(const fs::path& file) {
  try {
    return talvenor::core::read_file(file);
  } catch (const std::exception&) {
    return {};
  }
}

TEST(HandOverToRoot, RootsFirstStartMakesTrustsAndServesAFreshPairNotTheOneTheAccountLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to an account and back needs root";
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  talvenor::testing::TempDir dir{"hand-over"};
  // Replaces the mode with 0755, so that an account other than root can pass through this folder
  // to the data folder below it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  std::string why;
  const talvenor::bench::Env sandbox = talvenor::bench::service_sandbox_env(dir.path(), why);
  if (sandbox.empty()) GTEST_SKIP() << why;
  std::map<std::string, std::string> env(sandbox.begin(), sandbox.end());
  env["DISPLAY"] = "";
  env["HOME"] = dir.path().string();
  // The test creates no socket at this path, so the service cannot reach the machine's real system
  // bus through it.
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no_bus").string();
  env.erase("TALVENOR_REGISTRY");  // the hive in the data folder, as installed
  // Keeps the options the caller has set and adds to them. Leak detection is off because a leak
  // report at exit would change the exit status checked at the end.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";

  fs::create_directories(dir.path() / "units");
  fs::create_directories(dir.path() / "run-systemd");
  std::ostringstream out, err;
  ServiceCommandContext ctx;
  ctx.unit_dir = dir.path() / "units";
  ctx.systemd_marker = dir.path() / "run-systemd";
  ctx.executable = kShipped;
  ctx.programdata = env["PROGRAMDATA"];
  ctx.state_base = dir.path() / "var-lib";
  // Reports success for whatever is asked, so both installs go on without running a real systemctl
  // through this hook.
  ctx.systemctl = [](const std::vector<std::string>&, std::optional<std::chrono::milliseconds>) {
    talvenor::core::ProcessResult r;
    r.exit_code = 0;
    return r;
  };
  ctx.out = &out;
  ctx.err = &err;
  // The first install names the account that gets the folder. The pair planted below stands for
  // what that account did while it held it.
  ASSERT_EQ(handle_service_command_line({"--username", "nobody", "install"}, ctx), 0) << err.str();

  // The account's own CA pair where the agent keeps its pair, for localhost as the agent's is.
  const fs::path data = fs::path(env["PROGRAMDATA"]) / "TalvenorDurer";
  const fs::path qcm = data / "qcm";
  const auto ca = talvenor::testing::issue_certificate(
      {.subject = "/CN=Evil Root CA",
       .extensions = "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,digitalSignature\n"
                     "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  // Makes one level only and throws if the parent is absent, so the install must already have made
  // the data folder.
  fs::create_directory(qcm);
  talvenor::core::atomic_write(qcm / "cert.pem", ca.pem, 0644);
  talvenor::core::atomic_write(qcm / "key.pem", ca.key_pem, 0600);
  // 65534 is the usual uid and gid of nobody on Linux. The folder and both files must belong to
  // the account, or the second install would have nothing of its to take back.
  for (const fs::path& p : {qcm, qcm / "cert.pem", qcm / "key.pem"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);

  // Without a user name this install takes the folder back for root. It has to come after the
  // planting and before the start.
  ASSERT_EQ(handle_service_command_line({"install"}, ctx), 0) << err.str();

  const fs::path out_file = dir.path() / "service.out";
  const pid_t pid = talvenor::testing::spawn_with_env({kShipped.string(), "debug"}, env, out_file);
  ASSERT_GT(pid, 0);
  const fs::path trusted = fs::path(env["TALVENOR_LOCAL_CA_DIR"]) / "qcm2-durer.crt";
  // Needs both signs, the certificate in the trust folder and the start line in the output, since
  // either alone could appear in a start that did not complete.
  const auto serving = [&] {
    return fs::exists(trusted) && read_or_empty(out_file).find("QCM agent server starting...") != std::string::npos;
  };
  // Up, or the trust step has refused what it found.
  for (const auto give_up = Clock::now() + 90s; Clock::now() < give_up; std::this_thread::sleep_for(100ms)) {
    // A refusal ends the wait at once instead of using up the 90 seconds.
    if (serving() || read_or_empty(out_file).find("Refusing the certificate") != std::string::npos) break;
  }
  // Sampled before the signal and asserted only after the process has been waited for, so a failed
  // start still gets stopped first.
  const bool up = serving();
  ::kill(pid, SIGINT);
  const std::optional<int> status = talvenor::testing::wait_exit(pid, 60s);

  const std::string served = read_or_empty(qcm / "cert.pem");
  ASSERT_FALSE(served.empty()) << read_or_empty(out_file);
  // Compares the DER bytes, which differences in PEM text cannot affect. It comes before the check
  // that the service is up, so a start that kept the account's pair is reported as such.
  EXPECT_NE(talvenor::core::x509::from_pem(served).der(), ca.der) << "root serves the account's pair";
  ASSERT_TRUE(up) << read_or_empty(out_file);
  EXPECT_EQ(status, 0) << read_or_empty(out_file);
  const std::string store = read_or_empty(trusted);
  EXPECT_EQ(talvenor::core::x509::from_pem(store).der(), talvenor::core::x509::from_pem(served).der())
      << "root trusts another certificate than its own";
  // Shows that this start made the pair itself, which a certificate that merely differs from the
  // account's would not prove.
  EXPECT_NE(read_or_empty(out_file).find("Generated TLS certificate"), std::string::npos) << read_or_empty(out_file);
}

}  // namespace
