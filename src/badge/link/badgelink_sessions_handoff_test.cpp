#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <typeinfo>
#include <thread>

#include "badge/link/badgelink_sessions_fake.h"
#include "core/logging_fake.h"

#include "badge/link/badgelink_sessions_detail.h"
#include "core/clock_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/protocol/mgmt_hid_virtual.h"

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


// The exact class and text of what `f` raises.
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + "|" + e.what();
  }
  return "<none>";
}

TEST(Handoff, RaisesWhenNoRelayApplies) {
  struct Case {
    const char* what;
    std::function<void(BadgeLinkBridgeRig&)> setup;
    double budget;
    bool with_transport;
    std::string want;  // exact class and text
    int bridge_calls;
  };
  const std::string skipped = typeid(HandoffSkipped).name();
  const std::string transport_error = typeid(bt::BadgeTransportError).name();
  const std::string not_badgelink = typeid(NotBadgelink).name();
  const Case cases[] = {
      {"no transport", [](BadgeLinkBridgeRig&) {}, 5.0, false,
       skipped + "|the connect transport has no mgmt-HID bridge", 0},
      {"budget spent", [](BadgeLinkBridgeRig&) {}, 0.29, true, transport_error + "|the connect budget is spent", 0},
      {"no 0x52", [](BadgeLinkBridgeRig& r) { r.fake.v2_bridge()->set_relay_handler({}); }, 5.0, true,
       skipped + "|the bridge has no badgelink relay endpoint (0x52)", 1},
      {"not on the route list", [](BadgeLinkBridgeRig& r) { r.fake.v2_bridge()->detach_badge(1); }, 5.0, true,
       transport_error + "|the badge is not on the bridge's route list", 1},
      {"caps never learned", [](BadgeLinkBridgeRig& r) { r.badge->withhold_caps_reports(1000); }, 5.0, true,
       skipped + "|the bridge has not learned the badge's capabilities", 1},
      {"no badgelink cap", [](BadgeLinkBridgeRig& r) { r.badge->set_caps(devices::DEFAULT_BADGE_CAPS); }, 5.0, true,
       not_badgelink + "|the badge does not advertise badgelink", 1},
      {"lookup fails", [](BadgeLinkBridgeRig& r) { r.transport->fail = true; }, 5.0, true,
       transport_error + "|no connected bridge available", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BadgeLinkBridgeRig rig;
    c.setup(rig);
    LivePtr old = std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{}, std::nullopt, std::nullopt,
                                                Bytes{}, 0.0, std::string("X"));
    rig.st->_put(rig.mac, old);
    const double deadline = rig.st->mono() + c.budget;
    EXPECT_EQ(raised([&] {
                rig.st->_handoff(rig.plugin(), c.with_transport ? rig.transport.get() : nullptr, rig.mac, deadline,
                                 true);
              }),
              c.want);
    EXPECT_EQ(rig.transport->calls.load(), c.bridge_calls);
    EXPECT_EQ(rig.st->get(rig.mac), old);  // nothing before the reuse test touches the table
    EXPECT_EQ(rig.frames.load(), 0);
  }
}

TEST(Handoff, HandsOffThenReusesWhileTheBridgeRelaysIt) {
  BadgeLinkBridgeRig rig;
  core::logging::ScopedCapture cap(LOGGER_NAME);
  const double t0 = rig.st->mono();
  EXPECT_EQ(rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, t0 + 5.0, true), "handed off");
  const LivePtr live = rig.st->get(rig.mac);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->relay_to, std::optional<std::string>("BR-7"));
  EXPECT_EQ(live->bridge_key, bt::bridge_key(*rig.device));
  EXPECT_EQ(live->slot_id, std::optional<std::int64_t>(1));
  EXPECT_EQ(live->route_mac, Bytes(rig.bench.badge->mac.rbegin(), rig.bench.badge->mac.rend()));
  EXPECT_TRUE(rig.sim->card_present());
  ASSERT_TRUE(rig.sim->session_id);
  EXPECT_EQ(Bytes(rig.sim->session_id->begin(), rig.sim->session_id->begin() + 8), live->session_prefix());

  // The bridge relays this very session: kept, nothing sent, even with the budget spent after the wait.
  const int frames = rig.frames.load();
  EXPECT_EQ(rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, rig.st->mono() + 0.31, true), "reused");
  EXPECT_EQ(rig.st->get(rig.mac), live);
  EXPECT_EQ(rig.frames.load(), frames);

  // Without reuse a relayed session is replaced all the same.
  EXPECT_EQ(rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, rig.st->mono() + 5.0, false), "handed off");
  EXPECT_NE(rig.st->get(rig.mac), live);
  EXPECT_TRUE(cap.contains("dropped (new link)"));
  EXPECT_TRUE(rig.sim->card_present());
}

