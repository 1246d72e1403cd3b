#include "durer/web/qcm_integration.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/machine_fault.h"
#include "core/pytext.h"
#include "durer/web/app.h"
#include "durer/trust/cert_trust.h"
#include "durer/config.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"

extern char** environ;

#ifndef TALVENOR_QCM_CONSOLE_ORIGIN
#define TALVENOR_QCM_CONSOLE_ORIGIN "https://qcm.talvenor.invalid"
#endif
#ifndef TALVENOR_QCM_DEV_ORIGINS
#define TALVENOR_QCM_DEV_ORIGINS ""
#endif

namespace talvenor::durer {

namespace fs = std::filesystem;

namespace {

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.qcm_integration"); }

void say(const std::string& line) { platform::print_stdout(line); }

// Names set in the process environment, in any letter case.
bool environment_has(std::string_view name) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    const std::string_view n = entry.substr(0, eq);
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
  }
  return false;
}

std::string allowed_origins_text() {
  std::vector<std::string> origins{TALVENOR_QCM_CONSOLE_ORIGIN};
  const std::string dev = TALVENOR_QCM_DEV_ORIGINS;
  std::size_t start = 0;
  while (start < dev.size()) {
    const std::size_t end = std::min(dev.find(',', start), dev.size());
    const std::string_view piece = core::pytext::strip(std::string_view(dev).substr(start, end - start));
    if (!piece.empty()) origins.emplace_back(piece);
    start = end + 1;
  }
  core::pytext::DumpOptions o;
  return core::pytext::dumps(nlohmann::ordered_json(origins), o);
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::pytext::repr_str(items[i]);
  }
  return out + "]";
}

web_app::Application& default_application() { return app(); }

}  // namespace

// What one server thread and stop() share: the stop flag checked before the
// server is created (so a late server never listens) and the server itself.
struct QCMDurerService::Run {
  bool stop_requested = false;
  std::shared_ptr<web_server::WebServer> server;
  core::StopSignal stop;  // wakes the wait between two tries to bind
};

std::vector<std::pair<std::string, std::string>> qcm_environment_block() {
  const fs::path qcm = platform::program_data_dir() / "qcm";
  return {{"DURER_HOST", "127.0.0.1"},
          {"DURER_PORT", "17620"},
          {"DURER_DEBUG", "false"},
          {"DURER_LOG_LEVEL", "INFO"},
          {"DURER_VALIDATE_TOKENS", "true"},
          {"DURER_WALLET_PROVIDER", "hardware"},
          {"DURER_ALLOW_REMOTE_ACCESS", "false"},
          {"DURER_ALLOWED_ORIGINS", allowed_origins_text()},
          {"DURER_SSL_KEYFILE", (qcm / "key.pem").string()},
          {"DURER_SSL_CERTFILE", (qcm / "cert.pem").string()}};
}

QCMDurerService::QCMDurerService(std::function<bool()> should_stop, QcmHostOptions options)
    : should_stop_(std::move(should_stop)), options_(std::move(options)) {}

std::shared_ptr<QCMDurerService> QCMDurerService::create(std::function<bool()> should_stop, QcmHostOptions options) {
  return std::shared_ptr<QCMDurerService>(new QCMDurerService(std::move(should_stop), std::move(options)));
}

QCMDurerService::~QCMDurerService() {
  // Every thread this instance started reads it: each is told to end and
  // joined. A late one that stop() gave up on ends once its call returns.
  std::unique_ptr<core::NamedThread> thread;
  std::vector<core::NamedThread> late;
  std::shared_ptr<web_server::WebServer> server;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    late = std::move(late_);
    if (run_) {
      run_->stop_requested = true;
      run_->stop.request_stop();
      server = run_->server;
    }
  }
  if (server) server->request_exit();
  if (thread) thread->join();
  for (auto& t : late) t.join();
}

void QCMDurerService::_configure_qcm_environment() { configure_qcm_environment(); }

