// The certificate-management agent linked into the second host, served by
// its host service: openssl s_client sees the generated certificate on the
// operator's DURER_PORT, and nothing listens after stop.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "durer_v2/device_services_fake.h"
#include "durer_v2/qcm_durer.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

core::ProcessResult s_client(int port) {
  core::ProcessOptions o;
  o.input = std::string();
  o.timeout = std::chrono::seconds(20);
  return core::run_process(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost"}, o);
}

TEST(QcmDurerAgent, ServesTheGeneratedCertificateOnDurerPortAndNothingListensAfterStop) {
  // The agent keeps its settings and application for the life of the process,
  // so every repetition of this test serves the first one's folder and port.
  static const talvenor::testing::TempDir dir;
  static const int port = talvenor::testing::free_loopback_port();
  ::setenv("PROGRAMDATA", dir.path().c_str(), 1);
  ::setenv("DURER_PORT", std::to_string(port).c_str(), 1);

  core::logging::ScopedCapture cap{QCM_DURER_LOGGER};
  std::vector<std::filesystem::path> synced;
  QcmDurerOptions o;
  o.agent = linked_qcm_agent();
  o.sync_root_trust = [&](const std::filesystem::path& cert) {
    synced.push_back(cert);
    return std::optional<cloud::qcm_cert_trust::TrustSyncResult>({"AB12", true, {"OLD"}, {}});
  };
  QCMDurerService service(o);
  service.start(ServiceContext{});
  ASSERT_TRUE(wait_for_event(cap, "qcm_server_starting", 1, std::chrono::seconds(60)))
      << ::testing::PrintToString(event_names(cap));
  EXPECT_EQ(field(events_named(cap, "qcm_server_starting")[0], "port"), port);
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0], dir.path() / "TalvenorDurer" / "qcm" / "cert.pem");
  EXPECT_EQ(events_named(cap, "qcm_tls_trust_synced").size(), 1u);
  EXPECT_EQ(events_named(cap, "qcm_tls_certs_ensured").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "TalvenorDurer" / "qcm" / "key.pem"));

  core::ProcessResult shown;
  for (int i = 0; i < 50; ++i) {
    shown = s_client(port);
    if (shown.output.find("BEGIN CERTIFICATE") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(shown.output.find("CN = localhost"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("O = QCM2 Durer"), std::string::npos) << shown.output;
  EXPECT_EQ(service.is_healthy(), true);

  service.stop();
  EXPECT_EQ(service.is_healthy(), false);
  EXPECT_EQ(events_named(cap, "qcm_server_stopped").size(), 1u);
  EXPECT_EQ(events_named(cap, "qcm_durer_stopped").size(), 1u);
  EXPECT_EQ(s_client(port).output.find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::durer_v2