TEST(Handoff, ANewSessionReplacesOneTheBridgeNoLongerRelays) {
  BadgeLinkBridgeRig rig(std::string(""));
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, rig.st->mono() + 5.0, true), "handed off");
  const LivePtr first = rig.st->get(rig.mac);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->relay_to, std::optional<std::string>("?"));  // empty bridge id
  rig.sim->on_link_lost();  // the bridge dropped the key
  EXPECT_EQ(rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, rig.st->mono() + 5.0, true), "handed off");
  EXPECT_NE(rig.st->get(rig.mac), first);
  EXPECT_TRUE(cap.contains("dropped (the bridge no longer relays for it)"));
}

TEST(Handoff, RefusedKeyDropsTheStoredSession) {
  BadgeLinkBridgeRig rig;
  devices::VirtualRelayHandler h = testing::sim_bridge_relay(rig.sim);
  h.install = [](const std::string&) -> std::optional<std::uint8_t> { return bt::INSTALL_REFUSED; };
  rig.fake.v2_bridge()->set_relay_handler(h);
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(raised(
                [&] { rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, rig.st->mono() + 5.0, true); }),
            std::string(typeid(badgelink::StateError).name()) + "|bridge could not confirm the relay key with the badge");
  EXPECT_EQ(rig.st->get(rig.mac), nullptr);
  EXPECT_TRUE(cap.contains("dropped (its relay handoff failed)"));
}

// A hand-off queued behind another badge's confirmation gives up at its own deadline.
TEST(Handoff, HandoffLockWaitEndsAtTheDeadline) {
  BadgeLinkBridgeRig rig;
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard g(rig.st->_handoff_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(raised(
                [&] { rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, rig.st->mono() + 0.4, true); }),
            std::string(typeid(bt::BadgeTransportError).name()) + "|the connect budget is spent");
  const auto waited = std::chrono::steady_clock::now() - t0;
  release.set_value();
  holder.join();
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(rig.st->get(rig.mac), nullptr);
  EXPECT_FALSE(rig.sim->card_present());
}

TEST(BadgeEnforces, ReadsTheRouteCapsAndFailsClosedToFalse) {
  struct Case {
    const char* what;
    std::int64_t caps;
    bool fail;
    bool with_transport;
    bool want;
    bool debug_line;
  };
  const Case cases[] = {
      {"enforcing badge", RIG_BADGELINK_CAPS | bt::TUNNEL_CAP_RELAY_ENFORCE, false, true, true, false},
      {"badge link only", RIG_BADGELINK_CAPS, false, true, false, false},
      {"no transport", RIG_BADGELINK_CAPS | bt::TUNNEL_CAP_RELAY_ENFORCE, false, false, false, false},
      {"look-up fails", RIG_BADGELINK_CAPS | bt::TUNNEL_CAP_RELAY_ENFORCE, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BadgeLinkBridgeRig rig(std::string("BR-7"), c.caps);
    rig.transport->fail = c.fail;
    core::logging::ScopedCapture cap(LOGGER_NAME);
    EXPECT_EQ(rig.st->_badge_enforces(c.with_transport ? rig.transport.get() : nullptr, rig.mac), c.want);
    EXPECT_EQ(cap.contains("could not read " + rig.mac + "'s caps"), c.debug_line);
    if (!c.debug_line) {
      EXPECT_TRUE(cap.messages().empty());
    }
  }
}

TEST(RouteWithCaps, LearnedOnTheThirdReadAndFoundAtOnce) {
  for (const std::int64_t withheld : {0, 2}) {
    BadgeLinkBridgeRig rig;
    rig.badge->withhold_caps_reports(withheld);
    auto client = bt::mgmt_client(*rig.device);
    const double start = rig.st->mono();
    const auto route = rig.st->_route_with_caps(*client, rig.mac, start + 5.0);
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->badge_caps_received);
    EXPECT_EQ(rig.sleeper.sleeps().size(), static_cast<std::size_t>(withheld));
    EXPECT_NEAR(rig.st->mono() - start, CAPS_POLL_SEC * static_cast<double>(withheld), 1e-6);
  }
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions

namespace talvenor::badge::badgelink_sessions {
namespace {

// A hand-off stores its session, then marks it relayed, while a reading of the
// bridge's badges looks at the same record on another thread (a race ThreadSanitizer
// reports when the mark is written outside the module's lock).
TEST(Handoff, RelayMarkIsWrittenUnderTheModuleLock) {
  BadgeLinkBridgeRig rig;
  std::atomic<bool> done{false};
  std::atomic<int> readings{0};
  std::thread reader([&] {
    const ConnectedBadges none;  // the badge is not listed: a relayed session is dropped
    while (!done.load()) {
      rig.st->links_changed(rig.transport, &none);
      ++readings;
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rig.st->_handoff(rig.plugin(), rig.transport.get(), rig.mac, rig.st->mono() + 5.0, false),
              "handed off");
  }
  done.store(true);
  reader.join();
  EXPECT_GT(readings.load(), 0);
  EXPECT_EQ(rig.queued_count(), 0u);  // no arrival: the reading listed none
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
