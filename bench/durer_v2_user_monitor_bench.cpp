// The second host's user-monitor poll against its yardstick in the same loop
// (same_run_ratio.h gives the ratio counter), on a logind served on a private
// D-Bus daemon: one _poll with nothing changed against a bare ListSessions
// plus is_workstation_locked (bound 1.1x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/same_run_ratio.h"
#include "core/clock_fake.h"
#include "devices/manager/device_protocol.h"
#include "durer_v2/user_monitor.h"
#include "logon/sessions/monitor_users.h"
#include "tests/fixtures/logind_peer.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace mu = talvenor::logon::monitor_users;
using talvenor::bench::same_run_ratio;
using talvenor::testing::LogindPeer;

// Polls once to learn the state, checks that something was learnt, then times further polls
// against the two queries made directly.
void BM_UserMonitorPollAgainstBareQueries(benchmark::State& state) {
  if (!LogindPeer::available()) {
    state.SkipWithError("dbus-daemon is not installed");
    return;
  }
  LogindPeer logind;
  logind.add_session("2", "alice", "user", "active", false, 1609459200000000ULL);
  logind.describe("2", 1000, "x11", "gdm-password", false);
  logind.add_session("c1", "gdm", "greeter", "online", false, 0);
  logind.describe("c1", 120, "wayland", "gdm-launch-environment", false);
  logind.set_active("2");
  logind.serve();
  // Both callbacks below hold this by reference, so it is declared before the protocol and the
  // monitor and outlives them.
  mu::Sources sources;
  sources.computer_name = [] { return std::string("PC1"); };
  talvenor::devices::DeviceProtocol p;
  // The callbacks run the same two functions on the same sources as the yardstick, so the ratio
  // shows what _poll adds to them.
  p.monitor_users_get_lock_state = [&] { return mu::is_workstation_locked(sources); };
  p.monitor_users_get_sessions = [&] { return mu::ListSessions(sources); };
  talvenor::core::FakeClock clock;
  v2::UserMonitorService monitor(v2::UserMonitorService::Options{.protocol = &p, .clock = &clock});
  // This untimed poll takes in the sessions and lock state; the timed ones then find nothing
  // changed.
  monitor._poll();
  if (!monitor._was_locked || monitor._known_sessions.empty()) {
    const auto locked = mu::is_workstation_locked(sources);
    // The queries are repeated here so the message shows what logind answers: "none" means no lock
    // state was given, as distinct from "false".
    const std::string why = "the poll saw no lock state or no session: locked=" +
                            std::string(locked ? (*locked ? "true" : "false") : "none") +
                            " sessions=" + mu::ListSessions(sources).dump();
    state.SkipWithError(why.c_str());
    return;
  }
  // At 1.1, if the two queries take 100 us together, a poll may take 110 us, leaving 10 us for its
  // own work.
  same_run_ratio(
      state, 1.1, [&] { monitor._poll(); },
      [&] {
        benchmark::DoNotOptimize(mu::ListSessions(sources));
        benchmark::DoNotOptimize(mu::is_workstation_locked(sources));
      });
  state.counters["sessions"] = static_cast<double>(monitor._known_sessions.size());
}
BENCHMARK(BM_UserMonitorPollAgainstBareQueries)->Unit(benchmark::kMicrosecond);

}  // namespace
