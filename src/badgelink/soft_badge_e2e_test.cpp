// Roads of the software badge against the real PC side: the organisation's
// console end, DurerPlugin for full handshakes, pair() and PairedPlugin for
// pairings and ticket sessions. Every clock is a fake one.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "badgelink/durer_pairing.h"
#include "badgelink/durer_plugin.h"
#include "badgelink/keystore_memory.h"
#include "badgelink/paired_plugin.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/soft_badge.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badgelink_raised.h"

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

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
