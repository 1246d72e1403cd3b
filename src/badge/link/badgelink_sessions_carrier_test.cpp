#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/agent/durer_plugin.h"
#include "core/logging_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;
using fake::KEY;
using fake::TAG;

struct CarrierTest : ::testing::Test {
  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  Carriage c{w.st, w.deps(), &w.clock, &w.sleeper};
};

TEST_F(CarrierTest, PathChoiceFollowsRouteRelayKeyAndCable) {
  struct Case {
    const char* name;
    bool relay_key;
    std::optional<std::uint8_t> route_slot;  // none: no route
    bool routes_fail;
    bool info_fail;
    std::optional<Bytes> bridge_prefix;  // none: no relay information
    bool plugged;
    std::string expect_label;  // "" : no path
    std::string dropped;       // "" : the session stays
  };
  const Bytes prefix = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<Case> cases = {
      {"bridge path", false, 2, false, false, std::nullopt, false, "bridge", ""},
      {"cable wins once route passed", false, 2, false, false, std::nullopt, true, "USB", ""},
      {"route gone, cable there", false, std::nullopt, false, false, std::nullopt, true, "",
       "link lost or slot changed"},
      {"slot changed", false, 3, false, false, std::nullopt, false, "", "link lost or slot changed"},
      {"route list unreadable, plugged", false, 2, true, false, std::nullopt, true, "USB", ""},
      {"route list unreadable", false, 2, true, false, std::nullopt, false, "", ""},
      {"relay key held", true, 2, false, false, prefix, false, "bridge", ""},
      {"relay key held, plugged", true, 2, false, false, prefix, true, "USB", ""},
      {"other prefix", true, 2, false, false, Bytes{9, 9, 9, 9, 9, 9, 9, 9}, true, "",
       "the bridge no longer holds its relay key"},
      {"no relay information", true, 2, false, false, std::nullopt, false, "",
       "the bridge no longer holds its relay key"},
      {"relay check failed on the transport", true, 2, false, true, prefix, true, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LivePtr live = w.relayed(k.relay_key);
    w.st._put(KEY, live);
    w.routes.clear();
    if (k.route_slot) w.route_on(*k.route_slot);
    w.routes_fail = k.routes_fail;
    w.info_fail = k.info_fail;
    w.info.reset();
    if (k.bridge_prefix) {
      w.info = bt::BridgeInfo{};
      w.info->session_prefix = k.bridge_prefix;
    }
    w.usb.clear();
    if (k.plugged) w.usb.insert(KEY);
    const std::size_t infos = w.count("relay_info");

    TunnelPtr path = c._tunnel_for(live, KEY, nullptr, 8.0);
    EXPECT_EQ(path ? path->label() : "", k.expect_label);
    EXPECT_EQ(w.st.get(KEY) == live, k.dropped.empty());
    // No relay-key check without a relay key.
    if (!k.relay_key) {
      EXPECT_EQ(w.count("relay_info"), infos);
    }
    if (!k.dropped.empty()) {
      const auto msgs = logs.handler().messages();
      ASSERT_FALSE(msgs.empty());
      EXPECT_NE(msgs.back().find(k.dropped), std::string::npos) << msgs.back();
    }
  }
  // Route lists are taken from a cache no older than a quarter second.
  EXPECT_GT(w.count("routes 0.250000"), 0u);
}

TEST_F(CarrierTest, UsbSessionWithoutCableIsDropped) {
  LivePtr live = w.over_usb();
  w.st._put(KEY, live);
  w.usb.insert(KEY);
  ASSERT_NE(c._tunnel_for(live, KEY, nullptr, 8.0), nullptr);
  w.usb.clear();
  EXPECT_EQ(c._tunnel_for(live, KEY, nullptr, 8.0), nullptr);
  EXPECT_EQ(w.st.get(KEY), nullptr);
  EXPECT_EQ(w.count("routes 0.250000"), 0u);  // no bridge asked for a USB session
}

TEST_F(CarrierTest, ExtApduFailuresDecideWhetherTheSessionStays) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool stays;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"scope", [] { throw bl::ScopeDenied("no scope"); }, true,
       "badgelink: " + TAG + ": INS 0x6a needs a scope this machine's credential lacks (ScopeDenied: no scope)"},
      {"busy", [] { throw bt::BadgeBusy("prompt"); }, true,
       "badgelink: " + TAG + ": badge busy (BadgeBusy: prompt); INS 0x6a not now, the session stays"},
      {"signed command needed", [] { throw bl::durer_plugin::SignedCommandRequired(); }, true,
       "badgelink: " + TAG +
           ": INS 0x6a refused over the session (SignedCommandRequired: this operation needs a signed organisation "
           "command)"},
      {"no reply", [] { throw bl::StateError("badge sent no reply"); }, false,
       "management failed: StateError: badge sent no reply"},
      {"crash", [] { throw std::logic_error("bug"); }, false, "management crashed"},
  };
  w.route_on(2);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LivePtr live = w.relayed();
    w.st._put(KEY, live);
    w.apdu = [&k](const Bytes&) -> Bytes {
      k.raise();
      return {};
    };
    EXPECT_EQ(c.run_ext_apdu(w.machine, live, KEY, Bytes{0x80, 0x6a, 0, 0}), std::nullopt);
    EXPECT_EQ(w.st.get(KEY) == live, k.stays);
    bool seen = false;
    for (const auto& m : logs.handler().messages()) seen = seen || m.find(k.line) != std::string::npos;
    EXPECT_TRUE(seen) << k.line;
    EXPECT_TRUE(live->lock.try_lock());  // released on every way out
    live->lock.unlock();
  }
}

