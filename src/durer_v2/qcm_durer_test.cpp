#include "durer_v2/qcm_durer.h"

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "durer_v2/host/device_services_fake.h"

namespace talvenor::durer_v2 {
namespace {

using cloud::qcm_cert_trust::TrustSyncResult;

// A gate the scripted TLS upkeep waits on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; });
  }
};

class QcmDurerTest : public ::testing::Test {
 protected:
  QcmDurerOptions options() {
    QcmDurerOptions o;
    o.configure_environment = [this] { ++environments; };
    o.sync_root_trust = [](const std::filesystem::path&) { return std::optional<TrustSyncResult>(); };
    return o;
  }
  // An agent whose upkeep waits on the gate and whose server is never built here.
  QcmAgent gated_agent() {
    QcmAgent a;
    a.app = [this]() -> durer::web_app::Application& { return application; };
    a.get_settings = [] { return std::make_shared<const durer::Settings>(); };
    a.ensure_tls_certs = [this](bool prompt) {
      prompts.push_back(prompt);
      gate.pass();
    };
    a.make_server = [this](durer::web_server::Config) -> std::shared_ptr<durer::web_server::WebServer> {
      ++servers_built;
      throw std::runtime_error("not in this test");
    };
    return a;
  }
  std::vector<std::string> names() const { return event_names(cap); }

  core::logging::ScopedCapture cap{QCM_DURER_LOGGER};
  DeviceHostFake host;
  Gate gate;
  durer::web_app::Application application;
  std::atomic<int> environments{0};
  std::atomic<int> servers_built{0};
  std::vector<bool> prompts;
};

TEST_F(QcmDurerTest, WithoutTheAgentEveryRunEndsWithImportFailed) {
  QCMDurerService s(options());
  EXPECT_EQ(s.is_healthy(), false);
  s.stop();  // never started: nothing
  EXPECT_TRUE(names().empty());
  s.start(host.context());
  ASSERT_TRUE(wait_for_event(cap, "qcm_server_stopped"));
  auto failed = events_named(cap, "qcm_import_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, core::logging::ERROR);
  EXPECT_EQ(field(failed[0], "error"), "certificate-management agent not built");
  EXPECT_EQ(field(failed[0], "service"), "qcm_durer");
  EXPECT_EQ(environments.load(), 1);
  for (int i = 0; i < 500 && s.is_healthy() != false; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.is_healthy(), false);
  s.stop();  // the run has ended: nothing logged
  EXPECT_TRUE(events_named(cap, "qcm_durer_stopping").empty());
  s.start(host.context());  // a new run replaces the ended one
  ASSERT_TRUE(wait_for_event(cap, "qcm_server_stopped", 2));
  EXPECT_EQ(events_named(cap, "qcm_durer_thread_started").size(), 2u);
}

TEST_F(QcmDurerTest, StopDuringTheTlsUpkeepNeverBuildsTheServer) {
  auto o = options();
  o.agent = gated_agent();
  QCMDurerService s(o);
  s.start(host.context());
  ASSERT_TRUE(gate.wait_entered());
  s.start(host.context());
  EXPECT_EQ(events_named(cap, "qcm_durer_already_running").size(), 1u);
  std::thread stopper([&] { s.stop(); });
  ASSERT_TRUE(wait_for_event(cap, "qcm_durer_stopping"));
  gate.release();
  stopper.join();
  EXPECT_EQ(servers_built.load(), 0);
  EXPECT_TRUE(events_named(cap, "qcm_server_starting").empty());
  EXPECT_EQ(events_named(cap, "qcm_server_stopped").size(), 1u);
  EXPECT_EQ(events_named(cap, "qcm_durer_stopped").size(), 1u);
  EXPECT_EQ(prompts, std::vector<bool>{false});
  EXPECT_EQ(s.is_healthy(), false);
}

TEST_F(QcmDurerTest, TlsUpkeepFailureIsAWarningAndTheRunGoesOn) {
  auto o = options();
  QcmAgent a = gated_agent();
  a.ensure_tls_certs = [](bool) { throw std::runtime_error("disk full"); };
  o.agent = a;
  QCMDurerService s(o);
  s.start(host.context());
  ASSERT_TRUE(wait_for_event(cap, "qcm_server_stopped"));
  auto warn = events_named(cap, "qcm_tls_cert_warning");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(field(warn[0], "error"), "disk full");
  // The scripted server cannot be built: a failure no step handles.
  EXPECT_EQ(events_named(cap, "qcm_server_error").size(), 1u);
  EXPECT_EQ(servers_built.load(), 1);
}

TEST_F(QcmDurerTest, TrustSyncLogsOnlyChangesAndFailures) {
  struct Case {
    std::function<std::optional<TrustSyncResult>(const std::filesystem::path&)> sync;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {[](const std::filesystem::path&) { return std::optional<TrustSyncResult>(); }, {}},
      {[](const std::filesystem::path&) {
         return std::optional<TrustSyncResult>(TrustSyncResult{"AB", false, {}, {}});
       },
       {}},
      {[](const std::filesystem::path&) {
         return std::optional<TrustSyncResult>(TrustSyncResult{"AB", false, {"OLD1", "OLD2"}, {}});
       },
       {"qcm_tls_trust_synced"}},
      {[](const std::filesystem::path&) -> std::optional<TrustSyncResult> { throw std::runtime_error("store locked"); },
       {"qcm_tls_trust_sync_failed"}},
  };
  for (const auto& c : cases) {
    cap.clear();
    QcmDurerOptions o;
    o.sync_root_trust = c.sync;
    QCMDurerService::_sync_cert_trust("/tmp/cert.pem", o);
    EXPECT_EQ(names(), c.expected);
  }
  auto synced = [&] {
    cap.clear();
    QcmDurerOptions o;
    o.sync_root_trust = cases[2].sync;
    QCMDurerService::_sync_cert_trust("/tmp/cert.pem", o);
    return events_named(cap, "qcm_tls_trust_synced").at(0);
  }();
  EXPECT_EQ(field(synced, "added"), false);
  EXPECT_EQ(field(synced, "removed"), nlohmann::ordered_json::array({"OLD1", "OLD2"}));
  EXPECT_EQ(field(synced, "failed"), nlohmann::ordered_json::array());
  EXPECT_EQ(field(synced, "served"), "AB");
}

}  // namespace
}  // namespace talvenor::durer_v2
