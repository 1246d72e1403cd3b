#pragma once

// The certificate-management agent inside the service: one process-wide host
// that runs the agent's HTTPS application on a thread of its own
// ("QCMDurerServer") until the supervisor stops it.
//
// The host never writes the process environment (setenv races every getenv
// of the service's other threads): it works out the agent's DURER_ block and
// installs it as the agent settings' overlay before the settings are read.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/threads.h"
#include "durer/config.h"
#include "durer/web/web_app.h"
#include "durer/web/web_server.h"

namespace talvenor::durer {

// The clocks the certificate upkeep reads; empty members are the real ones.
struct RenewalClocks {
  // Counts while the machine sleeps (CLOCK_BOOTTIME): the interval between
  // checks is measured on it, so a laptop that sleeps most of the day still
  // checks once a day.
  std::function<std::chrono::nanoseconds()> boot;
  // The wall clock, watched against the boot clock.
  std::function<std::chrono::system_clock::time_point()> wall;
  // The longest wait between two looks at the clocks, on the monotonic clock
  // (which stops in a sleep).
  std::chrono::steady_clock::duration look_every = std::chrono::minutes(1);
};
// What the host runs; empty members are the real ones.
struct QcmHostOptions {
  // How long stop() waits for the server thread.
  std::chrono::steady_clock::duration stop_bound = std::chrono::seconds(10);
  // The agent's application (the module's app()).
  std::function<web_app::Application&()> application;
  // Makes the TLS pair usable (ensure_tls_certs with the trust upkeep).
  std::function<void()> ensure_tls;
  std::function<std::optional<cloud::qcm_cert_trust::TrustSyncResult>(const std::filesystem::path&)> sync_root_trust;
  // Server limits the tests shorten; the agent's own otherwise.
  std::function<void(web_server::Config&)> adjust_server;
  // The pause before binding again while another process holds the port
  // (empty: web_server::bind_retry_delay).
  std::function<std::chrono::milliseconds(int failures)> bind_retry_delay;
  // How often the running server's certificate is checked (on the boot
  // clock), and the clocks the upkeep reads.
  std::chrono::steady_clock::duration renew_interval = CERT_CHECK_INTERVAL;
  RenewalClocks renew_clocks;
  // The pause before a run that ended is started again (empty: qcm_rerun_delay).
  std::function<std::chrono::milliseconds(int failures, bool machine_fault)> rerun_delay;
};

// A run ended for a fault of the machine starts again after 5 s doubling to
// this; one ended for any other cause every QCM_SLOW_RERUN.
inline constexpr std::chrono::seconds QCM_MACHINE_FAULT_PAUSE_MAX{240};
inline constexpr std::chrono::minutes QCM_SLOW_RERUN{5};
std::chrono::milliseconds qcm_rerun_delay(int failures, bool machine_fault);

// A wall clock that moves by more than this against the boot clock between
// two looks (set by hand or by a time service after a long sleep) brings a
// check at once: the certificate may have ended, or not yet begun.
inline constexpr std::chrono::minutes WALL_CLOCK_STEP{3};
// A change of the certificate's folder is checked once it has been quiet for
// this long: the tool writes the key and the certificate one after another.
inline constexpr std::chrono::milliseconds CERT_FILES_SETTLE{400};

// The certificate upkeep while a host's HTTPS server runs. `check` brings the
// TLS pair up to date (the agent's own certificate is renewed in its last 30
// days, one from elsewhere is kept) every `interval` on the boot clock and
// when the wall clock steps. A change of the certificate's folder (a file
// watch: talvenor_durer_cert regenerate, or any other replacement) is taken
// as it stands, without a check that would write a pair of its own. Whenever
// the file's certificate is not the one the server loaded,
// `follow_trust` hands it to the trust store and the server serves it to new
// connections, open ones keeping theirs; one that does not load is tried
// again at the next check. Failures are logged and the next check comes all
// the same. Its thread ("QCMCertRenew") ends with stop() or the destructor.
// A null server: nothing is reloaded.
class CertificateRenewal {
 public:
  struct Steps {
    std::function<void()> check;
    std::function<void(const std::filesystem::path&)> follow_trust;
  };
  CertificateRenewal(std::filesystem::path certfile, std::chrono::steady_clock::duration interval, Steps steps,
                     std::shared_ptr<web_server::WebServer> server, RenewalClocks clocks = {});
  ~CertificateRenewal();
  CertificateRenewal(const CertificateRenewal&) = delete;
  CertificateRenewal& operator=(const CertificateRenewal&) = delete;

