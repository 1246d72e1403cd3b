// The carriage with the real plug-in against a software badge of a test
// organisation: the plug-in operations, the session opening and the badge's
// checks are real; only the paths (a direct link to the badge) and the
// console (the organisation signing commands) are scripted.

#include <gtest/gtest.h>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/peers/soft_badge.h"
#include "core/logging_fake.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/crypto.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = badgelink;
namespace m = bl::messages;
using testing::ORG_NOW;

const Bytes MAC = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};

// The badge's frame entry behind a tunnel path.
class LinkPath final : public bt::TunnelPath {
 public:
  explicit LinkPath(bl::durer_plugin::BadgeTransport link) : link_(std::move(link)) {}
  bt::SubAnswer sub_call(int op, const Bytes& payload, double) override {
    if (op != bt::TUNNEL_OP_BADGELINK) return {bt::ST_OK, {}};
    return {bt::ST_OK, link_(payload).value_or(Bytes{})};
  }
  std::string label() const override { return "bridge"; }

 private:
  bl::durer_plugin::BadgeTransport link_;
};

struct CarriageWithBadge : ::testing::Test {
  fake::World w;
  std::shared_ptr<bl::InMemoryKeyStore> store = std::make_shared<bl::InMemoryKeyStore>();
  std::int64_t mono = 2000;
  std::uint64_t pc_now = ORG_NOW;
  testing::BadgeLinkOrg org;
  std::unique_ptr<bl::soft_badge::SoftBadge> badge;
  std::uint64_t counter = 0;
  Bytes owner_pub;
  std::unique_ptr<Carriage> c;
  core::logging::ScopedCapture logs{LOGGER_NAME};

  void SetUp() override {
    badge = std::make_unique<bl::soft_badge::SoftBadge>(store, MAC,
                                                        bl::soft_badge::SoftBadgeOptions{.clock = [this] { return mono; }});
    org.claim(*badge, ORG_NOW);
    w.machine = org.pc("desk-pc", [this] { return pc_now; });
    CarriageDeps d = w.deps();
    d.agent = AgentOps{};  // the real plug-in's operations
    d.open = nullptr;      // the module's own opening
    auto tunnel = [this] {
      return std::make_shared<bt::BadgeTunnel>(std::make_unique<LinkPath>(org.link(*badge)));
    };
    d.badge_transport_for = [tunnel](const MacArg&) { return tunnel(); };
    d.bridge_tunnel = [tunnel](const ClientPtr&, const devices::RouteInfo&, double) { return tunnel(); };
    d.fetch_commands = [this](const Bytes& owner) {
      owner_pub = owner;
      w.call("fetch");
      return std::pair<CommandList, Bytes>(w.queue, w.status_nonce);
    };
    d.sign_command_from_qdm = [this](const std::string& id, const Bytes& nonce) {
      w.call("sign " + id);
      return org.command(owner_pub, ++counter, m::MGMT_SET_POLICY, bl::command::policy_body(true), nonce).encode();
    };
    c = std::make_unique<Carriage>(w.st, std::move(d), &w.clock, &w.sleeper);
  }
  Bytes command(std::int64_t op, Bytes body) { return org.command(owner_pub, ++counter, op, std::move(body)).encode(); }
  // The owner key the console files the badge under, learned from one open session.
  void learn_owner() {
    w.queue.clear();
    w.status_nonce.clear();
    c->run_commands_connected(w.machine, MAC);
    ASSERT_EQ(owner_pub.size(), 65u);
  }
};

TEST_F(CarriageWithBadge, ConnectRunCarriesSignedAndCriticalCommandsThenAttests) {
  learn_owner();
  w.queue = {{"c1", command(m::MGMT_DENY_DURER, bl::command::deny_body(Bytes(8, 3), ORG_NOW + 60))},
             {"crit", std::nullopt}};
  w.status_nonce = Bytes(16, 0x42);
  w.status_reply = Json{{"anomalies", {"clock"}}, {"clock_now", ORG_NOW}};
  EXPECT_EQ(c->run_commands_connected(w.machine, MAC), 2);
  ASSERT_EQ(w.results.size(), 2u);
  // The replies are the badge's signed receipts, holding each command's result.
  EXPECT_NE(w.results[0].second.find(bt::hex_of(Bytes{m::MGMT_DENY_DURER, 1})), std::string::npos);
  // The critical one went signed against the badge's own challenge: the badge ran it.
  EXPECT_EQ(w.count("sign crit"), 1u);
  EXPECT_NE(w.results[1].second.find(bt::hex_of(Bytes{m::MGMT_SET_POLICY, 1})), std::string::npos);
  // The signed status reached the console, and the clock finding carries the correction.
  bool status = false;
  std::string report;
  for (const auto& call : w.calls) {
    status = status || call.rfind("status " + bt::hex_of(Bytes(16, 0x42)) + " ", 0) == 0;
    if (call.rfind("report badge_clock_desync ", 0) == 0) report = call;
  }
  EXPECT_TRUE(status);
  ASSERT_FALSE(report.empty());
  EXPECT_NE(report.find("\"correction\":\"reset\""), std::string::npos) << report;
}

