// Roads of the software badge against the real PC side: the organisation's
// console end, DurerPlugin for full handshakes, pair() and PairedPlugin for
// pairings and ticket sessions. Every clock is a fake one.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/status.h"
#include "badgelink/peers/sim_bridge.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badgelink_raised.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
namespace p = pairing;
using testing::BadgeLinkOrg;
using testing::ORG_NOW;
using testing::Raised;
using testing::raised;

const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};

struct Road {
  Road() {
    badge = std::make_unique<SoftBadge>(store, kMac,
                                        SoftBadgeOptions{.clock = [this] { return mono; },
                                                         .applets = std::make_shared<applets::SimulatedApplets>(
                                                             "473915", applets::SimulatedAppletsOptions{
                                                                           .clock = [this] { return mono; }})});
  }
  durer_plugin::BadgeTransport link(std::int64_t slot = 0) { return org.link(*badge, slot); }
  // What the badge refused last: its link answered nothing then.
  Raised refused(const std::function<void()>& call) {
    const Raised pc_side = raised(call);
    if (pc_side.first == "none") return pc_side;
    return org.refusal();
  }
  paired_plugin::PairOptions pair_options(std::string name, std::function<void(const std::string&)> owner) {
    paired_plugin::PairOptions o;
    o.name = std::move(name);
    o.clock = [this] { return pc_now; };
    o.on_code = [owner](const std::string& code, std::int64_t) { owner(code); };
    o.sleep = [](double) {};
    o.monotonic = [this] { return static_cast<double>(++pc_mono); };
    o.timeout = 5;
    return o;
  }

  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::int64_t mono = 10'000;
  std::uint64_t pc_now = ORG_NOW;
  std::int64_t pc_mono = 0;
  BadgeLinkOrg org;
  std::unique_ptr<SoftBadge> badge;
};

struct Machine {
  std::shared_ptr<const crypto::PrivateKey> key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  Bytes pub = crypto::public_bytes(*key);
  credential::Signer signer() const { return credential::Signer(key); }
};

TEST(SoftBadgeRoads, ClaimConfirmHandshakeAndAFreshClockAfterPowerLoss) {
  Road r;
  auto& b = *r.badge;
  r.org.claim(b);
  ASSERT_EQ(b.state, BadgeState::CLAIMED);
  auto pc = r.org.pc("desk-pc", [&] { return r.pc_now; });
  const auto sess = pc->open_session(r.link());
  EXPECT_EQ(b.session_id(), sess->session_id);
  EXPECT_EQ(b.peer_pc_name(), "desk-pc");

  // A power loss: sessions end, the clock restarts from its floor and asks
  // for a fresh time, which the next message 2 brings.
  r.mono += 30;
  r.pc_now += 30;
  b.power_loss();
  EXPECT_FALSE(b.session());
  EXPECT_EQ(b._clock_hint().second & badge_clock::FLAG_NEEDS_FRESH, badge_clock::FLAG_NEEDS_FRESH);
  const auto again = pc->open_session(r.link());
  EXPECT_EQ(b.session_id(), again->session_id);
  EXPECT_EQ(b.clock.flags, 0);
  EXPECT_EQ(b.clock.now(), Seconds(r.pc_now));
}

TEST(SoftBadgeRoads, RetiredOwnerAndDeniedMachineRefused) {
  Road r;
  auto& b = *r.badge;
  r.org.claim(b);
  auto pc = r.org.pc("desk-pc", [&] { return r.pc_now; });
  pc->set_retired_owners({credential::kid_of(r.store->public_key(OWNER_HANDLE))});
  EXPECT_THROW(pc->open_session(r.link()), durer_plugin::BadgeRetired);
  pc->set_retired_owners({});
  b.owner->denied_agents = b._deny_durer(command::deny_body(credential::kid_of(pc->public_key()), ORG_NOW + 3600));
  EXPECT_EQ(r.refused([&] { pc->open_session(r.link()); }),
            (Raised{"CredentialError", "the organisation denied this machine"}));
  EXPECT_FALSE(b.session());
}

