/*
 * Runs the PC's session object against a scripted badge and against hand-made frames, checking
 * what it returns, what it throws and what state it is left in. Fixture supplies one organisation,
 * an agent credential, a badge and a clock the test controls, and its make() gives sessions that
 * share them. Success cases carry msg1, msg2 and msg3 across and compare the ids and keys of both
 * ends. Refusal cases compare error type and text through raised(), so the wording is tested too.
 * The last cases cover signing through a function and choosing the handshake by name.
 */
#include "badgelink/agent/durer_session.h"

#include <gtest/gtest.h>

#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "tests/fixtures/badgelink_raised.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::badgelink::durer_session {
namespace {

namespace m = messages;
using credential::CredType;
using testing::raised;
using testing::Raised;

// Lies inside the default validity of TestOrg::issue (1000 to 2000000000), so credentials issued
// without dates are current.
constexpr std::uint64_t NOW = 1'700'000'000;

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Calls {
  std::vector<std::pair<Bytes, int>> seen;
};

struct Fixture {
  TestOrg org;
  crypto::PrivateKey agent = fixed_key("agent");
  Bytes durer_cred = org.issue(CredType::DURER, crypto::public_bytes(agent));
  ScriptedBadge badge{org};
  std::uint64_t now = NOW;

  std::unique_ptr<DurerSession> make(ClockSource source = {}) {
    SessionOptions o;
    // Captures the fixture by pointer and reads `now` at each call, so the fixture must outlive
    // the session and stay where it is.
    o.clock = [this] { return now; };
    o.clock_source = std::move(source);
    return std::make_unique<DurerSession>(durer_cred, agent, org.anchor_pub, std::move(o));
  }
};

TEST(DurerSession, HandshakeEstablishesSessionWithTranscriptId) {
  Fixture f;
  auto s = f.make();
  // The 0x30 field goes along as an extra: the session id checked below must cover msg1's bytes as
  // sent, whatever fields they hold.
  const Bytes msg1 = f.badge.msg1({{m::S_TIME_NONCE, Bytes(16, 7)}, {0x30, Bytes{1, 2}}});
  const Bytes msg2 = s->handle_msg1(msg1);
  // Frame layout: profile, type, the 65-byte key, then the ciphertext.
  ASSERT_GT(msg2.size(), 72u);
  // 0x01 is the key's tag and 0x00 0x41 its length, 65. The key therefore fills bytes 5 to 69, and
  // byte 70 is the ciphertext's tag, 2.
  EXPECT_EQ(Bytes(msg2.begin(), msg2.begin() + 5), (Bytes{0xCB, 0x31, 0x01, 0x00, 0x41}));
  EXPECT_EQ(msg2[70], 0x02);
  const Bytes msg3 = f.badge.msg3(msg2);  // the badge checks the PC's signature here
  EXPECT_TRUE(s->handle_msg3(msg3).empty());
  ASSERT_TRUE(s->session && s->session_id && s->peer_cred);
  // Hashes the label and the three frames from scratch, so the id is checked against the raw bytes
  // and not just against the badge's own calculation.
  EXPECT_EQ(*s->session_id,
            crypto::sha256(cat({wire::bytes_of(m::SESSION_TRANSCRIPT), msg1, msg2, msg3})));
  EXPECT_EQ(*s->session_id, f.badge.session_id);
  EXPECT_EQ(s->peer_cred->subject(), crypto::public_bytes(f.badge.owner));
  EXPECT_EQ(s->session->role(), "durer");
  EXPECT_EQ(f.badge.msg2_inner.at(m::S_CRED), f.durer_cred);
  // Both channels agree with the badge's keys.
  for (const auto ch : {session::CH_RELAY, session::CH_MGMT}) {
    // Opening succeeds only if both ends derived the same key for this channel, and the returned
    // channel number shows the two are not swapped.
    const Bytes frame = s->session->seal(wire::bytes_of("ping"), ch);
    EXPECT_EQ(f.badge.session->open(frame), std::make_pair(ch, wire::bytes_of("ping")));
  }
  // A second copy of the accepted msg3 finds no handshake in progress.
  EXPECT_EQ(raised([&] { s->handle_msg3(msg3); }), Raised("StateError", "no session in progress"));
}

// Checks how msg1's optional fields reach the clock source. The clock state counts only when it is
// exactly one byte, read as unsigned (0x0A gives 10, 0xFF gives 255); an absent, empty or two-byte
// value gives 0. The nonce is handed on at whatever length it came, here 15 bytes, and is empty
// when absent.
TEST(DurerSession, ClockStateAndClockSourceArguments) {
  struct Row {
    wire::Fields extra;
    Bytes want_nonce;
    int want_flags;
  };
  const Row rows[] = {
      {{}, {}, 0},
      {{{m::S_CLOCK_STATE, Bytes{0x0A}}}, {}, 10},
      {{{m::S_CLOCK_STATE, Bytes{}}}, {}, 0},
      {{{m::S_CLOCK_STATE, Bytes{1, 2}}}, {}, 0},
      {{{m::S_TIME_NONCE, Bytes(15, 3)}, {m::S_CLOCK_STATE, Bytes{0xFF}}}, Bytes(15, 3), 255},
  };
  for (const auto& row : rows) {
    Fixture f;
    std::vector<std::pair<Bytes, int>> calls;
    auto s = f.make([&](const Bytes& nonce, int flags) -> std::optional<Bytes> {
      calls.emplace_back(nonce, flags);
      return std::nullopt;
    });
    const Bytes msg2 = s->handle_msg1(f.badge.msg1(row.extra));
    EXPECT_EQ(s->clock_flags, row.want_flags);
    // The source is asked exactly once per msg1, even when the badge sent no clock fields at all.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(row.want_nonce, row.want_flags));
    // Called for its side effect: msg3 decrypts msg2 and fills msg2_inner, which the next check
    // reads.
    f.badge.msg3(msg2);
    EXPECT_EQ(f.badge.msg2_inner.size(), 2u);  // S_CRED and S_SIG only
  }
}

// An envelope that is present but empty is treated like none: S_CLOCK is left out of msg2, not
// sent with zero length.
TEST(DurerSession, ClockEnvelopeGoesIntoMsg2OnlyWhenNonEmpty) {
  for (const std::optional<Bytes>& given : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}},
                                            std::optional<Bytes>{Bytes{9, 9, 9}}}) {
    Fixture f;
    auto s = f.make([&](const Bytes&, int) { return given; });
    f.badge.msg3(s->handle_msg1(f.badge.msg1()));
    if (given && !given->empty()) {
      EXPECT_EQ(f.badge.msg2_inner.at(m::S_CLOCK), *given);
    } else {
      EXPECT_FALSE(f.badge.msg2_inner.contains(m::S_CLOCK));
    }
  }
  // Without any clock source the body holds the credential and signature.
  Fixture f;
  auto s = f.make();
  f.badge.msg3(s->handle_msg1(f.badge.msg1()));
  EXPECT_EQ(f.badge.msg2_inner.size(), 2u);
}

