// The carriage as the service builds it: no step of the session module injected,
// over a simulated bridge and a badge on the virtual USB bus.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "badge/badge_fleet_transport.h"
#include "badge/link/badge_usb_monitor.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_fake.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "bridge/bridge_service.h"
#include "core/logging_fake.h"
#include "devices/protocol/hid_debug.h"
#include "tests/fixtures/usb_badge_node.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;

// The rig's bridge in a bridge service, as the fleet transport serves it.
struct ServedBridge {
  explicit ServedBridge(BadgeLinkBridgeRig& rig) {
    bridge::BridgeEntry e;
    e.connection = std::make_shared<devices::DebugConnection>(rig.device);
    e.info = bridge::Json{{"device_id", "BR-7"}};
    service->connected_bridges.put("BR-7", std::make_shared<const bridge::BridgeEntry>(e));
  }
  std::shared_ptr<bridge::BridgeService> service = std::make_shared<bridge::BridgeService>();
  std::shared_ptr<BridgeServiceTransport> transport = BridgeServiceTransport::create(service);
};

TEST(CarriageDefaults, FindWithoutASessionHandsTheRelayKeyToTheBridge) {
  BadgeLinkBridgeRig rig;
  ServedBridge served(rig);
  StateOptions o = rig.options();
  o.latest_bridge = [t = served.transport] { return t; };
  State st(o);
  // Nothing injected: the process's console client knows no organisation here, so
  // Find is this PC's own; the plug-in the state finds for the badge is the rig's.
  Carriage c(st, {}, &rig.clock, &rig.sleeper);
  core::logging::ScopedCapture logs(LOGGER_NAME);
  std::string refused;
  try {
    c.notify_paired(rig.mac, "find");
  } catch (const NotifyError& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused.find("no relay-key hand-off"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("not on this PC's bridge"), std::string::npos) << refused;
  const LivePtr live = st.get(rig.mac);
  ASSERT_TRUE(live) << refused;
  {
    std::lock_guard g(st._lock);
    EXPECT_EQ(live->relay_to, std::optional<std::string>("BR-7"));
  }
  EXPECT_TRUE(rig.sim->card_present());
  ASSERT_TRUE(rig.sim->session_id);
  EXPECT_EQ(Bytes(rig.sim->session_id->begin(), rig.sim->session_id->begin() + 8), live->session_prefix());
  EXPECT_EQ(rig.queued_count(), 0u);  // a notify's hand-off schedules no follow-ups
}

// After a start nothing has read the bridge's badges yet: Find reads them itself
// through the bound bridge service and hands the relay key off to the badge.
TEST(CarriageDefaults, FindAfterAStartReadsTheBridgesBadgesItself) {
  BadgeLinkBridgeRig rig;
  ServedBridge served(rig);
  rig.ts.bridge_service.store(served.service);
  State st(rig.options());
  ASSERT_EQ(st.relay_transport(), nullptr);
  Carriage c(st, {}, &rig.clock, &rig.sleeper);
  core::logging::ScopedCapture logs(LOGGER_NAME);
  std::string refused;
  try {
    c.notify_paired(rig.mac, "find");
  } catch (const NotifyError& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused.find("pair it first"), std::string::npos) << refused;
  const LivePtr live = st.get(rig.mac);
  ASSERT_TRUE(live) << refused;
  {
    std::lock_guard g(st._lock);
    EXPECT_EQ(live->relay_to, std::optional<std::string>("BR-7"));
  }
  EXPECT_TRUE(logs.contains("find without a session - relay key")) << refused;
}

// The rig's badge plugged in by its cable too: a badge debug node on the rig's bus in
// front of the same software badge, found by a USB monitor polled by hand.
struct UsbRig {
  UsbRig() {
    rig.ts.backend = &rig.bus;
    bt::attach(nullptr, monitor);
    const Bytes& m = rig.bench.badge->mac;
    const std::string id = bt::hex_of(m);
    std::string info = {'\xA1', '\x01', static_cast<char>(0x60 + id.size())};
    node = std::make_unique<talvenor::testing::UsbBadgeNode>(rig.bus, std::string(m.begin(), m.end()), info + id);
    auto link = rig.bench.org.link(*rig.bench.badge, 0);
    node->badge().set_badgelink_handler([this, link](std::uint8_t op, const std::string& p) {
      if (op == bt::TUNNEL_OP_BADGELINK_POLL) {
        std::lock_guard g(mu);
        ++polls;
        return devices::BadgeLinkAnswer::reply(std::exchange(receipt, std::string()));
      }
      if (op != bt::TUNNEL_OP_BADGELINK) return devices::BadgeLinkAnswer::reply({});
      const std::optional<Bytes> answer = link(Bytes(p.begin(), p.end()));
      return devices::BadgeLinkAnswer::reply(answer ? std::string(answer->begin(), answer->end()) : std::string());
    });
    monitor->tick_once();
    key = bt::mac_key(MacArg(m));
  }
  ~UsbRig() { node.reset(); }

  std::vector<Bytes> forwarded() {
    std::lock_guard g(mu);
    return sent;
  }

  BadgeLinkBridgeRig rig;
  std::shared_ptr<BadgeUsbMonitor> monitor = std::make_shared<BadgeUsbMonitor>(
      BadgeUsbMonitor::EventHandler{}, 3.0, BadgeUsbMonitor::TickHandler{}, BadgeUsbMonitorOptions{&rig.bus, &rig.clock});
  std::unique_ptr<talvenor::testing::UsbBadgeNode> node;
  Bytes key;
  std::mutex mu;  // guards receipt, polls, sent
  std::string receipt;  // the badge's answer to its next poll
  int polls = 0;
  std::vector<Bytes> sent;  // receipts handed to the console
};

// A PC of no organisation with a ticket kept: a badge on USB is only taken up
// (its arrival started) while pairing is switched on.
TEST(CarriageDefaults, UsbBadgeOfAPcOfNoOrganisationFollowsThePairingSwitch) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "pairing on" : "pairing off");
    UsbRig u;
    u.rig.machine = false;
    u.rig.remembers = true;
    u.rig.pairing_on = on;
    Carriage c(*u.rig.st, {}, &u.rig.clock, &u.rig.sleeper);
    c.usb_tick();
    EXPECT_EQ(u.rig.queued_count(), on ? 1u : 0u);
    EXPECT_EQ(u.rig.st->get(u.key), nullptr);
  }
}

