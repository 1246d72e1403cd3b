#include "badge/firmware/badge_fw_push_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/fw_update_target.h"

namespace talvenor::badge::badge_fw_push_tunnel {
namespace {

using namespace std::chrono_literals;
using devices::commands::FwUpdateSubCommand;

const std::string BADGE_MAC("\xAA\xBB\xCC\xDD\xEE\x01", 6);  // as the bridge sends it
constexpr const char* BADGE_SERIAL = "aa:bb:cc:dd:ee:01";

TEST(MacMatches, BytesInEitherOrderAndTextWithoutSeparators) {
  const std::string bytes("\xAA\xBB\xCC\xDD\xEE\xFF", 6);
  struct Case {
    const char* mac_hex;
    bool want;
  };
  for (const Case& c : {Case{"AABBCCDDEEFF", true}, Case{"FFEEDDCCBBAA", true}, Case{"aabbccddeeff", false},
                        Case{"AABBCCDDEEF0", false}, Case{"", false}, Case{"AABBCCDDEEFF00", false},
                        Case{"AABBCCDDEE", false}, Case{"FFEEDDCCBBA", false}, Case{"AABBCCCCBBAA", false},
                        Case{"EEFFCCDDAABB", false}}) {
    EXPECT_EQ(_mac_matches(MacBytes{bytes}, c.mac_hex), c.want) << c.mac_hex;
  }
  EXPECT_TRUE(_mac_matches(std::optional<std::string_view>("aa:bb:cc:dd:ee:ff"), "AABBCCDDEEFF"));
  EXPECT_FALSE(_mac_matches(std::optional<std::string_view>("aa-bb-cc-dd-ee-ff"), "AABBCCDDEEFF"));
  EXPECT_TRUE(_mac_matches(std::optional<std::string_view>(), ""));
  EXPECT_FALSE(_mac_matches(std::optional<std::string_view>(), "AABBCCDDEEFF"));
  EXPECT_TRUE(_mac_matches(MacBytes{""}, ""));
  EXPECT_EQ(mac_hex_of("aa:bb:cc:dd:ee:01"), "AABBCCDDEE01");
}

// Bridges on the virtual bus, held by a bridge service; the channel's clients
// talk to each bridge's virtual management bridge.
struct TunnelRig {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  platform::hid::VirtualHidBus bus;
  bridge::MgmtChannel channel{{.backend = &bus, .clock = &clock, .sleeper = &sleeper}};
  std::vector<std::unique_ptr<devices::HidDebugFake>> fakes;
  std::vector<std::shared_ptr<devices::DebugHidDevice>> held;
  std::shared_ptr<bridge::BridgeService> service = std::make_shared<bridge::BridgeService>();
  std::vector<std::shared_ptr<devices::VirtualBadge>> badges;
  std::mutex mu;
  std::vector<double> route_timeouts;
  std::vector<std::string> probed_paths;
  bool routes_fail = false;

  ~TunnelRig() {
    for (auto& f : fakes) f->v2_bridge()->stop();
    channel.shutdown();
  }

  devices::HidDebugFake& add_bridge(const std::string& id, bool in_service = true) {
    fakes.push_back(std::make_unique<devices::HidDebugFake>(bus));
    if (in_service) {
      held.push_back(fakes.back()->open());
      bridge::BridgeEntry e;
      e.connection = std::make_shared<devices::DebugConnection>(held.back());
      service->connected_bridges.put(id, std::make_shared<const bridge::BridgeEntry>(e));
    }
    return *fakes.back();
  }
  std::shared_ptr<devices::VirtualBadge> attach(devices::HidDebugFake& bridge, const std::string& mac,
                                                std::int64_t caps = devices::DEFAULT_BADGE_CAPS,
                                                std::int64_t slot = 1) {
    auto b = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
        .mac = mac, .caps = caps, .max_blob = 180, .latency_ms = 0});
    bridge.v2_bridge()->attach_badge(b, slot);
    badges.push_back(b);
    return b;
  }
  TunnelFinderDeps deps() {
    TunnelFinderDeps d;
    d.mgmt = &channel;
    d.backend = &bus;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.cached_routes = [this](devices::MgmtHidClient& client, double timeout) {
      {
        std::lock_guard lock(mu);
        route_timeouts.push_back(timeout);
      }
      if (routes_fail) throw devices::MgmtHidError("route list failed");
      return client.cached_routes({.timeout = 2.0});
    };
    return d;
  }
};

