// The fleet view's hot paths against bare equivalents in the same run:
// observe (5,000 badges heard by 16 bridges) against a map look-up and insert,
// assign against a loop of is_eligible over the same observations, and
// snapshot plus the panel against a stable sort of the version entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "badge/firmware/badge_fw_push_tunnel.h"
#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/process.h"
#include "devices/upkeep/fw_push.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/scratch.h"
#include "tools/badge_fleet_orchestrator.h"

using namespace talvenor;
using namespace talvenor::tools;

namespace {

constexpr int BADGES = 5000;
constexpr int BRIDGES = 16;

std::string mac_of(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "AA:BB:%02X:%02X:%02X:%02X", (i >> 24) & 0xFF, (i >> 16) & 0xFF, (i >> 8) & 0xFF,
                i & 0xFF);
  return buf;
}

const std::vector<std::string>& macs() {
  static const std::vector<std::string> m = [] {
    std::vector<std::string> v;
    for (int i = 0; i < BADGES; ++i) v.push_back(mac_of(i));
    return v;
  }();
  return m;
}

const std::vector<std::string>& bridge_keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    for (int i = 0; i < BRIDGES; ++i) v.push_back("USB\\VID_1915&PID_520B\\7&1A2B3C4D&0&" + std::to_string(i));
    return v;
  }();
  return k;
}

UpdatePolicy policy() {
  UpdatePolicy p;
  p.targets = {{3, {"2.0.300", "/x.zip"}}, {4, {"2.0.300", "/y.zip"}}};
  return p;
}

const char* version_of(int i) {
  static const char* v[] = {"2.0.250", "2.0.9", "2.0.10", "2.0.10+1", "2.0.300"};
  return v[i % 5];
}

void BM_Observe(benchmark::State& state) {
  double now = 1.0;
  FleetView view(policy(), FRESH_SEC, [&now] { return now; });
  std::size_t i = 0;
  for (auto _ : state) {
    const int b = static_cast<int>(i % BADGES);
    view.observe(bridge_keys()[i % BRIDGES], macs()[static_cast<std::size_t>(b)], 3 + b % 2, version_of(b),
                 -40 - b % 30, "", std::nullopt);
    ++i;
  }
}
BENCHMARK(BM_Observe);

// A bare map look-up and insert per advertisement, with the same texts.
void BM_ObserveBareMap(benchmark::State& state) {
  std::unordered_map<std::string, std::unordered_map<std::string, std::pair<int, double>>> m;
  std::size_t i = 0;
  for (auto _ : state) {
    const int b = static_cast<int>(i % BADGES);
    m[macs()[static_cast<std::size_t>(b)]][bridge_keys()[i % BRIDGES]] = {-40 - b % 30, 1.0};
    ++i;
  }
}
BENCHMARK(BM_ObserveBareMap);

void fill(FleetView& view) {
  for (int b = 0; b < BADGES; ++b)
    for (int k = 0; k < BRIDGES; ++k)
      view.observe(bridge_keys()[static_cast<std::size_t>(k)], macs()[static_cast<std::size_t>(b)], 3 + b % 2,
                   version_of(b), -40 - (b + k) % 30, "", std::nullopt);
}

// Each pass picks for one bridge over 5,000 badges and then releases the hold.
void BM_Assign(benchmark::State& state) {
  double now = 1.0;
  FleetView view(policy(), FRESH_SEC, [&now] { return now; });
  fill(view);
  double longest = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<Assignment> a = view.assign(bridge_keys()[0], false);
    longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(a);
    {
      std::lock_guard lock(view._lock);
      if (a) view.claimed.erase(a->mac);
    }
  }
  state.counters["longest_hold_ms"] = longest * 1000.0;
}
BENCHMARK(BM_Assign);

