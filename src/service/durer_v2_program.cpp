#include "service/durer_v2_program.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "core/logging.h"
#include "devices/manager/device_protocol.h"
#include "durer_v2/cloud/cloud_sync.h"
#include "durer_v2/devices/crash_harvester.h"
#include "durer_v2/host/device_services.h"
#include "durer_v2/host/durer_v2_entry.h"
#include "durer_v2/devices/self_updater.h"
#include "durer_v2/host/talvenor_durer_v2_service.h"
#include "platform/program_data.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "service/service_command_line.h"
#include "service/service_entry.h"
#include "service/startup_pages.h"
#include "ui/enrollment_cli.h"
#include "ui/settings_cli.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace svc = talvenor::service;

svc::UnitIdentity v2_unit() {
  svc::UnitIdentity id;
  id.unit_name = std::string(v2::V2_SERVICE_NAME) + ".service";
  id.program = std::string(v2::V2_SERVICE_NAME);
  id.display_name = std::string(v2::V2_SERVICE_DISPLAY_NAME);
  id.description = std::string(v2::V2_SERVICE_DESCRIPTION);
  id.manual_update = false;  // `update` is always the unit's command here
  return id;
}

// Start-up touches far more code than the host runs at rest: once it is over, those pages go.
void release_startup() { (void)svc::release_startup_pages(); }

// This host's lock on the data folder, beside the first host's own.
std::optional<std::string> hold_v2_data_folder() {
  return svc::hold_data_folder(talvenor::platform::program_data_dir(), v2::V2_SERVICE_NAME, v2_unit().unit_name);
}

int console(const std::vector<std::string>& rest) {
  // Before any thread: the orchestrator's listener is the only reader. A window has no such
  // reader, and ends at Ctrl+C or a stop as any program does.
  if (!v2::window_switch(rest)) talvenor::platform::block_stop_signals();
  // A window's standard output carries only its document (the enrollment
  // JSON, the settings report): events before it go to standard error.
  v2::LoggingOptions early;
  if (v2::window_switch(rest)) early.writer = v2::write_stderr_line;
  v2::setup_early_logging(early);
  v2::MainOptions options;
  options.settings_window = svc::settings_window_entry();
  options.enrollment_window = svc::enrollment_window_entry();
  options.on_running = release_startup;
  try {
    // The debug run's folder is kept as the service's is, before anything is written there.
    if (!v2::window_switch(rest)) {
      // A console run goes with its console: a closed terminal stops it as Ctrl+C does.
      talvenor::platform::stop_on_terminal_hangup();
      v2::prepare_data_folder(talvenor::platform::program_data_dir());
      if (auto refusal = hold_v2_data_folder()) {
        talvenor::platform::print_stderr(*refusal);
        return 1;
      }
    }
    return v2::main(rest, options);
  } catch (const std::exception& e) {
    // Services may still run: no destructor runs under them.
    talvenor::platform::print_stderr(std::string("TalvenorDurerServiceV2: ") + e.what());
    svc::end_process(1);
  }
}

}  // namespace

namespace talvenor::service {

void durer_v2_program(const std::vector<std::string>& args) {
  // The two windows live in this executable too.
  set_settings_window_entry([](const std::vector<std::string>& forward) { return ui::settings_cli::main(forward); });
  set_enrollment_window_entry(
      [](const std::vector<std::string>& forward) { return ui::enrollment_cli::main(forward); });
  {
    talvenor::devices::DeviceProtocol protocol =
        v2::with_device_service_providers(talvenor::devices::hid_device_protocol());
    protocol.V1CrashHarvester = [](std::optional<std::string> cache_dir) {
      talvenor::devices::CrashHarvester::Options o;
      if (cache_dir) o.cache_dir = *cache_dir;
      return std::make_shared<talvenor::devices::CrashHarvester>(o);
    };
    // Present: the self-updater builds its own checker per check.
    protocol.UpdateChecker = [] { return std::shared_ptr<void>(std::make_shared<talvenor::update::UpdateChecker>()); };
    talvenor::devices::install_device_protocol(std::move(protocol));
  }
  v2::install_device_service_factories();
  v2::set_service_factory("crash_harvester", [] { return std::make_shared<v2::CrashHarvesterService>(); });
  v2::set_service_factory("self_updater", [] { return std::make_shared<v2::SelfUpdaterService>(); });
  v2::set_service_factory("cloud_sync", [] { return std::make_shared<v2::CloudSyncService>(); });
  v2::set_service_factory("enrollment", v2::enrollment_service_factory());

  // `debug --help` asks for the usage, not a run.
  const bool debug_help = !args.empty() && args[0] == "debug" && !v2::window_switch(args) &&
                          std::any_of(args.begin() + 1, args.end(),
                                      [](const std::string& a) { return a == "-h" || a == "--help"; });
  if (debug_help) {
    svc::ServiceCommandContext ctx;
    ctx.identity = v2_unit();
    svc::end_process(svc::handle_service_command_line({"--help"}, ctx));
  }
  const bool command_line = !args.empty() && args[0] != "debug" && !v2::window_switch(args);
  if (!command_line) {
    if (auto refusal = svc::account_data_folder_refusal(args, svc::installed_unit_file(v2_unit().unit_name))) {
      svc::end_process(svc::refuse_account_data_folder(args, *refusal));
    }
  }
  if (args.empty() || (args[0] == "debug" && !v2::window_switch(args))) {
    // Before any thread: every thread started later inherits the mask.
    svc::ignore_stray_signals_logged(
        [](const std::string& line) { talvenor::core::logging::root_logger().info("%s", line); });
  }
  if (args.empty()) {
    // Events before the orchestrator's set-up (the configuration's own) stay
    // out of durer_v2.log, which is the plain log's.
    v2::setup_early_logging();
    // A folder the data folder's rule refuses is the service start's to report, in its own words.
    bool folder_ready = true;
    try {
      v2::prepare_data_folder(talvenor::platform::program_data_dir());
    } catch (const std::exception&) {
      folder_ready = false;
    }
    if (auto refusal = folder_ready ? hold_v2_data_folder() : std::nullopt) {
      talvenor::platform::print_stderr(*refusal);
      svc::end_process(1);
    }
    v2::V2ServiceDeps deps;
    deps.on_running = release_startup;
    svc::end_process(v2::serve_v2({}, std::move(deps)));
  }
  if (args[0] == "debug") svc::end_process(console(std::vector<std::string>(args.begin() + 1, args.end())));
  // The windows open on their own switch, as the first host's do; `debug` before it is not needed.
  if (v2::window_switch(args)) svc::end_process(console(args));
  svc::ServiceCommandContext ctx;
  ctx.identity = v2_unit();
  svc::end_process(svc::handle_service_command_line(args, ctx));
}

}  // namespace talvenor::service
