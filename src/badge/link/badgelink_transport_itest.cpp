// The transport end to end: a real bridge service holding two bridges (each a v1
// responder with a virtual management bridge), a badge on USB behind a badge debug
// node, and the USB badge monitor polling on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "badge/link/badge_usb_monitor.h"
#include "badge/link/badgelink_transport.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/usb_badge_node.h"

namespace talvenor::badge::badgelink_transport {
namespace {

using devices::BadgeLinkAnswer;

// Raw address bytes, not hexadecimal text. Passed as a std::string, a MacArg would be parsed as
// text, so the tests wrap it in frame() to get Bytes.
const std::string MAC = "\xC1\xC2\xC3\xC4\xC5\xC6";
// Without the added badge link bit, selection passes over a badge even when a bridge has it
// connected.
constexpr std::int64_t CAPS = devices::DEFAULT_BADGE_CAPS | TUNNEL_CAP_BADGELINK;

Bytes frame(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Member order matters here: the channel points at the bus, and the installed transport state
// points at the bus, channel, clock and sleeper.
struct Scene {
  Scene() : sleeper(clock) {
    st.backend = &bus;
    st.mgmt = &channel;
    st.clock = &clock;
    st.sleeper = &sleeper;
    for (const char* id : {"a", "b"}) {
      fakes.push_back(std::make_unique<devices::HidDebugFake>(bus));
      devs.push_back(fakes.back()->open());
      bridge::BridgeEntry e;
      e.connection = std::make_shared<devices::DebugConnection>(devs.back());
      // The ids are lower case, while the log line and bridge_id that the tests expect show them
      // as A and B.
      e.info = bridge::Json{{"device_id", id}};
      service->connected_bridges.put(id, std::make_shared<const bridge::BridgeEntry>(e));
    }
    // Bridge A learns the badge's capabilities only after three route reads.
    on_a = badge_for("bridge-a:");
    on_a->withhold_caps_reports(3);
    fakes[0]->v2_bridge()->attach_badge(on_a, 1);
    on_b = badge_for("bridge-b:");
    // A different slot from bridge A's, so the labels "bridge slot 1" and "bridge slot 2" tell
    // which bridge served a call.
    fakes[1]->v2_bridge()->attach_badge(on_b, 2);
    monitor = std::make_shared<BadgeUsbMonitor>(
        [this](const std::string& kind, const DirectBadgeRecord&) {
          // The monitor calls this on its own thread while the test thread reads kinds, so both
          // sides take mu.
          std::lock_guard lock(mu);
          kinds.push_back(kind);
        },
        0.05, BadgeUsbMonitor::TickHandler{}, BadgeUsbMonitorOptions{&bus, nullptr});
    // Writes into the state that scoped has installed. The bindings are weak, so the scene's own
    // pointers keep the service and monitor alive.
    attach(service);
    // The null first argument leaves the service bound above in place.
    attach(nullptr, monitor);
    monitor->start();
  }
  ~Scene() {
    // Polling ends first, so no callback runs while the bridges and the other members are taken
    // down.
    monitor->stop();
    for (auto& f : fakes) f->v2_bridge()->stop();
  }
  std::shared_ptr<devices::VirtualBadge> badge_for(std::string prefix) {
    auto b = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = MAC, .caps = CAPS, .latency_ms = 0});
    // A poll gets an empty answer, meaning nothing is pending; a frame comes back behind the
    // prefix, so the reply names the link that carried it.
    b->set_badgelink_handler([prefix](std::uint8_t op, const std::string& p) {
      return BadgeLinkAnswer::reply(op == TUNNEL_OP_BADGELINK_POLL ? std::string() : prefix + p);
    });
    return b;
  }
  // Waits in real time, about 8 s at most, because the monitor runs on a real thread. The count
  // covers events since the scene began, not since the call. The lock is released before each
  // sleep so the handler can add events.
  bool wait_for_kind(const std::string& kind, std::size_t count) {
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(mu);
        if (static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind)) >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void route_reads(int n) {
    // Forced reads go past the cached list, so each one uses up one of the capability reports
    // bridge A's badge withholds.
    for (int i = 0; i < n; ++i) mgmt_client(*devs[0])->cached_routes({.force = true});
  }

  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper;
  std::vector<std::unique_ptr<devices::HidDebugFake>> fakes;
  // Searches fakes when a client is asked for, so the channel can be built before any bridge
  // exists.
  bridge::MgmtChannel channel{{.open_client = [this](const bridge::MgmtHidDevice& d) -> bridge::MgmtClientPtr {
                                 for (auto& f : fakes)
                                   if (f->path() == d.descriptor().path)
                                     return devices::VirtualBridge::open_client(f->v2_bridge());
                                 throw std::runtime_error("no such bridge");
                               },
                               .backend = &bus}};
  TransportState st;
  // Declared after st so that the previous state is back in place before st is destroyed.
  ScopedTransportState scoped{st};
  std::vector<std::shared_ptr<devices::DebugHidDevice>> devs;
  std::shared_ptr<bridge::BridgeService> service = std::make_shared<bridge::BridgeService>();
  std::shared_ptr<devices::VirtualBadge> on_a, on_b;
  std::mutex mu;
  std::vector<std::string> kinds;
  std::shared_ptr<BadgeUsbMonitor> monitor;
};

TEST(BadgeLinkTransportEndToEnd, UsbFirstThenTheBridges) {
  Scene scene;
  core::logging::ScopedCapture cap(LOGGER_NAME);
  // Bridge A's route before the badge's capabilities arrived: none, with the line.
  auto early = badge_transport_for(frame(MAC));
  EXPECT_EQ(early, nullptr);
  EXPECT_TRUE(cap.contains("is on bridge A but does not advertise badgelink"));
  scene.route_reads(3);
  // Drops the routes cached while the capability was withheld, so the next selection reads them
  // afresh.
  scene.channel.get_client_for(*scene.devs[0])->invalidate_caches();
  auto via_a = badge_transport_for(frame(MAC));
  ASSERT_NE(via_a, nullptr);
  EXPECT_EQ((*via_a)(frame("1")), frame("bridge-a:1"));

  // Plugged in: CONNECTED, then the USB path wins.
  auto node = std::make_unique<testing::UsbBadgeNode>(scene.bus, MAC, std::string("\xA1\x01\x6C") + hex_of(frame(MAC)));
  node->badge().set_badgelink_handler([](std::uint8_t op, const std::string& p) {
    return BadgeLinkAnswer::reply(op == TUNNEL_OP_BADGELINK_POLL ? std::string() : "usb:" + p);
  });
  // The plug-in is noticed on the monitor's thread; selecting before this event could still find
  // only the bridges.
  ASSERT_TRUE(scene.wait_for_kind("CONNECTED", 1));
  auto usb = badge_transport_for(frame(MAC));
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->label(), "USB");
  const Bytes kib(1024, 0x5A);
  const auto round = (*usb)(kib);
  ASSERT_TRUE(round);
  // The handler puts the 4 characters of "usb:" in front, so 1024 bytes come back as 1028.
  EXPECT_EQ(round->size(), 4 + kib.size());
  usb->close();

