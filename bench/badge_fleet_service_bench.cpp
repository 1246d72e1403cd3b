// The fleet updater service's intake and report against their yardsticks in
// the same loop (same_run_ratio.h gives the ratio counter), over the service's
// fakes with a publisher that keeps nothing:
// - a refusal (no firmware address) against one compact dump of its refusal
//   map (bound 3x);
// - an accepted push, its device connect held shut so the intake shows it
//   never waits on it, against one bare owned-thread start and one compact
//   dump of its started event (bound 3x);
// - _report_advertised over 2 bridges' worth of heard badges (2 x 500)
//   against the transport's snapshot() alone (bound 1.5x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "bench/same_run_ratio.h"
#include "core/threads.h"

namespace {

namespace badge = talvenor::badge;
using badge::FleetJson;
using talvenor::bench::report_ratio;
using talvenor::bench::same_run_ratio;
using talvenor::bench::Stopwatch;
using Dur = std::chrono::steady_clock::duration;

struct Service {
  explicit Service() {
    fake.peer->on_push = badge::applies_every_push();
    badge::FleetHost h = fake.host();
    h.publish_event = [this](const std::string&, const FleetJson&) {
      ++published;
      return true;
    };
    svc = badge::FleetUpdaterService::create(std::move(h));
    svc->_ensure_transport();
  }
  ~Service() { fake.transport->open_gate(); }
  bool wait_idle() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (!svc->busy() && svc->status() == "idle") return true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  }
  badge::FakeFleetHost fake;
  std::size_t published = 0;
  std::shared_ptr<badge::FleetUpdaterService> svc;
};

void BM_RefusalAgainstItsDump(benchmark::State& state) {
  Service s;
  const FleetJson payload = {{"command_id", "cmd-0001-abcd"}, {"mac", "AA:BB:CC:DD:EE:01"}, {"fw_url", ""}};
  const FleetJson refusal = s.svc->handle_advertised_push(payload);
  if (refusal.value("accepted", true)) {
    state.SkipWithError("the push was not refused");
    return;
  }
  same_run_ratio(
      state, 3.0, [&] { benchmark::DoNotOptimize(s.svc->handle_advertised_push(payload)); },
      [&] { benchmark::DoNotOptimize(refusal.dump()); });
}
BENCHMARK(BM_RefusalAgainstItsDump);

void BM_AcceptedPushReturnsWithoutWaiting(benchmark::State& state) {
  Service s;
  const FleetJson started = {{"command_id", "cmd-0001-abcd"}, {"mac", "AA:BB:CC:DD:EE:01"}};
  Dur in_path{}, in_anchor{};
  Stopwatch path(in_path), anchor(in_anchor);
  double n = 0;
  for (auto _ : state) {
    s.fake.transport->close_gate();  // the device connect blocks until the round ends
    const FleetJson payload = {{"command_id", "cmd-" + std::to_string(static_cast<long>(n))},
                               {"mac", "AA:BB:CC:DD:EE:01"},
                               {"fw_url", "https://fw.invalid/b.zip"}};
    const FleetJson r = path([&] { return s.svc->handle_advertised_push(payload); });
    if (!r.value("accepted", false)) {
      state.SkipWithError("the push was not accepted");
      return;
    }
    talvenor::core::NamedThread bare;
    anchor([&] {
      bare = talvenor::core::NamedThread("bench_bare", [] {});
      benchmark::DoNotOptimize(started.dump());
    });
    s.fake.transport->open_gate();
    if (!s.wait_idle()) {
      state.SkipWithError("the push did not end");
      return;
    }
    ++n;
  }
  report_ratio(state, in_path, in_anchor, n, 3.0);
}
BENCHMARK(BM_AcceptedPushReturnsWithoutWaiting)->Unit(benchmark::kMicrosecond);

void BM_ReportAdvertisedAgainstSnapshot(benchmark::State& state) {
  Service s;
  s.fake.qdm = FleetJson{{"report_advertised_badges", true}};
  for (int bridge = 0; bridge < 2; ++bridge) {
    for (int i = 0; i < 500; ++i) {
      char mac[18];
      std::snprintf(mac, sizeof mac, "AA:BB:CC:%02X:%02X:%02X", bridge, i >> 8, i & 0xFF);
      s.fake.transport->heard.push_back(badge::HeardBadge{mac, 403, "2.0." + std::to_string(i % 7), -40 - i % 60,
                                                          "B" + std::to_string(i), 1700000000.0 + i});
    }
  }
  const std::size_t before = s.published;
  s.svc->_report_advertised();
  if (s.published != before + 1) {
    state.SkipWithError("the report was not published");
    return;
  }
  same_run_ratio(
      state, 1.5, [&] { s.svc->_report_advertised(); },
      [&] { benchmark::DoNotOptimize(s.fake.transport->snapshot()); });
  state.counters["heard"] = 1000;
}
BENCHMARK(BM_ReportAdvertisedAgainstSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
