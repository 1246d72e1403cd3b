/*
 * Drives the PC's pairing and ticket handshakes against scripted badge ends and checks the frames,
 * the state left behind and the resulting keys. Most tests are tables in which a row changes one
 * field or one time source and names the exact class and text expected. Refusal tests also try
 * another frame afterwards, because whether an attempt stays open is part of the contract. Session
 * keys are checked by sealing on one end and opening on the other.
 */
#include "badgelink/agent/durer_pairing.h"

#include <gtest/gtest.h>

#include "badgelink/agent/durer_pairing_fake.h"
#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/time_authority.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::durer_pairing {
namespace {

namespace m = messages;
using testing::Raised;

// As eight big-endian bytes this is 00 00 00 00 65 53 F1 00, the value HelloFields expects in
// P_TIME.
constexpr std::uint64_t NOW = 1'700'000'000;

// PairingEnded derives from StateError, so its handler must come first or a base class handler
// would take it. Exceptions outside the badge link family are not caught and fail the test.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const PairingEnded& e) {
    return {"PairingEnded", e.what()};
  } catch (const BadgeLinkError& e) {
    return {testing::badgelink_class(e), e.what()};
  }
  return {"none", ""};
}

// The badge records the frames of one attempt in its transcript, so a test that runs several
// attempts through key_frame needs a new badge for each.
struct Fixture {
  crypto::PrivateKey machine = durer_session::fixed_key("machine");
  Bytes machine_pub = crypto::public_bytes(machine);
  PairingBadge badge;

  std::unique_ptr<DurerPairing> make(std::string name = "Desk", TimeSource ts = {}) {
    PairingOptions o;
    o.name = std::move(name);
    o.clock = [] { return NOW; };
    o.time_source = std::move(ts);
    return std::make_unique<DurerPairing>(machine, machine_pub, std::move(o));
  }
  // hello and reveal against the scripted badge.
  std::unique_ptr<DurerPairing> revealed(TimeSource ts = {}) {
    auto p = make("Desk", std::move(ts));
    const Bytes key = badge.key_frame(p->hello());
    badge.accept_reveal(p->reveal(key));
    return p;
  }
};

TEST(PairingEnded, ReasonsAndTexts) {
  // Reasons 1 to 4 have their own texts, and 9 stands for an unlisted value, which keeps its
  // number in the message. The status code is 0x6985 whatever the reason.
  const std::pair<int, std::string> rows[] = {
      {1, "the pairing was declined on the badge"},
      {2, "three wrong codes were typed on the badge"},
      {3, "the code was not entered on the badge in time"},
      {4, "the badge's link dropped during the pairing: pair it again"},
      {9, "the badge ended the pairing (9)"},
  };
  for (const auto& [reason, text] : rows) {
    const PairingEnded e(reason);
    EXPECT_EQ(e.reason(), reason);
    EXPECT_EQ(e.what(), text);
    EXPECT_EQ(e.code(), 0x6985);
    EXPECT_NE(dynamic_cast<const StateError*>(&e), nullptr);
  }
  EXPECT_EQ(session_request(), (Bytes{0xCB, 0x54}));
}

TEST(DurerPairing, HelloFields) {
  Fixture f;
  // The limit counts bytes, not characters: 40 letters become 32, and 31 letters plus a two-byte
  // character keep just its first byte, 0xC3. An empty name is still sent as a field.
  const std::pair<std::string, Bytes> names[] = {
      {std::string(40, 'a'), Bytes(32, 'a')},
      {"", Bytes{}},
      // 31 ASCII bytes and a two-byte character: cut inside the character.
      {std::string(31, 'b') + "\xC3\xA9", [] { Bytes b(31, 'b'); b.push_back(0xC3); return b; }()},
  };
  for (const auto& [name, want] : names) {
    auto p = f.make(name);
    const wire::Frame h = wire::Frame::decode(p->hello());
    EXPECT_EQ(h.msg_type(), m::PAIR_HELLO);
    ASSERT_TRUE(h.fields().contains(m::P_NAME));
    EXPECT_EQ(h.get(m::P_NAME), want);
    EXPECT_EQ(h.get(m::P_TIME), (Bytes{0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00}));
    EXPECT_EQ(h.get(m::P_MACHINE_PUB), f.machine_pub);
    EXPECT_EQ(h.get(m::P_COMMIT).size(), 32u);
  }
}

