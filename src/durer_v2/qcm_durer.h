// Runs the local certificate-management agent inside the second host: a
// thread "QCMDurerServer" per start sets up the agent's environment, takes
// the agent from its slot, makes sure its TLS pair exists, keeps the served
// certificate trusted and serves the agent over HTTPS until stopped.
//
// Each run has a RunState shared with stop(): a cancel flag and the run's
// server, under one small mutex. stop() sets cancel and, once the server
// exists, its exit request; a run that sees cancel before it serves ends
// with "qcm_server_stopped" and never binds. A port another process holds
// is bound again, without end, until it is free ("qcm_server_port_taken"
// once, "qcm_server_bound" then); the run counts as healthy meanwhile, since
// a restart would find the same holder.
//
// Threads: start/stop/is_healthy on the orchestrator's thread; the run on
// its own, which holds its RunState and the agent, never the service.
// Logger "durer_v2.services.qcm_durer", service="qcm_durer".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/threads.h"
#include "durer/config.h"
#include "durer/web/web_app.h"
#include "durer/web/web_server.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view QCM_DURER_LOGGER = "durer_v2.services.qcm_durer";
inline constexpr std::chrono::seconds QCM_STOP_BOUND{10};

// What the run takes of the agent.
struct QcmAgent {
  std::function<durer::web_app::Application&()> app;
  std::function<std::shared_ptr<const durer::Settings>()> get_settings;
  std::function<void(bool prompt_trust_install)> ensure_tls_certs;
  std::function<std::shared_ptr<durer::web_server::WebServer>(durer::web_server::Config)> make_server;
};

// The agent linked into this program (its application, settings, TLS
// upkeep and Beast server).
QcmAgent linked_qcm_agent();

struct QcmDurerOptions {
  std::optional<QcmAgent> agent;  // none: every run ends with "qcm_import_failed"
  // The trust synchronisation; empty: cloud::qcm_cert_trust::sync_root_trust.
  std::function<std::optional<cloud::qcm_cert_trust::TrustSyncResult>(const std::filesystem::path&)> sync_root_trust;
  std::function<void()> configure_environment;  // empty: durer::configure_qcm_environment
  std::chrono::steady_clock::duration stop_bound = QCM_STOP_BOUND;
  // How often the running server's certificate is checked (monotonic).
  std::chrono::steady_clock::duration renew_interval = durer::CERT_CHECK_INTERVAL;
  // The pause before binding again while another process holds the port
  // (empty: durer::web_server::bind_retry_delay).
  std::function<std::chrono::milliseconds(int failures)> bind_retry_delay;
};

class QCMDurerService final : public Service {
 public:
  QCMDurerService();
  explicit QCMDurerService(QcmDurerOptions options);
  ~QCMDurerService() override;

  void start(const ServiceContext& ctx) override;
  void stop() override;
  std::optional<bool> is_healthy() override;
  std::exception_ptr last_failure() override;

  // Never throws; logs what a synchronisation changed.
  static void _sync_cert_trust(const std::filesystem::path& certfile, const QcmDurerOptions& options);

  struct RunState;

 private:
  QcmDurerOptions options_;
  std::optional<ServiceContext> _ctx;  // the orchestrator's thread only
  std::unique_ptr<core::NamedThread> _server_thread;
  std::unique_ptr<core::NamedThread> stale_;  // a run still ending after stop()'s bound
  std::shared_ptr<RunState> run_;
  mutable std::mutex mu_;  // guards _server_thread and run_ against is_healthy
};

}  // namespace talvenor::durer_v2