TEST(TryLockS, FreeLockAtOnceHeldLockOnlyWhenFreedWithinTheWait) {
  using Clock = std::chrono::steady_clock;
  std::timed_mutex mu;
  for (const double wait : {0.0, -1.0, 5.0}) {
    SCOPED_TRACE(wait);
    const auto t0 = Clock::now();
    ASSERT_TRUE(try_lock_s(mu, wait));  // free: taken at once, whatever the wait
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    mu.unlock();
  }
  // Another thread holds it until told to let go.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard g(mu);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(try_lock_s(mu, 0.0));
  const auto t0 = Clock::now();
  EXPECT_FALSE(try_lock_s(mu, 0.03));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));  // the whole wait, not only a first spin
  // Freed a few milliseconds into a long wait: taken then, not at the wait's end.
  std::thread letter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release = true;
  });
  const auto t1 = Clock::now();
  const bool got = try_lock_s(mu, 30.0);
  EXPECT_TRUE(got);
  EXPECT_LT(Clock::now() - t1, std::chrono::seconds(10));
  if (got) mu.unlock();
  letter.join();
  holder.join();
}

TEST_F(CarrierTest, ShortApduIsLoggedWithInstructionZero) {
  EXPECT_EQ(instruction_byte(Bytes{}), 0);
  EXPECT_EQ(instruction_byte(Bytes{0x80}), 0);
  EXPECT_EQ(instruction_byte(Bytes{0x80, 0xA4}), 0xA4);
  w.route_on(2);
  LivePtr live = w.relayed();
  w.apdu = [](const Bytes&) -> Bytes { throw bl::ScopeDenied("x"); };
  c.run_ext_apdu(w.machine, live, KEY, Bytes{0x80});
  EXPECT_NE(logs.handler().messages().back().find("INS 0x00"), std::string::npos);
}

TEST_F(CarrierTest, BusySessionLockGivesNoneWithoutExchange) {
  w.route_on(2);
  LivePtr live = w.relayed();
  live->lock.lock();
  std::optional<Bytes> got = Bytes{1};
  std::thread t([&] { got = c.run_ext_apdu(w.machine, live, KEY, Bytes{0, 1}, nullptr, 0.05); });
  t.join();
  live->lock.unlock();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(w.count("apdu"), 0u);
  EXPECT_TRUE(logs.handler().messages().empty());
}

