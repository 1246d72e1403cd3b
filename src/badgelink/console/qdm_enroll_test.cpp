/*
 * Drives the console's half of an enrollment against a scripted badge and checks the frames, the
 * errors and the saved bytes of the phases. A test builds one Flow, which holds the CA, the badge
 * and the session, and moves it to the phase it needs: the hello goes out, the badge's identity
 * frame comes in, the claim code yields the result frame, and the receipt ends the session.
 * Refusals are compared by error name and text through raised(), so a change of wording fails here
 * as a change of type does. Saved state doubles as the probe for side effects: where a refused
 * frame must not move the session, to_state() has to give the same bytes before and after.
 */
#include "badgelink/console/qdm_enroll.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/claim.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/messages.h"
#include "tests/fixtures/qdm_enroll_badge.h"

namespace talvenor::badgelink::qdm_enroll {
namespace {

namespace m = messages;
using testing::ScriptedEnrollBadge;
using Raised = std::pair<std::string, std::string>;

// The CA's clock stands still at this second, while Flow starts the session's clock five seconds
// later. A time taken from the wrong clock therefore fails an exact comparison.
constexpr std::int64_t kNow = 1'750'000'000;

// Turns the outcome of f into a pair that EXPECT_EQ can compare, with {"none", ""} when f returns
// normally. The handlers go from narrow to wide: AttestationRefused is itself a BadgeLinkError and
// would be reported under its base's name if that handler came first. An exception of another type
// passes through and fails the test.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const attestation::AttestationRefused& e) {
    // The reason code stands in for the message here, so expectations name a reason such as
    // attestation_invalid.
    return {"AttestationRefused", e.reason()};
  } catch (const BadgeLinkError& e) {
    return {std::string(e.class_name()), e.what()};
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", e.what()};
  }
  return {"none", ""};
}

// Every call makes a separate CA over a fresh key store, so what one CA signs does not verify
// under the anchor of another.
std::shared_ptr<OrgCA> make_ca(std::string org = "acme") {
  qdm_ca::OrgCAOptions options;
  options.clock = [] { return kNow; };
  return std::make_shared<OrgCA>(
      OrgCA::create(std::move(org), std::make_shared<InMemoryKeyStore>(), std::move(options)));
}

// The tags of a TLV record, in order.
std::vector<std::int64_t> tags_of(ByteView tlv) {
  std::vector<std::int64_t> out;
  for (const auto& [tag, _] : wire::decode_tlv(tlv)) out.push_back(tag);
  return out;
}

// One enrollment with both ends in place. The to_ methods replay the path from its beginning, each
// through the one before it, so a test calls just one of them per Flow: a second call would run
// start() again, which the session refuses.
struct Flow {
  explicit Flow(SessionOptions options = {}) : ca(make_ca()) {
    // The default clock reads now through this, so a test moves time by assigning f.now. It also
    // ties the session to this object's address: a copied or moved Flow would carry a clock that
    // still reads the old one.
    if (!options.clock) options.clock = [this] { return now; };
    // Building the session in the body rather than in the initializer list lets the default clock
    // be filled in first.
    session.emplace(*ca, badge.mac, badge.bootstrap_pub(), std::move(options));
  }
  void to_id() { hello = session->start(); }
  void to_code() {
    to_id();
    session->handle(badge.identify(hello));
  }
  void to_receipt() {
    to_code();
    // The frame is kept as well as its opened fields, because the receipt tests hash the raw
    // frame.
    result = session->enter_code(badge.code());
    inner = badge.open_result(result);
  }
  void to_done() {
    to_receipt();
    session->handle(badge.receipt());
  }
  // Five wrong codes take the attempts from 5 to 0 and end the session. The trailing letter makes
  // the code wrong whatever digits the badge has drawn, and raised() swallows the five errors.
  void to_failed() {
    to_code();
    for (int i = 0; i < 5; ++i) (void)raised([&] { session->enter_code("000000x"); });
  }

  std::int64_t now = kNow + 5;
  // Declared ahead of session, which is built from *ca: members are destroyed in reverse order, so
  // the session goes before the CA it refers to.
  std::shared_ptr<OrgCA> ca;
  ScriptedEnrollBadge badge;
  std::optional<EnrollmentSession> session;
  Bytes hello, result;
  // The fields the badge unsealed from result, by tag. Empty until to_receipt() has run.
  wire::TlvFields inner;
};

