#include <gtest/gtest.h>

#include <functional>

#include "badge/badgelink_sessions_detail.h"
#include "core/clock_fake.h"
#include "devices/mgmt_hid.h"
#include "devices/mgmt_hid_frame.h"
#include "devices/mgmt_hid_virtual.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;

TEST(StillRelaying, EachConditionDecides) {
  const Bytes key = {'/', 'd', 'e', 'v', '/', 'h', 'i', 'd', '1'};
  const Bytes display = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  const Bytes reversed = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const Bytes id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes prefix(id.begin(), id.begin() + 8);

  struct Setup {
    std::optional<std::string> relay_to = "bridge-1";
    Bytes live_key;
    std::optional<std::int64_t> live_slot = 2;
    std::uint8_t route_slot = 2;
    int state = bt::RELAY_READY;
    std::optional<Bytes> info_prefix;
    std::optional<Bytes> info_route;
  };
  struct Case {
    const char* what;
    std::function<void(Setup&)> change;
    bool want;
  };
  const Case cases[] = {
      {"all hold", [](Setup&) {}, true},
      {"route none", [](Setup& s) { s.info_route.reset(); }, true},
      {"route reversed", [&](Setup& s) { s.info_route = reversed; }, true},
      {"never handed off", [](Setup& s) { s.relay_to.reset(); }, false},
      {"other bridge", [](Setup& s) { s.live_key = {1}; }, false},
      {"other slot", [](Setup& s) { s.route_slot = 3; }, false},
      {"confirming", [](Setup& s) { s.state = bt::RELAY_CONFIRMING; }, false},
      {"no prefix", [](Setup& s) { s.info_prefix.reset(); }, false},
      {"other prefix", [](Setup& s) { s.info_prefix = Bytes(8, 0); }, false},
      {"other badge", [](Setup& s) { s.info_route = Bytes{1, 1, 1, 1, 1, 1}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Setup s;
    s.live_key = key;
    s.info_prefix = prefix;
    s.info_route = display;
    c.change(s);
    auto result = std::make_shared<badgelink::durer_pairing::PairingResult>();
    result->session_id = id;
    LiveSession live(AgentSession(result), nullptr, s.live_key, "bridge-1", s.live_slot, reversed, 0, s.relay_to);
    bt::BridgeInfo info;
    info.state = s.state;
    info.session_prefix = s.info_prefix;
    info.route = s.info_route;
    devices::RouteInfo route;
    route.slot_id = s.route_slot;
    route.mac = std::string(reversed.begin(), reversed.end());
    route.connected = true;
    EXPECT_EQ(_still_relaying(live, info, key, route, std::string("66:55:44:33:22:11")), c.want);
  }
}

struct RouteRig {
  RouteRig() : sleeper(clock), bridge(std::make_shared<devices::VirtualBridge>()) {
    client = std::shared_ptr<devices::MgmtHidClient>(devices::VirtualBridge::open_client(bridge));
  }
  ~RouteRig() {
    client->close();
    bridge->stop();
  }
  core::FakeClock clock;
  core::FakeSleeper sleeper;
  std::shared_ptr<devices::VirtualBridge> bridge;
  std::shared_ptr<devices::MgmtHidClient> client;
  State st{StateOptions{.clock = &clock, .sleeper = &sleeper}};
};

TEST(RouteWithCaps, AbsentBadgeWaitsTheShorterBound) {
  struct Case {
    double budget;
    double waited;
  };
  for (const Case c : {Case{5.0, CAPS_WAIT_SEC}, Case{1.0, 0.7}, Case{0.2, 0.0}}) {
    RouteRig rig;
    const double start = rig.st.mono();
    EXPECT_FALSE(rig.st._route_with_caps(*rig.client, std::string("010203040506"), start + c.budget).has_value());
    EXPECT_NEAR(rig.st.mono() - start, c.waited, 1e-6) << c.budget;
    for (const auto d : rig.sleeper.sleeps()) EXPECT_LE(d, std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