TEST_F(CarrierTest, CarrierOnlyForTheSessionsOwnBridge) {
  // The fake bridge key tells a device (this session's bridge) from none (another bridge).
  const HidDevice* dev = reinterpret_cast<const HidDevice*>(&w);  // never dereferenced by the fakes
  EXPECT_FALSE(c.carrier_for(nullptr, KEY));
  EXPECT_FALSE(c.carrier_for(dev, KEY));  // no live session
  w.st._put(KEY, w.over_usb());
  EXPECT_FALSE(c.carrier_for(dev, KEY));  // a USB session has no bridge
  LivePtr old = w.relayed();
  w.st._put(KEY, old);
  w.org = false;
  EXPECT_FALSE(c.carrier_for(dev, KEY));  // pairings only
  w.org = true;
  auto carry = c.carrier_for(dev, KEY);
  ASSERT_TRUE(carry);
  w.route_on(2);
  EXPECT_EQ(carry(Bytes{1, 2, 3}), (Bytes{3, 2, 1}));

  // A carrier made before the session was replaced drops only its own record.
  LivePtr newer = w.relayed();
  w.st._put(KEY, newer);
  w.apdu = [](const Bytes&) -> Bytes { throw bl::StateError("badge sent no reply"); };
  EXPECT_EQ(carry(Bytes{1, 2}), std::nullopt);
  EXPECT_EQ(w.st.get(KEY), newer);
}

TEST_F(CarrierTest, ConcurrentApdusNeverInterleave) {
  w.route_on(2);
  LivePtr live = w.relayed();
  w.st._put(KEY, live);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  w.apdu = [&](const Bytes& a) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    return a;
  };
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) answered += c.run_ext_apdu(w.machine, live, KEY, Bytes{0, 1}, nullptr, 30.0) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(answered, 48);
}

// The default bridge tunnel on the session's own client comes back for the next
// exchange only while nobody holds it and it is exactly what a new one would be.
struct TunnelReuseTest : ::testing::Test {
  TunnelReuseTest() {
    client = std::make_shared<devices::MgmtHidClient>(
        std::make_unique<devices::VirtualTransport>(bridge, queue, "write"),
        std::make_unique<devices::VirtualTransport>(bridge, queue, "read"),
        static_cast<std::int64_t>(devices::OUT_REPORT_SIZE), "test-mgmt-reader",
        devices::MgmtHidClientOptions{.clock = &w.clock, .sleeper = &w.sleeper});
    live = std::make_shared<LiveSession>(AgentSession(std::make_shared<bl::durer_pairing::PairingResult>()), client,
                                         Bytes{'b', '1'}, std::string("B1"), std::int64_t{2}, KEY, w.st.mono());
    w.st._put(KEY, live);
    w.route_on(2);
    CarriageDeps d = w.deps();
    d.bridge_tunnel = nullptr;  // the real builder
    c = std::make_unique<Carriage>(w.st, std::move(d), &w.clock, &w.sleeper);
  }
  ~TunnelReuseTest() override {
    c.reset();
    live.reset();
    client->close();
    bridge->stop();
  }
  TunnelPtr tunnel(double timeout = 8.0) { return c->_tunnel_for(live, KEY, client, timeout); }

  fake::World w;
  std::shared_ptr<devices::VirtualBridge> bridge = std::make_shared<devices::VirtualBridge>();
  std::shared_ptr<devices::VirtualReplyQueue> queue = std::make_shared<devices::VirtualReplyQueue>();
  ClientPtr client;
  LivePtr live;
  std::unique_ptr<Carriage> c;
};

