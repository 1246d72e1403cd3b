#include "tools/badge_fleet_multi.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "core/threads.h"
#include "platform/std_streams.h"

namespace talvenor::tools {

std::vector<std::string> _distinct_keys(const std::vector<std::optional<std::string>>& keys) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& k : keys) {
    if (!k || k->empty()) continue;
    if (seen.insert(*k).second) out.push_back(*k);
  }
  return out;
}

namespace {

// Runs the legacy updater, forwarding the interrupt event to it.
void run_legacy(badge::FleetUpdater& updater, core::WaitEvent* interrupt) {
  if (interrupt == nullptr) {
    updater.run();
    return;
  }
  core::WaitEvent done(core::WaitEvent::Reset::manual);
  core::NamedThread forwarder("fleet-interrupt", [&] {
    if (core::wait_any(done, interrupt, std::chrono::hours(24 * 365)) == 1) updater.interrupt();
  });
  struct Finish {
    core::WaitEvent& done;
    core::NamedThread& t;
    ~Finish() {
      done.set();
      t.join();
    }
  } finish{done, forwarder};
  updater.run();
}

}  // namespace

void run_fleet(const UpdatePolicy& policy, const std::string& mode, double scan_secs, double connect_timeout,
               bool set_time, FleetRunOptions o) {
  LogFn log = o.log ? o.log : LogFn([](const std::string& line) { platform::print_stdout(line); });
  std::vector<std::string> keys =
      _distinct_keys(o.enumerate_keys ? o.enumerate_keys() : badge::enumerate_bridge_keys());

  if (keys.empty()) {
    log("no keyed bridge — running legacy single-bridge updater");
    std::shared_ptr<badge::FleetBridge> bridge =
        o.legacy_bridge ? o.legacy_bridge() : std::make_shared<badge::StandaloneBridge>();
    badge::FleetUpdaterOptions uo = std::move(o.legacy_options);
    uo.mode = mode;
    uo.stop_after = o.stop_after;
    uo.stop_after_set = o.stop_after_set;
    uo.scan_secs = scan_secs;
    uo.connect_timeout = connect_timeout;
    uo.set_time = set_time;
    uo.log = log;
    badge::FleetUpdater updater(std::move(bridge), policy, std::move(uo));
    run_legacy(updater, o.interrupt);
    return;
  }

  if (o.force_single) {
    keys.resize(1);
  } else if (o.max_bridges && *o.max_bridges > 0 && static_cast<std::uint64_t>(*o.max_bridges) < keys.size()) {
    keys.resize(static_cast<std::size_t>(*o.max_bridges));
  }

  std::string line = "orchestrating " + std::to_string(keys.size()) + " bridge(s)";
  if (mode == "monitor") {
    line += " (monitor)";
  } else {
    const std::int64_t pushes =
        o.max_pushes && *o.max_pushes != 0 ? *o.max_pushes : static_cast<std::int64_t>(keys.size());
    line += " · up to " + std::to_string(pushes) + " concurrent push(es)";
  }
  log(line);

  FleetOrchestrator orch(std::move(keys), policy,
                         OrchestratorOptions{.mode = mode,
                                             .scan_secs = scan_secs,
                                             .connect_timeout = connect_timeout,
                                             .set_time = set_time,
                                             .stop_after = o.stop_after,
                                             .stop_after_set = o.stop_after_set,
                                             .max_pushes = o.max_pushes,
                                             .on_render = o.on_render,
                                             .log = log,
                                             .interrupt = o.interrupt,
                                             .worker_deps = o.worker_deps});
  orch.run();
}

}  // namespace talvenor::tools
