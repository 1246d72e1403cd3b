#include "service/my_service.h"

#include <syslog.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <string>

#include "core/logging.h"
#include "platform/program_data.h"
#include "platform/signals.h"

namespace talvenor::service {

namespace lg = core::logging;
using platform::ServiceState;

namespace {

lg::Logger& log() { return lg::get_logger(HOST_LOGGER); }

void syslog_started(std::string_view service_name, std::string_view insert) {
  // The record of a started service, as the event log would hold it.
  const std::string ident(service_name);
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(LOG_INFO, "The %s service has started.%s", ident.c_str(), std::string(insert).c_str());
  ::closelog();
}

void report_stopped(platform::ServiceStatusReporter& reporter, std::uint32_t win32_exit_code,
                    std::uint32_t service_exit_code) {
  reporter.report(ServiceState::Stopped, platform::DEFAULT_WAIT_HINT_MS, win32_exit_code, service_exit_code);
}

}  // namespace

std::filesystem::path stale_output_path(const std::filesystem::path& executable_dir) {
  return executable_dir / "_internal" / "talvenor_durer" / "print_output.log";
}

MyService::MyService(std::shared_ptr<platform::ServiceStatusReporter> reporter, MyServiceDeps deps)
    : reporter_(std::move(reporter)), deps_(std::move(deps)) {
  log().info("__init__");
  // There is no process-wide socket time-out to set on Linux: the HTTP
  // client and the socket helpers default to 60 s when given none.
  stop_signal_.store(false);
}

void MyService::SvcStop() {
  log().info("SvcStop");
  const double deadline = deps_.stop_deadline_sec;
  // The deadline's thread may outlive this object (the process ends at its
  // own pace), so its report holds the reporter, not the service.
  stop_deadline::ReportStopped report = [reporter = reporter_](std::uint32_t w, std::uint32_t s) {
    report_stopped(*reporter, w, s);
  };
  if (deps_.arm) {
    deps_.arm(std::move(report), deadline);
  } else {
    stop_deadline::ArmOptions opts;
    opts.deadline = deadline;
    stop_deadline::arm(std::move(report), std::move(opts));
  }
  const auto hint_ms = static_cast<std::uint32_t>((deadline + stop_deadline::BACKSTOP_SEC) * 1000.0);
  reporter_->report(ServiceState::StopPending, hint_ms);
  hWaitStop_.request_stop();
  stop_signal_.store(true);
}

void MyService::_report_stopped_after_deadline(std::uint32_t win32_exit_code, std::uint32_t service_exit_code) {
  report_stopped(*reporter_, win32_exit_code, service_exit_code);
}

void MyService::report_from_supervisor(std::uint32_t state) {
  reporter_->report(static_cast<ServiceState>(state), platform::DEFAULT_WAIT_HINT_MS, 0, 0,
                    /*ready=*/state == platform::SERVICE_RUNNING);
}

void MyService::error_report() {
  // A service error: STOP_PENDING carrying the critical error-control level;
  // the host's own stop reports follow.
  reporter_->report(ServiceState::StopPending, platform::DEFAULT_WAIT_HINT_MS, platform::ERROR_SERVICE_SPECIFIC_ERROR,
                    platform::SERVICE_ERROR_CRITICAL);
}

void MyService::SvcDoRun() {
  log().info("SvcDoRun");
  reporter_->report(ServiceState::StartPending);
  if (deps_.event_log) {
    deps_.event_log(SERVICE_NAME, "");
  } else {
    syslog_started(SERVICE_NAME, "");
  }

  const std::filesystem::path exe_dir = deps_.executable_dir ? *deps_.executable_dir : platform::executable_dir();
  const std::filesystem::path stale = stale_output_path(exe_dir);
  if (std::filesystem::exists(stale)) std::filesystem::remove(stale);  // a failure ends the body

  const std::optional<std::string> previous =
      deps_.housekeeping ? deps_.housekeeping() : stop_deadline::housekeeping();
  if (previous && !previous->empty()) {
    log().warning(
        "The previous service stop hit its deadline and the process was ended; its stacks are in %s.1: %s",
        stop_deadline::HANG_LOG_NAME, *previous);
  }

  try {
    log().info("About to call run() function");
    const ShouldStop should_stop = [this] { return this->should_stop(); };
    const ServiceStatusFn status = [this](std::uint32_t state) { report_from_supervisor(state); };
    const bool result = deps_.run ? deps_.run(should_stop, status) : service::run(should_stop, status);
    log().info("run() returned: %s", result ? "True" : "False");
    if (!result) {
      log().error("run() returned False - service error");
      error_report();
      failed_.store(true);
    }
  } catch (...) {
    std::string what = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log().exception("Exception in run(): %s", what);
    error_report();
    throw;
  }
}

int serve(std::shared_ptr<platform::StatusSink> sink, MyServiceDeps deps) {
  platform::block_stop_signals();
  if (!sink) sink = std::make_shared<platform::SdNotifySink>();
  auto reporter = std::make_shared<platform::ServiceStatusReporter>(sink);
  MyService service(reporter, std::move(deps));
  reporter->set_stop_handler([&service] { service.SvcStop(); });
  platform::StopSignalListener controls([&reporter](int) { reporter->control_stop(); });

  reporter->report(ServiceState::Running);  // the framework's, before the body
  int status = 0;
  try {
    service.SvcDoRun();
    reporter->report(ServiceState::StopPending);
    // A supervisor that could not start (its database, its logging) ends the process with an
    // error, so the service manager tries again within its start limit rather than calling it done;
    // its last report says so too.
    if (service.failed()) {
      reporter->report(ServiceState::Stopped, platform::DEFAULT_WAIT_HINT_MS, platform::ERROR_SERVICE_SPECIFIC_ERROR, 1);
      status = 1;
    } else {
      reporter->report(ServiceState::Stopped);
    }
  } catch (...) {
    // The body has logged the failure; the host ends the service with an error.
    reporter->report(ServiceState::Stopped, platform::DEFAULT_WAIT_HINT_MS, platform::ERROR_SERVICE_SPECIFIC_ERROR, 1);
    status = 1;
  }
  controls.stop();
  reporter->set_stop_handler({});
  return status;
}

}  // namespace talvenor::service