TEST(DurerPairing, RevealAndTimeSource) {
  struct Row {
    const char* name;
    bool has_source;
    std::function<std::optional<Bytes>(const Bytes&)> source;
    std::size_t fields;
    bool brought;
    std::optional<std::string> error;
  };
  Bytes asked;
  // A reveal has three fields without an envelope: ephemeral key, nonce and signature. A returned
  // envelope makes four, even an empty one, while a source that gives none or throws leaves three;
  // only the throwing ones set an error text.
  const Row rows[] = {
      {"no source", false, {}, 3, false, std::nullopt},
      {"none", true, [](const Bytes&) { return std::optional<Bytes>{}; }, 3, false, std::nullopt},
      {"empty counts", true, [](const Bytes&) { return std::optional<Bytes>{Bytes{}}; }, 4, true, std::nullopt},
      {"envelope", true,
       [&](const Bytes& n) {
         asked = n;
         return std::optional<Bytes>{Bytes{7, 7}};
       },
       4, true, std::nullopt},
      {"badge link failure", true, [](const Bytes&) -> std::optional<Bytes> { throw CryptoError("bad"); }, 3, false,
       "CryptoError: bad"},
      {"other failure", true, [](const Bytes&) -> std::optional<Bytes> { throw std::runtime_error("down"); }, 3, false,
       "Exception: down"},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto p = f.make("Desk", row.has_source ? row.source : TimeSource{});
    const Bytes key = f.badge.key_frame(p->hello());
    const Bytes reveal = p->reveal(key);
    EXPECT_EQ(wire::Frame::decode(reveal).fields().size(), row.fields) << row.name;
    EXPECT_EQ(p->brought_time, row.brought) << row.name;
    EXPECT_EQ(p->time_error, row.error) << row.name;
    EXPECT_EQ(p->allows, 2);
    if (std::string(row.name) == "envelope") {
      // The source answers the nonce derived from the badge's, not the badge's own.
      EXPECT_EQ(asked, time_authority::pair_time_nonce(f.badge.nonce));
      EXPECT_EQ(wire::Frame::decode(reveal).get(m::P_CLOCK), (Bytes{7, 7}));
    }
    f.badge.accept_reveal(reveal);  // commitment and signature check out
    // Both ends compute the code on their own, from the shared secret and the hash after the
    // reveal, so equality shows that their transcripts match.
    EXPECT_EQ(p->code, f.badge.code);
    ASSERT_TRUE(p->code);
    EXPECT_EQ(p->code->size(), 6u);
  }
}

TEST(DurerPairing, KeyFrameRefusals) {
  Fixture f;
  const Bytes point = crypto::public_bytes(f.badge.eph);
  // Each row overrides one field of a valid key frame. The first is accepted and shows that the
  // badge's `allows` value is taken over; the others break the nonce length, the byte width and
  // the point size in turn.
  const std::pair<wire::Fields, Raised> rows[] = {
      {{{m::P_ALLOWS, Bytes{7}}}, {"none", ""}},
      {{{m::P_NONCE, Bytes(8, 1)}}, {"CredentialError", "pairing nonce has the wrong length"}},
      {{{m::P_ALLOWS, Bytes{1, 2}}}, {"WireFormatError", "u8 width"}},
      {{{m::P_EPHEMERAL, Bytes(66, 4)}}, {"WireFormatError", "expected 65-byte uncompressed P-256 point, got 66"}},
  };
  for (const auto& [extra, want] : rows) {
    auto p = f.make();
    // A new badge per row, since key_frame appends the hello and its answer to the badge's
    // transcript.
    PairingBadge b;
    const Bytes key = b.key_frame(p->hello(), extra);
    EXPECT_EQ(raised([&] { p->reveal(key); }), want);
    if (want.first == "none") {
      EXPECT_EQ(p->allows, 7);
    }
  }
  auto p = f.make();
  p->hello();
  EXPECT_EQ(raised([&] { p->reveal(wire::Frame(m::PAIR_DONE, {}).encode()); }),
            Raised("StateError", "expected PAIR_KEY"));
  // The point is valid, so reading gets past it and stops at the next required field, P_ALLOWS,
  // which is tag 3.
  EXPECT_EQ(raised([&] { p->reveal(wire::Frame(m::PAIR_KEY, {{m::P_EPHEMERAL, point}}).encode()); }),
            Raised("WireFormatError", "missing required tag 3"));
  EXPECT_EQ(raised([&] { p->reveal(Bytes{0xCB}); }), Raised("WireFormatError", "frame too short"));
}

