// The command-line update mode over the installer version monitor.
#include "update/monitor_msi_manual.h"

#include <chrono>
#include <thread>
#include <typeinfo>

#include "core/logging.h"
#include "core/stacktrace.h"
#include "platform/std_streams.h"

namespace talvenor::update {

bool run_manual_update(int max_attempts, int wait_time, const ManualUpdateOptions& options) {
  auto& log = core::logging::root_logger();
  log.info("Starting manual update check");
  std::unique_ptr<MsiVersionMonitor> monitor;
  if (options.make_monitor) {
    monitor = options.make_monitor();
  } else {
    MsiVersionMonitorOptions o;
    o.check_interval = 10;
    o.max_install_attempts = 3;
    monitor = std::make_unique<MsiVersionMonitor>(std::move(o));
  }
  auto pause = [&] {
    log.info("Waiting %d seconds before next attempt...", wait_time);
    if (options.sleep) {
      options.sleep(wait_time);
    } else if (wait_time > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(wait_time));
    }
  };
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    try {
      log.info("Update check attempt %d/%d", attempt, max_attempts);
      const auto [available, path] = monitor->check_new_version();
      if (!available) {
        log.info("No update available. Current version is up to date.");
        return true;
      }
      log.info("New version available at %s", path.value_or(""));
      // The entry the check chose for its download; a second fetch could
      // offer another newer row than the one downloaded.
      const std::optional<nlohmann::ordered_json> info = path ? monitor->chosen_installer(*path) : std::nullopt;
      log.info("Installing from %s", path.value_or(""));
      if (monitor->install_new_version(path.value_or(""), info ? *info : nlohmann::ordered_json(nullptr), true)) {
        log.info("Update installed successfully");
        return true;
      }
      log.error("Update installation failed");
    } catch (const std::exception& e) {
      log.error("Error during update: %s", std::string(e.what()));
      if (auto err = platform::std_stream(platform::StdStreamName::Stderr))
        err->write(core::demangle(typeid(e).name()) + ": " + e.what() + "\n" + core::capture_stack_text());
    }
    if (attempt < max_attempts) {
      pause();
    } else {
      log.error("Maximum update attempts reached");
      return false;
    }
  }
  return false;
}

}  // namespace talvenor::update
