/*
 * Exercises the badge's answers to session records by sealing requests on a PC end, passing them
 * to the badge and opening what comes back. The tests separate three outcomes: a normal answer, an
 * error record sealed like one, and an exception with nothing sealed. They also check what
 * survives each outcome, such as sequence numbers, challenge nonces, the claim and a scheduled
 * release. The bench holds the badge, its key store, an organisation and a time authority; attach
 * or open puts a session into the current or given slot, and ask makes one round trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/status.h"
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

// Takes the first part by value so it can be extended and returned; the arguments of the caller
// stay unchanged.
Bytes cat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SoftBadgeRecords, NoSessionRefusedBeforeAnythingIsOpened) {
  SoftBadgeBench f;
  auto end = f.attach(f.peer(Scope::RELAY));
  // Sealed while the session still exists, so the frame is valid and the missing session is the
  // sole reason for the refusal.
  const Bytes frame = end.seal(records::encode(m::MGMT_GET_STATUS), CH_MGMT);
  f.badge->end_session();
  EXPECT_EQ(raised([&] { f.badge->handle_record(frame); }), (Raised{"StateError", "no session"}));
  // The BLE entry point must refuse in the same way as the record handler beneath it.
  EXPECT_EQ(raised([&] { f.badge->on_ble_frame(frame); }), (Raised{"StateError", "no session"}));
}

// Relay requests on slot 0, one after another in the same session, so each refusal also has to
// leave the channel usable for the next row.
TEST(SoftBadgeRecords, RelayRows) {
  SoftBadgeBench f;
  auto sess = f.open();
  auto& b = *f.badge;
  const Bytes sid = *b.session_id();
  // A complete SELECT: four header bytes, the length 5 and five bytes of application id. It passes
  // the filter, unlike the two-byte stub in the row above it.
  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x03, 0x08};
  // A second simulator, asked directly, supplies the expected answer. The relayed reply must match
  // it byte for byte after the kind.
  applets::SimulatedApplets direct;
  struct Row {
    std::string name;
    Bytes record;
    Bytes answer;
    bool reaches_applets;
  };
  const std::vector<Row> rows = {
      {"empty record", {}, {0x7F, 0x67, 0x00}, false},
      {"CTAP without a command byte", {m::RELAY_CTAP}, {0x7F, 0x67, 0x00}, false},
      {"management kind on the relay channel", {m::MGMT_GET_STATUS}, {0x7F, 0x6D, 0x00}, false},
      {"unknown kind", {0x33, 0x01}, {0x7F, 0x6D, 0x00}, false},
      {"confirm with a prefix of the id", cat({m::RELAY_CONFIRM}, ByteView(sid).first(31)), {0x7F, 0x69, 0x85}, false},
      {"confirm with the id and more", cat(cat({m::RELAY_CONFIRM}, sid), Bytes{0}), {0x7F, 0x69, 0x85}, false},
      {"ping", {m::RELAY_CTAP, applets::CTAPBLE_PING, 'h', 'i'}, {m::RELAY_CTAP, applets::CTAPBLE_PING, 'h', 'i'}, true},
      {"CTAP kind the filter refuses", {m::RELAY_CTAP, 0x90}, {m::RELAY_CTAP, applets::CTAPBLE_ERROR, 0x01}, false},
      {"APDU the filter refuses", {m::RELAY_CCID, 0x00, 0xB0, 0x00, 0x00}, {m::RELAY_CCID, 0x6D, 0x00}, false},
      {"truncated APDU", {m::RELAY_CCID, 0x00, 0xA4}, {m::RELAY_CCID, 0x67, 0x00}, false},
      {"PIV select", cat({m::RELAY_CCID}, select), cat({m::RELAY_CCID}, direct.on_apdu(select)), true},
  };
  for (const auto& row : rows) {
    // The counter tells a refusal by the badge from one by the applets: a filtered request must
    // leave it unchanged, and a relayed one raises it by exactly one.
    const int calls = f.applets->calls;
    EXPECT_EQ(f.ask(*sess->session, CH_RELAY, row.record), row.answer) << row.name;
    EXPECT_EQ(f.applets->calls, calls + (row.reaches_applets ? 1 : 0)) << row.name;
    // Neither applet traffic nor a wrong id may count as a confirmation.
    EXPECT_FALSE(b.relay_confirmed()) << row.name;
  }
  // The last byte reports whether the relay is enforced. It is 0 here and becomes 1 once the
  // badge's own switch is set, without a new session.
  EXPECT_EQ(f.ask(*sess->session, CH_RELAY, cat({m::RELAY_CONFIRM}, sid)), cat(cat({m::RELAY_CONFIRM}, sid), Bytes{0}));
  EXPECT_TRUE(b.relay_confirmed());
  b.local_enforce = true;
  EXPECT_EQ(f.ask(*sess->session, CH_RELAY, cat({m::RELAY_CONFIRM}, sid)), cat(cat({m::RELAY_CONFIRM}, sid), Bytes{1}));
}

TEST(SoftBadgeRecords, RelayOffThePrimarySlotIsRefused) {
  SoftBadgeBench f;
  f.open(0);
  // Opened last, so slot 1 is current and its session id is the one read below. Even the right id
  // is refused there.
  auto second = f.open(1);
  auto& b = *f.badge;
  const Bytes sid = *b.session_id();
  EXPECT_EQ(f.ask(*second->session, CH_RELAY, cat({m::RELAY_CONFIRM}, sid)), (Bytes{0x7F, 0x6D, 0x00}));
  EXPECT_EQ(f.ask(*second->session, CH_RELAY, Bytes{m::RELAY_CTAP, applets::CTAPBLE_PING}), (Bytes{0x7F, 0x6D, 0x00}));
  EXPECT_FALSE(b.relay_confirmed());
  // Management is served there as on slot 0.
  EXPECT_EQ(f.ask(*second->session, CH_MGMT, Bytes{m::MGMT_GET_STATUS})[0], m::MGMT_GET_STATUS);
}

// Frames that do not open leave the session as it was, while a sealed error record is a proper
// answer and takes its sequence number.
TEST(SoftBadgeRecords, OpenFailuresAnswerNothingAndRefusalsSpendNumbers) {
  SoftBadgeBench f;
  auto sess = f.open();
  auto& b = *f.badge;
  // This request uses number 0 on the management channel, so the frame sealed next carries number
  // 1, the one named in the replay error.
  EXPECT_EQ(f.ask(*sess->session, CH_MGMT, {}), (Bytes{0x7E, 0x67, 0x00}));
  const Bytes frame = sess->session->seal(records::encode(m::MGMT_CMD_CHALLENGE), CH_MGMT);
  Bytes tampered = frame;
  tampered[5] ^= 1;  // a ciphertext byte
  EXPECT_EQ(raised([&] { b.on_ble_frame(tampered); }).first, "CryptoError");
  // The genuine frame is still accepted after its tampered copy, so a failed open must not have
  // consumed the number.
  ASSERT_TRUE(b.on_ble_frame(frame));
  const auto nonce = b._cmd_nonce();
  EXPECT_EQ(raised([&] { b.on_ble_frame(frame); }), (Raised{"ReplayError", "stale seq 1 on channel 1"}));
  // The replay did not reach the challenge handler, which would have replaced the nonce.
  EXPECT_EQ(b._cmd_nonce(), nonce);
  // The error record and the refused frames moved nothing the next record needs.
  EXPECT_EQ(f.ask(*sess->session, CH_MGMT, Bytes{m::MGMT_GET_STATUS})[0], m::MGMT_GET_STATUS);
}

// A signed release has to be answered under the session that carried it, and that session is gone
// afterwards. The second round makes the seal fail and expects the release to happen all the same.
TEST(SoftBadgeRecords, ReleaseRunsAfterItsAnswerIsSealedEvenWhenSealingFails) {
  for (const bool exhausted : {false, true}) {
    SoftBadgeBench f;
    auto& b = *f.badge;
    // Starting the management channel at SEQ_LIMIT leaves the badge no number to seal its answer
    // with, while the PC's request still opens and the command runs.
    auto end = f.attach(f.peer(Scope::RELAY),
                        exhausted ? session::SeqMap{{CH_MGMT, session::SEQ_LIMIT}} : session::SeqMap{});
    // Kept from before the command, because the badge has no owner once the release has run and
    // the receipt is still to be checked.
    const Bytes owner_pub = f.owner_pub();
    // The command is bound to this nonce, so it must be requested before the command is made.
    const Bytes nonce = b._new_command_nonce();
    const Bytes cmd = f.org.command(f.owner_pub(), 1, m::MGMT_RELEASE, {0x00}, nonce).encode();
    const Bytes frame = end.seal(cat({m::MGMT_SIGNED_CMD}, cmd), CH_MGMT);
    if (exhausted) {
      EXPECT_EQ(raised([&] { b.on_ble_frame(frame); }).first, "StateError");
    } else {
      // Opening the answer with the PC's end shows that it was sealed under the old session,
      // although the badge has dropped that session by now.
      const auto [ch, plain] = end.open(*b.on_ble_frame(frame));
      ASSERT_EQ(plain[0], m::MGMT_SIGNED_CMD);
      const auto receipt = command::open_reply(owner_pub, cmd, ByteView(plain).subspan(1));
      EXPECT_EQ(receipt.result, Bytes{m::MGMT_RELEASE});
    }
    // From here on both rounds must agree: claim, owner, flag and session are gone, and a receipt
    // remains on the badge even if the PC got no answer.
    EXPECT_EQ(b.state, BadgeState::UNCLAIMED) << exhausted;
    EXPECT_FALSE(b.owner) << exhausted;
    EXPECT_FALSE(b._releasing) << exhausted;
    EXPECT_FALSE(b.session()) << exhausted;
    EXPECT_TRUE(b.release_receipt()) << exhausted;
  }
}

// A release whose own handling threw must be dropped. If its flag stayed set, the next harmless
// request would wipe the claim.
TEST(SoftBadgeRecords, AReleaseWhoseAnswerFailedNeverRunsLater) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  auto end = f.attach(f.peer(Scope::RELAY));
  const Bytes nonce = b._new_command_nonce();
  const Bytes cmd = f.org.command(f.owner_pub(), 1, m::MGMT_RELEASE, {0x00}, nonce).encode();
  // The receipt cannot be signed once the hook ran: the request leaves with
  // the key store's error, unanswered.
  f.on_commit = [&] { f.store->remove(OWNER_HANDLE); };
  EXPECT_EQ(raised([&] { b.on_ble_frame(end.seal(cat({m::MGMT_SIGNED_CMD}, cmd), CH_MGMT)); }).first,
            "KeyStoreError");
  // Checked before the next record, since that record would be the one to trigger a release left
  // pending.
  EXPECT_FALSE(b._releasing);
  // The next record is answered and the badge keeps its claim.
  EXPECT_EQ(f.ask(end, CH_MGMT, Bytes{m::MGMT_CMD_CHALLENGE}).size(), 17u);
  EXPECT_EQ(b.state, BadgeState::CLAIMED);
  EXPECT_TRUE(b.session());
}

// The first three are organisation peers, each adding a scope to the one before. PAIRED is a PC
// paired by its owner, with no organisation credential.
enum class Peer { RELAY, OBSERVE, OPS, PAIRED };

PeerCred peer_of(const SoftBadgeBench& f, Peer p) {
  switch (p) {
    case Peer::RELAY: return f.peer(Scope::RELAY);
    case Peer::OBSERVE: return f.peer(Scope::RELAY | Scope::OBSERVE);
    case Peer::OPS: return f.peer(Scope::RELAY | Scope::OBSERVE | Scope::OPS);
    case Peer::PAIRED: return pairing::PairedPeer{f.pc->public_key()};
  }
  // Not reached for the four listed values; it gives the function a result on every path after the
  // switch.
  return f.peer(Scope::RELAY);
}

// One request per row, with the claim state and the peer that decide its answer. Several rows
// differ in just one of these, which pins the order of the checks: state before scope, and scope
// before body.
TEST(SoftBadgeManagement, RequestRows) {
  struct Row {
    std::string name;
    bool claimed;
    Peer peer;
    Bytes record;
    Bytes answer;          // exact, unless `kind` is set
    std::int64_t kind = -1;  // the answer's kind when its body varies
    std::size_t size = 0;    // and then its whole length, when fixed
  };
  // Ten seconds of find are acknowledged with the byte 10.
  const Bytes find = cat({m::MGMT_FIND}, n::find_body(10, n::FIND_BEEP));
  // The message number 7 comes back as four bytes, high byte first: 0, 0, 0, 7.
  const Bytes message = cat({m::MGMT_SHOW_MESSAGE}, n::message_body(7, std::string_view("hi")));
  const std::vector<Row> rows = {
      {"status without observe", true, Peer::RELAY, {m::MGMT_GET_STATUS}, {0x7E, 0x69, 0x82}},
      {"status on an unclaimed badge", false, Peer::OBSERVE, {m::MGMT_GET_STATUS, 9}, {}, m::MGMT_GET_STATUS, 60},
      {"status to a paired PC", false, Peer::PAIRED, {m::MGMT_GET_STATUS}, {}, m::MGMT_GET_STATUS, 60},
      {"attest before a claim, scope not asked", false, Peer::RELAY, cat({m::MGMT_ATTEST_STATUS}, Bytes(16, 1)),
       {0x7E, 0x69, 0x85}},
      {"attest without observe", true, Peer::RELAY, cat({m::MGMT_ATTEST_STATUS}, Bytes(16, 1)), {0x7E, 0x69, 0x82}},
      {"attest nonce of 15", true, Peer::OBSERVE, cat({m::MGMT_ATTEST_STATUS}, Bytes(15, 1)), {0x7E, 0x6A, 0x80}},
      {"attest nonce of 65", true, Peer::OBSERVE, cat({m::MGMT_ATTEST_STATUS}, Bytes(65, 1)), {0x7E, 0x6A, 0x80}},
      {"attest nonce of 16", true, Peer::OBSERVE, cat({m::MGMT_ATTEST_STATUS}, Bytes(16, 1)), {}, m::MGMT_ATTEST_STATUS},
      {"attest nonce of 64", true, Peer::OBSERVE, cat({m::MGMT_ATTEST_STATUS}, Bytes(64, 1)), {}, m::MGMT_ATTEST_STATUS},
      {"signed command before a claim", false, Peer::OBSERVE, {m::MGMT_SIGNED_CMD, 1, 2}, {0x7E, 0x69, 0x85}},
      {"membership before a claim", false, Peer::OBSERVE, {m::MGMT_INSTALL_MEMBERSHIP}, {0x7E, 0x69, 0x85}},
      {"membership that does not decode", true, Peer::RELAY, {m::MGMT_INSTALL_MEMBERSHIP, 1}, {0x7E, 0x6A, 0x80}},
      {"vendor without a command byte", true, Peer::OPS, {m::MGMT_VENDOR}, {0x7E, 0x67, 0x00}},
      {"vendor info, sub-command 0", true, Peer::OBSERVE, {m::MGMT_VENDOR, applets::VENDOR_INFO},
       cat({m::MGMT_VENDOR, applets::VENDOR_INFO}, wire::bytes_of("simulated-talvenor-info"))},
      {"vendor crash inject without ops", true, Peer::OBSERVE, {m::MGMT_VENDOR, applets::VENDOR_CRASH, 3},
       {0x7E, 0x69, 0x82}},
      {"vendor crash inject with ops", true, Peer::OPS, {m::MGMT_VENDOR, applets::VENDOR_CRASH, 3},
       {m::MGMT_VENDOR, applets::VENDOR_CRASH, 0x00}},
      {"vendor command the rules do not list", true, Peer::OPS, {m::MGMT_VENDOR, 0xC8}, {0x7E, 0x69, 0x85}},
      {"ext load settings", false, Peer::OBSERVE, {m::MGMT_EXT_APDU, 0x00, 0xC2, 0x00, 0x00},
       {m::MGMT_EXT_APDU, 0x90, 0x00}},
      {"ext set time without ops", true, Peer::OBSERVE, {m::MGMT_EXT_APDU, 0x00, 0xCC, 0x00, 0x00},
       {0x7E, 0x69, 0x82}},
      {"ext the rules do not list", true, Peer::OPS, {m::MGMT_EXT_APDU, 0x00, 0xA1, 0x00, 0x00}, {0x7E, 0x69, 0x85}},
      {"ext shorter than a header", true, Peer::OPS, {m::MGMT_EXT_APDU, 0x00, 0xC2}, {0x7E, 0x67, 0x00}},
      {"clock challenge", true, Peer::RELAY, {m::MGMT_CLOCK_CHALLENGE, 5}, {}, m::MGMT_CLOCK_CHALLENGE, 17},
      {"command challenge", false, Peer::PAIRED, {m::MGMT_CMD_CHALLENGE}, {}, m::MGMT_CMD_CHALLENGE, 17},
      {"proposed time of 7 bytes", false, Peer::PAIRED, cat({m::MGMT_PROPOSE_TIME}, Bytes(7, 0)), {0x7E, 0x6A, 0x80}},
      {"proposed time of 9 bytes", false, Peer::PAIRED, cat({m::MGMT_PROPOSE_TIME}, Bytes(9, 0)), {0x7E, 0x6A, 0x80}},
      {"proposed time on a claimed badge", true, Peer::OBSERVE, cat({m::MGMT_PROPOSE_TIME}, wire::u64(ORG_NOW)),
       {m::MGMT_PROPOSE_TIME, 2}},
      {"clock envelope that does not decode, claimed", true, Peer::RELAY, {m::MGMT_SET_CLOCK, 1}, {0x7E, 0x6A, 0x80}},
      {"clock envelope that does not decode, unclaimed", false, Peer::PAIRED, {m::MGMT_SET_CLOCK, 1},
       {0x7E, 0x6A, 0x80}},
      {"plain find from a paired PC", false, Peer::PAIRED, find, {m::MGMT_FIND, 10}},
      {"plain message from a paired PC", false, Peer::PAIRED, message, {m::MGMT_SHOW_MESSAGE, 0, 0, 0, 7}},
      {"plain find on a claimed badge", true, Peer::PAIRED, find, {0x7E, 0x69, 0x85}},
      {"plain find from an organisation PC", false, Peer::OBSERVE, find, {0x7E, 0x69, 0x85}},
      {"malformed plain find", false, Peer::PAIRED, {m::MGMT_FIND, 61, 1}, {0x7E, 0x6A, 0x80}},
      {"malformed plain message", false, Peer::PAIRED, {m::MGMT_SHOW_MESSAGE, 0, 0, 0, 0, 0, 'x'}, {0x7E, 0x6A, 0x80}},
      {"plain release", true, Peer::OPS, {m::MGMT_RELEASE, 0}, {0x7E, 0x6D, 0x00}},
      {"plain policy", true, Peer::OPS, {m::MGMT_SET_POLICY}, {0x7E, 0x6D, 0x00}},
      {"plain deny", true, Peer::OPS, {m::MGMT_DENY_DURER}, {0x7E, 0x6D, 0x00}},
      {"an error record", true, Peer::OPS, {m::MGMT_ERROR, 0x90, 0x00}, {0x7E, 0x6D, 0x00}},
      {"a relay kind", true, Peer::OPS, {m::RELAY_CTAP, 0x81}, {0x7E, 0x6D, 0x00}},
  };
  for (const auto& row : rows) {
    // Management must not depend on the slot, so each row runs on both, with a fresh bench each
    // time because some requests change the badge.
    for (const std::int64_t slot : {0, 1}) {
      SoftBadgeBench f(row.claimed);
      // Selected before attaching, so the session lands in the slot under test.
      f.badge->select_session(slot);
      auto end = f.attach(peer_of(f, row.peer));
      const Bytes answer = f.ask(end, CH_MGMT, row.record);
      // Answers holding a nonce, a signature or the status differ from run to run or are long, so
      // those rows give a kind and the rest compare the exact bytes.
      if (row.kind < 0) {
        EXPECT_EQ(answer, row.answer) << row.name << " slot " << slot;
      } else {
        ASSERT_FALSE(answer.empty()) << row.name;
        EXPECT_EQ(answer[0], row.kind) << row.name << " slot " << slot;
        // Zero means the length is not fixed, as with an attested status.
        if (row.size) {
          EXPECT_EQ(answer.size(), row.size) << row.name << " slot " << slot;
        }
      }
    }
  }
}

// The nonce sent to the PC must be the one the badge will later accept, so both challenges are
// compared with the badge's own state.
TEST(SoftBadgeManagement, ChallengesArmTheirSlot) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  auto end = f.attach(f.peer(Scope::RELAY));
  const Bytes cmd = f.ask(end, CH_MGMT, Bytes{m::MGMT_CMD_CHALLENGE});
  // The first byte is the kind, and the nonce is what follows.
  EXPECT_EQ(b._cmd_nonce(), Bytes(cmd.begin() + 1, cmd.end()));
  const Bytes clk = f.ask(end, CH_MGMT, Bytes{m::MGMT_CLOCK_CHALLENGE});
  EXPECT_TRUE(b.clock.take_nonce(ByteView(clk).subspan(1)));
  b.select_session(1);
  // Command nonces are kept per slot: one handed out on slot 0 must not admit a command on slot 1.
  EXPECT_FALSE(b._cmd_nonce());
}

TEST(SoftBadgeManagement, AttestedStatusVerifiesUnderTheOwnerKey) {
  SoftBadgeBench f;
  auto end = f.attach(f.peer(Scope::RELAY | Scope::OBSERVE));
  // The shortest and the longest nonce the badge accepts.
  for (const std::size_t len : {std::size_t{16}, std::size_t{64}}) {
    const Bytes nonce(len, 0x5A);
    const Bytes answer = f.ask(end, CH_MGMT, cat({m::MGMT_ATTEST_STATUS}, nonce));
    const status::StatusRecord record = status::open_attested(f.owner_pub(), nonce, ByteView(answer).subspan(1));
    EXPECT_EQ(record.state, "claimed");
    EXPECT_EQ(record.org_id, "acme");
    // The same answer checked against another nonce must fail. This is what ties an attested
    // status to the request and keeps an old one from being presented again.
    EXPECT_EQ(raised([&] { status::open_attested(f.owner_pub(), Bytes(len, 0x5B), ByteView(answer).subspan(1)); })
                  .first,
              "CryptoError");
  }
}

// Before the claim an envelope from the time authority sets the clock; afterwards the
// organisation's envelope does.
TEST(SoftBadgeManagement, ClockEnvelopesBeforeAndAfterTheClaim) {
  SoftBadgeBench unclaimed(false);
  auto end = unclaimed.attach(pairing::PairedPeer{unclaimed.pc->public_key()});
  const Bytes nonce = unclaimed.ask(end, CH_MGMT, Bytes{m::MGMT_CLOCK_CHALLENGE});
  // Made for the nonce just handed out, with the kind byte cut off. An envelope for any other
  // nonce would be refused.
  const Bytes envelope = unclaimed.authority.envelope(ORG_NOW, ByteView(nonce).subspan(1));
  EXPECT_EQ(unclaimed.ask(end, CH_MGMT, cat({m::MGMT_SET_CLOCK}, envelope)), (Bytes{m::MGMT_SET_CLOCK, 0}));
  // The bench's counter has not moved since, so the local time is exactly the one in the envelope.
  EXPECT_EQ(unclaimed.badge->_local_now(), Seconds(ORG_NOW));
  // The nonce is spent: the same envelope again is refused.
  EXPECT_EQ(unclaimed.ask(end, CH_MGMT, cat({m::MGMT_SET_CLOCK}, envelope)), (Bytes{0x7E, 0x6A, 0x80}));

  SoftBadgeBench claimed;
  auto c = claimed.attach(claimed.peer(Scope::RELAY));
  EXPECT_EQ(claimed.ask(c, CH_MGMT, cat({m::MGMT_SET_CLOCK}, claimed.org.envelope(ORG_NOW).encode())),
            (Bytes{m::MGMT_SET_CLOCK, 2}));
  // The time authority's envelope is no organisation clock.
  EXPECT_EQ(claimed.ask(c, CH_MGMT, cat({m::MGMT_SET_CLOCK}, claimed.authority.envelope(ORG_NOW + 5, {}))),
            (Bytes{0x7E, 0x6A, 0x80}));
}

// A badge built without management handlers or without a notifier must say so, even to a peer with
// the scopes for the request.
TEST(SoftBadgeManagement, MissingHandlersAnswerUnsupportedBeforeTheBody) {
  SoftBadgeBench bare(true, false, false);
  auto end = bare.attach(bare.peer(Scope::RELAY | Scope::OBSERVE | Scope::OPS));
  // With handlers present, the first two records would be malformed and the third would have no
  // rule. The same 6D 00 for each shows that the handler check comes first.
  for (const Bytes& record : {Bytes{m::MGMT_VENDOR}, Bytes{m::MGMT_EXT_APDU, 0x00}, Bytes{m::MGMT_VENDOR, 0xC9}}) {
    EXPECT_EQ(bare.ask(end, CH_MGMT, record), (Bytes{0x7E, 0x6D, 0x00}));
  }
  SoftBadgeBench quiet(false, true, false);
  auto paired = quiet.attach(pairing::PairedPeer{quiet.pc->public_key()});
  // A well-formed find from a paired PC on an unclaimed badge passes the other checks, so what
  // remains is the missing notifier.
  EXPECT_EQ(quiet.ask(paired, CH_MGMT, cat({m::MGMT_FIND}, n::find_body(10, n::FIND_BEEP))), (Bytes{0x7E, 0x6D, 0x00}));
  // A malformed body is still refused as such first.
  EXPECT_EQ(quiet.ask(paired, CH_MGMT, Bytes{m::MGMT_FIND, 1}), (Bytes{0x7E, 0x6A, 0x80}));
}

// A failing key store is the badge's own trouble and not a refusal, so it leaves as an exception
// and the PC gets no answer.
TEST(SoftBadgeManagement, AKeyStoreFailureLeavesWithNothingSealed) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  auto end = f.attach(f.peer(Scope::RELAY | Scope::OBSERVE));
  // Removes the owner key but not the claim, so the request passes the state, scope and nonce
  // checks and fails at the signature.
  f.store->remove(OWNER_HANDLE);
  EXPECT_EQ(raised([&] { b.on_ble_frame(end.seal(cat({m::MGMT_ATTEST_STATUS}, Bytes(16, 1)), CH_MGMT)); }).first,
            "KeyStoreError");
  // The request's number was spent; the PC's next record is still taken.
  EXPECT_EQ(f.ask(end, CH_MGMT, Bytes{m::MGMT_CLOCK_CHALLENGE}).size(), 17u);
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