TEST(TunnelFinder, FindsTheConnectedTunnelRouteForASerialInAnyForm) {
  TunnelRig rig;
  // Another badge on the first bridge; ours on the second.
  rig.attach(rig.add_bridge("b1"), std::string("\x10\x20\x30\x40\x50\x60", 6));
  rig.attach(rig.add_bridge("b2"), BADGE_MAC);
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  const TunnelFinder finder = make_tunnel_device_finder(rig.service, rig.deps());
  for (const char* serial : {BADGE_SERIAL, "AABBCCDDEE01", "aabbccddee01"}) {
    BadgeDevicePtr dev = finder(serial, 2.0);
    auto* target = dynamic_cast<_TunnelTarget*>(dev.get());
    ASSERT_TRUE(target) << serial << ::testing::PrintToString(cap.messages());
    EXPECT_EQ(target->route_id, devices::route_for_slot(0));
    EXPECT_EQ(target->max_blob, 180);
    EXPECT_TRUE(target->client);
    dev->close();  // nothing to release
  }
  EXPECT_TRUE(cap.contains("tunnel fw-push: aa:bb:cc:dd:ee:01 -> route 0x" +
                           core::pytext::format("%04x", devices::route_for_slot(0))))
      << ::testing::PrintToString(cap.messages());
}

TEST(TunnelFinder, RouteWithoutTunnelCapsOrNotConnectedIsNeverReturned) {
  TunnelRig rig;
  auto& bridge = rig.add_bridge("b1");
  auto badge = rig.attach(bridge, BADGE_MAC, 0);
  const TunnelFinder finder = make_tunnel_device_finder(rig.service, rig.deps());
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  EXPECT_FALSE(finder(BADGE_SERIAL, 0.0));
  EXPECT_TRUE(cap.contains("tunnel fw-push: no connected tunnel route for aa:bb:cc:dd:ee:01"));
  badge->set_caps(devices::DEFAULT_BADGE_CAPS);
  bridge.v2_bridge()->set_badge_connected(1, false);
  EXPECT_FALSE(finder(BADGE_SERIAL, 0.0));
}