TEST_F(CarriageWithBadge, DeliveryOverAOneOffSessionAndRenewalOverALiveOne) {
  learn_owner();
  EXPECT_TRUE(c->deliver_command(w.machine, MAC, "fw1", command(m::MGMT_DENY_DURER, bl::command::deny_body(Bytes(8, 4), ORG_NOW + 60))));
  ASSERT_EQ(w.results.size(), 1u);
  EXPECT_EQ(w.results[0].first, "fw1");

  // A replayed command is refused by the badge: reported with its status word.
  const Bytes once = command(m::MGMT_DENY_DURER, bl::command::deny_body(Bytes(8, 5), ORG_NOW + 60));
  EXPECT_TRUE(c->deliver_command(w.machine, MAC, "fw2", once));
  EXPECT_FALSE(c->deliver_command(w.machine, MAC, "fw3", once));
  ASSERT_EQ(w.results.size(), 3u);
  EXPECT_EQ(w.results[2].second.rfind("sw:", 0), 0u) << w.results[2].second;

  // A live session relayed through a bridge: the renewal installs the fresh membership.
  TunnelPtr t = std::make_shared<bt::BadgeTunnel>(std::make_unique<LinkPath>(org.link(*badge)));
  Plugin p;
  p.machine = w.machine;
  AgentSession sess = w.st._open(p, *t, MAC);
  auto live = std::make_shared<LiveSession>(std::move(sess), nullptr, Bytes{'b', '1'}, std::string("B1"),
                                            std::int64_t{2}, bt::mac_key(MAC), w.st.mono());
  w.st._put(MAC, live);
  devices::RouteInfo r;
  r.slot_id = 2;
  r.mac = std::string(MAC.begin(), MAC.end());
  r.connected = true;
  w.routes = {r};
  const Bytes renewed = org.issue(bl::credential::CredType::MEMBERSHIP, owner_pub, ORG_NOW - 10, ORG_NOW + 400 * 86400);
  w.membership = [&] { return renewed; };
  EXPECT_TRUE(c->renew_membership(w.machine, MAC, live));
  EXPECT_EQ(badge->owner->membership_cred, renewed);
  EXPECT_EQ(w.st.get(MAC), live);
}

// Find and message from a PC that only has a pairing, over its live ticket session.
TEST(CarriageWithPairedBadge, FindAndMessageReachTheBadgesNotifier) {
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "claimed badge" : "unclaimed badge");
    testing::SoftBadgeBench f(false);
    auto& b = *f.badge;
    if (claimed) {
      f.org.claim(b, ORG_NOW);
      b.owner->policy = bl::wire::encode_tlv({{3, Bytes{bl::pairing::ALLOW_REMEMBER}}});
    }
    auto key = std::make_shared<const bl::crypto::PrivateKey>(bl::crypto::generate_p256());
    const Bytes machine_pub = bl::crypto::public_bytes(*key);
    const auto link = f.org.link(b, 0);
    std::int64_t pc_mono = 0;
    bl::paired_plugin::PairOptions o;
    o.name = "home-pc";
    o.clock = [&] { return f.pc_now; };
    o.on_code = [&](const std::string& code, std::int64_t) {
      ASSERT_TRUE(b.pair_enter_code(code));
      b.pair_choose(claimed ? 0 : 30);
    };
    o.sleep = [](double) {};
    o.monotonic = [&] { return static_cast<double>(++pc_mono); };
    const auto result =
        bl::paired_plugin::pair(link, [&] { return b.pairing_result(); }, bl::credential::Signer(key), machine_pub, o);
    ASSERT_TRUE(result.session);

    fake::World w;
    w.org = false;
    CarriageDeps d = w.deps();
    d.agent = AgentOps{};
    d.open = nullptr;
    d.bridge_tunnel = [&](const ClientPtr&, const devices::RouteInfo&, double) {
      return std::make_shared<bt::BadgeTunnel>(std::make_unique<LinkPath>(link));
    };
    Carriage c(w.st, std::move(d), &w.clock, &w.sleeper);
    // The pairing's own session, live through a bridge route of slot 2.
    auto pairing = std::make_shared<bl::durer_pairing::PairingResult>(result);
    Bytes mac = b.mac;
    auto live = std::make_shared<LiveSession>(AgentSession(pairing), nullptr, Bytes{'b', '1'}, std::string("B1"),
                                              std::int64_t{2}, bt::mac_key(mac), w.st.mono());
    w.st._put(mac, live);
    devices::RouteInfo r;
    r.slot_id = 2;
    r.mac = std::string(mac.begin(), mac.end());
    r.connected = true;
    w.routes = {r};

    if (!claimed) {
      EXPECT_EQ(c.notify_paired(mac, "find", 30, bl::notify::FIND_LED), 30);
      EXPECT_EQ(f.notifier->finds.back(), (std::pair<std::int64_t, std::int64_t>{30, bl::notify::FIND_LED}));
      w.draws = {0, 12};
      EXPECT_EQ(c.notify_paired(mac, "message", 30, std::nullopt, "hello"), 12);
      EXPECT_EQ(f.notifier->messages.back().text, bl::wire::bytes_of("hello"));
    } else {
      try {
        c.notify_paired(mac, "find");
        ADD_FAILURE() << "no refusal";
      } catch (const NotifyError& e) {
        EXPECT_STREQ(e.what(), "the badge belongs to an organisation: only its QDM may send it a Find or a message");
      }
      EXPECT_TRUE(f.notifier->finds.empty());
      EXPECT_EQ(w.st.get(mac), live);  // a refusal keeps the session
    }
  }
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