  // Wakes the thread and joins it; a check under way ends first. Any thread,
  // more than once.
  void stop();

 private:
  void run();
  // The renewal's check when `renew`, then the file compared with what the
  // server loaded.
  void check_once(bool renew);
  // Whether the watched folder changed the certificate or its key (drains
  // the watch).
  bool files_changed();

  const std::filesystem::path certfile_;
  const std::chrono::steady_clock::duration interval_;
  const Steps steps_;
  const std::shared_ptr<web_server::WebServer> server_;
  const RenewalClocks clocks_;
  std::string loaded_;  // the certificate file's bytes the server loaded; the thread's alone
  int stop_fd_ = -1;    // eventfd, written by stop()
  int watch_fd_ = -1;   // inotify on the certificate's folder; -1 without one
  std::mutex join_mu_;  // one joiner at a time; the thread never takes it
  core::NamedThread thread_;
};

// The DURER_ variables and the values the host gives them: the console's
// origin (and any development origins the build names) as the allowed
// origins, the TLS files under the program-data folder.
std::vector<std::pair<std::string, std::string>> qcm_environment_block();
// The agent server's configuration from its settings: host, port, the TLS
// files with "~" expanded, the log level in lower case, no access log.
// std::out_of_range for a port outside 0..65535.
web_server::Config qcm_server_config(web_app::Application& application, const Settings& settings);
// Installs the part of that block the environment lacks (names compared
// without regard to case), each logged, as the agent settings' overlay.
void configure_qcm_environment();

class QCMDurerService {
 public:
  static std::shared_ptr<QCMDurerService> create(std::function<bool()> should_stop, QcmHostOptions options = {});
  ~QCMDurerService();
  QCMDurerService(const QCMDurerService&) = delete;
  QCMDurerService& operator=(const QCMDurerService&) = delete;

  // Starts the server thread and returns at once.
  void start();
  // Asks the server to exit and waits for its thread, at most the stop bound;
  // a thread still running then stays owned here and is joined later.
  void stop();
  bool is_running() const;
  // Whether a thread that outlived stop()'s bound is still running.
  bool has_late_thread() const;
  // Whether a server thread, running or ended, is still to be joined.
  bool holds_thread() const;

  // The part of the block the environment lacks (names compared without
  // regard to case), each logged; installed as the settings' overlay.
  void _configure_qcm_environment();
  // Logs what a trust synchronisation changed.
  static void _sync_cert_trust(const std::filesystem::path& certfile, const QcmHostOptions& options);

 private:
  struct Run;  // what one server thread and stop() share
  QCMDurerService(std::function<bool()> should_stop, QcmHostOptions options);
  void _run_qcm_server(const std::shared_ptr<Run>& run);
  struct RunEnd {
    std::string why;  // what ended it, for the log
    bool machine_fault = false;
  };
  // One run: the trust step, the bind and the server, until it ends.
  RunEnd _serve_once(const std::shared_ptr<Run>& run);

  const std::function<bool()> should_stop_;  // kept, never called: stop() ends the server
  const QcmHostOptions options_;
  mutable std::mutex mutex_;  // guards thread_, late_, run_
  std::unique_ptr<core::NamedThread> thread_;
  std::vector<core::NamedThread> late_;  // past stop()'s bound, not yet joined
  std::shared_ptr<Run> run_;
  std::atomic<bool> running_{false};
};

std::shared_ptr<QCMDurerService> start_qcm_durer(std::function<bool()> should_stop, QcmHostOptions options = {});
void stop_qcm_durer();
std::shared_ptr<QCMDurerService> get_qcm_durer();

}  // namespace talvenor::durer