TEST(TunnelFinder, ZeroBudgetMakesOnePassOverEveryBridgeWithHalfSecondRouteReads) {
  TunnelRig rig;
  rig.add_bridge("b1");
  rig.add_bridge("b2");
  const TunnelFinder finder = make_tunnel_device_finder(rig.service, rig.deps());
  EXPECT_FALSE(finder(BADGE_SERIAL, 0.0));
  // The fresh first bridge, then both held bridges.
  EXPECT_EQ(rig.route_timeouts, (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_TRUE(rig.sleeper.sleeps().empty());
}

TEST(TunnelFinder, PassesRepeatUntilTheDeadlineWithBoundedPauses) {
  TunnelRig rig;
  rig.add_bridge("b1");
  const TunnelFinder finder = make_tunnel_device_finder(rig.service, rig.deps());
  EXPECT_FALSE(finder(BADGE_SERIAL, 2.5));
  const auto sleeps = rig.sleeper.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  for (const auto s : sleeps) {
    EXPECT_LE(s, 1s);
    EXPECT_GE(s, 50ms);
  }
  EXPECT_GE(rig.sleeper.total_slept(), 2500ms);
  EXPECT_LE(rig.sleeper.total_slept(), 2550ms);
  // Route budgets come from the time left, clamped to 0.2..4.0 s.
  EXPECT_EQ(rig.route_timeouts.front(), 2.5);
  for (double t : rig.route_timeouts) EXPECT_GE(t, 0.2);
}

TEST(TunnelFinder, WithoutBridgeServiceTheFreshBridgeIsStillProbed) {
  TunnelRig rig;
  auto& loose = rig.add_bridge("loose", false);
  rig.attach(loose, BADGE_MAC);
  const TunnelFinder finder = make_tunnel_device_finder(std::weak_ptr<bridge::BridgeService>(), rig.deps());
  EXPECT_TRUE(dynamic_cast<_TunnelTarget*>(finder(BADGE_SERIAL, 0.0).get()));
}

TEST(TunnelFinder, AFailingBridgeIsSkippedAndLogged) {
  TunnelRig rig;
  rig.add_bridge("b1");
  rig.routes_fail = true;
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  const TunnelFinder finder = make_tunnel_device_finder(rig.service, rig.deps());
  EXPECT_FALSE(finder(BADGE_SERIAL, 0.0));
  EXPECT_EQ(rig.route_timeouts.size(), 2u);  // both entries were tried
  EXPECT_TRUE(cap.contains("tunnel device_finder: bridge probe failed: route list failed"));
}

TEST(TunnelFinder, TheFreshlyListedDeviceIsClosedWhenItsPassEnds) {
  TunnelRig rig;
  auto& bridge = rig.add_bridge("b1");
  rig.attach(bridge, BADGE_MAC);
  const TunnelFinder finder = make_tunnel_device_finder(rig.service, rig.deps());
  ASSERT_TRUE(finder(BADGE_SERIAL, 0.0));  // the channel's client is open from here on
  const std::size_t settled = bridge.device()->open_connections();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(finder(BADGE_SERIAL, 0.0));
    EXPECT_FALSE(finder("11:22:33:44:55:66", 0.0));
  }
  EXPECT_EQ(bridge.device()->open_connections(), settled);

  // Between the passes of a search with time left, the pass's device is
  // already closed: the sleep sees no more connections than before.
  struct Watching final : core::Sleeper {
    core::FakeClock& clock;
    std::shared_ptr<platform::hid::VirtualHidDevice> device;
    std::vector<std::size_t> open_while_asleep;
    Watching(core::FakeClock& c, std::shared_ptr<platform::hid::VirtualHidDevice> d) : clock(c), device(std::move(d)) {}
    bool sleep_for(core::Clock::Duration d) override {
      open_while_asleep.push_back(device->open_connections());
      clock.advance(d);
      return false;
    }
  } watching(rig.clock, bridge.device());
  TunnelFinderDeps deps = rig.deps();
  deps.sleeper = &watching;
  EXPECT_FALSE(make_tunnel_device_finder(rig.service, deps)("11:22:33:44:55:66", 2.0));
  ASSERT_FALSE(watching.open_while_asleep.empty());
  for (const std::size_t open : watching.open_while_asleep) EXPECT_EQ(open, settled);
}

TEST(TunnelFinder, AListedBridgeAlreadyHeldIsProbedWithoutASecondConnection) {
  TunnelRig rig;
  auto& bridge = rig.add_bridge("b1");
  rig.attach(bridge, std::string("\x10\x20\x30\x40\x50\x60", 6));
  const TunnelFinder settle = make_tunnel_device_finder(rig.service, rig.deps());
  ASSERT_FALSE(settle(BADGE_SERIAL, 0.0));  // the channel's client is open from here on
  const std::size_t settled = bridge.device()->open_connections();
  std::vector<std::size_t> open_while_probing;
  TunnelFinderDeps deps = rig.deps();
  deps.cached_routes = [&](devices::MgmtHidClient& client, double) {
    open_while_probing.push_back(bridge.device()->open_connections());
    return client.cached_routes({.timeout = 2.0});
  };
  EXPECT_FALSE(make_tunnel_device_finder(rig.service, deps)(BADGE_SERIAL, 0.0));
  // Still the listed bridge first, then the held one: two probes, no new connection.
  EXPECT_EQ(open_while_probing, (std::vector<std::size_t>{settled, settled}));

  // A listed bridge that no one holds is opened for its pass, and closed after it.
  TunnelRig loose_rig;
  auto& loose = loose_rig.add_bridge("loose", false);
  loose_rig.attach(loose, BADGE_MAC);
  std::vector<std::size_t> loose_open;
  TunnelFinderDeps ld = loose_rig.deps();
  ld.cached_routes = [&](devices::MgmtHidClient& client, double) {
    loose_open.push_back(loose.device()->open_connections());
    return client.cached_routes({.timeout = 2.0});
  };
  const TunnelFinder loose_finder = make_tunnel_device_finder(loose_rig.service, ld);
  ASSERT_TRUE(loose_finder(BADGE_SERIAL, 0.0));
  const std::size_t after_first = loose.device()->open_connections();
  ASSERT_TRUE(loose_finder(BADGE_SERIAL, 0.0));
  ASSERT_EQ(loose_open.size(), 2u);
  // The pass probes on the node's one connection: opened for it when no one holds the node,
  // shared when someone does (the first pass's tunnel), never a second one.
  EXPECT_EQ(loose_open[1], std::max<std::size_t>(after_first, 1));
  EXPECT_EQ(loose.device()->open_connections(), after_first);
}

TEST(TunnelFinder, NoLibraryMeansNoDeviceWithoutAProbe) {
  TunnelRig rig;
  rig.add_bridge("b1");
  bridge::MgmtChannel no_lib({.v2_lib_available = false, .backend = &rig.bus, .clock = &rig.clock});
  TunnelFinderDeps d = rig.deps();
  d.mgmt = &no_lib;
  EXPECT_FALSE(make_tunnel_device_finder(rig.service, d)(BADGE_SERIAL, 5.0));
  EXPECT_TRUE(rig.route_timeouts.empty());
}

// ---------------------------------------------------------------- hybrid finder

class FakeBadge final : public BadgeDevice {
 public:
  void close() override { closed = true; }
  bool closed = false;
};

TEST(HybridFinder, SplitsTheBudgetBetweenTunnelAndCtapSearch) {
  TunnelRig rig;
  rig.add_bridge("b1");
  std::vector<double> ctap_budgets;
  HybridFinderDeps d{.tunnel = rig.deps()};
  d.ctap_finder = [&](const std::string&, double t) {
    ctap_budgets.push_back(t);
    return BadgeDevicePtr();
  };
  const DeviceFinder finder = make_hybrid_device_finder(rig.service, d);
  EXPECT_FALSE(finder(BADGE_SERIAL, 1.0, false));
  EXPECT_EQ(rig.route_timeouts.front(), 0.5);
  rig.route_timeouts.clear();
  EXPECT_FALSE(finder(BADGE_SERIAL, 0.0, false));
  EXPECT_EQ(rig.route_timeouts.front(), 0.5);  // a zero budget reads with 0.5 s
  EXPECT_EQ(ctap_budgets, (std::vector<double>{0.5, 0.5}));
}

TEST(HybridFinder, ATunnelRouteWinsOverTheCtapSearch) {
  TunnelRig rig;
  rig.attach(rig.add_bridge("b1"), BADGE_MAC);
  int ctap_calls = 0;
  HybridFinderDeps d{.tunnel = rig.deps()};
  d.ctap_finder = [&](const std::string&, double) {
    ++ctap_calls;
    return std::make_shared<FakeBadge>();
  };
  EXPECT_TRUE(dynamic_cast<_TunnelTarget*>(make_hybrid_device_finder(rig.service, d)(BADGE_SERIAL, 1.0, false).get()));
  EXPECT_EQ(ctap_calls, 0);
}

TEST(HybridFinder, BridgeProxiedBadgeOnlyWithTheLeaseFlag) {
  TunnelRig rig;
  std::shared_ptr<FakeBadge> last;
  HybridFinderDeps d{.tunnel = rig.deps()};
  d.ctap_finder = [&](const std::string&, double) { return last = std::make_shared<FakeBadge>(); };
  const DeviceFinder finder = make_hybrid_device_finder(rig.service, d);
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  EXPECT_FALSE(finder(BADGE_SERIAL, 1.0, false));
  EXPECT_TRUE(last->closed);
  EXPECT_TRUE(cap.contains("fw-push: CTAP found aa:bb:cc:dd:ee:01 via bridge proxy but no lease is held"));
  BadgeDevicePtr got = finder(BADGE_SERIAL, 1.0, true);
  EXPECT_EQ(got, last);
  EXPECT_FALSE(last->closed);
  EXPECT_TRUE(cap.contains("fw-push: no tunnel route for aa:bb:cc:dd:ee:01 \u2014 using raw CTAP (bridge proxy, lease held)"));
}

TEST(HybridFinder, BadgeOnUsbWithItsSerialIsDirectWithoutTheFlag) {
  TunnelRig rig;
  platform::hid::VirtualHidBus ctap_bus;
  core::FakeClock ctap_clock;
  core::FakeSleeper ctap_sleeper{ctap_clock};
  testing::CtaphidAuthenticator::Options o;
  o.vid = 0x1915;
  o.pid = 0x520F;
  o.serial_number = std::string("AABBCCDDEE01");
  testing::CtaphidAuthenticator usb_badge(ctap_bus, o);
  HybridFinderDeps d{.tunnel = rig.deps(), .ctap = {.backend = &ctap_bus, .clock = &ctap_clock, .sleeper = &ctap_sleeper}};
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::INFO);
  BadgeDevicePtr got = make_hybrid_device_finder(rig.service, d)("aabbccddee01", 1.0, false);
  ASSERT_TRUE(dynamic_cast<badge_fw_push_service::CtapBadgeDevice*>(got.get())) << ::testing::PrintToString(cap.messages());
  EXPECT_TRUE(cap.contains("using raw CTAP (direct USB)")) << ::testing::PrintToString(cap.messages());
  got->close();
}