TEST(SoftBadgeRoads, RememberedPairingThenTicketSessionThatProposesTime) {
  Road r;
  auto& b = *r.badge;
  Machine a, other;
  auto poll = [&] { return b.pairing_result(); };

  // Wrong codes end the attempt and lock pairing for a minute.
  auto wrong = [&](const std::string& code) {
    for (int i = 0; i < 3; ++i) b.pair_enter_code(code == "000000" ? "111111" : "000000");
  };
  try {
    paired_plugin::pair(r.link(), poll, a.signer(), a.pub, r.pair_options("desk-pc", wrong));
    ADD_FAILURE() << "three wrong codes paired";
  } catch (const durer_pairing::PairingEnded& e) {
    EXPECT_EQ(e.reason(), p::ENDED_WRONG_CODES);
  }
  EXPECT_EQ(r.refused([&] { paired_plugin::pair(r.link(), poll, a.signer(), a.pub, r.pair_options("desk-pc", wrong)); }),
            (Raised{"StateError", "pairing is locked for a moment (wrong codes or declines)"}));
  r.mono += 60;

  // A decline ends it and keeps that PC away for a minute.
  try {
    paired_plugin::pair(r.link(), poll, a.signer(), a.pub,
                        r.pair_options("desk-pc", [&](const std::string&) { b.pair_decline(); }));
    ADD_FAILURE() << "a declined PC paired";
  } catch (const durer_pairing::PairingEnded& e) {
    EXPECT_EQ(e.reason(), p::ENDED_DECLINED);
  }
  r.mono += 60;

  // A PC that never reveals is taken over by another after 10 s.
  durer_pairing::DurerPairing stalled(other.signer(), other.pub,
                                      durer_pairing::PairingOptions{.name = "stalled", .clock = [&] { return r.pc_now; }});
  ASSERT_TRUE(r.link()(stalled.hello()));
  r.mono += 9;
  EXPECT_EQ(r.refused([&] { paired_plugin::pair(r.link(), poll, a.signer(), a.pub, r.pair_options("desk-pc", {})); }),
            (Raised{"StateError", "a pairing is in progress"}));
  r.mono += 1;
  const auto result = paired_plugin::pair(r.link(), poll, a.signer(), a.pub,
                                          r.pair_options("desk-pc", [&](const std::string& code) {
                                            ASSERT_TRUE(b.pair_enter_code(code));
                                            b.pair_choose(30);
                                          }));
  EXPECT_EQ(result.days, 30);
  ASSERT_TRUE(result.ticket && result.k_ticket);
  EXPECT_EQ(result.time_proposal, time_authority::PROPOSE_NOT_NEEDED);  // the badge took the PC's time
  EXPECT_EQ(b.paired_recent.size(), 1u);

  // Later the remembered PC comes back with a clock well behind the badge's.
  r.mono += 3600;
  const std::uint64_t behind = ORG_NOW + 3600 - 1000;
  paired_plugin::PairedPlugin remembered(a.signer(), a.pub, *result.ticket, *result.k_ticket,
                                         paired_plugin::PairedOptions{.clock = [&] { return behind; }});
  const auto sess = remembered.open_session(r.link());
  EXPECT_EQ(b.session_id(), sess->session_id);
  EXPECT_EQ(sess->time_proposal, time_authority::PROPOSE_ASKING);
  ASSERT_TRUE(b.time_proposal());
  EXPECT_EQ(b.time_proposal()->proposed, Seconds(behind));
  b.time_decide(true);
  EXPECT_EQ(b._local_now(), Seconds(behind));
  EXPECT_EQ(b.local_time_source, "user");
}

TEST(SoftBadgeRoads, ReleaseRetiresOldTickets) {
  Road r;
  auto& b = *r.badge;
  r.org.claim(b);
  b.owner->policy = wire::encode_tlv({{3, Bytes{p::ALLOW_REMEMBER}}});
  Machine a;
  auto poll = [&] { return b.pairing_result(); };
  const auto result = paired_plugin::pair(r.link(), poll, a.signer(), a.pub,
                                          r.pair_options("desk-pc", [&](const std::string& code) {
                                            ASSERT_TRUE(b.pair_enter_code(code));
                                            b.pair_choose(1);
                                          }));
  ASSERT_TRUE(result.ticket);
  paired_plugin::PairedPlugin remembered(a.signer(), a.pub, *result.ticket, *result.k_ticket,
                                         paired_plugin::PairedOptions{.clock = [&] { return r.pc_now; }});
  EXPECT_EQ(raised([&] { remembered.open_session(r.link()); }), (Raised{"none", ""}));
  b.release();
  EXPECT_EQ(r.refused([&] { remembered.open_session(r.link()); }),
            (Raised{"CredentialError", "a ticket from before the badge forgot its PCs"}));
}

