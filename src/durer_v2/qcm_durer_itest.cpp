// The certificate-management agent linked into the second host, served by
// its host service: openssl s_client sees the generated certificate on the
// operator's DURER_PORT, and nothing listens after stop.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "core/process.h"
#include "durer_v2/host/device_services_fake.h"
#include "durer_v2/qcm_durer.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/port_holder.h"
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

// The agent keeps its settings and application for the life of the process,
// so every test and repetition serves the first one's folder and port.
struct AgentHome {
  talvenor::testing::TempDir dir;
  int port = talvenor::testing::free_loopback_port();
};
const AgentHome& agent_home() {
  static const AgentHome* home = [] {
    auto* h = new AgentHome;
    ::setenv("PROGRAMDATA", h->dir.path().c_str(), 1);
    ::setenv("DURER_PORT", std::to_string(h->port).c_str(), 1);
    return h;
  }();
  return *home;
}

// The certificate the server shows a new connection, as PEM.
std::string served_pem(int port) {
  for (int i = 0; i < 50; ++i) {
    const std::string out = s_client(port).output;
    const auto begin = out.find("-----BEGIN CERTIFICATE-----");
    const auto end = out.find("-----END CERTIFICATE-----");
    if (begin != std::string::npos && end != std::string::npos) {
      return out.substr(begin, end + 25 - begin) + "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

TEST(QcmDurerAgent, ServesTheGeneratedCertificateOnDurerPortAndNothingListensAfterStop) {
  const auto& dir = agent_home().dir;
  const int port = agent_home().port;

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

// Another account holds DURER_PORT when the host starts, for longer than
// three tries, as long as the orchestrator's restarts would last: the run
// stays, binds once the holder lets go and serves within one pause; the
// refusal was told once, naming the holder.
TEST(QcmDurerAgent, APortHeldAtStartIsServedOnceItsHolderLetsGo) {
  const int port = agent_home().port;
  core::logging::ScopedCapture cap{QCM_DURER_LOGGER};
  auto holder = std::make_unique<talvenor::testing::PortHolder>(port);
  constexpr auto kPause = std::chrono::milliseconds(100);
  std::atomic<int> refused{0};
  QcmDurerOptions o;
  o.agent = linked_qcm_agent();
  o.sync_root_trust = [](const std::filesystem::path&) {
    return std::optional<cloud::qcm_cert_trust::TrustSyncResult>();
  };
  o.bind_retry_delay = [&](int failures) {
    refused = failures;
    return kPause;
  };
  QCMDurerService service(o);
  service.start(ServiceContext{});
  for (int i = 0; i < 6000 && refused.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(refused.load(), 4);
  EXPECT_EQ(service.is_healthy(), true);  // nothing for the orchestrator to restart
  holder->release();
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_event(cap, "qcm_server_bound", 1, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - released, kPause + std::chrono::seconds(1));
  EXPECT_NE(served_pem(port), "");
  const auto taken = events_named(cap, "qcm_server_port_taken");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].level, core::logging::ERROR);
  EXPECT_EQ(field(taken[0], "port"), port);
  EXPECT_EQ(field(taken[0], "holder_uid"), holder->uid());
  EXPECT_EQ(events_named(cap, "qcm_server_starting").size(), 1u);
  service.stop();
  EXPECT_EQ(service.is_healthy(), false);
}

// The host's certificate in its last 30 days by the agent's clock (the
// test's): renewed while the server runs, the trust sync told, and a new
// connection shown the new one.
TEST(QcmDurerAgent, RenewsItsCertificateWhileRunningAndServesItWithoutARestart) {
  const auto& dir = agent_home().dir;
  const int port = agent_home().port;
  const std::filesystem::path cert = dir.path() / "TalvenorDurer" / "qcm" / "cert.pem";
  core::logging::ScopedCapture cap{QCM_DURER_LOGGER};
  std::mutex mu;
  std::vector<std::filesystem::path> synced;
  std::atomic<std::int64_t> now{static_cast<std::int64_t>(std::time(nullptr))};
  std::atomic<int> checks{0};
  QcmDurerOptions o;
  o.agent = linked_qcm_agent();
  o.agent->ensure_tls_certs = [&](bool prompt) {
    ++checks;
    durer::TlsUpkeep upkeep;
    upkeep.now = [&] { return now.load(); };
    durer::ensure_tls_certs(prompt, upkeep);
  };
  o.sync_root_trust = [&](const std::filesystem::path& path) {
    const std::lock_guard lock(mu);
    synced.push_back(path);
    return std::optional<cloud::qcm_cert_trust::TrustSyncResult>();
  };
  o.renew_interval = std::chrono::milliseconds(20);
  QCMDurerService service(o);
  service.start(ServiceContext{});
  ASSERT_TRUE(wait_for_event(cap, "qcm_server_starting", 1, std::chrono::seconds(60)));
  const std::string first = core::read_file(cert);
  EXPECT_EQ(served_pem(port), first);

  now = now.load() + durer::CERT_VALIDITY_SECONDS - 29 * 86400;
  bool renewed = false;
  for (int i = 0; i < 1000 && !renewed; ++i) {
    {
      const std::lock_guard lock(mu);
      renewed = synced.size() >= 2;
    }
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(renewed);
  const std::string second = core::read_file(cert);
  EXPECT_NE(second, first);
  {
    const std::lock_guard lock(mu);
    EXPECT_EQ(synced, (std::vector<std::filesystem::path>{cert, cert}));
  }
  std::string shown;
  for (int i = 0; i < 100 && shown != second; ++i) {
    shown = served_pem(port);
    if (shown != second) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(shown, second);
  EXPECT_EQ(service.is_healthy(), true);
  service.stop();
  EXPECT_EQ(service.is_healthy(), false);
}

}  // namespace
}  // namespace talvenor::durer_v2
