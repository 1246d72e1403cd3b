// The service "TalvenorDurerServiceV2": runs the second host's orchestrator
// on its "orchestrator" thread under the service framework (sd_notify
// reports, SIGTERM/SIGINT as the stop control). Its plain log is
// "durer_v2.log" in the program-data folder.
//
// Threads: the host's thread runs the constructor, SvcDoRun and _run; the
// signal listener's thread calls SvcStop. A start failure, or an
// orchestrator that ends before the stop, is logged "Service failed" and
// ends the service with Win32 exit code 1066 and service code 1, so the
// unit shows failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/wait_event.h"
#include "durer_v2/orchestrator.h"
#include "platform/service_host.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view V2_SERVICE_NAME = "TalvenorDurerServiceV2";
inline constexpr std::string_view V2_SERVICE_DISPLAY_NAME = "Talvenor Durer Service v2";
inline constexpr std::string_view V2_SERVICE_DESCRIPTION =
    "Event-driven Talvenor device management agent. Monitors badges and bridges, syncs events to the cloud, "
    "and serves the local viewer.";
inline constexpr std::string_view V2_LOG_NAME = "durer_v2.log";
inline constexpr std::uintmax_t V2_LOG_MAX_BYTES = 5242880;
inline constexpr int V2_LOG_BACKUPS = 3;
inline constexpr std::chrono::seconds ORCHESTRATOR_JOIN_TIMEOUT{30};

// What the service calls; every empty member takes the real one.
struct V2ServiceDeps {
  // Built without a signal listener of its own, services registered by _run.
  std::function<std::shared_ptr<Orchestrator>()> make_orchestrator;
  // The built orchestrator's OrchestratorOptions::on_running (not used with make_orchestrator).
  std::function<void()> on_running;
  std::function<void()> enforce_dacl;  // enforce_data_dir_dacl
  // The start entry (source, text); empty: syslog. A throw is logged at warning.
  std::function<void(std::string_view source, std::string_view text)> event_log;
  std::optional<std::filesystem::path> data_dir;  // program_data_dir()
  std::chrono::milliseconds join_timeout = ORCHESTRATOR_JOIN_TIMEOUT;
  // Ends the process with the status when the orchestrator outlives its join
  // bound (empty: flush the log handlers, then _exit). Tests record the call.
  std::function<void(int status)> end_process;
};

class TalvenorDurerV2Service {
 public:
  TalvenorDurerV2Service(std::shared_ptr<platform::ServiceStatusReporter> reporter, V2ServiceDeps deps = {});
  ~TalvenorDurerV2Service();

  // The stop control; returns at once.
  void SvcStop();
  // The body: 0 after a normal stop, 1 after "Service failed".
  int SvcDoRun();
  // Builds and runs the orchestrator until the stop (or its early end, which throws).
  void _run();
  // The log file handler on the root logger, unless it has one already.
  static void _setup_logging(const std::filesystem::path& data_dir, const std::function<void()>& enforce_dacl);

 private:
  std::shared_ptr<platform::ServiceStatusReporter> reporter_;
  V2ServiceDeps deps_;
  core::WaitEvent hWaitStop{core::WaitEvent::Reset::automatic};
  std::atomic<std::shared_ptr<Orchestrator>> _orchestrator;
  core::NamedThread thread_;
};

// The data folder made private (platform::make_private_data_folder: 0700,
// refused when it is a link, another account's or writable by others, which
// throws), then its access list enforced (`enforce_dacl`, empty:
// enforce_data_dir_dacl; its failures are its own lines). The service's
// start and the `debug` run both call it before they write anything there.
void prepare_data_folder(const std::filesystem::path& data_dir, const std::function<void()>& enforce_dacl = {});

// The host: blocks SIGTERM/SIGINT (before any thread), makes them the stop
// control, reports RUNNING, runs SvcDoRun, then STOP_PENDING and STOPPED
// (1066/1 after a failure). Returns the exit status. `sink` empty:
// sd_notify to NOTIFY_SOCKET (none: reports dropped).
int serve_v2(std::shared_ptr<platform::StatusSink> sink = {}, V2ServiceDeps deps = {});

}  // namespace talvenor::durer_v2
