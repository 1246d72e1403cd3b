// The certificate-management agent through the supervisor's real start-up:
// the host makes its TLS pair under the program-data folder, trusts it in a
// sandboxed CA folder (update-ca-certificates through the test wrapper),
// drops an older agent certificate, and serves /v1/info to curl, which
// trusts only the rebuilt bundle. The ordered stop ends its thread first.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "durer/config_fake.h"
#include "durer/web/qcm_integration.h"
#include "service/monitor_all_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string WRAPPER = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/update_ca_wrapper";

int free_port() {
  const auto r = core::run_process({"python3", "-c",
                                    "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); "
                                    "print(s.getsockname()[1])"},
                                   10s);
  return std::atoi(r.output.c_str());
}

TEST(QcmDurerStartUp, PairTrustServeAndOrderedStop) {
  ASSERT_TRUE(fs::exists("/usr/sbin/update-ca-certificates"));
  talvenor::testing::TempDir dir{"qcm-durer"};
  const fs::path sandbox = dir.path() / "sandbox";
  const fs::path local_ca = sandbox / "local-ca";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(local_ca);
  fs::create_directories(bin);
  fs::create_symlink(WRAPPER, bin / "update-ca-certificates");
  const int port = free_port();
  ASSERT_GT(port, 0);
  talvenor::testing::ScopedEnv ca_env{"TALVENOR_LOCAL_CA_DIR", local_ca.string()};
  talvenor::testing::ScopedEnv sandbox_env{"TALVENOR_CA_SANDBOX", sandbox.string()};
  talvenor::testing::ScopedEnv path_env{"PATH", bin.string() + ":" + std::getenv("PATH")};
  talvenor::testing::ScopedEnv port_env{"DURER_PORT", std::to_string(port)};
  talvenor::testing::ScopedEnv jwks_env{"DURER_BACKEND_JWKS_URL", "https://127.0.0.1:9/jwks"};
  durer::testing::ScopedSettingsReset reset;

  // An older agent certificate the trust sync must take out.
  const auto stale =
      talvenor::testing::issue_certificate({.subject = "/CN=localhost/O=QCM2 Durer", .not_after = "20300101000000Z"});
  const fs::path stale_file = local_ca / ("talvenor-" + cloud::qcm_cert_trust::thumbprint(stale.der) + ".crt");
  std::ofstream(stale_file) << stale.pem;

  core::logging::ScopedCapture host_log("talvenor_durer.qcm_integration");
  testing::MonitorAllRig rig;
  rig.options.steps.start_qcm_durer = {};  // the real host
  rig.start();

  const fs::path qcm = rig.program_data() / "TalvenorDurer" / "qcm";
  bool serving = false;
  for (int i = 0; i < 3000 && !serving; ++i) {
    serving = host_log.handler_ptr()->contains("QCM agent server starting...");
    if (!serving) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(serving);
  ASSERT_NE(durer::get_qcm_durer(), nullptr);

  struct stat st {};
  ASSERT_EQ(::stat((qcm / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(local_ca / "qcm2-durer.crt"));
  EXPECT_FALSE(fs::exists(stale_file));

  // curl trusts only the rebuilt bundle, which must hold the agent's certificate.
  core::ProcessResult r;
  for (int i = 0; i < 100; ++i) {
    r = core::run_process({"curl", "-sS", "--noproxy", "*", "--cacert",
                           cloud::qcm_cert_trust::rebuild_options_for(local_ca).bundle.string(),
                           "https://localhost:" + std::to_string(port) + "/v1/info"},
                          10s);
    if (r.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("\"version\""), std::string::npos) << r.output;

  // openssl s_client is served the generated certificate.
  const auto served = core::run_process(
      {"sh", "-c",
       "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
           " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"},
      10s);
  const auto generated =
      core::run_process({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", (qcm / "cert.pem").string()}, 10s);
  EXPECT_FALSE(served.output.empty());
  EXPECT_EQ(served.output, generated.output);

  host_log.handler_ptr()->clear();
  ASSERT_TRUE(rig.stop());
  const auto lines = host_log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Stopping QCM agent service...");
  EXPECT_TRUE(host_log.handler_ptr()->contains("QCM agent server stopped"));
  EXPECT_EQ(durer::get_qcm_durer(), nullptr);
}

}  // namespace
}  // namespace talvenor::service
