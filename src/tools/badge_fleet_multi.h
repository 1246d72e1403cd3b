// The entry of the console fleet tool: finds the keyed bridges of this PC and
// runs the multi-bridge orchestrator over them, or the single-bridge fleet
// updater when no bridge can be told apart by a key. No command of the
// service reaches it.
//
//   core::WaitEvent ctrl_c(core::WaitEvent::Reset::manual);
//   run_fleet(policy, "update-service", 8.0, 40.0, true, {.interrupt = &ctrl_c});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "badge/firmware/badge_fleet_updater.h"
#include "core/wait_event.h"
#include "tools/badge_fleet_orchestrator.h"

namespace talvenor::tools {

struct FleetRunOptions {
  std::optional<std::int64_t> stop_after;
  std::optional<std::int64_t> stop_after_set;
  bool force_single = false;
  std::optional<std::int64_t> max_bridges;
  std::optional<std::int64_t> max_pushes;
  LogFn log;  // empty: a line on standard output
  // Set by the caller's Ctrl+C listener; handed to the engine.
  core::WaitEvent* interrupt = nullptr;

  // Device access; every member may be left empty.
  std::function<std::vector<std::optional<std::string>>()> enumerate_keys;  // empty: enumerate_bridge_keys
  std::function<std::shared_ptr<badge::FleetBridge>()> legacy_bridge;      // empty: a keyless StandaloneBridge
  // The legacy updater's clock, sleeper, panel and device steps (its run
  // settings are set from the arguments).
  badge::FleetUpdaterOptions legacy_options;
  // The orchestrator's panel sink and per-key device access.
  std::function<void(const std::string& panel)> on_render;
  std::function<WorkerDeps(const std::string& key)> worker_deps;
};

// The non-empty keys, first appearance kept.
std::vector<std::string> _distinct_keys(const std::vector<std::optional<std::string>>& keys);

// Blocks until the chosen engine's run returns. Errors pass unchanged.
void run_fleet(const UpdatePolicy& policy, const std::string& mode, double scan_secs, double connect_timeout,
               bool set_time, FleetRunOptions options = {});

}  // namespace talvenor::tools
