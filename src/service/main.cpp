/*
 * Readies the process, registers the enrollment service and the two window entry points, then
 * passes the command-line arguments to entry_main and its result to end_process.
 */
#include <string>
#include <vector>

#include "platform/thread_caches.h"
#include "service/enrollment_adapter.h"
#include "service/monitor_all_update.h"
#include "service/service_entry.h"
#include "ui/enrollment_cli.h"
#include "ui/settings_cli.h"

int main(int argc, char** argv) {
  talvenor::platform::restart_without_thread_caches(argv);
  talvenor::service::prepare_process();
  // This build's enrollment service, run by the supervisor's adapter.
  talvenor::service::register_cloud_enrollment();
  talvenor::service::install_update_mode();
  // Both window callbacks are handed over before entry_main runs, since nothing after it registers
  // them.
  talvenor::service::set_settings_window_entry(
      [](const std::vector<std::string>& forward) { return talvenor::ui::settings_cli::main(forward); });
  talvenor::service::set_enrollment_window_entry(
      [](const std::vector<std::string>& forward) { return talvenor::ui::enrollment_cli::main(forward); });
  // Skips the program name: argc 3 gives two strings. The range needs argc of at least 1.
  const std::vector<std::string> args(argv + 1, argv + argc);
  talvenor::service::end_process(talvenor::service::entry_main(args));
}
