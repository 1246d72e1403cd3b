// Trust changes racing over one sandboxed folder with the real rebuild
// program (confined to the sandbox): two processes, several threads each,
// installs, removals and the trust sync at once.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_fake.h"
#include "tests/fixtures/line_child.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;
namespace qct = cloud::qcm_cert_trust;
using namespace std::chrono_literals;

const fs::path kPeer = fs::path(TALVENOR_BINARY_DIR) / "src" / "durer" / "trust" / "trust_race_peer";
// The rebuild program of both processes: the system's, for confined calls only.
const fs::path kGuard = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "confined_rebuild_guard";
constexpr int kRounds = 50;
constexpr int kPeerThreads = 2;

class DurerTrustRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::openssl_available() || !fs::exists(qct::DEFAULT_REBUILD_PROGRAM)) {
      GTEST_SKIP() << "no openssl or update-ca-certificates";
    }
    ASSERT_TRUE(fs::exists(kPeer)) << kPeer;
    fs::create_directories(local_);
    // A short system list keeps a rebuild at a tenth of a second; the program
    // and its confinement are the shipped ones.
    std::ofstream conf(conf_);
    int listed = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(std::string(qct::CERTS_DIR)) / "mozilla")) {
      if (entry.path().extension() != ".crt" || listed == 3) continue;
      conf << "mozilla/" << entry.path().filename().string() << "\n";
      ++listed;
    }
    ASSERT_EQ(listed, 3);
    conf.close();
    qct::set_rebuild_program(kGuard);
    rebuild_ = qct::rebuild_options_for(local_);
    rebuild_.command.insert(rebuild_.command.end(), {"--certsconf", conf_.string()});
    rebuild_.certs_conf = conf_;
    // Never the machine's own program unconfined: what comes first on PATH
    // under these names only records, and fails.
    tools_.add("update-ca-certificates").exit_code("update-ca-certificates", 1);
    tools_.add("sudo").exit_code("sudo", 1);
  }
  void TearDown() override { qct::set_rebuild_program(std::string(qct::DEFAULT_REBUILD_PROGRAM)); }

  talvenor::testing::TempDir dir_{"trust-race"};
  fs::path store_ = dir_.path() / "store";
  fs::path local_ = store_ / "local";
  fs::path conf_ = dir_.path() / "ca.conf";
  talvenor::testing::ScopedEnv ca_env_{"TALVENOR_LOCAL_CA_DIR", local_.string()};
  talvenor::testing::ScopedEnv guard_env_{"TALVENOR_TEST_REBUILD_PROGRAM", kGuard.string()};
  qct::RebuildOptions rebuild_;
  testing::TrustToolbox tools_;
};

