// Firmware push throughput against the fake firmware-update target.
//
// Direct: 512 KiB pushed over the virtual HID bus, once with the badge paced
// at one 64-byte report per millisecond (the ideal is the reports sent: 70 per
// 4096-byte chunk) and once unpaced (the host side alone).
// Tunnelled: WRITEs per second of a push through the virtual bridge against
// raw custom-command round trips of the same size in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/protocol/fido_hid.h"
#include "devices/upkeep/fw_push_session.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/fw_update_target.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kImageBytes = 512 * 1024;
constexpr std::size_t kReport = 64;


// Pauses cost nothing: only the transfer is timed.
class NoSleeper final : public core::Sleeper {
 public:
  bool sleep_for(core::Clock::Duration) override { return false; }
  using core::Sleeper::sleep_for;
};

// CTAPHID reports of a request of `n` bytes.
std::size_t reports_for(std::size_t n) { return n <= kReport - 7 ? 1 : 1 + (n - (kReport - 7) + kReport - 6) / (kReport - 5); }

// Holds each request back until its reports could have crossed a bus that
// carries one report per millisecond.
struct Pacer {
  void wait(std::size_t request_bytes) {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard g(mu);
      next = std::max(next, std::chrono::steady_clock::now()) + std::chrono::milliseconds(reports_for(request_bytes));
      until = next;
    }
    std::this_thread::sleep_until(until);
  }
  std::mutex mu;
  std::chrono::steady_clock::time_point next{};
};

void direct_push(benchmark::State& state, bool paced) {
  const std::string fw = testing::fw_image(kImageBytes);
  double write_seconds = 0;
  for (auto _ : state) {
    platform::hid::VirtualHidBus bus;
    auto target = std::make_shared<testing::FwUpdateTarget>(testing::FwUpdateTarget::Options{.erase_polls = 1});
    testing::CtaphidAuthenticator badge(bus);
    auto script = testing::fw_update_script(target);
    auto pacer = std::make_shared<Pacer>();
    badge.set_script([script, pacer, paced](const testing::CtaphidRequest& r) {
      if (paced) pacer->wait(r.payload.size());
      return script(r);
    });
    NoSleeper sleeper;
    double elapsed = 0;
    FwPushSessionOptions o;
    o.backend = &bus;
    o.sleeper = &sleeper;
    o.on_progress = [&](const PushProgress& p) {
      if (p.phase == "write") elapsed = p.elapsed;
    };
    FwPushSession session(std::shared_ptr<CtapDevice>(fido_hid::open_device(bus, badge.path())), std::move(o));
    const FwPushStatus st = session.push("", fw);
    if (st.state != commands::FwUpdateState::READY) state.SkipWithError("push did not reach READY");
    write_seconds += elapsed;
  }
  const double bytes = static_cast<double>(kImageBytes) * static_cast<double>(state.iterations());
  const double rate = bytes / write_seconds;
  state.counters["write_Bps"] = rate;
  if (paced) {
    // 70 reports per 4096-byte chunk at one per millisecond.
    const double ideal = 4096.0 / (static_cast<double>(reports_for(4 + 4096)) / 1000.0);
    state.counters["ideal_Bps"] = ideal;
    state.counters["vs_ideal"] = rate / ideal;
  } else {
    state.counters["vs_usb_fs"] = rate / 64000.0;
  }
}

void BM_DirectPushPaced(benchmark::State& state) { direct_push(state, true); }
BENCHMARK(BM_DirectPushPaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectPushUnpaced(benchmark::State& state) { direct_push(state, false); }
BENCHMARK(BM_DirectPushUnpaced)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Quick real pauses for the client's polling.
class BriefSleeper final : public core::Sleeper {
 public:
  bool sleep_for(core::Clock::Duration d) override {
    std::this_thread::sleep_for(std::min<core::Clock::Duration>(d, 200us));
    return false;
  }
  using core::Sleeper::sleep_for;
};

struct TunnelRig {
  TunnelRig() {
    bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{
                             .mac = std::string("\x11\x22\x33\x44\x55\x66", 6),
                             .latency_ms = 0,
                             .custom_cmd_handler = testing::fw_update_apdu_handler(target)}),
                         1);
    client = VirtualBridge::open_client(bridge, MgmtHidClientOptions{nullptr, &brief});
  }
  ~TunnelRig() {
    client->close();
    bridge->stop();
  }
  std::shared_ptr<VirtualBridge> bridge = std::make_shared<VirtualBridge>();
  std::shared_ptr<testing::FwUpdateTarget> target =
      std::make_shared<testing::FwUpdateTarget>(testing::FwUpdateTarget::Options{.erase_polls = 1});
  BriefSleeper brief;
  std::unique_ptr<MgmtHidClient> client;
};

constexpr std::size_t kTunnelImage = 64 * 1024;

void BM_TunnelPushWrites(benchmark::State& state) {
  TunnelRig rig;
  NoSleeper sleeper;
  const std::string fw = testing::fw_image(kTunnelImage);
  double seconds = 0;
  for (auto _ : state) {
    double elapsed = 0;
    TunnelFwPushSession session(*rig.client, route_for_slot(0),
                                {.on_progress = [&](const PushProgress& p) { elapsed = p.elapsed; }, .sleeper = &sleeper});
    if (session.push("", fw).state != commands::FwUpdateState::READY) state.SkipWithError("push failed");
    seconds += elapsed;
  }
  state.counters["writes_per_s"] =
      static_cast<double>(kTunnelImage / TUNNEL_FW_CHUNK_SIZE) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_TunnelPushWrites)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelRawRoundTrips(benchmark::State& state) {
  TunnelRig rig;
  // The same APDU size as a full WRITE, answered by the badge without a target.
  rig.bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{
                               .mac = std::string("\x11\x22\x33\x44\x55\x66", 6),
                               .latency_ms = 0,
                               .custom_cmd_handler = [](const std::string&) { return std::string("\x00\x90\x00", 3); }}),
                           1);
  const std::string apdu = build_ext_apdu(ExtensionCommand::FW_UPDATE, std::string(516, 'x'), 2);
  for (auto _ : state) {
    auto session = rig.client->session();
    const auto r = session->tunnel_custom_cmd(route_for_slot(0), apdu, {.timeout = WRITE_TIMEOUT});
    if (!r.outer.ok()) state.SkipWithError("tunnel failed");
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunnelRawRoundTrips)->Iterations(400)->UseRealTime();

}  // namespace
}  // namespace talvenor::devices
