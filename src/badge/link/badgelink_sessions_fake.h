/*
 * Builds a complete bridge-and-badge setup in memory around one State. A relay request travels
 * from the management channel through the virtual bridge's relay handler to the simulated bridge,
 * while tunnel frames go through slot 1 to the badge's own handler; both end at the same software
 * badge. The hooks from options() read flags and lists in the rig, so a test steers the module and
 * sees its reports without rebuilding anything. Work the module spawns is only queued, and runs
 * when the test calls run_queued().
 */
#pragma once

// Test rig of the live-session module: a connect transport that names one bridge,
// and that bridge as a virtual management bridge whose relay-key operations are
// a simulated bridge in front of a software badge; the badge also sits in the
// bridge's slot 1, so the tunnel reaches it too. Clocks are fake.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/peers/sim_bridge.h"
#include "bridge/bridge_mgmt_v2.h"
#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/sim_bridge_relay.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badge::badgelink_sessions {

// A connect transport with a bridge; `fail` makes the look-up raise.
class FakeBridgeTransport final : public BadgelinkBridge {
 public:
  FakeBridgeTransport(std::shared_ptr<devices::DebugHidDevice> device, std::optional<std::string> bridge_id)
      : device_(std::move(device)), bridge_id_(std::move(bridge_id)) {}
  std::pair<std::shared_ptr<devices::DebugHidDevice>, std::optional<std::string>> badgelink_bridge()
      const override {
    // Counted before either failure, so a look-up that throws is counted too. `fail` is tested
    // before `raise`, and a `raise` that returns normally still lets the answer through.
    ++calls;
    if (fail) throw badgelink_transport::BadgeTransportError("no connected bridge available");
    if (raise) raise();
    return {device_, bridge_id_};
  }
  mutable std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::function<void()> raise;  // set before use; may throw

 private:
  std::shared_ptr<devices::DebugHidDevice> device_;
  std::optional<std::string> bridge_id_;
};

// A pairing's result as the software badge ends one: a session the badge holds
// on its current slot.
inline badgelink::durer_pairing::PairingResult soft_pairing_result(talvenor::testing::SoftBadgeBench& bench) {
  badgelink::durer_pairing::PairingResult result;
  result.session = std::make_shared<badgelink::session::SecureSession>(
      bench.attach(bench.peer(badgelink::credential::Scope::RELAY)));
  // Read after attach(), since the dereference needs the badge to hold a session by then.
  result.session_id = *bench.badge->session_id();
  return result;
}

// A paired-PC plug-in for hand-offs only: it pins and hands off, never signs.
inline std::shared_ptr<badgelink::paired_plugin::PairedPlugin> handoff_only_plugin() {
  return std::make_shared<badgelink::paired_plugin::PairedPlugin>(
      badgelink::credential::Signer([](badgelink::credential::ByteView) { return Bytes(64, 0); }), Bytes{}, Bytes{},
      Bytes{});
}

// A test that passes caps without the added bit gets a badge that does not announce the BadgeLink
// tunnel.
inline constexpr std::int64_t RIG_BADGELINK_CAPS = devices::DEFAULT_BADGE_CAPS | badgelink_transport::TUNNEL_CAP_BADGELINK;

