/*
 * Gives tests a device monitor over fake hardware, and a rig that runs the supervisor's run() on a
 * thread of its own. The rig's constructor points the process environment at a temporary folder
 * and fills `options` with inert steps, which a test may change until start() moves them into
 * run(). stop() raises the flag that run() is given to poll, joins the thread and returns the
 * answer. Environment and settings belong to the whole process, so two rigs alive at once would
 * disturb each other.
 */
#include "service/monitor_all_fake.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "bridge/bridge_device_registry.h"
#include "durer/web/qcm_integration.h"
#include "events/event_processor.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"

namespace talvenor::service::testing {

std::shared_ptr<monitors::monitor_unified::UnifiedDeviceMonitor> FakeUnifiedDevices::make(
    monitors::monitor_unified::EventHandler handler, std::shared_ptr<devices::named_pipe::Server> pipe) {
  monitors::monitor_unified::MonitorEnvironment env;
  env.console = {false, false};
  env.pcsc = &pcsc;
  env.device_change = &layer;
  env.pnp = &pnp;
  // Captures `this`, so the fakes must outlive the monitor. The listing is copied out under `mu`,
  // so a test holding the same lock can change it while the monitor runs.
  env.ctap_list = [this] {
    std::lock_guard lock(mu);
    return listing;
  };
  return std::make_shared<monitors::monitor_unified::UnifiedDeviceMonitor>(std::move(handler), 10.0, true,
                                                                          std::move(pipe), env);
}


namespace {

// Keeps an unset variable (nullopt) apart from an empty one, so that restore() can unset it again
// instead of leaving it empty.
std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& old) {
  if (old) {
    ::setenv(name, old->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

MonitorAllRig::MonitorAllRig() {
  pipes_ = dir_.path() / "pipes";
  program_data_ = dir_.path() / "ProgramData";
  std::filesystem::create_directories(pipes_);
  std::filesystem::create_directories(program_data_);
  ::chmod(pipes_.c_str(), 0755);
  old_pipe_dir_ = getenv_text("TALVENOR_PIPE_DIR");
  old_program_data_ = getenv_text("PROGRAMDATA");
  ::setenv("TALVENOR_PIPE_DIR", pipes_.c_str(), 1);
  ::setenv("PROGRAMDATA", program_data_.c_str(), 1);
  settings::registry_settings::reset_for_tests();
  settings::local_overrides::reset_for_tests();

  auto& s = options.steps;
  s.harden = [] {};
  s.upgrade_db = [] {};
  s.setup_logging = [](int) {};
  s.log_gate_state = [] {};
  s.start_watchdog = [] {};
  s.make_event_processor = [] { return std::shared_ptr<events::EventProcessor>(); };
  s.install_presence_lock_sink = [](const std::shared_ptr<events::EventProcessor>&) {};
  s.make_bridge_service = [](const std::shared_ptr<events::EventProcessor>&) {
    return std::shared_ptr<bridge::BridgeService>();
  };
  s.install_walkaway = [](const std::shared_ptr<Components>&) {};
  s.build_cp_server = [](const std::shared_ptr<Components>&) { return std::shared_ptr<logon::CpBridgeServer>(); };
  s.start_qcm_durer = [](std::function<bool()>) { return std::shared_ptr<durer::QCMDurerService>(); };
  s.make_logonui_recycler = [](const std::shared_ptr<events::EventProcessor>&) {
    return std::shared_ptr<logon::logonui_recycler::LogonUiRecycler>();
  };
  options.supervisor.timing.start_check = std::chrono::milliseconds(10);
  options.supervisor.timing.loop_pause = std::chrono::milliseconds(10);
  options.supervisor.timing.join_timeout = std::chrono::seconds(10);
  options.supervisor.timing.join_budget = std::chrono::seconds(10);
}

MonitorAllRig::~MonitorAllRig() {
  // Comes first, as run() may still be using the settings and environment that the lines below
  // change.
  stop();
  settings::registry_settings::reset_for_tests();
  settings::local_overrides::reset_for_tests();
  restore("TALVENOR_PIPE_DIR", old_pipe_dir_);
  restore("PROGRAMDATA", old_program_data_);
}

void MonitorAllRig::start() {
  stop_ = false;
  thread_ = std::thread([this] {
    try {
      result_ = run([this] { return stop_.load(); }, {}, std::move(options));
    } catch (const std::exception&) {
      result_ = false;
    }
  });
}

bool MonitorAllRig::stop() {
  stop_ = true;
  // A second call finds nothing to join, so the destructor can follow a test's own stop().
  // `result_` needs no lock because it is read after the join.
  if (thread_.joinable()) thread_.join();
  return result_.value_or(false);
}

}  // namespace talvenor::service::testing
