/*
 * Drives a certificate agent's HTTPS server on a background thread under an orchestrator's start,
 * stop and health calls. A start hands a new thread its own copy of the options and a shared run
 * state, and the thread works through environment, TLS pair, root trust, bind and serve in that
 * order. The service keeps the other reference to that state, through which stop cancels the run
 * and the health and failure queries read it. The service's mutex and the run's mutex are taken
 * one after the other, never nested.
 */
#include "durer_v2/qcm_durer.h"

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/machine_fault.h"
#include "core/structlog.h"
#include "durer/web/app.h"
#include "durer/web/qcm_integration.h"

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;
namespace fs = std::filesystem;

namespace {

// Built on first use; initialisation of a local static is thread-safe, which matters because the
// orchestrator's thread and the run both log through it.
const structlog::Logger& qlog() {
  static const structlog::Logger log = structlog::get_logger(QCM_DURER_LOGGER, {{"service", "qcm_durer"}});
  return log;
}

}  // namespace

// Owned jointly by the service and the run's thread, so a run that outlasts stop() still has valid
// state after the service drops its reference.
struct QCMDurerService::RunState {
  std::mutex mu;  // guards cancel, server and failure
  bool cancel = false;
  std::exception_ptr failure;  // what ended the run, if anything did
  std::shared_ptr<durer::web_server::WebServer> server;
  std::atomic<bool> running{false};
  core::StopSignal stop;  // wakes the wait between two tries to bind
};

QcmAgent linked_qcm_agent() {
  QcmAgent a;
  // The spelled-out return type keeps this a reference; a deduced one would drop it and try to
  // return the application by value.
  a.app = []() -> durer::web_app::Application& { return durer::app(); };
  a.get_settings = [] { return durer::get_settings(); };
  a.ensure_tls_certs = [](bool prompt) { durer::ensure_tls_certs(prompt, durer::TlsUpkeep{}); };
  a.make_server = [](durer::web_server::Config config) {
    return std::make_shared<durer::web_server::WebServer>(std::move(config));
  };
  return a;
}

// Default options hold no agent, so a service built this way never serves; the agent has to be
// passed in through the options.
QCMDurerService::QCMDurerService() : QCMDurerService(QcmDurerOptions{}) {}

QCMDurerService::QCMDurerService(QcmDurerOptions options) : options_(std::move(options)) {}

QCMDurerService::~QCMDurerService() {
  stop();
  // stop() returns early for a run that ended by itself and gives up after its bound on a slow
  // one, so both threads are joined here, without a time limit.
  if (_server_thread) _server_thread->join();
  if (stale_) stale_->join();
}

void QCMDurerService::start(const ServiceContext& ctx) {
  _ctx = ctx;
  if (_server_thread && _server_thread->is_alive()) {
    qlog().warning("qcm_durer_already_running");
    return;
  }
  // The agent is linked in: there are no component folders to register.
  if (_server_thread) _server_thread->join();  // a run that has ended
  // This join has no bound: start() blocks until the old run is gone, so two runs never overlap on
  // the port.
  if (stale_) stale_->join();                  // a run stop() gave up on: cancelled, ending
  stale_.reset();
  auto run = std::make_shared<RunState>();
  // The lambda copies the options and the run pointer and does not capture this, so the thread
  // never reaches into the service.
  auto thread = std::make_unique<core::NamedThread>("QCMDurerServer", [run, options = options_] {
    const structlog::Logger& log = qlog();
    try {
      if (options.configure_environment) {
        options.configure_environment();
      } else {
        durer::configure_qcm_environment();
      }
      // Calling an empty std::function would throw, so each slot is checked first. This path logs
      // and ends the run without recording a failure.
      if (!options.agent || !options.agent->app || !options.agent->get_settings || !options.agent->ensure_tls_certs ||
          !options.agent->make_server) {
        log.error("qcm_import_failed", {{"error", "certificate-management agent not built"}});
      } else {
        const QcmAgent& agent = *options.agent;
        durer::web_app::Application& application = agent.app();
        // Failed upkeep is only a warning: the run goes on, as a pair already on disk may still
        // serve.
        try {
          agent.ensure_tls_certs(false);
          log.info("qcm_tls_certs_ensured");
        } catch (...) {
          log.warning("qcm_tls_cert_warning", {{"error", core::what_of(std::current_exception())}});
        }
        const std::shared_ptr<const durer::Settings> settings = agent.get_settings();
        if (!settings) throw std::runtime_error("no agent settings");
        _sync_cert_trust(durer::expand_user(settings->ssl_certfile), options);
        durer::web_server::Config config = durer::qcm_server_config(application, *settings);
        std::shared_ptr<durer::web_server::WebServer> server;
        {
          // Checking cancel and publishing the server under one lock leaves stop() two outcomes:
          // it finds the server and asks it to exit, or the run finds cancel set and builds none.
          std::lock_guard lock(run->mu);
          if (!run->cancel) {
            server = agent.make_server(std::move(config));
            run->server = server;
          }
        }
        if (server) {
          // Set before the bind, so a run waiting for a held port already counts as healthy.
          run->running = true;
          durer::web_server::BindRetry retry;
          retry.delay = options.bind_retry_delay;
          retry.wait = [&run](std::chrono::milliseconds d) { return run->stop.wait_for(d); };
          retry.refused = [&log, &settings](const std::system_error& e, std::optional<std::uint32_t> holder) {
            log.error("qcm_server_port_taken", {{"host", settings->host},
                                                {"port", settings->port},
                                                {"error", e.code().message()},
                                                {"holder_uid", holder ? structlog::Value(*holder) : structlog::Value()}});
          };
          retry.bound = [&log, &settings](int failures) {
            log.info("qcm_server_bound", {{"host", settings->host}, {"port", settings->port}, {"refused", failures}});
          };
          // On false only the local pointer is cleared, which skips the serving block below and
          // ends the run with no failure recorded.
          if (!durer::web_server::listen_with_retry(*server, static_cast<std::uint16_t>(settings->port), retry))
            server.reset();
        }
        if (server) {
          log.info("qcm_server_starting", {{"host", settings->host}, {"port", settings->port}});
          // This host installs no trust of its own: the sync follows a renewal.
          durer::CertificateRenewal renewal(
              durer::expand_user(settings->ssl_certfile), options.renew_interval,
              {[&agent] { agent.ensure_tls_certs(false); },
               [&options](const fs::path& cert) { _sync_cert_trust(cert, options); }},
              server);
          server->run();
        }
      }
    } catch (...) {
      log.exception("qcm_server_error");
      // A library that failed for want of a descriptor often says only that it
      // failed (an SSL error): a process within a few of its limit was short.
      std::exception_ptr failure = std::current_exception();
      // A recognised machine fault keeps its own type. Anything else raised while descriptors are
      // short becomes an EMFILE system_error with the original text in its message.
      if (!core::is_machine_fault(failure) && core::short_of_descriptors())
        failure = std::make_exception_ptr(
            std::system_error(EMFILE, std::generic_category(), "while short of descriptors: " + core::what_of(failure)));
      std::lock_guard lock(run->mu);
      run->failure = failure;
    }
    // Cleared after the failure is stored, so a caller who sees the run turn unhealthy by itself
    // can already read the cause.
    run->running = false;
    log.info("qcm_server_stopped");
  });
  {
    std::lock_guard lock(mu_);
    run_ = std::move(run);
    _server_thread = std::move(thread);
  }
  qlog().info("qcm_durer_thread_started");
}