// The hooks and the badge handler capture `this`, so a rig must stay where it was built; its mutex
// and atomics already rule out copying and moving.
struct BadgeLinkBridgeRig {
  // Passing std::nullopt gives a transport that still returns the device but names no bridge.
  explicit BadgeLinkBridgeRig(std::optional<std::string> bridge_id = std::string("BR-7"),
                              std::int64_t caps = RIG_BADGELINK_CAPS) {
    ts.mgmt = &channel;
    ts.clock = &clock;
    ts.sleeper = &sleeper;
    device = fake.open();
    sim = std::shared_ptr<badgelink::sim_bridge::Bridge>(bench.org.bridge(*bench.badge));
    fake.v2_bridge()->set_relay_handler(talvenor::testing::sim_bridge_relay(sim));
    // Copied into the handler below, so it lives on after this constructor returns.
    auto link = bench.org.link(*bench.badge, 0);
    const Bytes& m = bench.badge->mac;
    // The virtual badge takes the address in reverse byte order: A0 01 02 03 04 05 is handed over
    // as 05 04 03 02 01 A0. The text in `mac` keeps the forward order.
    badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
        .mac = std::string(m.rbegin(), m.rend()), .caps = caps, .latency_ms = 0});
    badge->set_badgelink_handler([link, this](std::uint8_t op, const std::string& p) {
      // Counts polls and unknown operations as well as tunnel frames.
      ++frames;
      if (op == badgelink_transport::TUNNEL_OP_BADGELINK_POLL) {
        std::lock_guard g(mu);
        // The exchange empties `receipt`, so a receipt set once is delivered once and the
        // following poll gets an empty reply.
        return devices::BadgeLinkAnswer::reply(std::exchange(receipt, std::string()));
      }
      if (op != badgelink_transport::TUNNEL_OP_BADGELINK) return devices::BadgeLinkAnswer::reply({});
      const std::optional<Bytes> answer = link(Bytes(p.begin(), p.end()));
      // No answer from the link and an empty answer look the same to the caller: both become an
      // empty reply.
      return devices::BadgeLinkAnswer::reply(answer ? std::string(answer->begin(), answer->end()) : std::string());
    });
    fake.v2_bridge()->attach_badge(badge, 1);
    transport = std::make_shared<FakeBridgeTransport>(device, std::move(bridge_id));
    // Six two-digit bytes and five colons make 17 characters, 18 with the terminator.
    char buf[20];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    mac = buf;
    // Built last, once the channel, the badge and the transport it works through are in place.
    st = std::make_unique<State>(options());
  }
  ~BadgeLinkBridgeRig() {
    // The State goes first because its hooks point into this rig; the bridge is stopped while the
    // members it uses still exist.
    st.reset();
    fake.v2_bridge()->stop();
  }

  // Returns a fresh set each time, so a test can replace single hooks and build its own State. The
  // rig must outlive that State.
  StateOptions options() {
    StateOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.current = [this] { return machine.load() ? bench.pc : nullptr; };
    o.plugin_for = [](const MacArg&) { return std::shared_ptr<badgelink::paired_plugin::PairedPlugin>(); };
    o.latest_bridge = [] { return std::shared_ptr<BridgeServiceTransport>(); };
    o.report = [this](const std::string& change, const Json& fields) {
      std::lock_guard g(mu);
      reports.emplace_back(change, fields);
    };
    o.mode = [this] {
      std::lock_guard g(mu);
      return mode;
    };
    o.pairing_enabled = [this] { return pairing_on.load(); };
    o.remembers_any = [this] { return remembers.load(); };
    o.sealed_required = [this] { return sealed.load(); };
    o.forget_ticket = [this](const MacArg&) {
      // Counted even when `had_ticket` is false, so the counter shows calls and not tickets that
      // existed.
      ++tickets_forgotten;
      return had_ticket.load();
    };
    o.audit = [this](const std::string& text, bool warning) {
      std::lock_guard g(mu);
      audits.emplace_back(text, warning);
    };
    o.spawn = [this](std::function<void()> body) {
      std::lock_guard g(mu);
      // Models a spawner that has no thread to give: the body is dropped and the caller sees
      // false.
      if (!spawn_ok) return false;
      queued.push_back(std::move(body));
      return true;
    };
    return o;
  }
  // Runs the bodies started so far, in order, on this thread.
  std::size_t run_queued() {
    std::vector<std::function<void()>> bodies;
    {
      std::lock_guard g(mu);
      // Taken out under the lock but run without it, as a body may spawn again and the spawn hook
      // locks `mu`. Such new bodies wait for the next call: with two queued and one of them
      // starting a third, this returns 2.
      bodies.swap(queued);
    }
    for (auto& b : bodies) b();
    return bodies.size();
  }
  std::size_t queued_count() {
    std::lock_guard g(mu);
    return queued.size();
  }
  // Gives bench.pc whatever the `machine` flag says; that flag changes only what the `current`
  // hook returns.
  Plugin plugin() const { return Plugin{bench.pc, nullptr}; }
  // Returns copies in the order reported, so the caller can inspect them without holding `mu`.
  std::vector<std::pair<std::string, Json>> reports_of(const std::string& change) {
    std::lock_guard g(mu);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& r : reports)
      if (r.first == change) out.push_back(r);
    return out;
  }

  // Declaration order matters from here on: the sleeper is built from the clock, `fake` from the
  // bus and `scoped` from `ts`, so each source must come first.
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake{bus};
  bridge::MgmtChannel channel{{.open_client = [this](const bridge::MgmtHidDevice& d) -> bridge::MgmtClientPtr {
                                 // Only the path of `fake` opens; another device fails as an
                                 // absent bridge would.
                                 if (d.descriptor().path != fake.path()) throw std::runtime_error("no such bridge");
                                 return devices::VirtualBridge::open_client(fake.v2_bridge());
                               },
                               .backend = &bus}};
  badgelink_transport::TransportState ts;
  badgelink_transport::ScopedTransportState scoped{ts};
  talvenor::testing::SoftBadgeBench bench;
  std::shared_ptr<badgelink::sim_bridge::Bridge> sim;
  std::shared_ptr<devices::DebugHidDevice> device;
  std::shared_ptr<devices::VirtualBadge> badge;
  std::shared_ptr<FakeBridgeTransport> transport;
  std::string mac;  // display order, colon text
  std::atomic<int> frames{0};
  std::atomic<bool> machine{true};
  std::atomic<bool> pairing_on{false};
  std::atomic<bool> remembers{false};
  std::atomic<bool> sealed{false};
  std::atomic<bool> had_ticket{true};
  std::atomic<int> tickets_forgotten{0};

  // The hooks and the badge handler also take it for `audits` and `receipt`.
  std::mutex mu;  // guards reports, mode, queued and spawn_ok
  std::vector<std::pair<std::string, Json>> reports;
  std::string mode = "observe";
  std::vector<std::function<void()>> queued;
  std::vector<std::pair<std::string, bool>> audits;
  std::string receipt;  // the badge's answer to the next poll
  bool spawn_ok = true;
  std::unique_ptr<State> st;
};

}  // namespace talvenor::badge::badgelink_sessions