TEST_F(TunnelReuseTest, ReusedOnlyWhileUnheldAndAsBuilt) {
  struct Case {
    const char* name;
    std::function<double(TunnelPtr&)> between;  // the frame timeout of the next call
    bool reused;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](TunnelPtr&) { return 8.0; }, true},
      {"other frame timeout", [](TunnelPtr&) { return 15.0; }, false},
      {"route's capabilities changed",
       [this](TunnelPtr&) {
         w.routes[0].badge_tunnel_caps ^= 0x200;
         return 8.0;
       },
       false},
      {"bridge id set", [](TunnelPtr& t) { t->bridge_id = "B9"; return 8.0; }, false},
      {"relink set", [](TunnelPtr& t) { t->relink = [] { return std::unique_ptr<bt::BadgeTunnel>(); }; return 8.0; },
       false},
      {"receipt kept", [](TunnelPtr& t) { t->keep_receipt(Bytes{1}); return 8.0; }, false},
      {"path released", [](TunnelPtr& t) { (void)t->release_path(); return 8.0; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TunnelPtr t = tunnel();
    ASSERT_TRUE(t);
    ASSERT_NE(dynamic_cast<const bt::BridgeTunnelPath*>(t->path()), nullptr);
    const double timeout = k.between(t);
    const std::weak_ptr<bt::BadgeTunnel> was = t;
    t.reset();
    TunnelPtr next = tunnel(timeout);
    ASSERT_TRUE(next);
    EXPECT_EQ(next == was.lock(), k.reused);
    ASSERT_NE(dynamic_cast<const bt::BridgeTunnelPath*>(next->path()), nullptr);
    const auto& route = dynamic_cast<const bt::BridgeTunnelPath*>(next->path())->route();
    ASSERT_TRUE(route);
    EXPECT_EQ(std::get<devices::RouteInfo>(*route), w.routes[0]);
  }
}

TEST_F(TunnelReuseTest, HeldTunnelIsNeverHandedOutTwiceAndOtherClientsGetTheirOwn) {
  TunnelPtr held = tunnel();
  TunnelPtr second = tunnel();
  ASSERT_TRUE(held && second);
  EXPECT_NE(held, second);
  // The latest one is the one kept: once its holder lets go it comes back.
  const std::weak_ptr<bt::BadgeTunnel> was = second;
  second.reset();
  const TunnelPtr again = tunnel();
  EXPECT_EQ(again, was.lock());
  // A tunnel on another client than the session's own is never kept.
  auto other = std::make_shared<devices::MgmtHidClient>(
      std::make_unique<devices::VirtualTransport>(bridge, queue, "write"),
      std::make_unique<devices::VirtualTransport>(bridge, queue, "read"),
      static_cast<std::int64_t>(devices::OUT_REPORT_SIZE), "test-mgmt-reader-2",
      devices::MgmtHidClientOptions{.clock = &w.clock, .sleeper = &w.sleeper});
  std::weak_ptr<bt::BadgeTunnel> on_other = c->_tunnel_for(live, KEY, other, 8.0);
  EXPECT_TRUE(on_other.expired());
  other->close();
}