TEST(DurerPairing, FinishRows) {
  struct Row {
    const char* name;
    std::function<wire::Fields(PairingBadge&)> inner;
    Raised want;
  };
  // The first row carries 30 days and no ticket as well as an end reason, so it passes only if the
  // end is looked at before the days. The rows with a missing or 32-byte key share one message,
  // because both fail the same condition.
  const Row rows[] = {
      {"ended", [](PairingBadge&) { return wire::Fields{{m::D_DAYS, wire::u32(30)}, {m::D_ENDED, Bytes{2}}}; },
       {"PairingEnded", "three wrong codes were typed on the badge"}},
      {"ended, two bytes", [](PairingBadge&) { return wire::Fields{{m::D_ENDED, Bytes{2, 0}}}; },
       {"WireFormatError", "u8 width"}},
      {"0 days with a ticket",
       [](PairingBadge& b) {
         // The ticket and key are valid here, but 0 days means nothing is remembered, so the
         // result must drop both.
         auto in = b.remembered(30, NOW);
         in[m::D_DAYS] = wire::u32(0);
         return in;
       },
       {"none", ""}},
      {"30 days without key",
       [](PairingBadge& b) {
         auto in = b.remembered(30, NOW);
         in.erase(m::D_K_TICKET);
         return in;
       },
       {"CredentialError", "a remembered pairing without its ticket"}},
      {"32-byte key",
       [](PairingBadge& b) {
         auto in = b.remembered(30, NOW);
         in[m::D_K_TICKET] = Bytes(32, 1);
         return in;
       },
       {"CredentialError", "a remembered pairing without its ticket"}},
      {"ticket not canonical",
       [](PairingBadge& b) {
         auto in = b.remembered(30, NOW);
         // One trailing byte is enough for the ticket's decoding to refuse it.
         in[m::D_TICKET].push_back(0);
         return in;
       },
       {"other", ""}},
      {"no days", [](PairingBadge&) { return wire::Fields{}; }, {"WireFormatError", "missing required tag 1"}},
      {"remembered", [](PairingBadge& b) { return b.remembered(30, NOW); }, {"none", ""}},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto p = f.revealed();
    // Built after the reveal, because remembered() reads the machine key from the stored hello and
    // done() seals under the agreed secret.
    const Bytes done = f.badge.done(row.inner(f.badge));
    std::optional<PairingResult> result;
    const Raised got = raised([&] { result = p->finish(done); });
    // "other" asks just for a refusal and leaves its class and text open, though raised() still
    // requires a badge link error.
    if (row.want.first == "other") {
      EXPECT_NE(got.first, "none") << row.name;
    } else {
      EXPECT_EQ(got, row.want) << row.name;
    }
    // Three outcomes close the attempt: success, a proper end, and an end whose reason is
    // malformed. The last reports WireFormatError yet closes, because the secret is dropped before
    // the reason is parsed.
    const bool closed = got.first == "none" || got.first == "PairingEnded" || std::string(row.name) == "ended, two bytes";
    // A closed attempt refuses another frame; an open one still takes the next.
    EXPECT_EQ(raised([&] { p->finish(done); }).second == "no code shown yet", closed) << row.name;
    if (!result) continue;
    const std::string name = row.name;
    if (name == "remembered") {
      EXPECT_EQ(result->days, 30);
      EXPECT_EQ(result->ticket, f.badge.ticket);
      EXPECT_EQ(result->k_ticket, f.badge.k_ticket);
      EXPECT_EQ(result->not_after(), NOW + 30 * pairing::DAY);
    } else {
      // Covers the 0-day row: the session exists, but there is no ticket, and not_after() falls
      // back to 0.
      EXPECT_EQ(result->days, 0);
      EXPECT_FALSE(result->ticket);
      EXPECT_FALSE(result->k_ticket);
      EXPECT_EQ(result->not_after(), 0u);
    }
    // The session keys are the badge's, over the done-stage hash.
    auto badge_session = f.badge.session_after(done);
    EXPECT_EQ(badge_session.open(result->session->seal(Bytes{1}, session::CH_MGMT)).second, Bytes{1});
    EXPECT_EQ(result->session_id.size(), 32u);
  }
}

