/*
 * Drives the three intake paths of a claimed software badge and checks both the answer bytes and
 * the state left behind. Finds and messages go in through _notify, their outcomes through
 * notify_event, and a simulated notifier records what it was shown or refuses on demand.
 * Memberships and clock envelopes are issued by a test organisation, with a second organisation
 * supplying the foreign ones. The tests run in steps on one badge, so later expectations depend on
 * what earlier calls stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badge_link_org.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
namespace n = notify;
using credential::CredType;
using testing::BadgeLinkOrg;
using testing::ORG_NOW;

const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};

struct Fixture {
  Fixture() {
    // The clock lambda holds this fixture's address and reads mono at call time, so a test moves
    // time by assigning mono, and the fixture must stay where it was built.
    badge = std::make_unique<SoftBadge>(store, kMac,
                                        SoftBadgeOptions{.clock = [this] { return mono; },
                                                         .applets = std::make_shared<applets::SimulatedApplets>(),
                                                         .notifier = notifier});
    // Claiming gives the badge its owner record, which the membership and clock paths read without
    // a check of their own.
    org.claim(*badge, ORG_NOW);
  }
  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<applets::SimulatedNotifier> notifier = std::make_shared<applets::SimulatedNotifier>();
  std::int64_t mono = 700;
  BadgeLinkOrg org;
  // Declared last and so destroyed first, while the clock value, store and notifier it uses still
  // exist.
  std::unique_ptr<SoftBadge> badge;
};

TEST(SoftBadgeIntake, FindRows) {
  Fixture f;
  auto& b = *f.badge;
  // The answer echoes the seconds in one byte: 30 is 0x1E. The stop request further down echoes
  // 0x00.
  EXPECT_EQ(b._notify(m::MGMT_FIND, n::find_body(30, n::FIND_BEEP)), (Bytes{0x4F, 0x1E}));
  EXPECT_EQ(f.notifier->finds.back(), (std::pair<std::int64_t, std::int64_t>{30, n::FIND_BEEP}));
  EXPECT_EQ(b._last_find, (std::pair<std::int64_t, std::int64_t>{n::FIND_RUNNING, 700}));
  f.mono = 710;
  EXPECT_TRUE(b.notify_event(m::MGMT_FIND, n::FIND_FOUND));
  EXPECT_EQ(b._last_find, (std::pair<std::int64_t, std::int64_t>{n::FIND_FOUND, 710}));
  EXPECT_FALSE(b.notify_event(m::MGMT_FIND, n::FIND_ENDED));

  EXPECT_EQ(b._notify(m::MGMT_FIND, n::find_body(0, 0)), (Bytes{0x4F, 0x00}));
  EXPECT_EQ(b._last_find->first, n::FIND_STOPPED);
  EXPECT_FALSE(b.notify_event(m::MGMT_FIND, n::FIND_ENDED));
  EXPECT_FALSE(b.notify_event(m::MGMT_FIND, n::FIND_RUNNING));

  f.notifier->fail = true;
  const auto before = b._last_find;
  // The refusal carries status word 6F00 after the error op, and the line below checks that the
  // stopped find was not overwritten.
  EXPECT_EQ(b._notify(m::MGMT_FIND, n::find_body(10, n::FIND_LED)), (Bytes{0x7E, 0x6F, 0x00}));
  EXPECT_EQ(b._last_find, before);
  EXPECT_THROW(b._notify(m::MGMT_FIND, Bytes{61, 1}), std::invalid_argument);
}

TEST(SoftBadgeIntake, MessageRows) {
  Fixture f;
  auto& b = *f.badge;
  EXPECT_EQ(b._notify(m::MGMT_SHOW_MESSAGE, n::message_body(7, std::string_view("lunch"))),
            (Bytes{0x50, 0x00, 0x00, 0x00, 0x07}));
  EXPECT_EQ(f.notifier->messages.back().text, wire::bytes_of("lunch"));
  EXPECT_FALSE(b.notify_event(m::MGMT_SHOW_MESSAGE, n::MESSAGE_READ));  // no id given
  EXPECT_FALSE(b.notify_event(m::MGMT_SHOW_MESSAGE, n::MESSAGE_READ, 8));
  f.mono = 720;
  EXPECT_TRUE(b.notify_event(m::MGMT_SHOW_MESSAGE, n::MESSAGE_READ, 7));
  EXPECT_EQ(b._last_message, (std::tuple<std::int64_t, std::int64_t, std::int64_t>{7, n::MESSAGE_READ, 720}));
  EXPECT_FALSE(b.notify_event(m::MGMT_SHOW_MESSAGE, n::MESSAGE_READ, 7));
  // An outcome for the wrong op must not match, even with the right message id.
  EXPECT_FALSE(b.notify_event(m::MGMT_FIND, n::MESSAGE_READ, 7));
  f.notifier->fail = true;
  EXPECT_EQ(b._notify(m::MGMT_SHOW_MESSAGE, n::message_body(9, std::string_view("x"))), (Bytes{0x7E, 0x6F, 0x00}));
  // The refused message 9 must not replace message 7 as the latest one.
  EXPECT_EQ(std::get<0>(*b._last_message), 7);
}

TEST(SoftBadgeIntake, MembershipRows) {
  Fixture f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.store->public_key(OWNER_HANDLE);
  const std::uint64_t current_end = credential::Credential::decode(b.owner->membership_cred).not_after();
  const Bytes accepted = {0x44};
  const Bytes refused = {0x7E, 0x6A, 0x80};
  BadgeLinkOrg other;
  struct Row {
    std::string name;
    Bytes blob;
    Bytes answer;
  };
  // The rows probe one condition at a time. Start times of 300 and 301 seconds ahead bracket the
  // allowed skew, and ends of current_end and current_end + 1 bracket the rule that a renewal must
  // last longer.
  const std::vector<Row> rows = {
      {"same end", f.org.issue(CredType::MEMBERSHIP, owner_pub, ORG_NOW - 10, current_end), refused},
      {"starts 301 s ahead", f.org.issue(CredType::MEMBERSHIP, owner_pub, ORG_NOW + 301, current_end + 10), refused},
      {"another badge", f.org.issue(CredType::MEMBERSHIP, f.org.anchor_pub, ORG_NOW - 10, current_end + 10), refused},
      {"another organisation", other.issue(CredType::MEMBERSHIP, owner_pub, ORG_NOW - 10, current_end + 10), refused},
      {"not a membership", f.org.issue(CredType::DURER, owner_pub, ORG_NOW - 10, current_end + 10), refused},
      {"not a credential", Bytes{1, 2, 3}, refused},
      {"starts 300 s ahead, one second longer",
       f.org.issue(CredType::MEMBERSHIP, owner_pub, ORG_NOW + 300, current_end + 1), accepted},
  };
  for (const auto& row : rows) {
    const Bytes before = b.owner->membership_cred;
    EXPECT_EQ(b._install_membership(row.blob), row.answer) << row.name;
    // An accepted blob is stored byte for byte; a refused one leaves the earlier bytes.
    EXPECT_EQ(b.owner->membership_cred, row.answer == accepted ? row.blob : before) << row.name;
  }
  // With a fresh clock in place of the one set by the claim, a renewal is refused although its
  // end, current_end + 99, is later than the stored one.
  b.clock = badge_clock::BadgeClock(b._clock);
  EXPECT_EQ(b._install_membership(f.org.issue(CredType::MEMBERSHIP, owner_pub, ORG_NOW - 10, current_end + 99)),
            refused);
}

TEST(SoftBadgeIntake, ClockEnvelopeRows) {
  Fixture f;
  auto& b = *f.badge;
  const auto before = b.clock.now();
  BadgeLinkOrg other("zeta");
  // Signed by our anchor but naming another organisation.
  const clock::ClockEnvelope foreign("zeta", credential::kid_of(f.org.anchor_pub), 1, ORG_NOW + 9, ORG_NOW + 99,
                                     Bytes(16, 1));
  EXPECT_FALSE(b._take_clock(foreign.sign_with(f.org.signer()).encode()));
  EXPECT_FALSE(b._take_clock(other.envelope(ORG_NOW + 9, Bytes(16, 1)).encode()));
  EXPECT_FALSE(b._take_clock(Bytes{0xFF}));
  EXPECT_EQ(b.clock.now(), before);
  // A validly signed envelope with an unknown nonce is not an empty result: it reaches the clock,
  // which reports WRONG_NONCE. Only an envelope carrying the nonce the badge has just handed out
  // resets the time.
  EXPECT_EQ(b._take_clock(f.org.envelope(ORG_NOW + 9, Bytes(16, 1)).encode()), badge_clock::ClockOutcome::WRONG_NONCE);
  const Bytes nonce = b.clock.new_nonce();
  EXPECT_EQ(b._take_clock(f.org.envelope(ORG_NOW + 9, nonce, 2).encode()), badge_clock::ClockOutcome::RESET);
  EXPECT_EQ(b.clock.now(), Seconds(ORG_NOW + 9));
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
