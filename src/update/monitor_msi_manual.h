// The command-line update mode: checks, downloads and installs the agent
// update on the calling thread, a bounded number of times.
#pragma once

#include <functional>
#include <memory>

#include "update/monitor_msi.h"

namespace talvenor::update {

struct ManualUpdateOptions {
  // Builds the mode's monitor (empty: check_interval 10, max_install_attempts 3,
  // catalog_deadline_sec MANUAL_CATALOG_DEADLINE_SEC).
  std::function<std::unique_ptr<MsiVersionMonitor>()> make_monitor;
  // The pause between attempts, in whole seconds (empty: a plain sleep).
  std::function<void(int seconds)> sleep;
};

// True when the agent is up to date, was updated, or has nothing to install
// (updates held, no installer for this architecture, the pinned version not
// on the channel, the attempt limit); false when it gave up: the last attempt
// could not check (the channel's list not loaded, the download failed) or
// its install failed.
bool run_manual_update(int max_attempts = 3, int wait_time = 10, const ManualUpdateOptions& options = {});

}  // namespace talvenor::update
