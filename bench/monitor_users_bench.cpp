// Session queries and the user session monitor against the logind test peer:
// ListSessions over 50 sessions beside `loginctl show-session` of each, and
// 100 LockedHint flips to the 100th report beside 100 bare rounds of the
// work each report does (ListSessions and the console query).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/clock_fake.h"
#include "core/process.h"
#include "logon/monitor_users.h"
#include "logon/monitor_users_async.h"
#include "machine/console_session.h"
#include "tests/fixtures/logind_peer.h"

namespace mu = talvenor::logon::monitor_users;
namespace mua = talvenor::logon::monitor_users_async;
using talvenor::testing::LogindPeer;

namespace {

constexpr int kSessions = 50;

// One peer for the whole program: 50 user sessions, "1" at the console.
LogindPeer& peer() {
  // Destroyed at exit, which stops its dbus-daemon.
  static std::unique_ptr<LogindPeer> p = [] {
    auto peer = std::make_unique<LogindPeer>();
    for (int i = 1; i <= kSessions; ++i) {
      const std::string id = std::to_string(i);
      peer->add_session(id, "root", "user", i == 1 ? "active" : "online", false, 1609459200000000ULL + i);
      peer->describe(id, 0, "x11", "gdm-password", false);
    }
    peer->set_active("1");
    peer->serve();
    return peer;
  }();
  return *p;
}

mu::Sources sources() {
  mu::Sources s;
  s.computer_name = [] { return std::string("PC1"); };
  return s;
}

void BM_ListSessions50(benchmark::State& state) {
  peer();
  const auto src = sources();
  for (auto _ : state) {
    auto map = mu::ListSessions(src);
    if (map.size() != kSessions) state.SkipWithError("wrong session count");
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_ListSessions50)->Unit(benchmark::kMillisecond);

void BM_LoginctlShowSessionEach50(benchmark::State& state) {
  peer();
  auto loginctl = talvenor::core::find_program_absolute("loginctl");
  if (!loginctl) {
    state.SkipWithError("loginctl is not installed");
    return;
  }
  for (auto _ : state) {
    for (int i = 1; i <= kSessions; ++i) {
      auto r = talvenor::core::run_process({loginctl->string(), "--no-pager", "show-session", std::to_string(i)});
      if (!r.ok()) {
        state.SkipWithError(("loginctl failed: " + r.output.substr(0, 200)).c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_LoginctlShowSessionEach50)->Unit(benchmark::kMillisecond);

// Where loginctl refuses to run (no systemd as PID 1): the same bus work in
// one process per session, as `loginctl show-session` does it.
void BM_BusctlGetAllEach50(benchmark::State& state) {
  peer();
  auto busctl = talvenor::core::find_program_absolute("busctl");
  if (!busctl) {
    state.SkipWithError("busctl is not installed");
    return;
  }
  for (auto _ : state) {
    for (int i = 1; i <= kSessions; ++i) {
      // The peer's session objects are s0..s49 in the order they were added.
      auto r = talvenor::core::run_process({busctl->string(), "--system", "call", "org.freedesktop.login1",
                                            "/org/freedesktop/login1/session/s" + std::to_string(i - 1),
                                            "org.freedesktop.DBus.Properties", "GetAll", "s",
                                            "org.freedesktop.login1.Session"});
      if (!r.ok()) {
        state.SkipWithError(("busctl failed: " + r.output.substr(0, 200)).c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_BusctlGetAllEach50)->Unit(benchmark::kMillisecond);

// What the monitor does for each report, 100 times over.
void BM_Bare100ListSessionsAndConsoleState(benchmark::State& state) {
  peer();
  const auto src = sources();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      benchmark::DoNotOptimize(mu::ListSessions(src));
      benchmark::DoNotOptimize(talvenor::machine::console_state());
    }
  }
}
BENCHMARK(BM_Bare100ListSessionsAndConsoleState)->Unit(benchmark::kMillisecond);

void BM_LockedHintFlips100ToLastReport(benchmark::State& state) {
  LogindPeer& p = peer();
  std::atomic<int> reports{0};
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper(clock);
  mua::UserMonitor::Deps deps;
  deps.sources = sources();
  deps.sleeper = &sleeper;
  deps.print = [](const std::string&) {};
  mua::UserMonitor monitor([&](const mua::Json&, const mua::Json&) { ++reports; }, deps);
  std::thread runner([&] { monitor.run(); });
  while (reports.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool locked = false;
  for (auto _ : state) {
    const int base = reports.load();
    for (int i = 0; i < 100; ++i) {
      locked = !locked;
      p.set_locked("1", locked);
    }
    while (reports.load() < base + 100) std::this_thread::yield();
  }
  monitor.stop();
  runner.join();
}
BENCHMARK(BM_LockedHintFlips100ToLastReport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
