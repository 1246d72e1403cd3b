/*
 * Drives the badge's frame entry with tables of frames and compares the error or answer type, then
 * does the same for the fast-path test. Dispatch rows run on a badge of their own, so a session or
 * pairing started by one cannot affect the next. The fast-path rows share one badge and one
 * session instead, because they must show that asking leaves the receive sequence untouched and
 * that a frame asked about can still be delivered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "badgelink/agent/durer_pairing.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badgelink_raised.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
namespace n = notify;
using credential::Scope;
using session::CH_MGMT;
using session::CH_RELAY;
using testing::ORG_NOW;
using testing::Raised;
using testing::raised;
using testing::SoftBadgeBench;

// A frame with a type and no fields is enough where dispatch refuses by type or state, and for
// PAIR_SESSION, whose route here passes no frame on.
Bytes bare(std::int64_t type) { return wire::Frame(type, {}).encode(); }

// Builds a real hello, since the slot 0 row expects it to be answered with PAIR_KEY. The key is
// static, so repeated calls share one machine key while the pairing object is new each time.
Bytes pair_hello() {
  static const auto key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  durer_pairing::DurerPairing pc(credential::Signer(key), crypto::public_bytes(*key),
                                 durer_pairing::PairingOptions{.name = "desk", .clock = [] { return ORG_NOW; }});
  return pc.hello();
}

// Mirrors the text of the final throw in handle_frame: "20" and "CLAIMED" give "unexpected frame
// 0x20 in state BadgeState.CLAIMED". A change to either wording has to be made in both places.
std::string unexpected(const char* hex, const char* state) {
  return std::string("unexpected frame 0x") + hex + " in state BadgeState." + state;
}

TEST(SoftBadgeFrames, DispatchRows) {
  struct Row {
    std::string name;
    bool claimed;
    std::int64_t slot;
    Bytes frame;
    Raised raised;                // ("none", "") when it is answered
    std::int64_t answer_type = -1;  // the answer frame's type; -1: no answer
  };
  const Raised ok{"none", ""};
  const std::vector<Row> rows = {
      {"link up on a claimed badge", true, 0, {}, ok, m::SESSION_MSG1},
      {"link up on slot 1", true, 1, {}, ok, m::SESSION_MSG1},
      {"link up on an unclaimed badge", false, 0, {}, {"StateError", "badge is not claimed"}},
      {"one byte", true, 0, {0xCB}, {"WireFormatError", "frame too short"}},
      {"wrong profile", true, 0, {0xCC, 0x20}, {"WireFormatError", "bad profile byte 0xcc"}},
      {"hello on slot 1, unclaimed", false, 1, pair_hello(),
       {"StateError", "pairing and the claim come on the primary link"}},
      {"hello on slot 1, claimed", true, 1, pair_hello(),
       {"StateError", "pairing and the claim come on the primary link"}},
      {"hello on slot 0", false, 0, pair_hello(), ok, m::PAIR_KEY},
      {"ticket session on slot 1", false, 1, bare(m::PAIR_SESSION),
       {"StateError", "pairing and the claim come on the primary link"}},
      {"ticket session on slot 0", false, 0, bare(m::PAIR_SESSION), ok, m::SESSION_MSG1},
      {"enrollment hello on slot 1", true, 1, bare(m::ENROLL_HELLO),
       {"StateError", "pairing and the claim come on the primary link"}},
      {"enrollment hello while claimed", true, 0, bare(m::ENROLL_HELLO), {"StateError", unexpected("20", "CLAIMED")}},
      {"enrollment result while unclaimed", false, 0, bare(m::ENROLL_RESULT),
       {"StateError", unexpected("22", "UNCLAIMED")}},
      {"message 1", true, 0, bare(m::SESSION_MSG1), {"StateError", unexpected("30", "CLAIMED")}},
      {"message 3", true, 0, bare(m::SESSION_MSG3), {"StateError", unexpected("32", "CLAIMED")}},
      {"EDHOC message 1", true, 1, bare(m::EDHOC_MSG1), {"StateError", unexpected("34", "CLAIMED")}},
      {"EDHOC message 3", false, 0, bare(m::EDHOC_MSG3), {"StateError", unexpected("36", "UNCLAIMED")}},
      {"a bridge install", true, 0, bare(m::BRIDGE_KEY_INSTALL), {"StateError", unexpected("40", "CLAIMED")}},
      {"EDHOC message 4 without EDHOC", true, 0, bare(m::EDHOC_MSG4),
       {"StateError", "no EDHOC session in progress"}},
      {"EDHOC message 2 without a handshake", true, 0, bare(m::EDHOC_MSG2), {"StateError", "no session in progress"}},
      {"session data without a session", true, 1, bare(m::SESSION_DATA), {"StateError", "no session"}},
  };
  for (const auto& row : rows) {
    SoftBadgeBench f(row.claimed);
    auto& b = *f.badge;
    // The slot must be chosen before delivery, because the primary-link rule and the session
    // lookup both work on the current slot.
    b.select_session(row.slot);
    std::optional<Bytes> answer;
    // When delivery throws, the assignment never happens and answer stays empty, which is what the
    // refused rows expect below.
    EXPECT_EQ(raised([&] { answer = b.on_ble_frame(row.frame); }), row.raised) << row.name;
    if (row.answer_type < 0) {
      EXPECT_FALSE(answer) << row.name;
    } else {
      ASSERT_TRUE(answer) << row.name;
      EXPECT_EQ(wire::Frame::decode(*answer).msg_type(), row.answer_type) << row.name;
    }
    // Delivery must leave the selected slot alone, after a refusal as well as after an answer.
    EXPECT_EQ(b.current_session(), row.slot) << row.name;
  }
}

// Calls handle_frame directly, past the routing in on_ble_frame. An empty frame is then a decoding
// error rather than a request to start a session, and session types are refused as unexpected.
TEST(SoftBadgeFrames, HandleFrameTakesNoSessionFrames) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  EXPECT_EQ(raised([&] { b.handle_frame({}); }), (Raised{"WireFormatError", "frame too short"}));
  for (const std::int64_t type : {m::SESSION_MSG2, m::SESSION_DATA, m::EDHOC_MSG2, m::EDHOC_MSG4}) {
    // Room for two hex digits and the terminating zero.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(type));
    EXPECT_EQ(raised([&] { b.handle_frame(bare(type)); }), (Raised{"StateError", unexpected(hex, "CLAIMED")}));
  }
  // An enrollment in progress takes its hello on the primary link only.
  SoftBadgeBench fresh(false);
  const testing::BadgeLinkOrg& org = fresh.org;
  testing::ClaimConsole console(org, fresh.badge->begin_enrollment());
  const Bytes hello = console.hello();
  fresh.badge->select_session(1);
  EXPECT_EQ(raised([&] { fresh.badge->on_ble_frame(hello); }).second, "pairing and the claim come on the primary link");
  // The refusal on slot 1 must not use up the enrollment: the same hello bytes are accepted on
  // slot 0 right after.
  EXPECT_EQ(fresh.badge->state, BadgeState::ENROLL_AWAIT_HELLO);
  fresh.badge->select_session(0);
  const auto id = fresh.badge->on_ble_frame(hello);
  ASSERT_TRUE(id);
  EXPECT_EQ(wire::Frame::decode(*id).msg_type(), m::ENROLL_ID);
}

TEST(SoftBadgeFrames, FastPathRows) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  // end is the peer's side of the session: it seals the records sent to the badge and opens the
  // badge's answer.
  auto end = f.attach(f.peer(Scope::RELAY | Scope::OBSERVE));
  const auto mgmt = [&](const Bytes& record) { return end.seal(record, CH_MGMT); };
  // Puts the kind byte in front of the encoded command, the layout frame_fast relies on when it
  // decodes from byte 1 onward.
  const auto signed_cmd = [&](std::int64_t op, Bytes body) {
    Bytes record{m::MGMT_SIGNED_CMD};
    const Bytes cmd = f.org.command(f.owner_pub(), 1, op, std::move(body)).encode();
    record.insert(record.end(), cmd.begin(), cmd.end());
    return record;
  };
  // Sealed and delivered before the rows are tried, so its sequence number is already used when
  // the table offers it again.
  Bytes spent = mgmt({m::MGMT_CMD_CHALLENGE});
  ASSERT_TRUE(b.on_ble_frame(spent));
  Bytes tampered = mgmt({m::MGMT_GET_STATUS});
  tampered[5] ^= 1;  // a ciphertext byte
  struct Row {
    std::string name;
    Bytes frame;
    bool fast;
  };
  // Rows 3 and 4 are used by index further down, so a row inserted above them means changing those
  // indexes too.
  const std::vector<Row> rows = {
      {"empty", {}, false},
      {"not a frame", {1, 2, 3}, true},
      {"a pairing frame", pair_hello(), false},
      {"relay traffic", end.seal(Bytes{m::RELAY_CTAP, 0x81}, CH_RELAY), false},
      {"status", mgmt({m::MGMT_GET_STATUS}), true},
      {"attested status", mgmt({m::MGMT_ATTEST_STATUS}), true},
      {"plain find", mgmt({m::MGMT_FIND, 10, 1}), true},
      {"plain message", mgmt({m::MGMT_SHOW_MESSAGE}), true},
      {"command challenge", mgmt({m::MGMT_CMD_CHALLENGE}), false},
      {"empty record", mgmt({}), false},
      {"record that fails to open", tampered, true},
      {"spent sequence number", spent, true},
      {"signed find", mgmt(signed_cmd(m::MGMT_FIND, n::find_body(10, n::FIND_BEEP))), true},
      {"signed message", mgmt(signed_cmd(m::MGMT_SHOW_MESSAGE, n::message_body(3, std::string_view("x")))), true},
      {"signed release", mgmt(signed_cmd(m::MGMT_RELEASE, {0x00})), false},
      {"signed command that does not decode", mgmt({m::MGMT_SIGNED_CMD, 1, 0, 1}), false},
  };
  // Taken after the spent frame was delivered, so the loop compares against a sequence that has
  // already moved once.
  const auto recv = b.session()->recv_seq();
  for (const auto& row : rows) {
    EXPECT_EQ(b.frame_fast(row.frame), row.fast) << row.name;
    EXPECT_EQ(b.session()->recv_seq(), recv) << row.name;
  }
  // Nothing was consumed: the genuine frames still open in order.
  const auto status = b.on_ble_frame(rows[4].frame);
  ASSERT_TRUE(status);
  // The answer opens at the peer and starts with the kind byte of the request, so the status
  // record was really handled.
  EXPECT_EQ(end.open(*status).second[0], m::MGMT_GET_STATUS);

  // Without a session every session frame is fast, the relay channel's too.
  b.end_session();
  // This relay frame was not fast while the session was up. It is now, because frame_fast returns
  // before it looks at the channel.
  EXPECT_TRUE(b.frame_fast(rows[3].frame));
  // A frame with no fields gives the same result, as only its type is read when there is no
  // session.
  EXPECT_TRUE(b.frame_fast(bare(m::SESSION_DATA)));
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