TEST(DurerPairing, FinishBeforeRevealAndWrongKeyThenRightFrame) {
  Fixture f;
  auto p = f.make();
  // An empty frame would also fail to decode, so this text shows that the missing secret is
  // checked first.
  EXPECT_EQ(raised([&] { p->finish(Bytes{}); }), Raised("StateError", "no code shown yet"));
  const Bytes hello = p->hello();
  const Bytes key = f.badge.key_frame(hello);
  const Bytes reveal = p->reveal(key);
  f.badge.accept_reveal(reveal);
  // Built once and used for both done frames, since each remembered() call would draw another
  // ticket key.
  const auto inner = f.badge.remembered(1, NOW);
  // Sealed under 32 bytes of 9 instead of the agreed secret, so authentication fails. This refusal
  // and the wrong frame type after it must leave the attempt open for the right frame below.
  EXPECT_EQ(raised([&] { p->finish(f.badge.done(inner, Bytes(32, 9))); }), Raised("CryptoError", "AES-CCM tag mismatch"));
  EXPECT_EQ(raised([&] { p->finish(wire::Frame(m::PAIR_KEY, {}).encode()); }), Raised("StateError", "expected PAIR_DONE"));
  const Bytes done = f.badge.done(inner);
  const PairingResult r = p->finish(done);
  // Recomputes the id without the Transcript class: SHA-256 over the label followed by the raw
  // hello, key, reveal and done frames, with nothing between them.
  EXPECT_EQ(r.session_id, crypto::sha256([&] {
              Bytes all = wire::bytes_of(pairing::PAIR_TRANSCRIPT);
              for (const Bytes* b : {&hello, &key, &reveal, &done}) all.insert(all.end(), b->begin(), b->end());
              return all;
            }()));
}

// --- ticket sessions ---

struct TicketFixture {
  crypto::PrivateKey machine = durer_session::fixed_key("machine");
  Bytes machine_pub = crypto::public_bytes(machine);
  Bytes ticket = pairing::Ticket{Bytes(8, 1), credential::kid_of(machine_pub), NOW, NOW + 86400, 1, 0}.encode();
  Bytes k_ticket = Bytes(16, 0x4B);
  // Members are initialised in declaration order, so the ticket and its key must stay above the
  // badge that copies them, and the machine key above the ticket.
  TicketBadge badge{ticket, k_ticket};
  std::vector<Bytes> asked;

  std::unique_ptr<TicketSession> make(bool fail = false) {
    TicketOptions o;
    o.clock = [] { return NOW; };
    // The lambda holds the fixture's address, so the session must not be used after the fixture is
    // gone. The nonce is recorded before the throw, so a failing source still counts as asked.
    o.time_source = [this, fail](const Bytes& n) -> std::optional<Bytes> {
      asked.push_back(n);
      if (fail) throw CredentialError("no authority");
      return Bytes{0xEE};
    };
    return std::make_unique<TicketSession>(ticket, k_ticket, machine, machine_pub, std::move(o));
  }
};

// The ticket, its key and the machine key share one type, so the compiler would not notice two of
// them swapped; the getters and the badge's checks do.
TEST(TicketSession, ConstructorKeepsTheArgumentOrder) {
  TicketFixture f;
  auto s = f.make();
  EXPECT_EQ(s->ticket(), f.ticket);
  EXPECT_EQ(s->machine_pub(), f.machine_pub);
  f.badge.msg3(s->handle_msg1(f.badge.msg1()));  // the badge checks the MAC under k_ticket and the signature
  EXPECT_EQ(f.badge.msg2_inner.at(m::S_TICKET), f.ticket);
}

TEST(TicketSession, HandshakeAndClockRows) {
  struct Row {
    const char* name;
    wire::Fields extra;
    bool fail;
    std::size_t asked;
    bool clock;
    int flags;
  };
  // Asking for time takes both the flag with value 1 and a nonce. In the last row 0x0E is 8 + 4 +
  // 2, so that flag is absent, and the three-byte nonce is never passed to the source.
  const Row rows[] = {
      {"nonce without state", {{m::S_TIME_NONCE, Bytes(16, 2)}}, false, 0, false, 0},
      {"fresh flag and nonce", {{m::S_CLOCK_STATE, Bytes{1}}, {m::S_TIME_NONCE, Bytes(16, 2)}}, false, 1, true, 1},
      {"fresh flag, source fails", {{m::S_CLOCK_STATE, Bytes{1}}, {m::S_TIME_NONCE, Bytes(16, 2)}}, true, 1, false, 1},
      {"fresh flag, no nonce", {{m::S_CLOCK_STATE, Bytes{1}}}, false, 0, false, 1},
      {"other flags", {{m::S_CLOCK_STATE, Bytes{0x0E}}, {m::S_TIME_NONCE, Bytes(3, 2)}}, false, 0, false, 14},
  };
  for (const auto& row : rows) {
    TicketFixture f;
    auto s = f.make(row.fail);
    const Bytes msg1 = f.badge.msg1(row.extra);
    const Bytes msg2 = s->handle_msg1(msg1);
    EXPECT_EQ(s->clock_flags, row.flags) << row.name;
    EXPECT_EQ(f.asked.size(), row.asked) << row.name;
    EXPECT_EQ(s->brought_time, row.clock) << row.name;
    EXPECT_EQ(s->time_error, row.fail ? std::optional<std::string>("CredentialError: no authority") : std::nullopt);
    // Must run before msg2_inner is read below, because msg3 is what decrypts msg2 and fills it.
    const Bytes msg3 = f.badge.msg3(msg2);
    std::vector<std::int64_t> tags;
    for (const auto& [tag, v] : f.badge.msg2_inner) tags.push_back(tag);
    // Tag 9 is the envelope's and appears only when the source delivered one; the other five are
    // present in both cases.
    const std::vector<std::int64_t> want_tags =
        row.clock ? std::vector<std::int64_t>{4, 9, 10, 11, 12, 13} : std::vector<std::int64_t>{4, 10, 11, 12, 13};
    EXPECT_EQ(tags, want_tags) << row.name;
    EXPECT_EQ(f.badge.msg2_inner.at(m::S_DURER_TIME), wire::u64(NOW));
    s->handle_msg3(msg3);
    ASSERT_TRUE(s->session);
    EXPECT_EQ(*s->session_id, f.badge.session_id);
    EXPECT_EQ(f.badge.session->open(s->session->seal(Bytes{5}, session::CH_MGMT)).second, Bytes{5});
    // The context is dropped on success, so replaying an accepted msg3 is refused.
    EXPECT_EQ(raised([&] { s->handle_msg3(msg3); }), Raised("StateError", "no session in progress"));
  }
}

