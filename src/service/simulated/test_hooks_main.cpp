// TalvenorDurerServiceTestHooks: the service executable with knobs that only
// the service's integration tests use. It is built with the tests alone and
// is never installed or started by scripts/run.sh or the unit file; the
// shipped TalvenorDurerService (main.cpp) reads none of these variables.
//
//   TALVENOR_TEST_START_CHECK_SEC    the supervisor's start check instead of 5 s
//   TALVENOR_TEST_STOP_DEADLINE_SEC  the stop deadline instead of 60 s
//   TALVENOR_TEST_BLOCKING_STOP=1    adds a supervised row "StopBlocker" whose
//                                    stop never returns
//   TALVENOR_TEST_PACKAGE_ENTRY=1    runs the package console entry instead of
//                                    the executable's entry
//   TALVENOR_TEST_SCENARIO, TALVENOR_TEST_CONTROL, TALVENOR_TEST_TRUST_CA
//                                    the simulated machine and the test CA
//                                    (simulated_machine_fake.h)
//   TALVENOR_TEST_REBUILD_PROGRAM    the trust store's rebuild program instead
//                                    of /usr/sbin/update-ca-certificates (a
//                                    stand-in that refuses an unconfined run)
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "platform/std_streams.h"
#include "platform/thread_caches.h"
#include "service/enrollment_adapter.h"
#include "service/monitor_all.h"
#include "service/monitor_all_update.h"
#include "service/service_entry.h"
#include "ui/enrollment_cli.h"
#include "ui/settings_cli.h"
#include "service/simulated/simulated_machine_fake.h"

namespace {

using namespace talvenor;

std::optional<double> env_seconds(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  auto parsed = core::pytext::parse_float(v);
  if (!parsed || *parsed < 0 || *parsed > 3600) return std::nullopt;
  return parsed;
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == "1";
}

// Runs until stop; its stop then never returns, as a hung component's would.
class StopBlocker {
 public:
  void run() { running_.wait(); }
  void stop() {
    running_.request_stop();
    core::StopSignal never;
    never.wait();
  }

 private:
  core::StopSignal running_;
};

service::EntryOptions options_from_environment() {
  service::EntryOptions options;
  const std::optional<double> start_check = env_seconds("TALVENOR_TEST_START_CHECK_SEC");
  const bool blocking_stop = env_flag("TALVENOR_TEST_BLOCKING_STOP");
  options.adjust_run = [start_check, blocking_stop](service::RunOptions& run) {
    if (start_check) {
      run.supervisor.timing.start_check =
          std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(*start_check));
    }
    if (blocking_stop) {
      auto blocker = std::make_shared<StopBlocker>();
      run.extra_entries.push_back({"StopBlocker", [blocker] { blocker->run(); }, [blocker] { blocker->stop(); }});
    }
  };
  options.stop_deadline_sec = env_seconds("TALVENOR_TEST_STOP_DEADLINE_SEC");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  platform::restart_without_thread_caches(argv);
  service::prepare_process();
  if (const char* program = std::getenv("TALVENOR_TEST_REBUILD_PROGRAM"); program != nullptr && *program != '\0') {
    cloud::qcm_cert_trust::set_rebuild_program(program);
  }
  // Before anything reads a platform layer: the supervisor sees the simulated machine.
  service::simulated::start_from_environment("TalvenorDurerServiceTestHooks");
  // The composition of the shipped executable, registrations included.
  service::register_cloud_enrollment();
  service::install_update_mode();
  service::set_settings_window_entry(
      [](const std::vector<std::string>& forward) { return ui::settings_cli::main(forward); });
  service::set_enrollment_window_entry(
      [](const std::vector<std::string>& forward) { return ui::enrollment_cli::main(forward); });
  const std::vector<std::string> args(argv + 1, argv + argc);
  const service::EntryOptions options = options_from_environment();
  if (!env_flag("TALVENOR_TEST_PACKAGE_ENTRY")) service::end_process(service::entry_main(args, options));
  int status = 0;
  try {
    status = service::console_main(args, options);
  } catch (const service::KeyboardInterrupt&) {
    // Interrupted before the supervisor's main loop: the status of a shell
    // command ended by Ctrl+C.
    platform::print_stderr("KeyboardInterrupt");
    status = 130;
  }
  service::end_process(status);
}
