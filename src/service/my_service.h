// The service "TalvenorDurerService" and its host.
//
// MyService is the service class: SvcDoRun runs the supervisor, SvcStop arms
// the stop deadline, reports STOP_PENDING with a 90000 ms wait hint and raises
// the stop flag. serve() is the host: it makes SIGTERM and SIGINT the stop
// control (read on a thread of ours, never in a signal handler), reports the
// framework's RUNNING, runs the body on the calling thread, then reports
// STOP_PENDING and STOPPED.
//
// Status reports reach systemd through sd_notify (platform/service_host.h):
// READY=1 only for the RUNNING report that the supervisor makes after its
// thread check; the earlier reports are STATUS= lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/service_host.h"
#include "service/monitor_all.h"
#include "service/stop_deadline.h"

namespace talvenor::service {

inline constexpr std::string_view SERVICE_NAME = "TalvenorDurerService";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Talvenor Durer Service";
inline constexpr std::string_view SERVICE_DESCRIPTION = "";
inline constexpr std::string_view HOST_LOGGER = "talvenor_durer.service";

// What MyService calls; the defaults are the real ones, tests replace them.
struct MyServiceDeps {
  using RunFn = std::function<bool(const ShouldStop&, const ServiceStatusFn&)>;
  using ArmFn = std::function<void(stop_deadline::ReportStopped, double deadline)>;
  using HousekeepingFn = std::function<std::optional<std::string>()>;
  using EventLogFn = std::function<void(std::string_view service_name, std::string_view insert)>;

  RunFn run;                     // empty: monitor_all's run
  ArmFn arm;                     // empty: stop_deadline::arm with its defaults
  HousekeepingFn housekeeping;   // empty: stop_deadline::housekeeping()
  EventLogFn event_log;          // empty: syslog
  std::optional<std::filesystem::path> executable_dir;  // empty: the running executable's
  double stop_deadline_sec = stop_deadline::STOP_DEADLINE_SEC;
};

class MyService {
 public:
  MyService(std::shared_ptr<platform::ServiceStatusReporter> reporter, MyServiceDeps deps = {});

  // The stop control (on the signal-listener thread).
  void SvcStop();
  // The service body: runs the supervisor until it returns. A failure of the
  // supervisor is logged, reported and passed on.
  void SvcDoRun();
  // The stop deadline's report, from its own thread.
  void _report_stopped_after_deadline(std::uint32_t win32_exit_code, std::uint32_t service_exit_code);

  // The stop predicate given to the supervisor.
  bool should_stop() const { return stop_signal_.load(); }
  // The status reporter given to the supervisor: its RUNNING is the one
  // that tells systemd READY=1.
  void report_from_supervisor(std::uint32_t state);

  platform::ServiceStatusReporter& reporter() { return *reporter_; }
  // True once the supervisor returned False (its start failed).
  bool failed() const { return failed_.load(); }

 private:
  void error_report();

  std::shared_ptr<platform::ServiceStatusReporter> reporter_;
  MyServiceDeps deps_;
  core::StopSignal hWaitStop_;  // signalled by SvcStop; nothing waits on it
  std::atomic<bool> stop_signal_{false};
  std::atomic<bool> failed_{false};
};

// The stale output file that SvcDoRun deletes.
std::filesystem::path stale_output_path(const std::filesystem::path& executable_dir);

// The host: hosts MyService until its body returns. 0 after a normal stop,
// 1 when the body failed or its supervisor returned False. Blocks SIGTERM/SIGINT (call before other threads
// exist). `sink` empty: sd_notify to NOTIFY_SOCKET.
int serve(std::shared_ptr<platform::StatusSink> sink = {}, MyServiceDeps deps = {});

}  // namespace talvenor::service