// ---------------------------------------------------------------- identity

BadgeIdentity sample_identity() {
  // The two keys differ in their fill byte, so swapping them would show. Neither has to be a curve
  // point: 65 bytes of value 5 do not even begin with the 0x04 of an uncompressed point, and the
  // record still encodes and decodes.
  return BadgeIdentity{"acme", {1, 2, 3, 4, 5, 6}, Bytes(65, 4), Bytes(65, 5), {9, 9}, 0x0102030405060708,
                       "batch"};
}

TEST(BadgeIdentity, EncodesSevenFieldsAndDecodesBack) {
  const BadgeIdentity id = sample_identity();
  const Bytes enc = id.encode();
  const wire::TlvFields f = wire::decode_tlv(enc);
  EXPECT_EQ(tags_of(enc), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // Every byte of the sample time differs, which pins the byte order: 0x0102030405060708 has to
  // come out as 1 to 8, most significant byte first.
  EXPECT_EQ(f.at(6), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(BadgeIdentity::decode(enc), id);
  const Bytes digest = crypto::sha256(id.owner_pub);
  // The owner's key id is the first eight bytes of the SHA-256 of the owner key.
  EXPECT_EQ(id.owner_kid(), Bytes(digest.begin(), digest.begin() + 8));
  EXPECT_EQ(BadgeIdentity{}.assurance, "retrofit");
}

// Each case bends a fresh copy of one good record, so a single fault meets the decoder at a time.
// Unknown tags are tolerated, while a missing assurance is refused here, although a saved session
// without one is accepted.
TEST(BadgeIdentity, DecodeRefusals) {
  const wire::Fields good = wire::decode_tlv(sample_identity().encode());
  struct Case {
    std::string name;
    std::function<void(wire::Fields&)> bend;
    Raised expected;
  };
  const std::vector<Case> cases = {
      {"no assurance", [](wire::Fields& f) { f.erase(7); }, {"WireFormatError", "missing required tag 7"}},
      {"no org", [](wire::Fields& f) { f.erase(1); }, {"WireFormatError", "missing required tag 1"}},
      {"short time", [](wire::Fields& f) { f[6].pop_back(); }, {"WireFormatError", "u64 width"}},
      {"org not utf-8", [](wire::Fields& f) { f[1] = {0xFF}; }, {"WireFormatError", "field is not valid utf-8"}},
      {"assurance not ascii", [](wire::Fields& f) { f[7] = {0xC3, 0xA9}; },
       {"WireFormatError", "field is not valid ascii"}},
      {"extra tag ignored", [](wire::Fields& f) { f[9] = {1}; }, {"none", ""}},
  };
  for (const Case& c : cases) {
    wire::Fields f = good;
    c.bend(f);
    EXPECT_EQ(raised([&] { BadgeIdentity::decode(wire::encode_tlv(f)); }), c.expected) << c.name;
  }
  BadgeIdentity bad = sample_identity();
  // The bytes C3 A4 are valid UTF-8 but not ASCII. Encoding refuses them too, so a record that
  // decode() would turn down is not written in the first place.
  bad.assurance = "b\xC3\xA4tch";
  EXPECT_EQ(raised([&] { bad.encode(); }).first, "WireFormatError");
}

// A packed chunk is a two-byte length, high byte first, followed by the chunk's bytes. No chunks
// at all pack to nothing, whereas one empty chunk packs to 00 00, so the two stay distinct after a
// round trip.
TEST(TranscriptPacking, EdgesAndRefusals) {
  EXPECT_TRUE(_pack_chunks({}).empty());
  EXPECT_TRUE(_unpack_chunks({}).empty());
  EXPECT_EQ(_pack_chunks({Bytes{}}), (Bytes{0, 0}));
  EXPECT_EQ(_unpack_chunks(Bytes{0, 0}), std::vector<Bytes>{Bytes{}});
  // The 300-byte chunk needs both length bytes (01 2C), and the empty one in the middle shows that
  // a zero length does not end the reading.
  const std::vector<Bytes> chunks = {Bytes{1, 2, 3}, Bytes{}, Bytes(300, 7)};
  EXPECT_EQ(_unpack_chunks(_pack_chunks(chunks)), chunks);
  // The largest length two bytes can hold: 65535 bytes and the 2-byte header make 65537. One byte
  // more has no length to be written with and is refused instead of being cut.
  EXPECT_EQ(_pack_chunks({Bytes(65535, 1)}).size(), 65537u);
  EXPECT_EQ(raised([] { _pack_chunks({Bytes(65536, 1)}); }),
            Raised("WireFormatError", "transcript chunk too long to persist"));
  // 00 01 09 is a complete chunk, which leaves a lone 00, half of the next header.
  EXPECT_EQ(raised([] { _unpack_chunks(Bytes{0, 1, 9, 0}); }),
            Raised("WireFormatError", "truncated transcript chunk header"));
  // The header promises five bytes and four follow.
  EXPECT_EQ(raised([] { _unpack_chunks(Bytes{0, 5, 1, 2, 3, 4}); }),
            Raised("WireFormatError", "truncated transcript chunk"));
}

// ---------------------------------------------------------------- session

TEST(EnrollmentSession, FreshSessionAndHelloLayout) {
  Flow f;
  auto& s = *f.session;
  EXPECT_EQ(s.status(), "pending");
  EXPECT_EQ(s.attempts_left(), 5);
  EXPECT_EQ(s.assurance(), "retrofit");
  EXPECT_FALSE(s.failure());
  EXPECT_FALSE(s.result_frame());
  // Before start() there is no transcript worth resuming, so saving is refused rather than giving
  // an empty state.
  EXPECT_EQ(raised([&] { s.to_state(); }), Raised("StateError", "nothing to persist before start()"));
  f.to_id();
  // The length adds up as 2 bytes of profile and message type, 3 of tag and length with a 65-byte
  // value (00 41), then 3 more with a 16-byte value (00 10): 2 + 3 + 65 + 3 + 16 = 89. The second
  // field therefore starts at offset 70.
  ASSERT_EQ(f.hello.size(), 89u);
  EXPECT_EQ(Bytes(f.hello.begin(), f.hello.begin() + 5), (Bytes{0xCB, 0x20, 0x01, 0x00, 0x41}));
  EXPECT_EQ(Bytes(f.hello.begin() + 70, f.hello.begin() + 73), (Bytes{0x02, 0x00, 0x10}));
  EXPECT_EQ(s.status(), "awaiting_badge");
  EXPECT_EQ(raised([&] { s.start(); }), Raised("StateError", "enrollment already started"));
  // The first hello stays the one the session answers to.
  EXPECT_NO_THROW(s.handle(f.badge.identify(f.hello)));
}

TEST(EnrollmentSession, ConstructorChecksTheBootstrapPoint) {
  auto ca = make_ca();
  Bytes off_curve(65, 0);
  off_curve[0] = 0x04;
  // Now x is 0 and y is 1, with the right length and the right leading byte, so the curve equation
  // is what fails. The 33-byte key is stopped earlier, on its length, and with another error type.
  off_curve[64] = 1;
  EXPECT_EQ(raised([&] { EnrollmentSession(*ca, {}, Bytes(33, 2)); }),
            Raised("WireFormatError", "expected 65-byte uncompressed P-256 point, got 33"));
  EXPECT_EQ(raised([&] { EnrollmentSession(*ca, {}, off_curve); }),
            Raised("CryptoError", "public key not on curve"));
}

// Follows one enrollment to its end and checks what the badge receives as well as what the session
// keeps. The organisation name goes in with blanks around it and has to reach the badge trimmed.
TEST(EnrollmentSession, FullEnrollment) {
  Flow f({.org_name = "  Acme Ltd  "});
  f.to_code();
  auto& s = *f.session;
  EXPECT_EQ(s.status(), "awaiting_code");
  EXPECT_EQ(s._owner_pub, f.badge.owner_pub());
  const std::string code = f.badge.code();
  // White space and hyphens anywhere are ignored.
  const Bytes result = s.enter_code(" " + code.substr(0, 3) + "-" + code.substr(3) + "\t");
  EXPECT_EQ(s.status(), "awaiting_confirm");
  // The result frame stays readable while the receipt is outstanding, and is dropped once the
  // session is done.
  EXPECT_EQ(s.result_frame(), result);
  // A second entry is refused even with the right code, since the phase has moved on.
  EXPECT_EQ(raised([&] { s.enter_code(code); }), Raised("StateError", "no code expected in phase AWAIT_RECEIPT"));

  const wire::TlvFields inner = f.badge.open_result(result);
  EXPECT_EQ(tags_of(wire::encode_tlv(inner)), (std::vector<std::int64_t>{8, 9, 10, 11, 12, 15, 16}));
  EXPECT_EQ(inner.at(m::E_ORG), wire::bytes_of("acme"));
  EXPECT_EQ(inner.at(m::E_ROOT_PUB), f.ca->anchor_pub());
  EXPECT_TRUE(inner.at(m::E_POLICY).empty());
  EXPECT_EQ(inner.at(m::E_ADVERT_KEYS).size(), 32u);
  EXPECT_EQ(inner.at(m::E_ORG_NAME), wire::bytes_of("Acme Ltd"));
  const auto cred = credential::Credential::decode(inner.at(m::E_MEMBERSHIP));
  EXPECT_EQ(cred.subject(), f.badge.owner_pub());
  cred.verify(f.ca->anchor_pub(), kNow, 0);
  // The clock envelope is bound to this claim's transcript after the identity frame.
  std::vector<Bytes> up_to_id = f.badge.tr.chunks();
  // By now the badge's transcript has taken in one chunk more than the identity frame. Left in, it
  // would give another hash and so another nonce than the one in the envelope.
  up_to_id.pop_back();
  const auto env = clock::ClockEnvelope::decode(inner.at(m::E_CLOCK));
  EXPECT_NO_THROW(env.verify(f.ca->anchor_pub()));
  EXPECT_EQ(env.nonce(), clock::enrollment_clock_nonce(transcript::Transcript::from_chunks(up_to_id).hash()));

  // The clock moves just before the receipt, which shows when enrolled_at is read: it has to be
  // kNow + 77, not the kNow + 5 at which the session started.
  f.now = kNow + 77;
  // A receipt closes the exchange, so handle() has no frame to give back.
  EXPECT_FALSE(s.handle(f.badge.receipt()));
  EXPECT_EQ(s.status(), "done");
  EXPECT_FALSE(s.result_frame());
  ASSERT_TRUE(s.identity);
  EXPECT_EQ(*s.identity, (BadgeIdentity{"acme", f.badge.mac, f.badge.owner_pub(), f.badge.device_pub(),
                                        inner.at(m::E_MEMBERSHIP), static_cast<std::uint64_t>(kNow + 77),
                                        "retrofit"}));
}

// The finished and the failed session refuse frames as well, so neither can be reopened by
// replaying a receipt or an identity.
TEST(EnrollmentSession, FramesAgainstPhases) {
  // Which frame each phase takes; every refusal leaves the saved state as it was.
  struct Case {
    std::string phase;
    std::function<void(Flow&)> reach;
    std::int64_t msg_type;
    Raised expected;
  };
  const std::vector<Case> cases = {
      {"AWAIT_ID", &Flow::to_id, m::ENROLL_RECEIPT, {"StateError", "unexpected frame 0x23 in phase AWAIT_ID"}},
      {"AWAIT_ID", &Flow::to_id, m::ENROLL_HELLO, {"StateError", "unexpected frame 0x20 in phase AWAIT_ID"}},
      {"AWAIT_CODE", &Flow::to_code, m::ENROLL_ID, {"StateError", "unexpected frame 0x21 in phase AWAIT_CODE"}},
      {"AWAIT_CODE", &Flow::to_code, m::ENROLL_RECEIPT,
       {"StateError", "unexpected frame 0x23 in phase AWAIT_CODE"}},
      {"AWAIT_RECEIPT", &Flow::to_receipt, m::ENROLL_ID,
       {"StateError", "unexpected frame 0x21 in phase AWAIT_RECEIPT"}},
      {"DONE", &Flow::to_done, m::ENROLL_RECEIPT, {"StateError", "unexpected frame 0x23 in phase DONE"}},
      {"FAILED", &Flow::to_failed, m::ENROLL_ID, {"StateError", "unexpected frame 0x21 in phase FAILED"}},
  };
  for (const Case& c : cases) {
    Flow f;
    c.reach(f);
    const Bytes before = f.session->to_state();
    // The body is a dummy ciphertext that could not be opened. Getting the phase error rather than
    // a decryption error shows that the phase is checked before the contents are looked at.
    const Bytes frame = wire::Frame(c.msg_type, {{m::E_CIPHERTEXT, Bytes(24, 1)}}).encode();
    EXPECT_EQ(raised([&] { f.session->handle(frame); }), c.expected) << c.phase;
    EXPECT_EQ(f.session->to_state(), before) << c.phase;
  }
  Flow f;
  f.to_id();
  EXPECT_EQ(raised([&] { f.session->handle(Bytes{0xCB}); }).first, "WireFormatError");
  EXPECT_EQ(raised([&] { f.session->handle(Bytes{0xCA, 0x21}); }),
            Raised("WireFormatError", "bad profile byte 0xca"));
}

// These refusals are recoverable: a damaged or wrongly signed identity frame costs nothing, and
// the badge may send another. Failed attestation is the exception, tested separately below.
TEST(EnrollmentSession, IdentityFrameRefusalsLeaveTheSessionAsItWas) {
  Flow f;
  f.to_id();
  auto& s = *f.session;
  const Bytes before = s.to_state();
  Bytes altered_hello = f.hello;
  // One changed bit in the hello gives the badge another transcript than the session has, so the
  // frame it seals cannot be opened.
  altered_hello.back() ^= 1;
  const Bytes other_sig = Bytes(64, 3);
  struct Case {
    std::string name;
    std::function<Bytes()> frame;
    Raised expected;
  };
  const std::vector<Case> cases = {
      {"sealed under another transcript", [&] { return f.badge.identify(altered_hello, {}, false); },
       {"CryptoError", "AES-CCM tag mismatch"}},
      {"no ciphertext", [] { return wire::Frame(m::ENROLL_ID, {{m::E_NONCE, Bytes{1}}}).encode(); },
       {"WireFormatError", "missing required tag 3"}},
      {"owner proof over the device context",
       [&] {
         // The signature put in the owner's place is well formed but does not belong there, so
         // verification itself fails and not the length check.
         return f.badge.identify(
             f.hello, [&](wire::Fields& in) { in[m::E_POP_OWNER] = in[m::E_POP_DEVICE]; }, false);
       },
       {"CryptoError", "ECDSA verification failed"}},
      {"short proof",
       [&] {
         return f.badge.identify(f.hello, [&](wire::Fields& in) { in[m::E_POP_DEVICE].pop_back(); }, false);
       },
       {"CryptoError", "signature must be 64 bytes"}},
      {"no device key", [&] { return f.badge.identify(f.hello, [](wire::Fields& in) { in.erase(5); }, false); },
       {"WireFormatError", "missing required tag 5"}},
      {"compressed owner key",
       [&] { return f.badge.identify(f.hello, [](wire::Fields& in) { in[4] = Bytes(33, 2); }, false); },
       {"WireFormatError", "expected 65-byte uncompressed P-256 point, got 33"}},
  };
  // The cases run against one session in turn, so a trace left by one would upset those after it,
  // and the good frame at the end as well.
  for (const Case& c : cases) {
    EXPECT_EQ(raised([&] { s.handle(c.frame()); }), c.expected) << c.name;
    EXPECT_EQ(s.to_state(), before) << c.name;
  }
  (void)other_sig;
  EXPECT_NO_THROW(s.handle(f.badge.identify(f.hello)));
  EXPECT_EQ(s.status(), "awaiting_code");
}

// Without configured trust, an attestation is ignored, even an incomplete one. With trust, sending
// nothing keeps the lower grade, a verifying pair raises it to batch, and a reference without its
// signature is refused.
TEST(EnrollmentSession, AttestationGrades) {
  const crypto::PrivateKey attest_key = crypto::generate_p256();
  const Bytes ref(32, 0xAB);
  attestation::AttestationTrust trust;
  // Trust maps the reference a badge sends to the public key that has to verify its signature.
  trust.keys[ref] = crypto::public_bytes(attest_key);
  auto shared = std::make_shared<const attestation::AttestationTrust>(trust);

  struct Case {
    std::string name;
    Trust trust;
    bool ref, sig;
    std::string assurance;
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"no trust, attestation ignored", nullptr, true, false, "retrofit", std::nullopt},
      {"trust, nothing sent", shared, false, false, "retrofit", std::nullopt},
      {"trust, verifying pair", shared, true, true, "batch", std::nullopt},
      {"trust, only the reference", shared, true, false, "", "attestation_invalid"},
  };
  for (const Case& c : cases) {
    Flow f({.attestation = c.trust});
    f.to_id();
    const Bytes id = (c.ref || c.sig) ? f.badge.identify_attested(f.hello, ref, attest_key, c.ref, c.sig)
                                      : f.badge.identify(f.hello);
    const Raised r = raised([&] { f.session->handle(id); });
    if (c.refused) {
      EXPECT_EQ(r, Raised("AttestationRefused", *c.refused)) << c.name;
      // Unlike other identity refusals, this one ends the session, and the reason is kept as its
      // failure.
      EXPECT_EQ(f.session->status(), "failed") << c.name;
      EXPECT_EQ(f.session->failure(), c.refused) << c.name;
    } else {
      EXPECT_EQ(r, Raised("none", "")) << c.name;
      EXPECT_EQ(f.session->assurance(), c.assurance) << c.name;
    }
  }
}

TEST(EnrollmentSession, ClaimCodes) {
  Flow f;
  f.to_id();
  // A code entered too early is a phase error and costs no attempt: five are still left
  // afterwards.
  EXPECT_EQ(raised([&] { f.session->enter_code("123456"); }),
            Raised("StateError", "no code expected in phase AWAIT_ID"));
  f.session->handle(f.badge.identify(f.hello));
  EXPECT_EQ(f.session->attempts_left(), 5);
  const std::string code = f.badge.code();
  std::string letter = code;
  letter[2] = 'a';
  std::string arabic_indic;  // the same digits in another script
  // Arabic-Indic digits run from D9 A0 to D9 A9 in UTF-8, so "7" becomes D9 A7. A check that
  // accepted digits of any script would let this code pass.
  for (char c : code) arabic_indic += std::string("\xD9") + static_cast<char>('\xA0' + (c - '0'));
  // One character short, one too many, a letter, and foreign digits: malformed codes cost an
  // attempt just as wrong ones do, taking the count from 5 to 1.
  const std::vector<std::string> wrong = {code.substr(0, 5), code + "0", letter, arabic_indic};
  int left = 5;
  for (const std::string& w : wrong) {
    EXPECT_EQ(raised([&] { f.session->enter_code(w); }), Raised("ClaimCodeError", "wrong claim code")) << w;
    EXPECT_EQ(f.session->attempts_left(), --left);
  }
  EXPECT_EQ(f.session->status(), "awaiting_code");
  // Caught by hand because raised() would drop attempts_left. The last attempt is still reported
  // as a wrong code, with 0 left, although it also ends the session.
  try {
    f.session->enter_code("9");
    FAIL();
  } catch (const ClaimCodeError& e) {
    EXPECT_EQ(e.attempts_left(), 0);
  }
  EXPECT_EQ(f.session->status(), "failed");
  EXPECT_EQ(f.session->failure(), "codes");
  // Once the attempts are used up, the right code no longer helps. The answer is a ClaimCodeError
  // here, not the phase error that other phases give.
  EXPECT_EQ(raised([&] { f.session->enter_code(code); }), Raised("ClaimCodeError", "too many wrong codes"));
}

TEST(EnrollmentSession, OrganisationNameAndEmptyPolicy) {
  struct Case {
    std::optional<std::string> name;
    std::optional<Bytes> sent;
  };
  // 47 ASCII bytes then a two-byte character: the character does not fit.
  const std::string long_name = std::string(47, 'a') + "\xC3\xA9" + "tail";
  // A missing, empty or blank name sends no field at all. The long name is cut before C3 A9,
  // because keeping just the C3 would leave invalid UTF-8 for the badge, and the tail after it
  // goes too.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"\nOrg\n", wire::bytes_of("Org")},
      {long_name, wire::bytes_of(std::string(47, 'a'))},
  };
  for (const Case& c : cases) {
    Flow f({.policy = {}, .org_name = c.name});
    f.to_receipt();
    auto it = f.inner.find(m::E_ORG_NAME);
    if (c.sent) {
      ASSERT_NE(it, f.inner.end());
      EXPECT_EQ(it->second, *c.sent);
    } else {
      EXPECT_EQ(it, f.inner.end());
    }
    // The policy is sent even when empty, unlike the name, so the badge finds the field in either
    // case.
    EXPECT_EQ(f.inner.count(m::E_POLICY), 1u);
  }
}