// The PC end of the organisation road: every frame the plug-in sends to the
// badge passes the bridge, and the badge's fast-path test sees it first.
struct OrgRoad {
  OrgRoad() : bench(false) {
    base = bench.org.link(*bench.badge, 0);
    bridge = std::make_unique<sim_bridge::Bridge>(bridge_store, [this](const Bytes& frame) { return to_badge(frame); });
    bridge->device_cred = bench.org.issue(credential::CredType::BRIDGE, bridge->identity_pub);
  }
  // The badge's side of the bridge's link.
  std::optional<Bytes> to_badge(const Bytes& frame) {
    auto& b = *bench.badge;
    b.select_session(0);
    const auto marks = b.session() ? std::optional(b.session()->recv_seq()) : std::nullopt;
    if (b.frame_fast(frame)) ++fast;
    if (marks) {
      EXPECT_EQ(b.session()->recv_seq(), *marks) << "frame_fast consumed a sequence number";
    }
    ++frames;
    std::optional<Bytes> reply = base(frame);
    if (reply && frame.size() > 1 && frame[1] == m::SESSION_DATA && session::peek_channel(frame) == session::CH_RELAY) {
      relay_answers.push_back(*reply);
    }
    if (replay && !relay_answers.empty()) return relay_answers.front();
    return reply;
  }
  durer_plugin::BadgeTransport via_bridge() {
    return [this](const Bytes& frame) { return bridge->passthrough(frame); };
  }
  durer_plugin::BridgeInstall install() {
    return [this](const Bytes& frame) { return bridge->install_key(frame); };
  }

  testing::SoftBadgeBench bench;
  durer_plugin::BadgeTransport base;
  std::shared_ptr<InMemoryKeyStore> bridge_store = std::make_shared<InMemoryKeyStore>();
  std::unique_ptr<sim_bridge::Bridge> bridge;
  std::vector<Bytes> relay_answers;
  bool replay = false;
  int fast = 0;
  int frames = 0;
};

