#include "durer_v2/host/talvenor_durer_v2_service.h"

#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/logging.h"
#include "durer_v2/host/durer_v2_entry.h"
#include "durer_v2/file_acl.h"
#include "platform/heap_trim.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"
#include "platform/signals.h"

namespace talvenor::durer_v2 {

namespace lg = core::logging;
using platform::ServiceState;

namespace {

constexpr std::chrono::seconds HEAP_TRIM_INTERVAL{10};

lg::Logger& root() { return lg::root_logger(); }

void syslog_started(std::string_view source, std::string_view text) {
  const std::string ident(source);
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(LOG_INFO, "%s", std::string(text).c_str());
  ::closelog();
}

// The orchestrator ended before the stop: its error, or that it returned.
class OrchestratorEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

TalvenorDurerV2Service::TalvenorDurerV2Service(std::shared_ptr<platform::ServiceStatusReporter> reporter,
                                               V2ServiceDeps deps)
    : reporter_(std::move(reporter)), deps_(std::move(deps)) {}

TalvenorDurerV2Service::~TalvenorDurerV2Service() = default;

void TalvenorDurerV2Service::SvcStop() {
  reporter_->report(ServiceState::StopPending);
  root().info("SvcStop called");
  if (auto orch = _orchestrator.load()) orch->stop();
  hWaitStop.set();
}

void prepare_data_folder(const std::filesystem::path& data_dir, const std::function<void()>& enforce_dacl) {
  // A refused folder (a link, another account's, open to others' writes)
  // ends the run here: nothing of ours goes into it.
  platform::make_private_data_folder(data_dir);
  try {
    if (enforce_dacl) enforce_dacl();
    else enforce_data_dir_dacl();
  } catch (...) {
    // Dropped without a line here: the access-list step logs its own failures.
  }
}

void TalvenorDurerV2Service::_setup_logging(const std::filesystem::path& data_dir,
                                            const std::function<void()>& enforce_dacl) {
  prepare_data_folder(data_dir, enforce_dacl);
  auto& r = root();
  if (!r.handlers().empty()) return;
  auto file = std::make_shared<lg::RotatingFileHandler>(data_dir / V2_LOG_NAME, V2_LOG_MAX_BYTES, V2_LOG_BACKUPS);
  file->set_formatter(std::make_shared<lg::Formatter>(CONVENTIONAL_FORMAT));
  r.set_level(lg::INFO);
  r.add_handler(file);
}

int TalvenorDurerV2Service::SvcDoRun() {
  try {
    if (deps_.event_log) deps_.event_log(V2_SERVICE_NAME, "The TalvenorDurerServiceV2 service has started.");
    else syslog_started(V2_SERVICE_NAME, "The TalvenorDurerServiceV2 service has started.");
  } catch (const std::exception& e) {
    // Containers have no journal: the start goes on.
    root().warning("Could not write the service start entry: %s", e.what());
  }
  try {
    _setup_logging(deps_.data_dir ? *deps_.data_dir : platform::program_data_dir(), deps_.enforce_dacl);
  } catch (const std::exception& e) {
    // No log to tell it in: one line on standard error, which names the file and what failed.
    platform::print_stderr(std::string(V2_SERVICE_NAME) + ": " + e.what());
    reporter_->report(static_cast<ServiceState>(platform::SERVICE_ERROR_CRITICAL));
    return 1;
  }
  try {
    root().info("TalvenorDurerV2Service starting");
    _run();
    return 0;
  } catch (...) {
    root().exception("Service failed");
    reporter_->report(static_cast<ServiceState>(platform::SERVICE_ERROR_CRITICAL));
    return 1;
  }
}

void TalvenorDurerV2Service::_run() {
  std::shared_ptr<Orchestrator> orch;
  if (deps_.make_orchestrator) {
    orch = deps_.make_orchestrator();
  } else {
    OrchestratorOptions o = host_orchestrator_options();
    o.listen_signals = false;  // the host's listener is the only reader
    o.on_running = deps_.on_running;
    orch = std::make_shared<Orchestrator>(std::move(o));
  }
  _orchestrator.store(orch);
  _register_services(*orch);

  auto ended = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  auto error = std::make_shared<std::exception_ptr>();
  // Configuration, database, bus and manager exist: the service is ready.
  reporter_->report(ServiceState::Running, platform::DEFAULT_WAIT_HINT_MS, 0, 0, true);
  thread_ = core::NamedThread("orchestrator", [orch, ended, error] {
    try {
      orch->run();
    } catch (...) {
      *error = std::current_exception();
    }
    ended->set();
  });

  // Every few seconds the heap's free pages go back to the system: a burst of work (bridges
  // plugged together, say) would otherwise keep its peak resident.
  int which = core::wait_any(hWaitStop, ended.get(), HEAP_TRIM_INTERVAL);
  while (which == core::WAIT_ANY_TIMEOUT) {
    platform::give_back_free_heap();
    which = core::wait_any(hWaitStop, ended.get(), HEAP_TRIM_INTERVAL);
  }
  if (which == 1) {
    thread_.join();
    if (*error) std::rethrow_exception(*error);
    throw OrchestratorEnded("the orchestrator ended before the service was stopped");
  }
  root().info("Stop event received, shutting down orchestrator");
  orch->stop();
  if (!thread_.join_for(deps_.join_timeout)) {
    // A service whose stop never returns: the process ends rather than
    // leaving the orchestrator running on what the host is about to free.
    root().error("Orchestrator did not stop within %s ms; ending the process",
                 std::to_string(deps_.join_timeout.count()));
    if (deps_.end_process) {
      deps_.end_process(1);
    } else {
      for (const auto& h : root().handlers()) h->flush();
      ::_exit(1);
    }
    thread_.join();  // only an injected end_process returns
  }
  root().info("TalvenorDurerV2Service stopped");
}

int serve_v2(std::shared_ptr<platform::StatusSink> sink, V2ServiceDeps deps) {
  platform::block_stop_signals();
  if (!sink) sink = std::make_shared<platform::SdNotifySink>();
  auto reporter = std::make_shared<platform::ServiceStatusReporter>(sink);
  int status = 0;
  {
    auto service = std::make_unique<TalvenorDurerV2Service>(reporter, std::move(deps));
    reporter->set_stop_handler([&service] { service->SvcStop(); });
    platform::StopSignalListener controls([&reporter](int) { reporter->control_stop(); });
    reporter->report(ServiceState::Running);  // the framework's, before the body
    status = service->SvcDoRun();
    controls.stop();
    reporter->set_stop_handler({});
    reporter->report(ServiceState::StopPending);
    // The orchestrator and its services go before the last report: one whose thread outlived
    // its stop ends the process there with status 1, and the manager must not have been told
    // of a clean stop first.
    service.reset();
    if (status == 0) {
      reporter->report(ServiceState::Stopped);
    } else {
      reporter->report(ServiceState::Stopped, platform::DEFAULT_WAIT_HINT_MS, platform::ERROR_SERVICE_SPECIFIC_ERROR,
                       1);
    }
  }
  return status;
}

}  // namespace talvenor::durer_v2