TEST(EnrollmentSession, ReceiptRefusalsThenTheRightReceipt) {
  Flow f;
  f.to_receipt();
  auto& s = *f.session;
  const Bytes before = s.to_state();
  // The hash of the complete result frame is an easy mistake to make in a badge. It has to be
  // refused, since the receipt must answer for the membership.
  const Bytes whole_hash = crypto::sha256(f.result);
  EXPECT_EQ(raised([&] { s.handle(f.badge.receipt([&](wire::Fields& in) { in[m::E_RESULT_HASH] = whole_hash; })); }),
            Raised("CredentialError", "receipt result-hash does not match issued membership"));
  EXPECT_EQ(raised([&] { s.handle(f.badge.receipt([](wire::Fields& in) { in[m::E_RECEIPT_SIG][5] ^= 1; })); }),
            Raised("CryptoError", "ECDSA verification failed"));
  EXPECT_EQ(raised([&] { s.handle(f.badge.receipt([](wire::Fields& in) { in.erase(m::E_RESULT_HASH); })); }),
            Raised("WireFormatError", "missing required tag 14"));
  // Three refusals later nothing has changed, so the session can still take a good receipt.
  EXPECT_EQ(s.to_state(), before);
  EXPECT_NO_THROW(s.handle(f.badge.receipt()));
  EXPECT_EQ(s.status(), "done");
}