TEST(SoftBadgeRoads, OrganisationRoadThroughTheBridge) {
  OrgRoad road;
  auto& f = road.bench;
  auto& b = *f.badge;
  auto& pc = *f.pc;

  // The claim, relayed by the PC between the badge's link and the console.
  testing::ClaimConsole console(f.org, b.begin_enrollment());
  const Bytes hello = console.hello();
  pc.relay_enrollment(hello, f.org.link(b, 0), [&](const Bytes& frame) -> std::optional<Bytes> {
    if (wire::Frame::decode(frame).msg_type() != m::ENROLL_ID) return std::nullopt;
    console.take_id(frame);
    EXPECT_EQ(b.claim_code(), console.code);
    return console.result(console.result_fields());
  });
  ASSERT_EQ(b.state, BadgeState::ENROLL_AWAIT_CONFIRM);
  console.check_receipt(b.confirm());
  ASSERT_EQ(b.state, BadgeState::CLAIMED);
  const Bytes owner_pub = f.owner_pub();

  // A session through the bridge and the relay handed to it.
  pc.pin_bridge(road.bridge->identity_pub, road.bridge->device_cred, f.org.anchor_pub);
  const auto link = road.via_bridge();
  auto sess = pc.open_session(link);
  pc.handoff_relay(*sess, road.install(), b.mac);
  EXPECT_TRUE(road.bridge->card_present());
  EXPECT_FALSE(road.bridge->badge_enforces);
  EXPECT_TRUE(b.relay_confirmed());
  EXPECT_EQ(road.bridge->ctap(applets::CTAPBLE_MSG, Bytes{0x04}).second,
            testing::cat({0x00}, wire::bytes_of("simulated-getInfo")));
  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x03, 0x08};
  EXPECT_EQ(road.bridge->ccid_xfr(select), applets::SimulatedApplets().on_apdu(select));

  // Status, plain and attested.
  int fast_requests = 0;
  const status::StatusRecord st = pc.get_status(*sess, link);
  ++fast_requests;
  EXPECT_EQ(st.state, "claimed");
  EXPECT_TRUE(st.relay_endpoint_confirmed);
  for (const std::size_t len : {std::size_t{16}, std::size_t{64}}) {
    const auto [record, raw] = pc.attest_status(*sess, link, Bytes(len, 0x42));
    ++fast_requests;
    EXPECT_EQ(record.org_id, "acme");
  }

  // Signed commands: a deny, a policy with its nonce, a sealed vendor answer.
  std::uint64_t counter = 0;
  const auto run = [&](std::int64_t op, Bytes body, bool nonce, Bytes seal_to = {}) {
    const Bytes n = nonce ? pc.command_challenge(*sess, link) : Bytes{};
    const Bytes cmd = f.org.command(owner_pub, ++counter, op, std::move(body), n, std::move(seal_to)).encode();
    return std::pair{cmd, pc.run_command(*sess, link, cmd).first};
  };
  EXPECT_EQ(run(m::MGMT_DENY_DURER, command::deny_body(Bytes(8, 3), ORG_NOW + 60), false).second.result,
            (Bytes{m::MGMT_DENY_DURER, 1}));
  EXPECT_EQ(run(m::MGMT_SET_POLICY, command::policy_body(true), true).second.result, (Bytes{m::MGMT_SET_POLICY, 1}));
  const auto [vendor_cmd, vendor] = run(m::MGMT_VENDOR, {0xC8}, true, f.org.envelope_pub());
  EXPECT_EQ(f.org.open_sealed(vendor_cmd, vendor.result), testing::cat({m::MGMT_VENDOR, 0xC8}, wire::bytes_of("mocked-unlock")));

  // The clock corrected with a fresh envelope, a renewed membership.
  EXPECT_EQ(pc.correct_clock(*sess, link), badge_clock::ClockOutcome::RESET);
  const Bytes renewed = f.org.issue(credential::CredType::MEMBERSHIP, owner_pub, ORG_NOW - 10, ORG_NOW + 400 * 86400);
  pc.renew_membership(*sess, link, renewed);
  EXPECT_EQ(b.owner->membership_cred, renewed);

  // Signed find and message reach the notifier.
  EXPECT_EQ(run(m::MGMT_FIND, notify::find_body(20, notify::FIND_BEEP), false).second.result, (Bytes{m::MGMT_FIND, 20}));
  ++fast_requests;
  EXPECT_EQ(run(m::MGMT_SHOW_MESSAGE, notify::message_body(5, std::string_view("see IT")), false).second.result,
            (Bytes{m::MGMT_SHOW_MESSAGE, 0, 0, 0, 5}));
  ++fast_requests;
  EXPECT_EQ(f.notifier->finds.size(), 1u);
  EXPECT_EQ(f.notifier->messages.size(), 1u);

  // A second link on slot 1: management served, relay refused.
  auto second = pc.open_session(f.org.link(b, 1));
  EXPECT_EQ(pc.get_status(*second, f.org.link(b, 1)).cmd_counter, counter - 2);
  const auto relay_answer = f.org.link(b, 1)(second->session->seal(Bytes{m::RELAY_CTAP, 0x81}, session::CH_RELAY));
  ASSERT_TRUE(relay_answer);
  EXPECT_EQ(second->session->open(*relay_answer).second, (Bytes{0x7F, 0x6D, 0x00}));

  // The policy now enforces relaying: a new session hands it to the bridge.
  sess = pc.open_session(link);
  EXPECT_FALSE(road.bridge->card_present());
  pc.handoff_relay(*sess, road.install(), b.mac);
  EXPECT_TRUE(road.bridge->badge_enforces);

  // A link that hands the bridge an earlier badge answer again.
  road.bridge->slot_change_pending = false;
  road.relay_answers.clear();
  ASSERT_EQ(road.bridge->ctap(applets::CTAPBLE_PING, Bytes{1}).second, Bytes{1});
  road.replay = true;
  EXPECT_THROW(road.bridge->ctap(applets::CTAPBLE_PING, Bytes{2}), ReplayError);
  road.replay = false;
  EXPECT_EQ(road.bridge->state, sim_bridge::BridgeState::NO_KEY);
  EXPECT_TRUE(road.bridge->slot_change_pending);
  EXPECT_THROW(road.bridge->ctap(applets::CTAPBLE_PING, Bytes{3}), sim_bridge::BridgeError);

  // The release: its sealed reply arrives, then the sessions end.
  const auto [release_cmd, release] = run(m::MGMT_RELEASE, {0x00}, true);
  EXPECT_EQ(release.result, Bytes{m::MGMT_RELEASE});
  EXPECT_EQ(b.state, BadgeState::UNCLAIMED);
  EXPECT_FALSE(b.session());
  ASSERT_TRUE(b.release_receipt());
  EXPECT_EQ(command::open_reply(owner_pub, release_cmd, command::release_reply_of(*b.release_receipt())), release);

  // The fast path took exactly the status, attested-status and notification
  // requests of the road.
  EXPECT_EQ(road.fast, fast_requests);
  EXPECT_GT(road.frames, road.fast);
}