TEST(TicketSession, Refusals) {
  TicketFixture f;
  auto s = f.make();
  // No msg1 has been handled yet, and that is checked before the frame is decoded.
  EXPECT_EQ(raised([&] { s->handle_msg3(Bytes{0xCB, 0x32}); }), Raised("StateError", "no session in progress"));
  EXPECT_EQ(raised([&] { s->handle_msg1(f.badge.msg1({{m::S_CLOCK_STATE, Bytes{1, 1}}})); }),
            Raised("WireFormatError", "u8 width"));
  EXPECT_EQ(raised([&] { s->handle_msg1(wire::Frame(m::SESSION_MSG2, {}).encode()); }),
            Raised("StateError", "expected SESSION_MSG1"));
  const Bytes msg2 = s->handle_msg1(f.badge.msg1());
  // Made with the right ticket key and the right hash but the PC's label, so the label alone
  // causes the refusal.
  const Bytes wrong_role = f.badge.msg3(msg2, "durer");
  EXPECT_EQ(raised([&] { s->handle_msg3(wrong_role); }),
            Raised("CredentialError", "the badge did not prove the ticket's key"));
  EXPECT_FALSE(s->session);
  s->handle_msg3(f.badge.msg3(msg2));  // the context survived the refusal
  EXPECT_TRUE(s->session);
}

TEST(ProposeTime, AnswersAndRefusals) {
  // The accepted answer is kind 0x4D with one byte of body. A second byte is refused although the
  // kind matches, a 0x7E record is reported by its kind and not its status word, and an empty
  // plaintext fails earlier, while the record is decoded.
  const std::pair<Bytes, Raised> rows[] = {
      {{0x4D, 0x01}, {"none", ""}},
      {{0x4D, 0x01, 0x02}, {"StateError", "the badge refused the proposed time (record 0x4d)"}},
      {{0x7E, 0x69, 0x85}, {"StateError", "the badge refused the proposed time (record 0x7e)"}},
      {{}, {"WireFormatError", "empty record"}},
  };
  for (const auto& [answer, want] : rows) {
    session::SecureSession pc{crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "durer"};
    session::SecureSession badge{crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "badge"};
    Bytes got;
    auto transport = [&](const Bytes& req) -> std::optional<Bytes> {
      got = badge.open(req).second;
      return badge.seal(answer, session::CH_RELAY);  // either channel is accepted
    };
    int value = -1;
    EXPECT_EQ(raised([&] { value = propose_time(pc, transport, NOW); }), want);
    // Holds for the refused rows too, since the answer is judged after the request has gone out:
    // kind 0x4D, then the time as eight bytes.
    EXPECT_EQ(got, records::encode(0x4D, wire::u64(NOW)));
    if (want.first == "none") {
      EXPECT_EQ(value, 1);
    }
  }
  // No badge end is needed, because the transport returns nothing and the request is never opened.
  session::SecureSession pc{crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "durer"};
  EXPECT_EQ(raised([&] { propose_time(pc, [](const Bytes&) { return std::optional<Bytes>{}; }, 1); }),
            Raised("StateError", "the badge sent no answer to the proposed time"));
}

}  // namespace
}  // namespace talvenor::badgelink::durer_pairing