// The rows go steadily deeper: frame header, message type, required field, point length, curve
// check, clock source. The source throws whenever it is asked, so an earlier row that reached it
// would report "console down" in place of its own error.
TEST(DurerSession, Msg1Refusals) {
  Fixture f;
  auto s = f.make([](const Bytes&, int) -> std::optional<Bytes> { throw StateError("console down"); });
  Bytes point = crypto::public_bytes(f.agent);
  Bytes off_curve = point;
  // Index 64 is the last byte of the Y coordinate. Length and leading byte stay right, so only the
  // curve check can refuse the point.
  off_curve[64] ^= 1;
  const std::pair<Bytes, Raised> rows[] = {
      {Bytes{}, {"WireFormatError", "frame too short"}},
      {Bytes{0xCC, 0x30}, {"WireFormatError", "bad profile byte 0xcc"}},
      {wire::Frame(m::SESSION_MSG3, {}).encode(), {"StateError", "expected SESSION_MSG1"}},
      {wire::Frame(m::SESSION_MSG1, {}).encode(), {"WireFormatError", "missing required tag 1"}},
      {wire::Frame(m::SESSION_MSG1, {{m::S_EPHEMERAL, Bytes(64, 4)}}).encode(),
       {"WireFormatError", "expected 65-byte uncompressed P-256 point, got 64"}},
      {wire::Frame(m::SESSION_MSG1, {{m::S_EPHEMERAL, off_curve}}).encode(), {"CryptoError", "public key not on curve"}},
      // A good msg1: the clock source's own error passes unchanged.
      {wire::Frame(m::SESSION_MSG1, {{m::S_EPHEMERAL, point}, {m::S_CLOCK_STATE, Bytes{4}}}).encode(),
       {"StateError", "console down"}},
  };
  // All rows use one session object, so each refusal must also leave it able to judge the next
  // frame.
  for (const auto& [frame, want] : rows) EXPECT_EQ(raised([&] { s->handle_msg1(frame); }), want);
  // A failure in the clock source comes after the clock flags are taken from
  // msg1 but before any handshake context exists.
  EXPECT_EQ(s->clock_flags, 4);
  // The last row got as far as the clock source, yet no pending handshake was stored, so msg3 is
  // refused for its state before its missing ciphertext is noticed.
  EXPECT_EQ(raised([&] { s->handle_msg3(wire::Frame(m::SESSION_MSG3, {}).encode()); }),
            Raised("StateError", "no session in progress"));
}