// ---------------------------------------------------------------- retrying session

// A bridge client whose tunnel answers come from a script, then from the
// firmware target.
struct ScriptedTunnel : devices::FwTunnelClient {
  explicit ScriptedTunnel(std::shared_ptr<testing::FwUpdateTarget> t)
      : target(std::move(t)), handler(testing::fw_update_apdu_handler(target)) {}
  devices::TunnelCallResult custom_cmd(std::int64_t, std::string_view apdu, double) override {
    ++exchanges;
    if (!script.empty()) {
      devices::TunnelCallResult r = script.front();
      script.erase(script.begin());
      return r;
    }
    return {devices::TunnelResult{devices::TUNNEL_OK, {}},
            devices::TunnelSubResult{16, 1, 0, handler(std::string(apdu))}};
  }
  std::vector<devices::RouteInfo> routes(double) override {
    devices::RouteInfo r;
    r.slot_id = 1;
    r.connected = true;
    return {r};
  }
  std::shared_ptr<testing::FwUpdateTarget> target;
  devices::CustomCmdHandler handler;
  std::vector<devices::TunnelCallResult> script;
  int exchanges = 0;
};

devices::TunnelCallResult transport_busy() { return {devices::TunnelResult{devices::TUNNEL_BUSY, {}}, std::nullopt}; }
devices::TunnelCallResult no_response() { return {devices::TunnelResult{devices::TUNNEL_OK, {}}, std::nullopt}; }