TEST_F(TunnelReuseTest, TwoThreadsNeverShareOneTunnel) {
  std::atomic<bool> shared{false};
  std::mutex mu;
  std::set<const bt::BadgeTunnel*> in_use;
  auto run = [&] {
    for (int i = 0; i < 200; ++i) {
      TunnelPtr t = tunnel();
      if (!t) continue;
      {
        std::lock_guard g(mu);
        if (!in_use.insert(t.get()).second) shared = true;
      }
      std::this_thread::yield();
      std::lock_guard g(mu);
      in_use.erase(t.get());
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_FALSE(shared);
}


// Route lists read through the session's own client: the route found on a list
// stands while the client hands out that very list, and not a moment longer.
struct SharedRouteListTest : ::testing::Test {
  SharedRouteListTest() {
    badge = std::make_shared<devices::VirtualBadge>(
        devices::VirtualBadgeFields{.mac = std::string(KEY.begin(), KEY.end()), .latency_ms = 0});
    bridge->attach_badge(badge, PLACE);
    client = std::make_shared<devices::MgmtHidClient>(
        std::make_unique<devices::VirtualTransport>(bridge, queue, "write"),
        std::make_unique<devices::VirtualTransport>(bridge, queue, "read"),
        static_cast<std::int64_t>(devices::OUT_REPORT_SIZE), "test-mgmt-reader",
        devices::MgmtHidClientOptions{.clock = &w.clock, .sleeper = &w.sleeper});
    const devices::RouteList list = client->cached_routes({.force = true, .timeout = 2.0});
    const devices::RouteInfo* r = list ? bt::find_route(list.get(), MacArg(KEY)) : nullptr;
    if (!r) throw std::runtime_error("the badge is not on the route list");
    slot = r->slot_id;
    CarriageDeps d = w.deps();
    d.routes = nullptr;  // the client's own shared lists
    d.bridge_tunnel = nullptr;
    c = std::make_unique<Carriage>(w.st, std::move(d), &w.clock, &w.sleeper);
  }
  ~SharedRouteListTest() override {
    c.reset();
    client->close();
    bridge->stop();
  }
  LivePtr session(bool relay_key = false) {
    auto pairing = std::make_shared<bl::durer_pairing::PairingResult>();
    pairing->session_id = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto live = std::make_shared<LiveSession>(AgentSession(pairing), client, Bytes{'b', '1'}, std::string("B1"),
                                              std::int64_t{slot}, KEY, w.st.mono(),
                                              relay_key ? std::optional<std::string>("B1") : std::nullopt);
    w.st._put(KEY, live);
    return live;
  }
  TunnelPtr tunnel(const LivePtr& live) { return c->_tunnel_for(live, KEY, client, 8.0); }

  fake::World w;
  core::logging::ScopedCapture logs{LOGGER_NAME};
  std::shared_ptr<devices::VirtualBridge> bridge = std::make_shared<devices::VirtualBridge>();
  std::shared_ptr<devices::VirtualReplyQueue> queue = std::make_shared<devices::VirtualReplyQueue>();
  static constexpr std::int64_t PLACE = 1;  // the badge's place on the virtual bridge
  std::shared_ptr<devices::VirtualBadge> badge;
  ClientPtr client;
  std::int64_t slot = 0;  // its route's slot
  std::unique_ptr<Carriage> c;
};

TEST_F(SharedRouteListTest, RouteStandsOnlyForTheListItWasFoundOn) {
  LivePtr live = session();
  TunnelPtr first = tunnel(live);
  ASSERT_TRUE(first);
  // Held: the next exchange on the same list gets a tunnel of its own.
  TunnelPtr second = tunnel(live);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  const std::weak_ptr<bt::BadgeTunnel> was = second;
  second.reset();
  const TunnelPtr back = tunnel(live);
  EXPECT_EQ(back, was.lock());  // let go: it comes back
  first.reset();

  // The badge's link drops; once the list is read again the session goes.
  bridge->set_badge_connected(PLACE, false);
  w.clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(tunnel(live), nullptr);
  EXPECT_EQ(w.st.get(KEY), nullptr);
  EXPECT_NE(logs.handler().messages().back().find("link lost or slot changed"), std::string::npos);

  // Back on another slot: a session still holding the old slot is dropped too.
  bridge->set_badge_connected(PLACE, true);
  w.clock.advance(std::chrono::seconds(5));
  LivePtr again = session();
  ASSERT_TRUE(tunnel(again));
  bridge->detach_badge(PLACE);
  bridge->attach_badge(badge, PLACE + 1);
  w.clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(tunnel(again), nullptr);
  EXPECT_EQ(w.st.get(KEY), nullptr);
}

TEST_F(SharedRouteListTest, RelayKeyHandedOffLaterIsCheckedFromTheNextExchangeOn) {
  LivePtr live = session();
  ASSERT_TRUE(tunnel(live));
  EXPECT_EQ(w.count("relay_info"), 0u);
  {
    std::lock_guard lock(w.st._lock);
    live->set_relay_to("B1");
  }
  EXPECT_TRUE(live->relayed());
  // The bridge tells of no relay key: asked, and the session goes.
  EXPECT_EQ(tunnel(live), nullptr);
  EXPECT_EQ(w.count("relay_info"), 1u);
  EXPECT_EQ(w.st.get(KEY), nullptr);

  // Built with its relay key: asked at every exchange, and kept while the prefix agrees.
  LivePtr relayed = session(true);
  EXPECT_TRUE(relayed->relayed());
  w.info = bt::BridgeInfo{};
  w.info->session_prefix = relayed->session_prefix();
  ASSERT_TRUE(tunnel(relayed));
  ASSERT_TRUE(tunnel(relayed));
  EXPECT_EQ(w.count("relay_info"), 3u);
  EXPECT_EQ(w.st.get(KEY), relayed);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
