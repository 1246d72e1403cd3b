/*
 * Tests the badge's read-only views by bringing a badge into a given state and comparing what the
 * views report. The fixture plays the organisation's side of an enrolment and stops at the wanted
 * step, so the states come from real messages and not from assigned fields. Policy, pairing and
 * peer data are then written straight into the badge, which lets malformed policies and exact
 * time-outs be tried. A few tests read the same view twice, to show what a read changes and what
 * it leaves alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badge_link_org.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
using testing::BadgeLinkOrg;
using testing::ClaimConsole;

const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};

// Empty replies suffice, since no view depends on applet traffic.
class NullApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override {}
};

struct Fixture {
  Fixture() {
    badge = std::make_unique<SoftBadge>(
        store, kMac, SoftBadgeOptions{.clock = [this] { return mono; }, .applets = std::make_shared<NullApplets>()});
  }
  // The steps build on one another: each return leaves the badge in the state just reached, and a
  // later target runs through the earlier steps first. Call it once on a new fixture.
  void reach(BadgeState target) {
    if (target == BadgeState::UNCLAIMED) return;
    if (target == BadgeState::CLAIMED) {
      org.claim(*badge);
      return;
    }
    // The console is kept in the fixture because it also holds the code that the badge's own code
    // is compared with.
    console = std::make_unique<ClaimConsole>(org, badge->begin_enrollment());
    if (target == BadgeState::ENROLL_AWAIT_HELLO) return;
    const Bytes hello = console->hello();
    // The badge's answer to the hello goes back to the console, which must have it before it can
    // build a result.
    console->take_id(badge->_enroll_handle_hello(wire::Frame::decode(hello), hello));
    if (target == BadgeState::ENROLL_AWAIT_RESULT) return;
    wire::Fields inner = console->result_fields();
    // Adds an organisation name to the result so that pending_org_name() has something to show.
    inner[m::E_ORG_NAME] = wire::bytes_of("Acme Ltd");
    const Bytes result = console->result(inner);
    badge->_enroll_handle_result(wire::Frame::decode(result), result);
  }

  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::int64_t mono = 100;
  BadgeLinkOrg org;
  std::unique_ptr<ClaimConsole> console;
  std::unique_ptr<SoftBadge> badge;
};

TEST(SoftBadgeViews, ViewsPerState) {
  struct Row {
    BadgeState state;
    bool owner_key;
    int pairing;
    bool code;
    bool pending;
  };
  // The code appears in two states but the pending organisation in the last of them alone, so the
  // await-result row tells the two views apart.
  const std::vector<Row> rows = {
      {BadgeState::UNCLAIMED, false, pairing::ALLOW_REMEMBER, false, false},
      {BadgeState::ENROLL_AWAIT_HELLO, false, pairing::ALLOW_NONE, false, false},
      {BadgeState::ENROLL_AWAIT_RESULT, false, pairing::ALLOW_NONE, true, false},
      {BadgeState::ENROLL_AWAIT_CONFIRM, false, pairing::ALLOW_NONE, true, true},
      {BadgeState::CLAIMED, true, pairing::ALLOW_NONE, false, false},  // an empty policy grants nothing
  };
  for (const auto& row : rows) {
    Fixture f;
    f.reach(row.state);
    auto& b = *f.badge;
    const std::string name(value_of(row.state));
    ASSERT_EQ(b.state, row.state);
    EXPECT_EQ(b.owner_pubkey().has_value(), row.owner_key) << name;
    if (row.owner_key) {
      EXPECT_EQ(*b.owner_pubkey(), f.store->public_key(OWNER_HANDLE));
    }
    EXPECT_FALSE(b.policy_enforces()) << name;
    EXPECT_FALSE(b.relay_enforced()) << name;
    EXPECT_FALSE(b.wired_closed()) << name;
    EXPECT_EQ(b.local_pairing(), row.pairing) << name;
    EXPECT_EQ(b.claim_code().has_value(), row.code) << name;
    if (row.code) {
      EXPECT_EQ(*b.claim_code(), f.console->code);
    }
    EXPECT_EQ(b.pending_org().has_value(), row.pending) << name;
    EXPECT_EQ(b.pending_org_name().has_value(), row.pending) << name;
    if (row.pending) {
      EXPECT_EQ(b.pending_org(), "acme");
      EXPECT_EQ(b.pending_org_name(), "Acme Ltd");
    }
    EXPECT_EQ(b.owner_epoch(), row.state == BadgeState::CLAIMED ? 1 : 0);
    // Fails if even one of the three holds a value.
    EXPECT_FALSE(b.pairing_prompt() || b.pairing_result() || b.peer_pc_name()) << name;

    // Set after the checks above, which need it off. With no policy enforcing, it must be enough
    // by itself, in every state.
    b.local_enforce = true;
    EXPECT_TRUE(b.relay_enforced()) << name;
    // Must win even for the unclaimed badge, which allowed pairing a moment ago.
    b.owner_pairing_off = true;
    EXPECT_EQ(b.local_pairing(), pairing::ALLOW_NONE) << name;
  }
}

TEST(SoftBadgeViews, PolicyRowsOfAClaimedBadge) {
  struct Row {
    wire::Fields fields;  // empty: a raw policy below
    Bytes raw;
    bool enforces;
    bool wired;
    int pairing;
  };
  // Field 3 as a single byte of 2, 1 or 3 gives remember, session or none. A value of the wrong
  // length or a policy that does not parse grants and enforces nothing.
  const std::vector<Row> rows = {
      {{{3, {0x02}}}, {}, false, false, pairing::ALLOW_REMEMBER},
      {{{3, {0x01}}}, {}, false, false, pairing::ALLOW_SESSION},
      {{{3, {0x03}}}, {}, false, false, pairing::ALLOW_NONE},
      {{{3, {0x02, 0x00}}}, {}, false, false, pairing::ALLOW_NONE},
      {{{1, {0x01}}, {2, {0x01}}}, {}, true, true, pairing::ALLOW_NONE},
      {{{1, {0x02}}}, {}, false, false, pairing::ALLOW_NONE},
      {{{1, {0x01, 0x01}}}, {}, false, false, pairing::ALLOW_NONE},
      {{}, {0x01, 0x00, 0x05, 0x01}, false, false, pairing::ALLOW_NONE},                    // truncated
      {{}, {0x03, 0x00, 0x01, 0x02, 0x01, 0x00, 0x01, 0x01}, false, false, pairing::ALLOW_NONE},  // out of order
  };
  Fixture f;
  f.reach(BadgeState::CLAIMED);
  auto& b = *f.badge;
  for (const auto& row : rows) {
    // Raw bytes bypass the encoder, so policies that are not well formed can be stored too.
    b.owner->policy = row.fields.empty() ? row.raw : wire::encode_tlv(row.fields);
    // The previous row left this switched on, which would hide the pairing level the policy gives.
    b.owner_pairing_off = false;
    EXPECT_EQ(b.policy_enforces(), row.enforces);
    EXPECT_EQ(b.relay_enforced(), row.enforces);
    EXPECT_EQ(b.wired_closed(), row.wired);
    EXPECT_EQ(b.local_pairing(), row.pairing);
    b.owner_pairing_off = true;
    EXPECT_EQ(b.local_pairing(), pairing::ALLOW_NONE);
  }
}

TEST(SoftBadgeViews, OwnerEpochAcrossClaimsAndRelease) {
  Fixture f;
  f.org.claim(*f.badge);
  EXPECT_EQ(f.badge->owner_epoch(), 1);
  // A release keeps the number; the next claim raises it to 2, so two ownerships do not share an
  // epoch.
  f.badge->release();
  EXPECT_EQ(f.badge->owner_epoch(), 1);
  f.org.claim(*f.badge);
  EXPECT_EQ(f.badge->owner_epoch(), 2);
}

TEST(SoftBadgeViews, PairingPromptAndTimedOutResult) {
  Fixture f;
  auto& b = *f.badge;
  // Creates the pairing key so that its removal at the time-out can be checked.
  f.store->generate(PAIR_HANDLE, true);
  PairCtx pair;
  // This phase has nothing for the owner to do, so no prompt is expected until it becomes "code".
  pair.phase = "reveal";
  pair.started = f.mono;
  pair.allows = pairing::ALLOW_REMEMBER;
  pair.name = "desk-pc";
  pair.durer_time = 1'750'000'000;
  pair.transcript.append(Bytes{1, 2, 3});
  pair.z = SecretBytes(32);
  // The badge gets a copy; the local one keeps the key and transcript needed to open the result
  // after the badge has dropped its own.
  b._pair = pair;
  EXPECT_FALSE(b.pairing_prompt());

  b._pair->phase = "code";
  b._pair->wrong = 1;
  const Seconds month = 30 * 86400;
  // One wrong try leaves 2, and the date is the PC's time plus 30 days because the badge has no
  // time of its own.
  EXPECT_EQ(b.pairing_prompt(),
            (PairingPrompt{"desk-pc", pairing::ALLOW_REMEMBER, "code", 2, Seconds{1'750'000'000} + month}));
  b._pair->allows = pairing::ALLOW_SESSION;
  // The prompt itself remains; a session-only pairing just has no date to show.
  EXPECT_FALSE(b.pairing_prompt()->remember_until);

  f.mono += 120;  // still alive at exactly the time-out
  EXPECT_TRUE(b.pairing_prompt());
  f.mono += 1;
  EXPECT_FALSE(b.pairing_prompt());
  EXPECT_TRUE(b._pair);  // a read of the prompt does not end it

  // This read ends the pairing, deletes its key and yields the closing message.
  const std::optional<Bytes> done = b.pairing_result();
  ASSERT_TRUE(done);
  EXPECT_FALSE(b._pair);
  EXPECT_FALSE(f.store->exists(PAIR_HANDLE));
  const wire::Frame frame = wire::Frame::decode(*done);
  EXPECT_EQ(frame.msg_type(), m::PAIR_DONE);
  const Bytes body = channel::open_(*pair.z, pair.transcript.hash(), wire::bytes_of(pairing::DONE_INFO), m::PAIR_DONE,
                                    frame.get(m::P_CIPHERTEXT));
  // The body must hold the end reason and nothing else.
  EXPECT_EQ(wire::decode_tlv(body), (wire::TlvFields{{m::D_ENDED, Bytes{3}}}));
  EXPECT_EQ(b.pairing_result(), done);  // reading does not clear it
}

TEST(SoftBadgeViews, PeerPcNameComesFromSlotZerosFullSession) {
  Fixture f;
  auto& b = *f.badge;
  const credential::Credential durer(credential::CredType::DURER, Bytes(65, 4), Bytes(8, 1), "acme",
                                     credential::Scope::RELAY, 0, 10, {}, credential::CRED_VERSION,
                                     {{credential::CLAIM_PC_NAME, credential::pc_name_claim("desk-pc")}});
  b.select_session(1);
  b.peer_cred() = durer;
  // The right kind of credential sits in slot 1, which must not count.
  EXPECT_FALSE(b.peer_pc_name());
  b.select_session(0);
  b.peer_cred() = durer;
  // Moves the selection away from slot 0 before reading, so the name cannot come from the selected
  // session.
  b.select_session(1);
  EXPECT_EQ(b.peer_pc_name(), "desk-pc");
  b.select_session(0);
  // A paired peer is not a full credential and so gives no name.
  b.peer_cred() = pairing::PairedPeer{Bytes(65, 4), 10};
  EXPECT_FALSE(b.peer_pc_name());
  // Carries the same name claim, so the credential type alone is the reason for the refusal.
  b.peer_cred() = credential::Credential(credential::CredType::BRIDGE, Bytes(65, 4), Bytes(8, 1), "acme",
                                         credential::Scope::RELAY, 0, 10, {}, credential::CRED_VERSION,
                                         {{credential::CLAIM_PC_NAME, credential::pc_name_claim("desk-pc")}});
  EXPECT_FALSE(b.peer_pc_name());
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