TEST(SoftBadgeRoads, LocalRoadOfAPairedPc) {
  for (const bool with_time : {false, true}) {
    testing::SoftBadgeBench f(false);
    auto& b = *f.badge;
    Machine a;
    const auto link = f.org.link(b, 0);
    std::int64_t pc_mono = 0;
    paired_plugin::PairOptions o;
    o.name = "home-pc";
    o.clock = [&] { return f.pc_now; };
    o.on_code = [&](const std::string& code, std::int64_t) {
      ASSERT_TRUE(b.pair_enter_code(code));
      b.pair_choose(30);
    };
    o.sleep = [](double) {};
    o.monotonic = [&] { return static_cast<double>(++pc_mono); };
    const paired_plugin::TimeSource time_source = [&](const Bytes& nonce) -> std::optional<Bytes> {
      return f.authority.envelope(f.pc_now, nonce);
    };
    if (with_time) o.time_source = time_source;
    const auto result =
        paired_plugin::pair(link, [&] { return b.pairing_result(); }, a.signer(), a.pub, std::move(o));
    ASSERT_EQ(result.days, 30) << with_time;
    ASSERT_TRUE(result.ticket && result.k_ticket) << with_time;
    EXPECT_EQ(b.local_time_signed(), with_time);

    // The remembered PC comes back; its proposal is needed only without signed time.
    f.mono += 600;
    f.pc_now += 600;
    paired_plugin::PairedPlugin remembered(a.signer(), a.pub, *result.ticket, *result.k_ticket,
                                           paired_plugin::PairedOptions{.clock = [&] { return f.pc_now; }});
    auto sess = remembered.open_session(link);
    ASSERT_TRUE(sess && sess->session) << with_time;
    EXPECT_EQ(sess->time_proposal, time_authority::PROPOSE_NOT_NEEDED) << with_time;
    EXPECT_EQ(b.local_time_source, with_time ? "signed" : "pc");
    const auto ask = [&](const Bytes& record) {
      const auto answer = link(sess->session->seal(record, session::CH_MGMT));
      if (!answer) throw std::logic_error("no answer");
      return sess->session->open(*answer).second;
    };

    // Plain find and message reach the notifier; their outcomes show in the status.
    EXPECT_EQ(ask(testing::cat({m::MGMT_FIND}, notify::find_body(30, notify::FIND_LED))), (Bytes{m::MGMT_FIND, 30}));
    EXPECT_EQ(ask(testing::cat({m::MGMT_SHOW_MESSAGE}, notify::message_body(12, std::string_view("hello")))),
              (Bytes{m::MGMT_SHOW_MESSAGE, 0, 0, 0, 12}));
    EXPECT_EQ(f.notifier->finds.back(), (std::pair<std::int64_t, std::int64_t>{30, notify::FIND_LED}));
    EXPECT_EQ(f.notifier->messages.back().text, wire::bytes_of("hello"));
    f.mono += 4;
    ASSERT_TRUE(b.notify_event(m::MGMT_FIND, notify::FIND_FOUND));
    ASSERT_TRUE(b.notify_event(m::MGMT_SHOW_MESSAGE, notify::MESSAGE_READ, 12));
    f.mono += 7;
    const Bytes status = ask(Bytes{m::MGMT_GET_STATUS});
    const status::StatusRecord record = status::parse_status(ByteView(status).subspan(1));
    EXPECT_EQ(record.state, "unclaimed");
    EXPECT_EQ(record.find, (notify::FindStatus{notify::FIND_FOUND, 7}));
    EXPECT_EQ(record.message, (notify::MessageStatus{12, notify::MESSAGE_READ, 7}));
  }

  // On a claimed badge a paired PC's plain requests are refused.
  testing::SoftBadgeBench claimed;
  auto& c = *claimed.badge;
  c.owner->policy = wire::encode_tlv({{3, Bytes{pairing::ALLOW_REMEMBER}}});
  Machine a;
  std::int64_t pc_mono = 0;
  paired_plugin::PairOptions o;
  o.name = "home-pc";
  o.clock = [&] { return claimed.pc_now; };
  o.on_code = [&](const std::string& code, std::int64_t) {
    ASSERT_TRUE(c.pair_enter_code(code));
    c.pair_choose(0);
  };
  o.sleep = [](double) {};
  o.monotonic = [&] { return static_cast<double>(++pc_mono); };
  const auto link = claimed.org.link(c, 0);
  const auto result = paired_plugin::pair(link, [&] { return c.pairing_result(); }, a.signer(), a.pub, std::move(o));
  ASSERT_TRUE(result.session);
  for (const Bytes& record : {testing::cat({m::MGMT_FIND}, notify::find_body(30, notify::FIND_LED)),
                              testing::cat({m::MGMT_SHOW_MESSAGE}, notify::message_body(1, std::string_view("x")))}) {
    const auto answer = link(result.session->seal(record, session::CH_MGMT));
    ASSERT_TRUE(answer);
    EXPECT_EQ(result.session->open(*answer).second, (Bytes{0x7E, 0x69, 0x85}));
  }
  EXPECT_TRUE(claimed.notifier->finds.empty());
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