struct RetryRig {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<testing::FwUpdateTarget> target = std::make_shared<testing::FwUpdateTarget>();
  std::shared_ptr<ScriptedTunnel> tunnel = std::make_shared<ScriptedTunnel>(target);
  _RetryingTunnelFwPushSession session{tunnel, devices::route_for_slot(0),
                                       devices::TunnelFwPushOptions{.clock = &clock, .sleeper = &sleeper}};
};

TEST(RetryingTunnelSession, BusyAnswersAreRetriedUpToFortyAttempts) {
  struct Case {
    int busy;
    bool ok;
    int exchanges;
    std::size_t pauses;
  };
  for (const Case& c : {Case{0, true, 1, 0}, Case{3, true, 4, 3}, Case{39, true, 40, 39}, Case{40, false, 40, 39}}) {
    RetryRig rig;
    rig.tunnel->script.assign(static_cast<std::size_t>(c.busy), transport_busy());
    if (c.ok) {
      EXPECT_FALSE(rig.session._send(FwUpdateSubCommand::STATUS).empty()) << c.busy;
    } else {
      try {
        rig.session._send(FwUpdateSubCommand::STATUS);
        ADD_FAILURE() << "no error after " << c.busy << " BUSY answers";
      } catch (const devices::FwPushError& e) {
        EXPECT_STREQ(e.what(), "tunnel transport failure: BUSY");
      }
    }
    EXPECT_EQ(rig.tunnel->exchanges, c.exchanges) << c.busy;
    const auto pauses = testing::pause_seconds(rig.sleeper);
    EXPECT_EQ(pauses.size(), c.pauses) << c.busy;
    for (double p : pauses) EXPECT_DOUBLE_EQ(p, _BUSY_BACKOFF_SEC);
  }
}