TEST_F(DurerTrustRace, TwoProcessesAndTheirThreadsLeaveEveryCertificateOnceInTheBundle) {
  // Leaves of the local service, as root trusts no other; the manager's two have a subject
  // the sync does not take for an earlier one of its own.
  const auto leaf = [](const std::string& subject) {
    return talvenor::testing::issue_certificate({.subject = subject, .extensions =
                                                                              "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
  };
  const auto ours = leaf("/CN=localhost/OU=race-ours");
  const auto peer = leaf("/CN=localhost/OU=race-peer");
  const auto served_a = leaf("/CN=localhost/O=QCM2 Durer");
  const auto served_b = leaf("/CN=localhost/O=QCM2 Durer");
  const fs::path ours_pem = dir_.write("ours.pem", ours.pem);
  const fs::path peer_pem = dir_.write("peer.pem", peer.pem);
  const fs::path served_pems[2] = {dir_.write("served-a.pem", served_a.pem), dir_.write("served-b.pem", served_b.pem)};

  TrustEnvironment env;
  env.system_name = [] { return std::string("Linux"); };
  env.is_root = [] { return true; };
  env.local_ca_dir = local_;
  env.rebuild = rebuild_;  // the peer's manager writes the same destination file
  const CertificateTrustManager manager(ours_pem.string(), env);
  core::logging::ScopedCapture cap{qct::LOGGER_NAME};
  // Two sets of tools, each with a pipe folder of its own, over one folder:
  // the lock beside the folder is the one they share.
  const talvenor::testing::ScopedEnv pipes{"TALVENOR_PIPE_DIR", (dir_.path() / "our-pipes").string()};
  talvenor::testing::LineChild other(
      {kPeer.string(), peer_pem.string(), local_.string(), conf_.string(), std::to_string(kPeerThreads)},
      {{{"TALVENOR_PIPE_DIR", (dir_.path() / "peer-pipes").string()}}, dir_.path() / "peer.err"});

  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(other.send("round")) << round;
    std::mutex mu;
    std::vector<std::string> failures;
    auto failed = [&](const std::string& what) {
      const std::lock_guard lock(mu);
      failures.push_back(what);
    };
    std::thread installer([&] {
      const TrustResult r = round % 2 == 0 ? manager.install_certificate() : manager.uninstall_certificate();
      if (!r.ok) failed(r.message);
    });
    // The sync alternates its served certificate: it adds one and removes
    // the other every round.
    std::thread sync([&] {
      try {
        const auto r =
            qct::sync_root_trust(served_pems[round % 2], [&] { return qct::open_local_machine_root(rebuild_); });
        if (!r) failed("sync skipped");
      } catch (const std::exception& e) {
        failed(std::string("sync: ") + e.what());
      }
    });
    installer.join();
    sync.join();
    const std::string answer = other.read_line(120s).value_or("no answer");
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << "round " << round << ": " << answer;
    EXPECT_EQ(failures, std::vector<std::string>{}) << "round " << round;
    const std::optional<std::string> problem = qct::bundle_problem(rebuild_);
    ASSERT_EQ(problem, std::nullopt) << "round " << round;
    // The lock alone keeps it whole: no rebuild needed a second run.
    EXPECT_EQ(answer, "ok 0") << "round " << round;
    ASSERT_EQ(cap.records().size(), 0u) << "round " << round;
  }
  other.close_input();
  EXPECT_EQ(other.wait_end(30s), 0);
  EXPECT_EQ(tools_.calls(), std::vector<std::vector<std::string>>{});
}

// The trust manager's rebuild runs while its own thread holds the lock:
// flock -n in place of the rebuild finds it taken.
TEST_F(DurerTrustRace, TheManagersCopyAndRebuildHoldTheLock) {
  const auto ours =
      talvenor::testing::issue_certificate({.subject = "/CN=localhost/OU=held", .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
  const fs::path pem = dir_.write("held.pem", ours.pem);
  TrustEnvironment env;
  env.system_name = [] { return std::string("Linux"); };
  env.is_root = [] { return true; };
  env.local_ca_dir = local_;
  env.rebuild = qct::RebuildOptions({"flock", "-n", qct::trust_lock_file(local_).string(), "true"}, 10s);
  const CertificateTrustManager manager(pem.string(), env);
  EXPECT_EQ(manager.install_certificate(), (TrustResult{false, "Failed to update CA certificates: "}));
  EXPECT_TRUE(fs::exists(local_ / "qcm2-durer.crt"));
  // Held by another program past the wait: a clear refusal, nothing copied.
  fs::remove(local_ / "qcm2-durer.crt");
  env.lock_wait = 0s;
  talvenor::testing::LineChild holder({"flock", qct::trust_lock_file(local_).string(), "cat"});
  for (int i = 0; i < 500; ++i) {
    if (!core::run_process({"flock", "-n", qct::trust_lock_file(local_).string(), "true"}, 5s).ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  const TrustResult refused = CertificateTrustManager(pem.string(), env).install_certificate();
  holder.close_input();
  EXPECT_EQ(holder.wait_end(10s), 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message.rfind("Installation error: the trust store lock " + qct::trust_lock_file(local_).string() +
                                      " is still held by another program after 0 s",
                                  0),
            0u)
      << refused.message;
  EXPECT_FALSE(fs::exists(local_ / "qcm2-durer.crt"));
}

}  // namespace
}  // namespace talvenor::durer