void QCMDurerService::stop() {
  // A run that ended by itself keeps its run_ here, so last_failure() can still report it; a full
  // stop drops it.
  if (!_server_thread || !_server_thread->is_alive()) return;
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  std::shared_ptr<durer::web_server::WebServer> server;
  if (run) {
    // Before the line is written: a run past its upkeep that sees the line
    // must also see the cancel, and never builds its server.
    std::lock_guard lock(run->mu);
    run->cancel = true;
    server = run->server;
  }
  // Cuts short a pause between bind attempts, so stopping need not wait out the retry delay.
  if (run) run->stop.request_stop();
  qlog().info("qcm_durer_stopping");
  try {
    if (server) server->request_exit();
    // A thread alive after the bound stays owned: joined by the next start.
    if (!_server_thread->join_for(options_.stop_bound)) qlog().warning("qcm_durer_thread_did_not_stop");
  } catch (...) {
    qlog().exception("qcm_durer_stop_error");
  }
  {
    std::lock_guard lock(mu_);
    if (run_) run_->running = false;
    run_.reset();
    // Still joinable means the thread was not joined within the bound. stale_ is free to take it,
    // since start() emptied it before launching this run.
    if (_server_thread && _server_thread->joinable()) stale_ = std::move(_server_thread);
    _server_thread.reset();
  }
  qlog().info("qcm_durer_stopped");
}

std::optional<bool> QCMDurerService::is_healthy() {
  std::lock_guard lock(mu_);
  // False also during the early steps of a run, because running is set only once the server
  // exists.
  return run_ && run_->running.load() && _server_thread && _server_thread->is_alive();
}

std::exception_ptr QCMDurerService::last_failure() {
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (!run) return nullptr;
  std::lock_guard lock(run->mu);
  return run->failure;
}

void QCMDurerService::_sync_cert_trust(const fs::path& certfile, const QcmDurerOptions& options) {
  const structlog::Logger& log = qlog();
  // A caller's own sync function bypasses the host check, which applies only to the built-in one.
  if (!options.sync_root_trust && !cloud::qcm_cert_trust::host_runs_trust_sync()) {
    log.debug("qcm_tls_trust_sync_left_to_the_trust_step", {{"reason", "the machine's store is root's"}});
    return;
  }
  std::optional<cloud::qcm_cert_trust::TrustSyncResult> result;
  try {
    result =
        options.sync_root_trust ? options.sync_root_trust(certfile) : cloud::qcm_cert_trust::sync_root_trust(certfile);
  } catch (...) {
    log.warning("qcm_tls_trust_sync_failed",
                {{"cert", certfile.string()}, {"error", core::what_of(std::current_exception())}});
    return;
  }
  if (!result) return;
  // A sync that changed nothing stays silent: added true with one removed entry is logged, while
  // added false with both lists empty is not.
  if (result->added || !result->removed.empty() || !result->failed.empty()) {
    log.info("qcm_tls_trust_synced", {{"served", result->served},
                                      {"added", result->added},
                                      {"removed", result->removed},
                                      {"failed", result->failed}});
  }
}

}  // namespace talvenor::durer_v2