// ---------------------------------------------------------------- saved state

TEST(EnrollmentState, AfterStartHoldsTheAlwaysWrittenTags) {
  Flow f;
  f.to_id();
  const Bytes state = f.session->to_state();
  // Tags 9, 10, 11, 14 and 16 are absent because their values do not exist yet. They match the
  // five optional members checked below, which have to come back unset.
  EXPECT_EQ(tags_of(state), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 15}));
  const wire::TlvFields fields = wire::decode_tlv(state);
  EXPECT_EQ(_unpack_chunks(fields.at(_S_TRANSCRIPT)),
            (std::vector<Bytes>{wire::bytes_of(m::ENROLL_TRANSCRIPT), f.hello}));
  const EnrollmentSession back = EnrollmentSession::from_state(*f.ca, state);
  EXPECT_FALSE(back._owner_pub || back._device_pub || back._membership || back._result || back._failure);
  EXPECT_EQ(back.assurance(), "retrofit");
  // The badge seals its next frame under this transcript, so a restored session with another hash
  // could not open it.
  EXPECT_EQ(back._tr.hash(), f.session->_tr.hash());
}

TEST(EnrollmentState, RoundTripIsByteIdenticalInEveryPhase) {
  const std::vector<std::pair<std::string, std::function<void(Flow&)>>> phases = {
      {"AWAIT_ID", &Flow::to_id},           {"AWAIT_CODE", &Flow::to_code}, {"AWAIT_RECEIPT", &Flow::to_receipt},
      {"DONE", &Flow::to_done},             {"FAILED", &Flow::to_failed},
  };
  for (const auto& [name, reach] : phases) {
    Flow f;
    reach(f);
    const Bytes state = f.session->to_state();
    const EnrollmentSession back = EnrollmentSession::from_state(*f.ca, state);
    EXPECT_EQ(back.to_state(), state) << name;
    EXPECT_EQ(phase_name(back.phase()), name);
    // The identity is not part of the saved state, not even after DONE. It has to be taken from
    // the session that handled the receipt.
    EXPECT_FALSE(back.identity);
  }
  Flow failed;
  failed.to_failed();
  EXPECT_EQ(wire::decode_tlv(failed.session->to_state()).at(_S_FAILURE), wire::bytes_of("codes"));
}

