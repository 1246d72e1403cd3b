// The command-line update mode over the installer version monitor.
#include "update/monitor_msi_manual.h"

#include <chrono>
#include <thread>
#include <typeinfo>

#include "core/logging.h"
#include "core/stacktrace.h"
#include "platform/std_streams.h"

namespace talvenor::update {

namespace {

// Why a check that ended so could not be made; none when it was made.
const char* could_not_check(CheckEnd end) {
  switch (end) {
    case CheckEnd::catalog_unavailable:
      return "the update channel's installer list could not be loaded";
    case CheckEnd::download_failed:
      return "the installer could not be downloaded";
    default:
      return nullptr;
  }
}

// The line of a check that found nothing to install.
std::string nothing_to_install(CheckEnd end, const std::string& arch) {
  switch (end) {
    case CheckEnd::held:
      return "No update installed: the update policy holds updates.";
    case CheckEnd::no_installer_for_arch:
      return "No update available: the update channel has no installer for this architecture (" + arch + ").";
    case CheckEnd::pinned_not_in_channel:
      return "No update available: the pinned version is not on the update channel.";
    case CheckEnd::attempt_limit:
      return "No update installed: each newer installer has used its install attempts.";
    default:
      return "No update available. Current version is up to date.";
  }
}

}  // namespace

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
    o.catalog_deadline_sec = MANUAL_CATALOG_DEADLINE_SEC;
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
      CheckEnd end = CheckEnd::up_to_date;
      const auto [available, path] = monitor->check_new_version(&end);
      if (!available) {
        // A channel that cannot be reached is not an agent that is up to
        // date: the attempt fails and the mode ends with a failure.
        const char* why = could_not_check(end);
        if (!why) {
          log.info("%s", nothing_to_install(end, monitor->arch));
          return true;
        }
        log.error("Could not check for an update: %s", why);
      } else {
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
      }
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