TEST(RetryingTunnelSession, OtherFailuresAreRaisedAtOnce) {
  RetryRig rig;
  rig.tunnel->script = {no_response()};
  try {
    rig.session._send(FwUpdateSubCommand::STATUS);
    ADD_FAILURE() << "no error";
  } catch (const devices::FwPushError& e) {
    EXPECT_STREQ(e.what(), "tunnel sub-protocol failure: no-response");
  }
  EXPECT_EQ(rig.tunnel->exchanges, 1);
  EXPECT_TRUE(rig.sleeper.sleeps().empty());
}

TEST(RetryingTunnelSession, AWholePushRidesOutBusyBursts) {
  RetryRig rig;
  const std::string image = testing::fw_image(4096, 7);
  // Three BUSY answers before the first exchange and again later on.
  rig.tunnel->script.assign(3, transport_busy());
  const devices::FwPushStatus st = rig.session.push(image.substr(0, 100), image.substr(100));
  EXPECT_EQ(st.state, devices::commands::FwUpdateState::READY);
  EXPECT_EQ(rig.target->image(), image);
}

// ---------------------------------------------------------------- factories

TEST(Factories, TunnelTargetGetsARetryingTunnelSessionThatPushesThroughTheBridge) {
  TunnelRig rig;
  auto& bridge = rig.add_bridge("b1");
  auto badge = rig.attach(bridge, BADGE_MAC);
  auto target = std::make_shared<testing::FwUpdateTarget>();
  badge->set_custom_cmd_handler(testing::fw_update_apdu_handler(target));
  BadgeDevicePtr dev = make_tunnel_device_finder(rig.service, rig.deps())(BADGE_SERIAL, 0.0);
  ASSERT_TRUE(dev);
  bool gate_called = false;
  badge_fw_push_service::PushSessionPtr session = hybrid_fwpush_factory(
      dev, [&] { return gate_called = true; }, {});
  const std::string image = testing::fw_image(2048, 3);
  session->push(image.substr(0, 64), image.substr(64), std::string("2.0.300"));
  EXPECT_EQ(target->image(), image);
  EXPECT_FALSE(gate_called);  // the tunnel session never waits for the gate
}

TEST(Factories, OtherDevicesGoToTheDirectFactory) {
  EXPECT_THROW(hybrid_fwpush_factory(std::make_shared<FakeBadge>(), {}, {}), std::invalid_argument);
  EXPECT_THROW(tunnel_fwpush_factory(std::make_shared<FakeBadge>(), {}, {}), std::invalid_argument);
}

TEST(Factories, TunnelSessionLogsAtInfoOrWarning) {
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  _on_log("info", "a");
  _on_log("warning", "b");
  _on_log("error", "c");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, core::logging::INFO);
  EXPECT_EQ(records[1].level, core::logging::WARNING);
  EXPECT_EQ(records[2].level, core::logging::WARNING);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"fwpush[tunnel]: a", "fwpush[tunnel]: b", "fwpush[tunnel]: c"}));
}

}  // namespace
}  // namespace talvenor::badge::badge_fw_push_tunnel
