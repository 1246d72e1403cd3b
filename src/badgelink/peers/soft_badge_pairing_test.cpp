/*
 * Drives a SoftBadge through PC pairing by calling its handlers directly with frames from a real
 * DurerPairing, so both ends compute their own code, session and ticket. A pairing moves through
 * the phases reveal, code and choose: the PC's hello opens it, its reveal yields the code, the
 * owner types that code and then picks how many days the PC is remembered. The ending frame is
 * kept on the badge until the PC side finishes with it. Time is a plain counter in the fixture, so
 * timeouts, locks and expiries are stepped to the exact second. The tests reach into badge fields
 * such as _pair and _pair_done to check what a refusal left behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/peers/soft_badge.h"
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
// The value raised() gives when the callable throws nothing, so one comparison covers success rows
// and refusal rows alike.
const Raised kOk = {"none", ""};
constexpr std::uint64_t PC_TIME = ORG_NOW;

// Minimal applet side for the badge: pairing needs a handler object but sends it no relay traffic,
// so the replies can stay empty.
class CountingApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override { ++resets; }
  int resets = 0;
};

// The PC end of one pairing attempt, with a fixed wall clock. Passing an existing machine key
// makes a second attempt by the same machine, while leaving it out generates a new key and
// therefore a different PC.
struct Pc {
  explicit Pc(std::string name = "desk-pc", std::uint64_t now = PC_TIME,
              std::shared_ptr<const crypto::PrivateKey> machine = nullptr)
      : key(machine ? machine : std::make_shared<const crypto::PrivateKey>(crypto::generate_p256())),
        pub(crypto::public_bytes(*key)),
        pairing(credential::Signer(key), pub,
                durer_pairing::PairingOptions{.name = std::move(name), .clock = [now] { return now; }}) {}
  // The order of these three members matters: pub is computed from key, and pairing is built from
  // both, and C++ initialises members in declaration order.
  std::shared_ptr<const crypto::PrivateKey> key;
  Bytes pub;
  durer_pairing::DurerPairing pairing;
};

// One badge with its own key store and a hand-driven clock. The helpers stop at successive phases,
// so a test can start from the phase it is about.
struct Fixture {
  Fixture() {
    // The clock lambda captures this and reads mono on each call, so a test moves badge time by
    // changing mono. Copying or moving the fixture would leave the lambda pointing at the old
    // object.
    badge = std::make_unique<SoftBadge>(
        store, kMac, SoftBadgeOptions{.clock = [this] { return mono; }, .applets = applets});
  }
  // The handler takes both the decoded frame and the raw bytes it came from, so the two must stem
  // from the same encoding. The result is the badge's key frame, which the PC needs for its
  // reveal.
  Bytes hello(Pc& pc) {
    const Bytes raw = pc.pairing.hello();
    return badge->_pair_hello(wire::Frame::decode(raw), raw);
  }
  void reveal(Pc& pc, const Bytes& key) {
    const Bytes raw = pc.pairing.reveal(key);
    badge->_pair_reveal(wire::Frame::decode(raw), raw);
  }
  // The hello is evaluated first as an argument, and its key frame then feeds the reveal.
  // Afterwards both ends hold the same six-digit code.
  void to_code(Pc& pc) { reveal(pc, hello(pc)); }
  void to_choose(Pc& pc) {
    to_code(pc);
    // ASSERT_TRUE returns from this helper only, so a failure here is recorded but the calling
    // test carries on.
    ASSERT_TRUE(badge->pair_enter_code(*pc.pairing.code));
  }
  // The sealed body of the badge's last PAIR_DONE, opened with the pairing's key.
  wire::TlvFields done_body(const SecretBytes& z, const Bytes& th) {
    const wire::Frame f = wire::Frame::decode(*badge->_pair_done);
    return wire::decode_tlv(
        channel::open_(z, th, wire::bytes_of(p::DONE_INFO), m::PAIR_DONE, f.get(m::P_CIPHERTEXT)));
  }

  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<CountingApplets> applets = std::make_shared<CountingApplets>();
  // Monotonic seconds. Starting above zero keeps a lock deadline such as 500 + 60 = 560 distinct
  // from the value 0 that _pair_locked_until has when no lock was set.
  std::int64_t mono = 500;
  std::unique_ptr<SoftBadge> badge;
};

// Builds a hello by hand, because DurerPairing would not emit the malformed ones. A name or time
// of nullopt leaves the tag out altogether, which differs from sending it empty.
Bytes hello_frame(const Bytes& pub, Bytes commit, std::optional<Bytes> name, std::optional<Bytes> time) {
  wire::Fields fields = {{m::P_MACHINE_PUB, pub}, {m::P_COMMIT, std::move(commit)}};
  if (name) fields[m::P_NAME] = *name;
  if (time) fields[m::P_TIME] = *time;
  return wire::Frame(m::PAIR_HELLO, fields).encode();
}

// The whole path once: pair, remember for 30 days, then come back with the ticket instead of a
// code.
TEST(SoftBadgePairing, RememberedPcThenTicketSession) {
  Fixture f;
  auto& b = *f.badge;
  Pc pc;
  const Bytes key = f.hello(pc);
  EXPECT_EQ(wire::Frame::decode(key).get(m::P_ALLOWS), Bytes{p::ALLOW_REMEMBER});
  // The pairing key lives in the store between hello and reveal. The reveal uses it and removes
  // it, so it is gone by the code phase.
  EXPECT_TRUE(f.store->exists(PAIR_HANDLE));
  f.reveal(pc, key);
  EXPECT_FALSE(f.store->exists(PAIR_HANDLE));
  EXPECT_EQ(b._pair->phase, "code");
  EXPECT_EQ(b._pair->code, pc.pairing.code);
  EXPECT_EQ(b.pairing_prompt()->tries_left, 3);
  // The owner may type the code in groups: for 123456 the badge is given " 123-", a tab and "456
  // ", and still accepts it because separators are dropped before comparing.
  EXPECT_TRUE(b.pair_enter_code(" " + pc.pairing.code->substr(0, 3) + "-\t" + pc.pairing.code->substr(3) + " "));
  EXPECT_EQ(b._pair->phase, "choose");
  // The prompt shows the date the default choice would give: the PC's time plus 30 days of 86400
  // seconds, which is 2592000 seconds later.
  EXPECT_EQ(b.pairing_prompt()->remember_until, Seconds(PC_TIME) + 30 * 86400);

  // Another slot is made current before the choice, to show that the pairing's session goes to
  // slot 0 and the owner's selection is restored.
  b.select_session(1);
  b.pair_choose(30);
  EXPECT_EQ(b._cur, 1);  // slot 0 got the session, slot 1 is current again
  EXPECT_FALSE(b._pair);
  const std::optional<Bytes> done = b.pairing_result();
  ASSERT_TRUE(done);
  // The PC opens the ending frame with its own keys, so the matching days, ticket and session id
  // below show that both ends derived the same secrets.
  const durer_pairing::PairingResult result = pc.pairing.finish(*done);
  EXPECT_EQ(result.days, 30);
  ASSERT_TRUE(result.ticket && result.k_ticket);
  const p::Ticket ticket = p::Ticket::decode(*result.ticket);
  EXPECT_EQ(ticket.not_before, PC_TIME);  // a badge without time takes the PC's
  EXPECT_EQ(ticket.not_after, PC_TIME + 30 * 86400);
  // The badge had no time of its own and now keeps the PC's. The counter has not moved since, so
  // the local time equals it exactly.
  EXPECT_EQ(b._local_now(), Seconds(PC_TIME));
  EXPECT_EQ(b._slots[0].session_id, result.session_id);
  EXPECT_EQ(b.paired_recent.size(), 1u);
  EXPECT_EQ(b.paired_recent[0].name, "desk-pc");
  EXPECT_EQ(b.paired_recent[0].not_after, Seconds(PC_TIME) + 30 * 86400);

  // The remembered PC comes back with its ticket.
  b.select_session(0);
  paired_plugin::PairedPlugin again(credential::Signer(pc.key), pc.pub, *result.ticket, *result.k_ticket,
                                    paired_plugin::PairedOptions{.clock = [] { return PC_TIME + 60; }});
  // Stands in for the radio link by routing on the frame type: the ticket login first asks for a
  // session, then sends its second handshake message. Anything else is a failure of the test.
  auto link = [&](const Bytes& frame) -> std::optional<Bytes> {
    const wire::Frame fr = wire::Frame::decode(frame);
    if (fr.msg_type() == m::PAIR_SESSION) return b.start_session(true);
    if (fr.msg_type() == m::SESSION_MSG2) return b.handle_session_msg2(frame);
    throw StateError("unexpected frame");
  };
  const auto sess = again.open_session(link);
  EXPECT_EQ(b.session_id(), sess->session_id);
  EXPECT_FALSE(b.pairing_result());  // the session start dropped it
}

// Each row changes one field of an otherwise valid hello. A refusal must leave neither a pairing
// nor a stored key, or the next PC would find the badge busy.
TEST(SoftBadgePairing, HelloRows) {
  const Pc pc;
  const Bytes commit(32, 0xC0);
  const Bytes time = wire::u64(PC_TIME);
  struct Row {
    std::string name;
    Bytes frame;
    Raised expected;
  };
  // Right length and right leading byte for an uncompressed P-256 point, but coordinates of
  // repeated 0x04 that do not satisfy the curve equation. This gets past the width check and
  // reaches the curve check.
  Bytes off_curve(65, 0x04);
  const std::vector<Row> rows = {
      {"commit of 31", hello_frame(pc.pub, Bytes(31, 1), std::nullopt, time), {"WireFormatError", "bad pairing hello"}},
      {"commit of 33", hello_frame(pc.pub, Bytes(33, 1), std::nullopt, time), {"WireFormatError", "bad pairing hello"}},
      {"name of 33", hello_frame(pc.pub, commit, Bytes(33, 'n'), time), {"WireFormatError", "bad pairing hello"}},
      {"time of 7", hello_frame(pc.pub, commit, std::nullopt, Bytes(7, 0)), {"WireFormatError", "u64 width"}},
      {"time of 9", hello_frame(pc.pub, commit, std::nullopt, Bytes(9, 0)), {"WireFormatError", "u64 width"}},
      {"no time", hello_frame(pc.pub, commit, std::nullopt, std::nullopt), {"WireFormatError", "missing required tag 4"}},
      {"point of 64", hello_frame(Bytes(64, 4), commit, std::nullopt, time), {"WireFormatError", ""}},
      {"off the curve", hello_frame(off_curve, commit, std::nullopt, time), {"CryptoError", "public key not on curve"}},
      {"name of 32", hello_frame(pc.pub, commit, Bytes(32, 'n'), time), kOk},
      {"no name", hello_frame(pc.pub, commit, std::nullopt, time), kOk},
      {"invalid utf-8", hello_frame(pc.pub, commit, Bytes{'a', 0xC3, 'b', 0xFF}, time), kOk},
  };
  // A fresh badge for each row, since an accepted hello would make the following row fail with a
  // pairing in progress.
  for (const auto& row : rows) {
    Fixture f;
    auto& b = *f.badge;
    const Raised got = raised([&] { b._pair_hello(wire::Frame::decode(row.frame), row.frame); });
    EXPECT_EQ(got.first, row.expected.first) << row.name;
    // An empty expected message means only the error type is compared. The success rows have an
    // empty message too.
    if (!row.expected.second.empty()) {
      EXPECT_EQ(got.second, row.expected.second) << row.name;
    }
    EXPECT_EQ(b._pair.has_value(), row.expected == kOk) << row.name;
    EXPECT_EQ(f.store->exists(PAIR_HANDLE), row.expected == kOk) << row.name;
  }
  Fixture f;
  const Bytes bad_name = hello_frame(pc.pub, commit, Bytes{'a', 0xC3, 'b', 0xFF}, time);
  f.badge->_pair_hello(wire::Frame::decode(bad_name), bad_name);
  // Invalid UTF-8 is replaced, not refused: 0xC3 is a lead byte without its continuation and 0xFF
  // is never valid, so each becomes U+FFFD. The literal is split before the b because "\xBDb"
  // would be read as one hex escape.
  EXPECT_EQ(f.badge->_pair->name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  Fixture off;
  // The owner's switch is checked against a hello that is otherwise accepted, so the refusal can
  // come from nothing else.
  off.badge->owner_pairing_off = true;
  const Bytes ok = hello_frame(pc.pub, commit, std::nullopt, time);
  EXPECT_EQ(raised([&] { off.badge->_pair_hello(wire::Frame::decode(ok), ok); }),
            (Raised{"ScopeDenied", "this badge does not pair without its organisation"}));
}

// Who may displace a running pairing: the same machine key at once, another PC after a stall in
// the reveal phase, and anyone after expiry.
TEST(SoftBadgePairing, TakeOverRows) {
  Fixture f;
  auto& b = *f.badge;
  Pc a, b_pc("other-pc");
  f.to_code(a);
  // The first pairing already shows a code, so a stranger must not be able to replace what the
  // owner is reading.
  EXPECT_EQ(raised([&] { f.hello(b_pc); }), (Raised{"StateError", "a pairing is in progress"}));
  Pc a_again("desk-pc", PC_TIME, a.key);  // the same machine, a new attempt
  EXPECT_EQ(raised([&] { f.hello(a_again); }), kOk);
  // The take-over starts from the beginning, although the earlier attempt had already reached its
  // code.
  EXPECT_EQ(b._pair->phase, "reveal");
  EXPECT_FALSE(b._pair_done);  // a take-over sends nothing

  // A stalled reveal gives way after 10 seconds, not 9.
  f.mono += 9;
  EXPECT_EQ(raised([&] { f.hello(b_pc); }), (Raised{"StateError", "a pairing is in progress"}));
  // Ten seconds have now passed since the hello of a_again, and no reveal came.
  f.mono += 1;
  EXPECT_EQ(raised([&] { f.hello(b_pc); }), kOk);
  EXPECT_EQ(b._pair->machine_pub, b_pc.pub);

  // An expired pairing is replaced without an ending frame.
  Pc b_again("other-pc", PC_TIME, b_pc.key);  // one attempt per PC-side object
  // The key is the one that holds the pairing, so this hello takes over at once. The reveal then
  // brings it to the code phase, where the next check needs it.
  f.reveal(b_again, f.hello(b_again));
  f.mono += 121;
  Pc c("third");
  EXPECT_EQ(raised([&] { f.hello(c); }), kOk);
  EXPECT_FALSE(b._pair_done);
}

// A reveal that cannot be parsed costs nothing, while one that contradicts the commitment ends the
// pairing.
TEST(SoftBadgePairing, RevealRows) {
  Fixture f;
  auto& b = *f.badge;
  Pc pc;
  const Bytes key = f.hello(pc);
  const Bytes reveal = pc.pairing.reveal(key);
  const wire::Frame good = wire::Frame::decode(reveal);
  wire::Fields no_sig = good.fields();
  // Without its signature the frame fails on a missing tag before the pairing is touched, so the
  // phase and the stored key stay as they were.
  no_sig.erase(m::P_SIG);
  const Bytes partial = wire::Frame(m::PAIR_REVEAL, no_sig).encode();
  EXPECT_EQ(raised([&] { b._pair_reveal(wire::Frame::decode(partial), partial); }),
            (Raised{"WireFormatError", "missing required tag 3"}));
  EXPECT_EQ(b._pair->phase, "reveal");
  EXPECT_TRUE(f.store->exists(PAIR_HANDLE));

  wire::Fields wrong_nonce = good.fields();
  // The hello committed to a different nonce. Ending the pairing here stops a PC from trying
  // further nonces until the code suits it.
  wrong_nonce[m::P_NONCE] = Bytes(16, 0);
  const Bytes bad = wire::Frame(m::PAIR_REVEAL, wrong_nonce).encode();
  EXPECT_EQ(raised([&] { b._pair_reveal(wire::Frame::decode(bad), bad); }),
            (Raised{"CredentialError", "the reveal does not match the commitment"}));
  EXPECT_FALSE(b._pair);
  EXPECT_FALSE(f.store->exists(PAIR_HANDLE));
  EXPECT_FALSE(b._pair_done);
  // Even the correct reveal is now refused, because the pairing and its key are gone. The PC has
  // to start again with a new hello.
  EXPECT_EQ(raised([&] { b._pair_reveal(good, reveal); }),
            (Raised{"StateError", "no pairing waiting for its reveal"}));

  // The partial reveal left the pairing able to finish.
  Fixture g;
  Pc pc2;
  const Bytes key2 = g.hello(pc2);
  const Bytes reveal2 = pc2.pairing.reveal(key2);
  wire::Fields part2 = wire::Frame::decode(reveal2).fields();
  part2.erase(m::P_SIG);
  const Bytes partial2 = wire::Frame(m::PAIR_REVEAL, part2).encode();
  EXPECT_THROW(g.badge->_pair_reveal(wire::Frame::decode(partial2), partial2), WireFormatError);
  g.badge->_pair_reveal(wire::Frame::decode(reveal2), reveal2);
  EXPECT_EQ(g.badge->_pair->code, pc2.pairing.code);
  EXPECT_EQ(g.badge->_pair->code->size(), 6u);
  EXPECT_FALSE(g.badge->_pair->signed_time);  // no clock in the reveal

  // A clock envelope for another nonce: the reveal passes, unsigned.
  Fixture h;
  Pc pc3;
  const Bytes key3 = h.hello(pc3);
  wire::Fields with_clock = wire::Frame::decode(pc3.pairing.reveal(key3)).fields();
  testing::TestTimeAuthority authority;
  // The envelope is made for a nonce of sixteen 9s, not for the one of this pairing. The time is
  // therefore not counted as signed, but the pairing itself goes on.
  with_clock[m::P_CLOCK] = authority.envelope(PC_TIME, Bytes(16, 9));
  const Bytes clocked = wire::Frame(m::PAIR_REVEAL, with_clock).encode();
  h.badge->_pair_reveal(wire::Frame::decode(clocked), clocked);
  EXPECT_EQ(h.badge->_pair->signed_time, false);
}

// Three wrong codes end the pairing and lock new ones for 60 seconds. A code of the wrong shape
// costs a try just like wrong digits.
TEST(SoftBadgePairing, CodeRowsAndLockout) {
  Fixture f;
  auto& b = *f.badge;
  Pc pc;
  f.to_code(pc);
  const std::string code = *pc.pairing.code;
  // Too short with five digits, too long with seven, and six characters of which the last is a
  // letter.
  const std::vector<std::string> wrong = {code.substr(0, 5), code + "1", code.substr(0, 5) + "a"};
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    // Read before each attempt, so the prompt shows 3, 2 and 1. The -1 stands for a missing prompt
    // and makes the row fail without dereferencing an empty optional.
    EXPECT_EQ(b.pairing_prompt() ? b.pairing_prompt()->tries_left : -1, static_cast<int>(3 - i));
    EXPECT_FALSE(b.pair_enter_code(wrong[i]));
  }
  EXPECT_FALSE(b._pair);
  ASSERT_TRUE(b._pair_done);
  try {
    // The ending is sealed, so the PC learns the reason only by opening it with the pairing's
    // keys; finish then reports it as an exception.
    pc.pairing.finish(*b._pair_done);
    ADD_FAILURE() << "finish accepted a wrong-code ending";
  } catch (const durer_pairing::PairingEnded& e) {
    EXPECT_EQ(e.reason(), p::ENDED_WRONG_CODES);
  }
  EXPECT_EQ(raised([&] { b.pair_enter_code(code); }), (Raised{"StateError", "no pairing waiting for a code"}));
  Pc next("next");
  // The lock was set at 500 and lasts until 560. At 559 a hello is refused, and one second later
  // the same PC gets in.
  f.mono += 59;
  EXPECT_EQ(raised([&] { f.hello(next); }),
            (Raised{"StateError", "pairing is locked for a moment (wrong codes or declines)"}));
  f.mono += 1;
  EXPECT_EQ(raised([&] { f.hello(next); }), kOk);
}

// A decline blocks the declined PC for a while, and the third one inside a minute blocks
// everybody.
TEST(SoftBadgePairing, DeclineRows) {
  Fixture f;
  auto& b = *f.badge;
  Pc a, other("other");
  f.hello(a);
  b.pair_decline();  // before the reveal: nothing to tell the PC
  EXPECT_FALSE(b._pair_done);
  EXPECT_FALSE(f.store->exists(PAIR_HANDLE));
  EXPECT_EQ(raised([&] { f.hello(a); }), (Raised{"StateError", "the owner declined this PC a moment ago"}));
  // The block is tied to the declined machine, so a different PC can still pair.
  f.to_code(other);
  b.pair_decline();  // after it: a sealed ending with reason 1
  try {
    other.pairing.finish(*b._pair_done);
    ADD_FAILURE() << "no ending";
  } catch (const durer_pairing::PairingEnded& e) {
    EXPECT_EQ(e.reason(), p::ENDED_DECLINED);
  }
  EXPECT_EQ(b._pair_declines.size(), 2u);
  Pc third("third");
  f.hello(third);
  b.pair_decline();  // the third within 60 s locks all pairing
  // Turning the declines into a lock uses them up, so after the lock the count starts again from
  // none.
  EXPECT_TRUE(b._pair_declines.empty());
  EXPECT_EQ(b._pair_locked_until, f.mono + 60);
  Pc fourth("fourth");
  EXPECT_EQ(raised([&] { f.hello(fourth); }).second, "pairing is locked for a moment (wrong codes or declines)");

  // Declines 60 s apart never add up; without a pairing nothing is counted.
  Fixture g;
  // The declines fall at 500, 560, 620 and 680. An entry exactly 60 seconds old no longer counts,
  // so one remains after each decline and the lock is never reached.
  for (int i = 0; i < 4; ++i) {
    Pc pc("pc" + std::to_string(i));
    g.hello(pc);
    g.badge->pair_decline();
    g.mono += 60;
  }
  EXPECT_EQ(g.badge->_pair_declines.size(), 1u);
  EXPECT_EQ(g.badge->_pair_locked_until, 0);
  g.badge->pair_decline();
  g.badge->pair_link_lost();
  EXPECT_EQ(g.badge->_pair_declines.size(), 1u);
  EXPECT_EQ(g.badge->_pair_locked_until, 0);
}

// Which durations the owner may choose, with the allowance of the organisation's policy applied on
// a claimed badge. Zero days means a session without a ticket, and 90 is the longest term.
TEST(SoftBadgePairing, ChooseRows) {
  struct Row {
    std::string name;
    int allows;  // policy allowance of a claimed badge; 2 with no claim
    bool claimed;
    std::int64_t days;
    Raised expected;
  };
  const std::vector<Row> rows = {
      {"session only", 2, false, 0, kOk},
      {"ninety days", 2, false, 90, kOk},
      {"ninety-one days", 2, false, 91, {"ScopeDenied", "this badge cannot remember a PC that long"}},
      {"minus one", 2, false, -1, {"ScopeDenied", "this badge cannot remember a PC that long"}},
      {"session allowance, one day", 1, true, 1, {"ScopeDenied", "this badge cannot remember a PC that long"}},
      {"session allowance, session", 1, true, 0, kOk},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto& b = *f.badge;
    BadgeLinkOrg org;
    if (row.claimed) {
      org.claim(b);
      // Tag 3 of the policy carries the pairing allowance. It is set before the hello, so it
      // governs the whole attempt.
      b.owner->policy = wire::encode_tlv({{3, Bytes{static_cast<std::uint8_t>(row.allows)}}});
    }
    Pc pc;
    f.to_choose(pc);
    EXPECT_EQ(raised([&] { b.pair_choose(row.days); }), row.expected) << row.name;
    if (row.expected == kOk) {
      const auto result = pc.pairing.finish(*b.pairing_result());
      EXPECT_EQ(result.days, row.days) << row.name;
      EXPECT_EQ(result.ticket.has_value(), row.days != 0) << row.name;
      const auto* peer = std::get_if<p::PairedPeer>(&*b._slots[0].peer_cred);
      ASSERT_NE(peer, nullptr);
      // A claimed badge counts from its own clock, an unclaimed one from the PC's time. Ninety
      // days thus end at PC_TIME + 7776000.
      const std::int64_t base = row.claimed ? static_cast<std::int64_t>(*b.clock.now()) : PC_TIME;
      // A session without a ticket has no end date and stores 0, not the base time.
      EXPECT_EQ(peer->not_after, row.days == 0 ? 0 : base + row.days * 86400) << row.name;
      EXPECT_EQ(b.paired_recent.back().not_after, peer->not_after) << row.name;
    } else {
      // A refused choice keeps the pairing open and sends nothing, so the owner can pick a shorter
      // term without pairing again.
      EXPECT_EQ(b._pair->phase, "choose") << row.name;
      EXPECT_FALSE(b._pair_done) << row.name;
    }
  }
}

TEST(SoftBadgePairing, ChooseWithoutTimeAndNearTheEndOfTime) {
  Fixture f;
  auto& b = *f.badge;
  BadgeLinkOrg org;
  org.claim(b);
  b.owner->policy = wire::encode_tlv({{3, Bytes{0x02}}});
  // Replaces the clock the claim had set with a new one that has no time yet. A claimed badge does
  // not fall back on the PC's time.
  b.clock = badge_clock::BadgeClock(b._clock);
  Pc pc;
  f.to_choose(pc);
  EXPECT_EQ(raised([&] { b.pair_choose(30); }),
            (Raised{"StateError", "the badge does not know the time: this session only"}));
  // A session needs no expiry, so it can be granted without a clock, and in the same pairing that
  // just refused 30 days.
  EXPECT_EQ(raised([&] { b.pair_choose(0); }), kOk);

  // A PC time of 2^64 - 1 then a 30-day choice fails the ticket, never wraps.
  Fixture g;
  Pc late("late", UINT64_MAX);
  g.to_choose(late);
  EXPECT_EQ(raised([&] { g.badge->pair_choose(30); }), (Raised{"WireFormatError", "u64 range"}));
  EXPECT_EQ(g.badge->_pair->phase, "choose");

  // A local clock ahead of the PC's gives the ticket its own time.
  Fixture h;
  // The anchor pairs a wall time with the counter value at which it was true. The counter is
  // unchanged, so the badge reads PC_TIME + 500.
  h.badge->_pair_anchor = std::pair<Seconds, std::int64_t>{Seconds(PC_TIME) + 500, h.mono};
  Pc behind;
  h.to_choose(behind);
  h.badge->pair_choose(1);
  const auto result = behind.pairing.finish(*h.badge->pairing_result());
  EXPECT_EQ(p::Ticket::decode(*result.ticket).not_before, PC_TIME + 500);
}

// Forgotten PCs are held in a list of at most eight entries, each kept until that PC's ticket
// would have run out. When the list is full, raising the generation invalidates the tickets of
// every PC at once.
TEST(SoftBadgePairing, ForgetRows) {
  Fixture f;
  auto& b = *f.badge;
  b._pair_anchor = std::pair<Seconds, std::int64_t>{Seconds(PC_TIME), f.mono};
  const Seconds now = PC_TIME;
  auto kid = [](int i) { return Bytes(8, static_cast<std::uint8_t>(i)); };
  for (int i = 1; i <= 7; ++i) b.forget_pc(kid(i), now + i);
  EXPECT_EQ(b.pair_record.denied.size(), 7u);
  // The id is already listed, so only its end date changes and the count stays at seven.
  b.forget_pc(kid(3), now + 100);  // replaces its second
  EXPECT_EQ(b.pair_record.denied.at(kid(3)), now + 100);
  b.forget_pc(kid(8), now + 8);
  EXPECT_EQ(b.pair_record.denied.size(), 8u);
  b.paired_recent.push_back({kid(1), "pc", now});
  b.forget_pc(kid(9), now + 9);  // full: forgets every PC instead
  EXPECT_EQ(b.pair_record.generation, 1);
  // The ninth id needs no entry of its own, because the new generation covers it along with the
  // eight others.
  EXPECT_TRUE(b.pair_record.denied.empty());
  EXPECT_TRUE(b.paired_recent.empty());

  // Entries not later than now are dropped first.
  for (int i = 1; i <= 8; ++i) b.forget_pc(kid(i), now + i);
  EXPECT_EQ(b.pair_record.denied.size(), 8u);
  f.mono += 2;  // kid 1 and 2 run out
  // Entries ending at now + 1 and now + 2 are not later than the new time and go first. That
  // leaves 8 - 2 + 1 = 7 and makes a new generation unnecessary.
  b.forget_pc(kid(9), now + 9);
  EXPECT_EQ(b.pair_record.generation, 1);
  EXPECT_EQ(b.pair_record.denied.size(), 7u);
  EXPECT_FALSE(b.pair_record.denied.contains(kid(1)));
  b.forget_all_pcs();
  b.forget_all_pcs();
  // Each call counts, even the second one with nothing left to forget: 1 + 1 + 1 = 3.
  EXPECT_EQ(b.pair_record.generation, 3);
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