  // A prompt on the badge: busy for 10 s in either byte order, and the bridges serve.
  node->set_busy(true);
  auto busy = badge_transport_for(frame(MAC));
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->label(), "bridge slot 1");
  Bytes rev = frame(MAC);
  std::reverse(rev.begin(), rev.end());
  // Busy times are stored under mac_key, so the reversed address finds the same entry.
  EXPECT_TRUE(usb_was_busy(rev));
  // Ten seconds is the default window of usb_was_busy, and an entry that old no longer counts.
  scene.clock.advance(std::chrono::seconds(10));
  EXPECT_FALSE(usb_was_busy(frame(MAC)));
  node->set_busy(false);

  // Unplugged: DISCONNECTED, and the bridge path again.
  node->unplug();
  ASSERT_TRUE(scene.wait_for_kind("DISCONNECTED", 1));
  auto after = badge_transport_for(frame(MAC));
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after->label(), "USB");
}

TEST(BadgeLinkTransportEndToEnd, SilentLinkAndRelinkOfAReceiptWait) {
  Scene scene;
  ClientPtr b = scene.channel.get_client_for(*scene.devs[1]);
  // A receipt wait over bridge A whose polls fail twice moves to bridge B.
  scene.route_reads(3);
  ClientPtr a = scene.channel.get_client_for(*scene.devs[0]);
  a->invalidate_caches();
  // find_route returns a pointer into this list, so the list has to stay alive for as long as ra
  // is used.
  const devices::RouteList routes = a->cached_routes({.force = true});
  const devices::RouteInfo* ra = find_route(routes.get(), frame(MAC));
  ASSERT_NE(ra, nullptr);
  TunnelOptions o;
  // With a claim deadline, an empty answer to a frame starts the receipt wait; without one the
  // call would return none at once.
  o.claim_deadline = mono_s(scene.clock) + 30.0;
  o.clock = &scene.clock;
  o.sleeper = &scene.sleeper;
  BadgeTunnel tunnel(std::make_unique<BridgeTunnelPath>(a, *ra, BUSY_WAIT_SEC, PathTiming{&scene.clock, &scene.sleeper}), o);
  // Bridge A's badge takes the claim with an empty answer and then fails each poll, which drives
  // the tunnel to its relink after two failures.
  scene.on_a->set_badgelink_handler([](std::uint8_t op, const std::string&) {
    return op == TUNNEL_OP_BADGELINK ? BadgeLinkAnswer::reply("") : BadgeLinkAnswer::with_status(ST_INTERNAL);
  });
  scene.on_b->set_badgelink_handler([](std::uint8_t op, const std::string&) {
    return BadgeLinkAnswer::reply(op == TUNNEL_OP_BADGELINK_POLL ? "receipt" : "");
  });
  const devices::RouteList rb_list = b->cached_routes({.force = true});
  const devices::RouteInfo rb = *find_route(rb_list.get(), frame(MAC));
  // The waiting tunnel carries on over the path of the one returned here and closes its old path.
  tunnel.relink = [&]() -> std::unique_ptr<BadgeTunnel> {
    return std::make_unique<BadgeTunnel>(std::make_unique<BridgeTunnelPath>(b, rb, BUSY_WAIT_SEC,
                                                                             PathTiming{&scene.clock, &scene.sleeper}));
  };
  // The claim goes out over A, two polls fail there, the link moves to B, and the next poll brings
  // the receipt.
  EXPECT_EQ(tunnel(frame("claim")), frame("receipt"));
  EXPECT_EQ(tunnel.label(), "bridge slot 2");

  // A silent link on bridge B: an extended connect the badge completes.
  scene.fakes[1]->v2_bridge()->detach_badge(2);  // the badge leaves the ordinary slot
  {
    devices::SessionScope s = b->session();
    // Extended slots are switched on before the connect below asks for one.
    s->slots(devices::SLOTS_ENABLE, 4);
  }
  {
    devices::SessionScope s = b->session();
    devices::ForceConnectOptions o;
    o.extended = true;
    s->force_connect(MAC, o);
  }
  auto silent_badge = scene.badge_for("silent:");
  // Completes the connect requested above, so it has to come after force_connect.
  const std::int64_t slot = scene.fakes[1]->v2_bridge()->complete_pending_connect(silent_badge);
  auto silent = silent_transport_for(frame(MAC));
  ASSERT_NE(silent, nullptr);
  // The slot number returned by the virtual bridge is one higher than the number in the label.
  EXPECT_EQ(silent->label(), "bridge slot " + std::to_string(slot - 1) + " (silent link)");
  EXPECT_EQ(silent->bridge_id, std::optional<std::string>("B"));
  // A silent link gets the longer busy window, 10 s in place of the 2 s of an ordinary route.
  EXPECT_EQ(silent->path()->busy_wait(), 10.0);
  EXPECT_EQ((*silent)(frame("s")), frame("silent:s"));

}

}  // namespace
}  // namespace talvenor::badge::badgelink_transport