// A refused msg3 must not use up the handshake: three bad ones are tried, then the good one is
// accepted by the same session. The second half shows that only the latest msg1 counts.
TEST(DurerSession, FailedMsg3KeepsContextAndNewMsg1ReplacesIt) {
  Fixture f;
  auto s = f.make();
  EXPECT_EQ(raised([&] { s->handle_msg3(Bytes{0xCB, 0x32}); }), Raised("StateError", "no session in progress"));
  const Bytes msg2 = s->handle_msg1(f.badge.msg1());
  const Bytes good = f.badge.msg3(msg2);
  Bytes tampered = good;
  // The ciphertext is the frame's last field, so this flips a bit inside the sealed data and
  // leaves the framing intact.
  tampered.back() ^= 1;
  EXPECT_EQ(raised([&] { s->handle_msg3(tampered); }), Raised("CryptoError", "AES-CCM tag mismatch"));
  EXPECT_EQ(raised([&] { s->handle_msg3(wire::Frame(m::SESSION_MSG2, {}).encode()); }),
            Raised("StateError", "expected SESSION_MSG3"));
  EXPECT_EQ(raised([&] { s->handle_msg3(wire::Frame(m::SESSION_MSG3, {}).encode()); }),
            Raised("WireFormatError", "missing required tag 2"));
  EXPECT_FALSE(s->session);
  s->handle_msg3(good);
  EXPECT_TRUE(s->session);

  // A second msg1 before msg3 replaces the context: the first msg3 no longer opens.
  auto t = f.make();
  // Both badges have the same owner key and membership; they differ only in their ephemeral keys
  // and so in their transcripts.
  ScriptedBadge first(f.org);
  const Bytes m2a = t->handle_msg1(first.msg1());
  const Bytes m3a = first.msg3(m2a);
  ScriptedBadge second(f.org);
  t->handle_msg1(second.msg1());
  // m3a was sealed under the first exchange's secret and salt, which the second handle_msg1
  // replaced, so it fails at decryption, before any credential is looked at.
  EXPECT_EQ(raised([&] { t->handle_msg3(m3a); }), Raised("CryptoError", "AES-CCM tag mismatch"));
}