web_server::Config qcm_server_config(web_app::Application& application, const Settings& settings) {
  if (settings.port < 0 || settings.port > 65535)
    throw std::out_of_range("agent port out of range: " + std::to_string(settings.port));
  web_server::Config config;
  config.application = &application;
  config.host = settings.host;
  config.port = static_cast<std::uint16_t>(settings.port);
  config.keyfile = expand_user(settings.ssl_keyfile).string();
  config.certfile = expand_user(settings.ssl_certfile).string();
  std::string level = settings.log_level;
  for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  config.log_level = level;
  config.access_log = false;
  return config;
}

void configure_qcm_environment() {
  std::map<std::string, std::string> overlay;
  for (auto& [name, value] : qcm_environment_block()) {
    if (environment_has(name)) continue;
    log().debug("Set environment: %s=%s", name, value);
    overlay.emplace(std::move(name), std::move(value));
  }
  set_environment_overlay(std::move(overlay));
}

void QCMDurerService::start() {
  std::lock_guard lock(mutex_);
  if (thread_ && thread_->is_alive()) {
    log().warning("QCM agent server is already running");
    return;
  }
  log().info("Starting QCM agent service...");
  if (thread_) thread_->join();  // a run that has ended
  std::erase_if(late_, [](core::NamedThread& t) {
    if (t.is_alive()) return false;
    t.join();
    return true;
  });
  auto run = std::make_shared<Run>();
  run_ = run;
  thread_ = std::make_unique<core::NamedThread>(
      "QCMDurerServer", [this, run] { _run_qcm_server(run); });
  log().info("QCM agent service thread started, server will start in background");
  say("DEBUG: QCM agent service thread started, server will start in background");
}

std::chrono::milliseconds qcm_rerun_delay(int failures, bool machine_fault) {
  if (!machine_fault) return QCM_SLOW_RERUN;
  return core::doubling_pause(failures, std::chrono::seconds(5), QCM_MACHINE_FAULT_PAUSE_MAX);
}