void BM_AssignBareEligible(benchmark::State& state) {
  const UpdatePolicy p = policy();
  badge::FailuresMap failures;
  std::vector<std::pair<std::string, badge::Obs>> obs;
  for (int b = 0; b < BADGES; ++b)
    obs.emplace_back(macs()[static_cast<std::size_t>(b)],
                     badge::Obs{3 + b % 2, version_of(b), -40 - b % 30, 1.0, 1, "", std::nullopt});
  for (auto _ : state) {
    int best = -1000;
    const std::string* pick = nullptr;
    for (const auto& [mac, o] : obs) {
      if (badge::is_eligible(mac, o, p, failures, 1.0) && *o.rssi > best) {
        best = *o.rssi;
        pick = &mac;
      }
    }
    benchmark::DoNotOptimize(pick);
  }
}
BENCHMARK(BM_AssignBareEligible);

void BM_SnapshotAndPanel(benchmark::State& state) {
  OrchestratorOptions o;
  o.on_render = [](const std::string&) {};
  o.log = [](const std::string&) {};
  o.view_now = [] { return 1.0; };
  std::vector<std::string> keys(bridge_keys().begin(), bridge_keys().end());
  FleetOrchestrator orch(keys, policy(), o);
  fill(orch.view);
  for (auto _ : state) benchmark::DoNotOptimize(orch.render_panel());
}
BENCHMARK(BM_SnapshotAndPanel);

void BM_BareVersionSort(benchmark::State& state) {
  std::vector<std::string> versions;
  for (int b = 0; b < BADGES; ++b) versions.emplace_back(version_of(b));
  for (auto _ : state) {
    std::vector<std::pair<badge::VersionKey, std::size_t>> keyed;
    for (std::size_t i = 0; i < versions.size(); ++i) keyed.emplace_back(badge::version_key(versions[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(keyed);
  }
}
BENCHMARK(BM_BareVersionSort);

// A 300 KB push through the virtual bridge: the orchestrator's push (package
// read, retrying session, apply) against a bare retrying session on the same
// bytes and route.
struct PushBench {
  PushBench() {
    testing::FwUpdateTarget::Options o;
    o.erase_polls = 1;
    target = std::make_shared<testing::FwUpdateTarget>(o);
    badge = std::make_shared<devices::VirtualBadge>(
        devices::VirtualBadgeFields{.mac = testing::hex_bytes("01 02 03 04 05 06"), .latency_ms = 0});
    badge->set_custom_cmd_handler(testing::fw_update_apdu_handler(target));
    rig.bridge->attach_badge(badge, 1);
    client = rig.open_client_on();
    dir.write("manifest.json", R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
    dir.write("app.dat", init);
    dir.write("app.bin", image);
    core::ProcessOptions po;
    po.cwd = dir.path();
    core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, po);
    zip = (dir.path() / "pkg.zip").string();
  }
  ~PushBench() { client->close(); }
  bridge::VirtualBridgeRig rig;
  std::shared_ptr<testing::FwUpdateTarget> target;
  std::shared_ptr<devices::VirtualBadge> badge;
  bridge::MgmtClientPtr client;
  testing::TempDir dir{"fleet-bench"};
  const std::string init = testing::hex_bytes("12 34 50 DB 4F 99");
  const std::string image = testing::fw_image(300 * 1024, 5);
  std::string zip;
};

void BM_TunnelPushAndApply(benchmark::State& state) {
  PushBench b;
  for (auto _ : state) benchmark::DoNotOptimize(_tunnel_push_and_apply(*b.client, devices::route_for_slot(0), b.zip));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.image.size()));
}
BENCHMARK(BM_TunnelPushAndApply)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareRetryingSessionPush(benchmark::State& state) {
  PushBench b;
  for (auto _ : state) {
    badge::badge_fw_push_tunnel::_RetryingTunnelFwPushSession session(*b.client, devices::route_for_slot(0));
    session.push(b.init, b.image, {.version = std::string("1.2.3"), .chunk_size = 512});
    session.apply(0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.image.size()));
}
BENCHMARK(BM_BareRetryingSessionPush)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