// A msg3 made by hand: any membership credential, any signature.
Bytes forged_msg3(const Bytes& msg1, const Bytes& msg2, const crypto::PrivateKey& badge_eph, const Bytes& cred,
                  const std::optional<Bytes>& sig, const crypto::PrivateKey& signer) {
  // The badge's private ephemeral key gives the true shared secret, so the frame opens correctly
  // and a refusal must come from the contents.
  const auto z = crypto::ecdh(badge_eph, wire::Frame::decode(msg2).get(m::S_EPHEMERAL));
  const Bytes salt3 = crypto::sha256(cat({wire::bytes_of(m::SESSION_TRANSCRIPT), msg1, msg2}));
  wire::Fields inner{{m::S_CRED, cred}};
  if (sig) {
    // An absent `sig` leaves the field out, an empty one asks for a real signature by `signer`
    // over this transcript and credential, and any other value is sent as it stands.
    inner[m::S_SIG] = sig->empty() ? crypto::ecdsa_sign(signer, cat({wire::bytes_of(m::SESSION_SIG_CONTEXT), salt3,
                                                                     crypto::sha256(cred)}))
                                   : *sig;
  }
  const Bytes sealed =
      channel::seal(z, salt3, wire::bytes_of(m::SESSION_HS_INFO), m::SESSION_MSG3, wire::encode_tlv(inner));
  return wire::Frame(m::SESSION_MSG3, {{m::S_CIPHERTEXT, sealed}}).encode();
}

TEST(DurerSession, MembershipChecksInMsg3) {
  Fixture f;
  const auto owner = fixed_key("owner 2");
  const Bytes owner_pub = crypto::public_bytes(owner);
  // A second organisation with its own anchor. Its credentials are properly signed, but they name
  // an issuer key id that differs from the one the session expects.
  TestOrg other;
  other.anchor = fixed_key("other anchor");
  other.anchor_pub = crypto::public_bytes(other.anchor);
  const std::uint64_t week = 604800;
  struct Row {
    Bytes cred;
    std::optional<Bytes> sig;  // none: left out; empty: a good signature
    Raised want;
  };
  // The first three rows fix the edges of the validity period. A start exactly 604800 seconds
  // ahead of NOW is still accepted and one second more is refused, while an end equal to NOW
  // already counts as expired. The next rows vary type and issuer with a good signature, and the
  // last three vary only the signature: wrong value, wrong length, missing.
  const Row rows[] = {
      {f.org.issue(CredType::MEMBERSHIP, owner_pub, NOW + week, NOW + 2 * week), Bytes{}, {"none", ""}},
      {f.org.issue(CredType::MEMBERSHIP, owner_pub, NOW + week + 1, NOW + 2 * week), Bytes{},
       {"CredentialExpired", "credential not yet valid"}},
      {f.org.issue(CredType::MEMBERSHIP, owner_pub, 0, NOW), Bytes{}, {"CredentialExpired", "credential expired"}},
      {f.org.issue(CredType::DURER, owner_pub), Bytes{},
       {"CredentialError", "peer credential is not a MEMBERSHIP credential"}},
      {f.org.issue(CredType::DEVICE, owner_pub), Bytes{},
       {"CredentialError", "peer credential is not a MEMBERSHIP credential"}},
      {other.issue(CredType::MEMBERSHIP, owner_pub), Bytes{},
       {"CredentialError", "issuer kid does not match issuer key"}},
      {f.org.issue(CredType::MEMBERSHIP, owner_pub), Bytes(64, 1), {"CryptoError", "ECDSA verification failed"}},
      {f.org.issue(CredType::MEMBERSHIP, owner_pub), Bytes(63, 1), {"CryptoError", "signature must be 64 bytes"}},
      {f.org.issue(CredType::MEMBERSHIP, owner_pub), std::nullopt, {"WireFormatError", "missing required tag 4"}},
  };
  // Each row gets a fresh session and ephemeral key, so the accepted first row cannot affect the
  // later ones.
  for (const auto& row : rows) {
    auto s = f.make();
    const auto eph = crypto::generate_p256();
    const Bytes msg1 = wire::Frame(m::SESSION_MSG1, {{m::S_EPHEMERAL, crypto::public_bytes(eph)}}).encode();
    const Bytes msg2 = s->handle_msg1(msg1);
    EXPECT_EQ(raised([&] { s->handle_msg3(forged_msg3(msg1, msg2, eph, row.cred, row.sig, owner)); }), row.want);
    // Only the accepted row may leave a session behind.
    EXPECT_EQ(s->session.has_value(), row.want.first == "none");
  }
  // The signature of another key than the credential's subject is refused.
  auto s = f.make();
  const auto eph = crypto::generate_p256();
  const Bytes msg1 = wire::Frame(m::SESSION_MSG1, {{m::S_EPHEMERAL, crypto::public_bytes(eph)}}).encode();
  const Bytes msg2 = s->handle_msg1(msg1);
  // The credential is genuine and current; what fails is the proof that the sender holds the
  // owner's key, as someone else signed the transcript.
  EXPECT_EQ(raised([&] {
              s->handle_msg3(forged_msg3(msg1, msg2, eph, f.org.issue(CredType::MEMBERSHIP, owner_pub), Bytes{},
                                         fixed_key("someone else")));
            }),
            Raised("CryptoError", "ECDSA verification failed"));
}

