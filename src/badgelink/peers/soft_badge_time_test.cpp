/*
 * Tests the badge's local clock through a counter that the tests move by hand, so that
 * second-exact edges can be hit without waiting. The tests reach into the badge's own fields to
 * set an anchor, a floor or a pairing, then call one method and read back time, floor and source.
 * Table tests build a new fixture for each row where a row changes the clock, while the longer
 * scenarios carry state from step to step and depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace ta = time_authority;
using testing::BadgeLinkOrg;
using testing::Raised;
using testing::raised;
using testing::TestTimeAuthority;

const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};
// Base of the expected times; rows are written as offsets from it, so the distance to a limit can
// be read off.
constexpr Seconds T0 = 1'750'000'000;

class NullApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override {}
};

struct Fixture {
  Fixture() {
    // The lambda reads mono through this on every call, so adding to f.mono moves the badge's time
    // at once. It also ties the badge to this fixture's address, so a fixture must not be copied
    // or moved.
    badge = std::make_unique<SoftBadge>(store, kMac,
                                        SoftBadgeOptions{.clock = [this] { return mono; },
                                                         .applets = std::make_shared<NullApplets>(),
                                                         .time_keys = authority.keys()});
  }
  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::int64_t mono = 1000;
  TestTimeAuthority authority;
  // Declared last, so it is destroyed first, while the counter its clock reads still exists.
  std::unique_ptr<SoftBadge> badge;
};

TEST(SoftBadgeTime, LocalClockForwardRows) {
  struct Row {
    std::string name;
    std::optional<Seconds> anchor;  // local time set first (as a PC time)
    Seconds floor;
    Seconds t;
    std::optional<Seconds> bound;
    Seconds expect_now;
    Seconds expect_floor;
  };
  // Seven days of 86400 seconds, used as the bound in the rows below.
  const Seconds week = 604800;
  // In the bounded row the request of two weeks is cut to T0 + week, and the floor follows because
  // that step exceeds 3600. In the row with only a floor, the floor serves as the present reading,
  // so 60 seconds is a forward step but too small to raise it.
  const std::vector<Row> rows = {
      {"no time: taken unbounded", std::nullopt, 0, T0 + 10 * week, week, T0 + 10 * week, T0 + 10 * week},
      {"within the bound", T0, T0, T0 + 600, week, T0 + 600, T0},
      {"bounded to seven days", T0, T0, T0 + 2 * week, week, T0 + week, T0 + week},
      {"exactly the bound", T0, T0, T0 + week, week, T0 + week, T0 + week},
      {"backwards: no move", T0, T0, T0 - 5, week, T0, T0},
      {"equal: no move", T0, T0, T0, week, T0, T0},
      {"floor step 3599", T0, T0, T0 + 3599, week, T0 + 3599, T0},
      {"floor step 3600", T0, T0, T0 + 3600, week, T0 + 3600, T0 + 3600},
      {"only a floor: reads it", std::nullopt, T0, T0 + 60, std::nullopt, T0 + 60, T0},
      {"a time near 2^64 does not wrap", T0, T0, Seconds(UINT64_MAX), std::nullopt, Seconds(UINT64_MAX),
       Seconds(UINT64_MAX)},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto& b = *f.badge;
    // Set directly rather than through a first forward call, so the row's floor is chosen
    // independently of the anchor.
    if (row.anchor) b._pair_anchor = std::pair<Seconds, std::int64_t>{*row.anchor, f.mono};
    b.pair_record.floor = row.floor;
    b._local_clock_forward(row.t, row.bound);
    EXPECT_EQ(b._local_now(), row.expect_now) << row.name;
    EXPECT_EQ(b.pair_record.floor, row.expect_floor) << row.name;
  }
}

TEST(SoftBadgeTime, LocalNowFollowsTheAnchorAndNeverDropsBelowTheFloor) {
  Fixture f;
  auto& b = *f.badge;
  EXPECT_FALSE(b._local_now());
  EXPECT_FALSE(b._pair_now());
  b._local_clock_forward(T0, std::nullopt);
  EXPECT_EQ(b.local_time_source, "pc");
  f.mono += 59;
  EXPECT_EQ(b._local_now(), T0 + 59);
  // The anchor reads T0 + 59 here, so a result of T0 + 1000 can come only from the floor.
  b.pair_record.floor = T0 + 1000;
  EXPECT_EQ(b._local_now(), T0 + 1000);
  b.power_loss();
  EXPECT_EQ(b._local_now(), T0 + 1000);  // the floor survives
  EXPECT_EQ(b.local_time_source, "none");
}

TEST(SoftBadgeTime, SignedTimeRows) {
  Fixture f;
  auto& b = *f.badge;
  // Arms the nonce that the calls without an explicit nonce are matched against.
  const Bytes nonce = b.clock.new_nonce();
  TestTimeAuthority stranger;
  BadgeLinkOrg org("talvenor-time");  // right organisation name, wrong key
  struct Row {
    std::string name;
    Bytes blob;
  };
  const std::vector<Row> refused = {
      {"not an envelope", Bytes{1, 2, 3}},
      {"another key", stranger.envelope(T0, nonce)},
      {"org key posing as the authority", org.envelope(T0, nonce).encode()},
      {"another nonce", f.authority.envelope(T0, Bytes(16, 9))},
      {"no nonce", f.authority.envelope(T0, {})},
  };
  // The refusals share one badge, and the armed nonce has to outlast them all, including the
  // envelope with a wrong nonce, because the accepted envelope further down still uses it.
  for (const auto& row : refused) {
    EXPECT_FALSE(b._take_local_time(row.blob)) << row.name;
    EXPECT_FALSE(b._local_now()) << row.name;
    EXPECT_EQ(b.local_time_source, "none") << row.name;
    EXPECT_FALSE(b.local_time_signed());
  }
  b._time_prop = TimeProposal{T0, f.mono, std::nullopt};
  // Puts the floor above the signed time; if the floor were merely kept, the reading would be T0 +
  // 5000.
  b.pair_record.floor = T0 + 5000;
  ASSERT_TRUE(b._take_local_time(f.authority.envelope(T0, nonce)));
  EXPECT_EQ(b._local_now(), T0);  // a signed time lowers the floor
  EXPECT_EQ(b.pair_record.floor, T0);
  EXPECT_EQ(b.local_time_source, "signed");
  EXPECT_TRUE(b.local_time_signed());
  // The signed time settles the question, so the proposal pending since before the call is gone.
  EXPECT_FALSE(b._time_prop);
  // The armed nonce was used up.
  EXPECT_FALSE(b._take_local_time(f.authority.envelope(T0 + 1, nonce)));
  // A given nonce is compared instead of the armed one.
  const Bytes own(16, 0x5A);
  EXPECT_TRUE(b._take_local_time(f.authority.envelope(T0 + 2, own), own));

  EXPECT_FALSE(b.needs_signed_time());
  // Age counts from the last accepted envelope: 86399 seconds is still fresh, and one more second
  // makes it due.
  f.mono += 86399;
  EXPECT_FALSE(b.needs_signed_time());
  f.mono += 1;
  EXPECT_TRUE(b.needs_signed_time());
}

TEST(SoftBadgeTime, ProposalRows) {
  struct Row {
    std::string name;
    std::optional<Seconds> local;  // local time before the proposal
    Seconds t;
    std::int64_t expected;
  };
  // Both ends of the accepted window are inclusive. Against T0, 600 seconds behind and 604800
  // ahead need no question, while one second beyond either end asks the owner.
  const std::vector<Row> rows = {
      {"no local time", std::nullopt, T0, ta::PROPOSE_ASKING},
      {"600 s behind", T0, T0 - 600, ta::PROPOSE_NOT_NEEDED},
      {"601 s behind", T0, T0 - 601, ta::PROPOSE_ASKING},
      {"seven days ahead", T0, T0 + 604800, ta::PROPOSE_NOT_NEEDED},
      {"seven days and a second", T0, T0 + 604801, ta::PROPOSE_ASKING},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto& b = *f.badge;
    if (row.local) b._pair_anchor = std::pair<Seconds, std::int64_t>{*row.local, f.mono};
    EXPECT_EQ(b._propose_time(row.t), row.expected) << row.name;
    EXPECT_EQ(b._time_prop.has_value(), row.expected == ta::PROPOSE_ASKING) << row.name;
    // Asking alone must leave the local time as it was; it changes when the owner accepts.
    EXPECT_EQ(b._local_now(), row.local) << row.name;
  }

  Fixture claimed;
  BadgeLinkOrg org;
  org.claim(*claimed.badge);
  // A claimed badge refuses before its local time is even looked at.
  EXPECT_EQ(claimed.badge->_propose_time(T0), ta::PROPOSE_REFUSED);

  Fixture signed_recently;
  auto& s = *signed_recently.badge;
  // No anchor is set, so the badge has no local time and the first answer rests on the recent
  // signature alone. Once 86400 seconds have passed, that reason is gone and the missing time
  // leads to a question.
  s._time_signed_mono = signed_recently.mono;
  EXPECT_EQ(s._propose_time(T0), ta::PROPOSE_NOT_NEEDED);
  signed_recently.mono += 86400;
  EXPECT_EQ(s._propose_time(T0), ta::PROPOSE_ASKING);
}

TEST(SoftBadgeTime, OwnerDecisionAndLapse) {
  Fixture f;
  auto& b = *f.badge;
  // A decline is recorded against the session, so the test needs one to be set.
  b.session_id() = Bytes{0x51};
  EXPECT_EQ(raised([&] { b.time_decide(true); }), (Raised{"StateError", "no date waiting for the owner"}));
  ASSERT_EQ(b._propose_time(T0), ta::PROPOSE_ASKING);
  // One second short of the lapse; the view shows the proposal aged by the wait, T0 + 59, and
  // accepting takes that aged value.
  f.mono += 59;
  EXPECT_EQ(b.time_proposal(), (TimeProposalView{T0 + 59, std::nullopt}));
  b.time_decide(true);
  EXPECT_EQ(b._local_now(), T0 + 59);
  EXPECT_EQ(b.pair_record.floor, T0 + 59);
  EXPECT_EQ(b.local_time_source, "user");
  EXPECT_FALSE(b._time_prop);

  // A proposal left 60 s counts as declined; that session is refused after.
  ASSERT_EQ(b._propose_time(T0 + 10 * 604800), ta::PROPOSE_ASKING);
  f.mono += 60;
  EXPECT_FALSE(b.time_proposal());
  EXPECT_EQ(b._time_prop_declined, Bytes{0x51});
  EXPECT_EQ(b._propose_time(T0 + 10 * 604800), ta::PROPOSE_REFUSED);
  EXPECT_EQ(raised([&] { b.time_decide(false); }).first, "StateError");

  // Another session may ask; a decline marks it.
  b.session_id() = Bytes{0x52};
  ASSERT_EQ(b._propose_time(T0 + 10 * 604800), ta::PROPOSE_ASKING);
  b.time_decide(false);
  EXPECT_EQ(b._time_prop_declined, Bytes{0x52});
  // The source still comes from the earlier acceptance; declining does not touch it.
  EXPECT_EQ(b.local_time_source, "user");
}

TEST(SoftBadgeTime, PairTimeAndRememberPreview) {
  Fixture f;
  auto& b = *f.badge;
  PairCtx pair;
  pair.started = f.mono;
  pair.allows = pairing::ALLOW_REMEMBER;
  pair.durer_time = static_cast<std::uint64_t>(T0);
  b._pair = pair;
  // Thirty days of 86400 seconds, the lifetime the preview adds.
  const Seconds month = 2592000;
  EXPECT_EQ(b._remember_preview(), T0 + month);  // the PC's time, the badge knows none
  // The badge is now 50 seconds ahead of the PC, and the later of the two times is used.
  b._pair_anchor = std::pair<Seconds, std::int64_t>{T0 + 50, f.mono};
  EXPECT_EQ(b._remember_preview(), T0 + 50 + month);
  // With the anchor also removed and the floor at 0, both candidates are 0, which gives no
  // preview.
  b._pair->durer_time = 0;
  b._pair_anchor.reset();
  EXPECT_FALSE(b._remember_preview());
  b._pair->allows = pairing::ALLOW_SESSION;
  EXPECT_FALSE(b._remember_preview());

  EXPECT_FALSE(b._pair_expired());
  // Exactly 120 seconds is still within the pairing; the next second ends it.
  f.mono += 120;
  EXPECT_FALSE(b._pair_expired());
  f.mono += 1;
  EXPECT_TRUE(b._pair_expired());

  // A claimed badge pairs on its organisation clock.
  Fixture g;
  BadgeLinkOrg org;
  // The claim sets the organisation clock to T0, and three seconds on the counter carry it to T0 +
  // 3.
  org.claim(*g.badge, static_cast<std::uint64_t>(T0));
  g.mono += 3;
  EXPECT_EQ(g.badge->pairing_now(), T0 + 3);
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
