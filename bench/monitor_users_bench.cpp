// Session queries and the user session monitor against the logind test peer:
// ListSessions over 50 sessions beside `loginctl show-session` of each, and
// 100 LockedHint flips to the 100th report beside 100 bare rounds of the
// work each report does (ListSessions and the console query).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/process.h"
#include "logon/sessions/monitor_users.h"
#include "logon/sessions/monitor_users_async.h"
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
void bare_round(const mu::Sources& src) {
  for (int i = 0; i < 100; ++i) {
    benchmark::DoNotOptimize(mu::ListSessions(src));
    benchmark::DoNotOptimize(talvenor::machine::console_state());
  }
}

void BM_Bare100ListSessionsAndConsoleState(benchmark::State& state) {
  peer();
  const auto src = sources();
  for (auto _ : state) bare_round(src);
}
BENCHMARK(BM_Bare100ListSessionsAndConsoleState)->Unit(benchmark::kMillisecond);

// The user session monitor running on the peer with a counting handler; the
// start snapshot has been reported.
class RunningMonitor {
 public:
  RunningMonitor() {
    mua::UserMonitor::Deps deps;
    deps.sources = sources();
    deps.sleeper = &sleeper_;
    deps.print = [](const std::string&) {};
    monitor_ = std::make_unique<mua::UserMonitor>([this](const mua::Json&, const mua::Json&) { ++reports_; }, deps);
    runner_ = std::thread([this] { monitor_->run(); });
    while (reports_.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RunningMonitor() {
    monitor_->stop();
    runner_.join();
  }
  // Flips session 1's LockedHint 100 times and waits for the 100th report.
  void flip_round(LogindPeer& p) {
    const int base = reports_.load();
    for (int i = 0; i < 100; ++i) {
      locked_ = !locked_;
      p.set_locked("1", locked_);
    }
    // Polled with short sleeps: a spinning waiter takes a core from the monitor and the bus.
    while (reports_.load() < base + 100) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

 private:
  std::atomic<int> reports_{0};
  talvenor::core::FakeClock clock_;
  talvenor::core::FakeSleeper sleeper_{clock_};
  std::unique_ptr<mua::UserMonitor> monitor_;
  std::thread runner_;
  bool locked_ = false;
};

void BM_LockedHintFlips100ToLastReport(benchmark::State& state) {
  LogindPeer& p = peer();
  RunningMonitor monitor;
  for (auto _ : state) monitor.flip_round(p);
}
BENCHMARK(BM_LockedHintFlips100ToLastReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two above in turns within each iteration, so both meet the same load on
// a busy machine; `flips_vs_bare` is the median ratio of the rounds.
void BM_FlipsBesideBareInTurns(benchmark::State& state) {
  LogindPeer& p = peer();
  const auto src = sources();
  RunningMonitor monitor;
  std::vector<double> ratios;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto b0 = Clock::now();
    bare_round(src);
    const auto f0 = Clock::now();
    monitor.flip_round(p);
    const auto f1 = Clock::now();
    ratios.push_back(std::chrono::duration<double>(f1 - f0).count() / std::chrono::duration<double>(f0 - b0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["flips_vs_bare"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_FlipsBesideBareInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