void QCMDurerService::_run_qcm_server(const std::shared_ptr<Run>& run) {
  // A run that ends for a fault of the machine (no descriptor, memory or
  // space left) is started again after a doubling pause; one that ends for
  // any other cause (a refused trust step among them) at the slow pace, said
  // once. The service is not lost for the process's life.
  int machine_failures = 0;
  bool slow_said = false;
  for (;;) {
    RunEnd end = _serve_once(run);
    running_ = false;
    {
      std::lock_guard lock(mutex_);
      if (run->stop_requested) break;
    }
    std::chrono::milliseconds pause{};
    if (end.machine_fault) {
      slow_said = false;
      pause = options_.rerun_delay ? options_.rerun_delay(machine_failures, true)
                                   : qcm_rerun_delay(machine_failures, true);
      ++machine_failures;
      log().warning("QCM agent server ended for a fault of the machine (%s); starting it again in %s s", end.why,
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
    } else {
      machine_failures = 0;
      pause = options_.rerun_delay ? options_.rerun_delay(0, false) : qcm_rerun_delay(0, false);
      if (!slow_said) {
        slow_said = true;
        log().warning("QCM agent server ended (%s); it is started again every %s s until it runs", end.why,
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
      }
    }
    if (run->stop.wait_for(pause)) break;
    log().info("Starting QCM agent server again...");
  }
  running_ = false;
  log().info("QCM agent server stopped");
}

QCMDurerService::RunEnd QCMDurerService::_serve_once(const std::shared_ptr<Run>& run) {
  RunEnd end;
  try {
    log().info("Starting QCM agent server...");
    say("DEBUG: QCM _run_qcm_server() called");
    _configure_qcm_environment();
    say("DEBUG: QCM environment configured");
    say("DEBUG: Importing QCM modules...");
    web_app::Application& application = options_.application ? options_.application() : default_application();
    say("DEBUG: QCM modules imported successfully");
    try {
      if (options_.ensure_tls) {
        options_.ensure_tls();
      } else {
        ensure_tls_certs(true, tls_upkeep_with_trust());
      }
      log().info("TLS certificates ensured");
    } catch (const std::exception& e) {
      log().warning("TLS cert generation warning: %s", e.what());
    }
    const std::shared_ptr<const Settings> settings = get_settings();
    log().info("QCM agent will bind to %s:%s", settings->host, std::to_string(settings->port));
    log().info("QCM agent SSL cert: %s", settings->ssl_certfile);
    log().info("QCM agent SSL key: %s", settings->ssl_keyfile);
    const fs::path certfile = expand_user(settings->ssl_certfile);
    _sync_cert_trust(certfile, options_);

    web_server::Config config = qcm_server_config(application, *settings);
    if (options_.adjust_server) options_.adjust_server(config);
    std::shared_ptr<web_server::WebServer> server;
    {
      std::lock_guard lock(mutex_);
      if (!run->stop_requested) {
        server = std::make_shared<web_server::WebServer>(std::move(config));
        run->server = server;
      }
    }
    // Another process may hold the port (a local account among them): the
    // host binds again, without end, until it is free or the host stops.
    const std::string where = settings->host + ":" + std::to_string(settings->port);
    web_server::BindRetry retry;
    retry.delay = options_.bind_retry_delay;
    retry.wait = [run](std::chrono::milliseconds d) { return run->stop.wait_for(d); };
    retry.refused = [&where](const std::system_error& e, std::optional<std::uint32_t> holder) {
      log().error("QCM agent server cannot bind %s (%s)%s; binding again until it is free", where,
                  e.code().message(),
                  holder ? "; the port is held by uid " + std::to_string(*holder) : std::string());
    };
    retry.bound = [&where](int failures) {
      log().info("QCM agent server bound %s after %s refused tries", where, std::to_string(failures));
    };
    if (server) {
      running_ = true;
      if (!web_server::listen_with_retry(*server, static_cast<std::uint16_t>(settings->port), retry)) server.reset();
    }
    if (server) {
      log().info("QCM agent server starting...");
      const QcmHostOptions& options = options_;
      CertificateRenewal renewal(certfile, options.renew_interval,
                                 {[&options] {
                                    if (options.ensure_tls) {
                                      options.ensure_tls();
                                    } else {
                                      ensure_tls_certs(true, tls_upkeep_with_trust());
                                    }
                                  },
                                  [&options](const fs::path& cert) { _sync_cert_trust(cert, options); }},
                                 server, options.renew_clocks);
      server->run();
    }
    end.why = "the server ended";
  } catch (const ExitRequest&) {
    // A failed trust installation asked the program to end: the host ends its
    // run and the service goes on. The request carries no cause: a process
    // short of descriptors now was short of them then.
    end.why = "its trust step was refused";
    end.machine_fault = core::short_of_descriptors();
  } catch (const std::exception& e) {
    log().exception("QCM agent server error: %s", e.what());
    end.why = e.what();
    end.machine_fault = core::is_machine_fault(std::current_exception());
  } catch (...) {
    log().exception("QCM agent server error: unknown exception");
    end.why = "unknown exception";
  }
  return end;
}

namespace {

// The certificate file's bytes; empty when it cannot be read.
std::string certificate_bytes(const fs::path& certfile) {
  try {
    return core::read_file(certfile);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

namespace {

std::chrono::nanoseconds boot_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

RenewalClocks with_real_clocks(RenewalClocks clocks) {
  if (!clocks.boot) clocks.boot = boot_now;
  if (!clocks.wall) clocks.wall = [] { return std::chrono::system_clock::now(); };
  return clocks;
}

// A watch on the certificate's folder; -1 (and the periodic checks alone)
// when there is none.
int watch_folder(const fs::path& certfile) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  const fs::path folder = certfile.parent_path().empty() ? fs::path(".") : certfile.parent_path();
  if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE) <
      0) {
    log().warning("The TLS certificate's folder %s is not watched (%s); it is checked every day",
                  folder.string(), std::string(std::strerror(errno)));
    ::close(fd);
    return -1;
  }
  return fd;
}

int poll_ms(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  if (d <= steady_clock::duration::zero()) return 0;
  const auto ms = duration_cast<milliseconds>(d + milliseconds(1) - nanoseconds(1)).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60 * 60 * 1000));
}

}  // namespace