TEST(DurerSession, SignerThroughFunctionSignsLikeTheKey) {
  Fixture f;
  int calls = 0;
  Signer via_store([&](ByteView d) {
    ++calls;
    return crypto::ecdsa_sign(f.agent, d);
  });
  // Comparing the two signatures byte for byte works only while ecdsa_sign gives the same result
  // for the same key and data.
  EXPECT_EQ(_sign(via_store, wire::bytes_of("x")), _sign(Signer(f.agent), wire::bytes_of("x")));
  EXPECT_EQ(calls, 1);
  // An error thrown inside the signing function must reach the caller with its type and text
  // unchanged.
  Signer broken([](ByteView) -> Bytes { throw KeyStoreError("no key at handle 'x'"); });
  EXPECT_EQ(raised([&] { _sign(broken, Bytes{}); }), Raised("KeyStoreError", "no key at handle 'x'"));
}

// Shows which source names the handshake. A non-empty argument wins even over an invalid variable,
// and an empty one falls back to the variable. An empty variable is not the same as an unset one:
// it is refused as the name ''. Names are case-sensitive, so "EDHOC" is unknown while "edhoc" is
// known but unavailable. A name holding an apostrophe is quoted with double quotes in the message.
TEST(NewDurerSession, HandshakeNameFromArgumentOrEnvironment) {
  struct Row {
    std::optional<std::string> env;
    std::optional<std::string> field;
    std::string want;  // "ok", "unavailable" or the invalid-argument text
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, "ok"},
      {"custom", std::nullopt, "ok"},
      {"", std::nullopt, "unknown handshake ''"},
      {"EDHOC", std::nullopt, "unknown handshake 'EDHOC'"},
      {"it's", std::nullopt, "unknown handshake \"it's\""},
      {"edhoc", std::nullopt, "unavailable"},
      {"EDHOC", "custom", "ok"},
      {"custom", "edhoc", "unavailable"},
      {"custom", "", "ok"},  // an empty field leaves the choice to the variable
      {"bogus", "other", "unknown handshake 'other'"},
  };
  Fixture f;
  for (const auto& row : rows) {
    testing::ScopedEnv env(HANDSHAKE_ENV, row.env);
    std::string got;
    try {
      auto s = new_durer_session(f.durer_cred, f.agent, f.org.anchor_pub, row.field);
      got = s ? "ok" : "null";
    } catch (const HandshakeUnavailable& e) {
      EXPECT_STREQ(e.what(), "handshake 'edhoc' is not available");
      got = "unavailable";
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.want) << row.env.value_or("<unset>") << " / " << row.field.value_or("<none>");
  }
}

}  // namespace
}  // namespace talvenor::badgelink::durer_session