TEST(EnrollmentState, ResumedSessionCarriesOnWithItsClock) {
  Flow f;
  f.to_code();
  // The clock is not saved either and is passed in anew. 4242 then turns up as the enrollment
  // time, which shows that the restored session uses the clock it was given.
  EnrollmentSession back = EnrollmentSession::from_state(*f.ca, f.session->to_state(), [] { return 4242; });
  const Bytes result = back.enter_code(f.badge.code());
  f.badge.open_result(result);
  back.handle(f.badge.receipt());
  ASSERT_TRUE(back.identity);
  EXPECT_EQ(back.identity->enrolled_at, 4242u);
  // No clock given: whole seconds of the system clock.
  const EnrollmentSession wall = EnrollmentSession::from_state(*f.ca, f.session->to_state());
  // The reading is bracketed by two others because the second may turn over in between, so an
  // exact comparison would fail now and then.
  const std::int64_t before = qdm_ca::_default_clock();
  const std::int64_t read = wall._clock();
  EXPECT_GE(read, before);
  EXPECT_LE(read, qdm_ca::_default_clock());
}

TEST(EnrollmentState, RestoreRefusals) {
  Flow f;
  f.to_id();
  const wire::Fields good = wire::decode_tlv(f.session->to_state());
  struct Case {
    std::string name;
    std::function<void(wire::Fields&)> bend;
    Raised expected;
  };
  // Versions on both sides of the current one are refused, and 6 is the first number past the
  // known phases. Unknown tags and a missing assurance are let through.
  const std::vector<Case> cases = {
      {"version 1", [](wire::Fields& s) { s[1] = {1}; },
       {"StateError", "enrollment state from an incompatible version"}},
      {"version 3", [](wire::Fields& s) { s[1] = {3}; },
       {"StateError", "enrollment state from an incompatible version"}},
      {"version two bytes", [](wire::Fields& s) { s[1] = {0, 2}; }, {"WireFormatError", "u8 width"}},
      {"no version", [](wire::Fields& s) { s.erase(1); }, {"WireFormatError", "missing required tag 1"}},
      {"phase 6", [](wire::Fields& s) { s[2] = {6}; }, {"invalid_argument", "6 is not a valid _Phase"}},
      {"phase 0 accepted", [](wire::Fields& s) { s[2] = {0}; }, {"none", ""}},
      {"attempts two bytes", [](wire::Fields& s) { s[13] = {0, 0}; }, {"WireFormatError", "u8 width"}},
      {"no org name", [](wire::Fields& s) { s.erase(12); }, {"WireFormatError", "missing required tag 12"}},
      {"no policy before no phase",
       [](wire::Fields& s) {
         // With both fields gone the error names tag 7, which pins the order of reading: the
         // policy comes before the phase.
         s.erase(7);
         s.erase(2);
       },
       {"WireFormatError", "missing required tag 7"}},
      {"empty transcript", [](wire::Fields& s) { s[5] = {}; }, {"none", ""}},
      {"one-byte transcript", [](wire::Fields& s) { s[5] = {0}; },
       {"WireFormatError", "truncated transcript chunk header"}},
      {"short chunk", [](wire::Fields& s) { s[5] = {0, 5, 1, 2, 3, 4}; },
       {"WireFormatError", "truncated transcript chunk"}},
      {"failure not ascii", [](wire::Fields& s) { s[16] = {0x80}; },
       {"WireFormatError", "field is not valid ascii"}},
      {"extra tag 17", [](wire::Fields& s) { s[17] = {1, 2}; }, {"none", ""}},
      {"no assurance", [](wire::Fields& s) { s.erase(15); }, {"none", ""}},
  };
  for (const Case& c : cases) {
    wire::Fields s = good;
    c.bend(s);
    EXPECT_EQ(raised([&] { EnrollmentSession::from_state(*f.ca, wire::encode_tlv(s)); }), c.expected) << c.name;
  }
  // Looks at what two of the accepted cases turn into: an empty transcript holds no chunks, and a
  // missing assurance reads as retrofit.
  wire::Fields s = good;
  s[5] = {};
  s.erase(15);
  const EnrollmentSession back = EnrollmentSession::from_state(*f.ca, wire::encode_tlv(s));
  EXPECT_TRUE(back._tr.chunks().empty());
  EXPECT_EQ(back.assurance(), "retrofit");
  // Two well-formed one-byte fields, but with tag 2 ahead of tag 1. Just the error's name is
  // pinned, not its text.
  EXPECT_EQ(raised([&] { EnrollmentSession::from_state(*f.ca, Bytes{2, 0, 1, 2, 1, 0, 1, 2}); }).first,
            "WireFormatError");
}

}  // namespace
}  // namespace talvenor::badgelink::qdm_enroll