CertificateRenewal::CertificateRenewal(fs::path certfile, std::chrono::steady_clock::duration interval, Steps steps,
                                       std::shared_ptr<web_server::WebServer> server, RenewalClocks clocks)
    : certfile_(std::move(certfile)),
      interval_(interval),
      steps_(std::move(steps)),
      server_(std::move(server)),
      clocks_(with_real_clocks(std::move(clocks))),
      loaded_(certificate_bytes(certfile_)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      watch_fd_(watch_folder(certfile_)),
      thread_("QCMCertRenew", [this] { run(); }) {}

CertificateRenewal::~CertificateRenewal() {
  stop();
  if (watch_fd_ >= 0) ::close(watch_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void CertificateRenewal::stop() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Never blocks (a full counter is as good as a written one).
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  const std::lock_guard join(join_mu_);
  thread_.join();
}

bool CertificateRenewal::files_changed() {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
    if (n <= 0) return changed;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Any file of the folder: the pair's names and their temporary files
      // are the folder's whole content. The check itself tells what changed.
      changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

void CertificateRenewal::run() {
  if (stop_fd_ < 0) {
    log().error("The TLS certificate upkeep could not start: %s", std::string(std::strerror(errno)));
    return;
  }
  using steady = std::chrono::steady_clock;
  auto last_check = clocks_.boot();
  auto boot_before = last_check;
  auto wall_before = clocks_.wall();
  std::optional<steady::time_point> settled;  // a folder change waits until then
  bool watching = watch_fd_ >= 0;
  for (;;) {
    auto wait = std::min(clocks_.look_every,
                         std::chrono::duration_cast<steady::duration>(interval_ - (clocks_.boot() - last_check)));
    if (settled) wait = std::min(wait, *settled - steady::now());
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, watching ? 2 : 1, poll_ms(wait));
    if (ready < 0 && errno != EINTR) {
      log().error("The TLS certificate upkeep stopped: %s", std::string(std::strerror(errno)));
      return;
    }
    if (fds[0].revents != 0) return;
    if (watching && (fds[1].revents & POLLIN) && files_changed()) settled = steady::now() + CERT_FILES_SETTLE;
    // A watch that fails would wake the loop at once, again and again.
    if (watching && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) watching = false;
    const auto boot = clocks_.boot();
    const auto wall = clocks_.wall();
    const auto moved = (wall - wall_before) - (boot - boot_before);
    boot_before = boot;
    wall_before = wall;
    const bool stepped = moved > WALL_CLOCK_STEP || moved < -WALL_CLOCK_STEP;
    const bool files = settled && steady::now() >= *settled;
    if (!stepped && !files && boot - last_check < interval_) continue;
    if (stepped) {
      log().info("The wall clock moved by %s s against the boot clock: checking the TLS certificate now",
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(moved).count()));
    }
    // A change from outside is served as it stands: the renewal's own
    // check, which would write a pair of its own while the other writer is
    // still at it, waits for the interval or a clock step.
    const bool renew = stepped || boot - last_check >= interval_;
    check_once(renew);
    settled.reset();
    boot_before = clocks_.boot();
    wall_before = clocks_.wall();
    if (renew) last_check = boot_before;
  }
}

void CertificateRenewal::check_once(bool renew) {
  try {
    if (renew && steps_.check) steps_.check();
  } catch (const ExitRequest&) {
    // A failed trust installation, logged where it failed; the service keeps
    // serving, and a renewed certificate is served all the same.
  } catch (const std::exception& e) {
    log().warning("TLS certificate check failed: %s", e.what());
  }
  // Whoever changed the file (this check, the tool, an administrator), the
  // server serves what the file holds.
  const std::string now = certificate_bytes(certfile_);
  if (now.empty() || now == loaded_) return;
  log().info("TLS certificate renewed while running: %s", certfile_.string());
  try {
    if (steps_.follow_trust) steps_.follow_trust(certfile_);
  } catch (const std::exception& e) {
    log().warning("QCM TLS trust sync failed for %s: %s", certfile_.string(), e.what());
  }
  if (!server_) {
    loaded_ = now;
    return;
  }
  try {
    server_->reload_certificate();
    loaded_ = now;
    log().info("Serving the renewed TLS certificate to new connections");
  } catch (const std::exception& e) {
    log().error("The renewed TLS certificate could not be loaded; the previous one is still served: %s", e.what());
  }
}

void QCMDurerService::_sync_cert_trust(const fs::path& certfile, const QcmHostOptions& options) {
  if (!options.sync_root_trust && !cloud::qcm_cert_trust::host_runs_trust_sync()) {
    log().debug("QCM TLS trust sync left to the trust step: the machine's store is root's");
    return;
  }
  std::optional<cloud::qcm_cert_trust::TrustSyncResult> result;
  try {
    result = options.sync_root_trust ? options.sync_root_trust(certfile)
                                     : cloud::qcm_cert_trust::sync_root_trust(certfile);
  } catch (const std::exception& e) {
    log().warning("QCM TLS trust sync failed for %s: %s", certfile.string(), e.what());
    return;
  }
  if (!result) return;
  if (result->added || !result->removed.empty() || !result->failed.empty()) {
    log().info("QCM TLS trust synced: served=%s added=%s removed=%s failed=%s", result->served,
               std::string(result->added ? "True" : "False"), py_list(result->removed), py_list(result->failed));
  }
}

void QCMDurerService::stop() {
  std::unique_ptr<core::NamedThread> thread;
  std::shared_ptr<web_server::WebServer> server;
  {
    std::unique_lock lock(mutex_);
    if (!thread_ || !thread_->is_alive()) {
      log().info("QCM agent server is not running");
      // A run that has ended is joined here, not left for a later start.
      std::unique_ptr<core::NamedThread> ended = std::move(thread_);
      run_.reset();
      lock.unlock();
      if (ended) ended->join();
      return;
    }
    log().info("Stopping QCM agent service...");
    thread = std::move(thread_);
    if (run_) {
      run_->stop_requested = true;
      run_->stop.request_stop();
      server = run_->server;
    }
    run_.reset();
  }
  try {
    if (server) server->request_exit();
    // Joined outside the lock: the thread takes it before creating its server.
    if (thread->join_for(options_.stop_bound)) {
      log().info("QCM agent service stopped successfully");
    } else {
      log().warning("QCM agent server thread did not stop gracefully");
      // Still owned: joined by a later start once it has ended, or by the destructor.
      std::lock_guard lock(mutex_);
      late_.push_back(std::move(*thread));
    }
  } catch (const std::exception& e) {
    log().exception("Error stopping QCM agent service: %s", e.what());
  }
  running_ = false;
}

bool QCMDurerService::has_late_thread() const {
  std::lock_guard lock(mutex_);
  return std::any_of(late_.begin(), late_.end(), [](const core::NamedThread& t) { return t.is_alive(); });
}

bool QCMDurerService::holds_thread() const {
  std::lock_guard lock(mutex_);
  return (thread_ && thread_->joinable()) ||
         std::any_of(late_.begin(), late_.end(), [](const core::NamedThread& t) { return t.joinable(); });
}

bool QCMDurerService::is_running() const {
  std::lock_guard lock(mutex_);
  return running_ && thread_ && thread_->is_alive();
}

namespace {

std::mutex g_service_mutex;  // guards g_service
std::shared_ptr<QCMDurerService> g_service;

}  // namespace

std::shared_ptr<QCMDurerService> start_qcm_durer(std::function<bool()> should_stop, QcmHostOptions options) {
  std::shared_ptr<QCMDurerService> service;
  {
    std::lock_guard lock(g_service_mutex);
    if (!g_service) g_service = QCMDurerService::create(std::move(should_stop), std::move(options));
    service = g_service;
  }
  service->start();
  return service;
}

void stop_qcm_durer() {
  std::shared_ptr<QCMDurerService> service;
  {
    std::lock_guard lock(g_service_mutex);
    service = g_service;
  }
  if (!service) return;
  service->stop();
  // A thread that outlived the stop bound still reads the instance, so the
  // module keeps it; letting it go here would wait on that thread.
  if (service->has_late_thread()) return;
  std::lock_guard lock(g_service_mutex);
  if (g_service == service) g_service.reset();
}

std::shared_ptr<QCMDurerService> get_qcm_durer() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

}  // namespace talvenor::durer