TEST(CarriageDefaults, RetiredBadgeOnUsbHoldsItsTileAndIsReported) {
  UsbRig u;
  auto s = u.rig.bench.open();
  u.rig.bench.pc->set_retired_owners({s->peer_cred->subject_kid()});
  Carriage c(*u.rig.st, {}, &u.rig.clock, &u.rig.sleeper);
  core::logging::ScopedCapture logs(LOGGER_NAME);
  EXPECT_EQ(c.usb_session(u.rig.plugin(), u.key), nullptr);
  EXPECT_TRUE(logs.contains("on USB - the organisation retired this badge; its logon tile is held"));
  EXPECT_EQ(u.rig.st->refused(u.key), std::optional<std::string>("retired"));
  const auto events = u.rig.reports_of("retired_badge_refused");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["where"], "usb");
  // The badge's key, the one its arrival over the bridge reports too.
  EXPECT_EQ(u.key, bt::mac_key(MacArg(u.rig.mac)));
  std::string upper = bt::hex_of(u.key);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(events[0].second["mac"], upper);
}

TEST(CarriageDefaults, ReceiptTheProbeTookReachesTheConsoleOnce) {
  UsbRig u;
  StateOptions o = u.rig.options();
  o.late_release = [&u](const Bytes&, const Bytes& frame) {
    std::lock_guard g(u.mu);
    u.sent.push_back(frame);
    return Json::object();
  };
  State st(o);
  const Bytes receipt = bl::wire::Frame(bl::messages::RELEASE_RECEIPT, {{bl::messages::RR_REPLY, Bytes{0x42, 0x43}}})
                            .encode();
  {
    std::lock_guard g(u.mu);
    u.receipt = std::string(receipt.begin(), receipt.end());
  }
  // A released badge that still holds its receipt refuses the session; only the
  // opening is scripted, the collection is the module's own.
  CarriageDeps d;
  d.open = [](const Plugin&, bt::BadgeTunnel&, const MacArg&) -> AgentSession {
    throw bl::StateError("badge is not claimed");
  };
  Carriage c(st, std::move(d), &u.rig.clock, &u.rig.sleeper);
  EXPECT_EQ(c.usb_session(u.rig.plugin(), u.key), nullptr);
  EXPECT_EQ(u.forwarded(), std::vector<Bytes>{receipt});
  // Once: the badge has nothing more, and a second look forwards nothing.
  EXPECT_EQ(c.usb_session(u.rig.plugin(), u.key), nullptr);
  EXPECT_EQ(u.forwarded().size(), 1u);
}

TEST(CarriageDefaults, ReceiptKeptOverASessionThatOpenedIsForwardedToo) {
  UsbRig u;
  StateOptions o = u.rig.options();
  o.late_release = [&u](const Bytes&, const Bytes& frame) {
    std::lock_guard g(u.mu);
    u.sent.push_back(frame);
    return Json::object();
  };
  State st(o);
  const Bytes receipt = bl::wire::Frame(bl::messages::RELEASE_RECEIPT, {{bl::messages::RR_REPLY, Bytes{0x07}}})
                            .encode();
  {
    std::lock_guard g(u.mu);
    u.receipt = std::string(receipt.begin(), receipt.end());
  }
  Carriage c(st, {}, &u.rig.clock, &u.rig.sleeper);
  ASSERT_NE(c.usb_session(u.rig.plugin(), u.key), nullptr);
  EXPECT_EQ(u.forwarded(), std::vector<Bytes>{receipt});
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
