/*
 * Pins the byte layouts, the refusal texts and the order of checks for signed commands, their
 * receipts and their sealed answers. The free-standing tests cover the policy, deny and class
 * helpers, which need no keys. The CommandTest fixture shares one key set: make builds an unsigned
 * command, signed_bytes signs and encodes it, and edited alters the encoded fields so that decode
 * meets input the normal path would not produce. Receipt and sealed-answer tests start from those
 * same encoded bytes, because both are bound to them. Texts are compared exactly, so rewording an
 * error breaks these tests as surely as changing a check.
 */
#include "badgelink/protocol/command.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"

namespace talvenor::badgelink::command {
namespace {

using namespace messages;

// A typing slip in a test literal throws here and is not silently read as empty input.
Bytes hex(std::string_view h) {
  const auto raw = core::hex_decode(h);
  if (!raw) throw std::invalid_argument("bad hex in test");
  return wire::bytes_of(*raw);
}
// Takes `a` by value and appends to that copy, so the caller's left operand is untouched.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes vec(const crypto::SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// Passes only if `f` throws an E, or a class derived from it, whose text matches exactly. The
// handler for E must stand before the one for std::exception, or the general handler would catch
// the expected error and report it as a wrong one.
template <class E, class F>
void expect_error(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what() << ", expected: " << text;
  }
}

// --- bodies and classes ---

TEST(CommandPolicy, BodiesAndTheTwelveCanonicalForms) {
  // Each field is a tag, a two-byte length and a value: 01 0001 00 is enforce = 0. A false
  // wired_closed and a zero local_pairing are left out and not written as zeros, which gives each
  // policy a single encoding.
  EXPECT_EQ(policy_body(false), hex("01000100"));
  EXPECT_EQ(policy_body(true), hex("01000101"));
  EXPECT_EQ(policy_body(true, false, 1), hex("0100010103000101"));
  EXPECT_EQ(policy_body(false, true, 2), hex("010001000200010103000102"));
  expect_error<std::invalid_argument>([] { policy_body(true, false, 3); }, "local_pairing is 0, 1 or 2");
  int accepted = 0;
  // Two values of enforce, two of wired_closed and three of local_pairing make the 2 × 2 × 3 = 12
  // forms; each must be accepted and read back to the fields it was built from.
  for (const bool e : {true, false})
    for (const bool w : {true, false})
      for (const int p : {0, 1, 2}) {
        const Bytes b = policy_body(e, w, p);
        EXPECT_TRUE(policy_ok(b));
        EXPECT_EQ(policy_fields(b), (PolicyFields{e, w, p}));
        ++accepted;
      }
  EXPECT_EQ(accepted, 12);
  // In order: wired_closed written as an explicit 0, pairing written as an explicit 0, nothing at
  // all, enforce missing, an unknown tag 4, and a field cut off before its value.
  for (const auto* bad : {"0100010102000100", "0100010103000100", "", "02000101", "0100010104000101", "010001"}) {
    EXPECT_FALSE(policy_ok(hex(bad))) << bad;
  }
}

// Two levels of leniency show here. Bytes that do not parse as TLV lose everything, so 02 before
// 01 reads as all defaults. In bytes that do parse, a bad field falls back alone: with pairing 3,
// enforce keeps its true. These are inputs policy_ok may refuse, so a successful read is no proof
// of a canonical policy.
TEST(CommandPolicy, FieldsReadLenientlyAndAnswer) {
  const struct {
    const char* policy;
    PolicyFields want;
  } cases[] = {
      {"", {}},
      {"ff01", {}},                                       // not TLV
      {"0200010101000101", {}},                           // tags out of order
      {"0100010103000103", {true, false, 0}},             // pairing 3
      {"010001010300020102", {true, false, 0}},           // pairing two bytes
      {"01000102", {false, false, 0}},                    // enforce 0x02
      {"0100010104000101", {true, false, 0}},             // extra tag ignored
      {"0100010102000101", {true, true, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_fields(hex(c.policy)), c.want) << c.policy;
    EXPECT_EQ(policy_wired_closed(hex(c.policy)), c.want.wired_closed) << c.policy;
  }
  // The answer is 0x4C, then enforce, wired_closed and pairing, with trailing zeros dropped after
  // enforce. Pairing 2 with wired open needs the zero in between, 4c 01 00 02, while wired closed
  // with pairing 0 stops at 4c 00 01.
  EXPECT_EQ(policy_answer({}), hex("4c00"));
  EXPECT_EQ(policy_answer(policy_body(true, false, 2)), hex("4c010002"));
  EXPECT_EQ(policy_answer(policy_body(false, true)), hex("4c0001"));
  EXPECT_EQ(policy_answer(policy_body(true, true, 1)), hex("4c010101"));
}

TEST(CommandDeny, BuildsAndSplits) {
  const Bytes kid = hex("0102030405060708");
  const Bytes body = deny_body(kid, 0x1122334455667788ULL);
  // The kid comes first, then the time as eight big-endian bytes, with no tags or lengths between
  // them; parse_deny can therefore only split by position, which is why the total of 16 is strict.
  EXPECT_EQ(body, hex("01020304050607081122334455667788"));
  EXPECT_EQ(parse_deny(body), std::make_pair(kid, std::uint64_t{0x1122334455667788ULL}));
  // One byte short and one byte long, so neither padding nor truncation of the kid can slip in.
  for (const std::size_t n : {7U, 9U}) {
    expect_error<std::invalid_argument>([&] { deny_body(Bytes(n, 1), 5); }, "an agent kid is 8 bytes");
  }
  for (const std::size_t n : {0U, 15U, 17U}) {
    expect_error<std::invalid_argument>([&] { parse_deny(Bytes(n, 1)); },
                                        "a deny command carries a kid and a time, 16 bytes");
  }
}

// Input too short to classify counts as critical but not sealed: 00a100 lacks a fourth byte, and
// an empty vendor body has no command byte. Ops outside the management set, 0x41 and 0x47, land
// there too. For extension APDUs the second byte selects the class, and for C1 the third byte
// matters as well: 00c10100 is critical, 00c10000 is not. A2 and CD are critical without being
// sealed, so the two sets must not be merged.
TEST(CommandClasses, CriticalAndSealedTable) {
  const struct {
    std::int64_t op;
    const char* body;
    bool critical, sealed;
  } cases[] = {
      {MGMT_RELEASE, "00", true, false},      {MGMT_SET_POLICY, "01000101", true, false},
      {MGMT_DENY_DURER, "", false, false},    {MGMT_FIND, "", false, false},
      {MGMT_SHOW_MESSAGE, "", false, false},  {MGMT_EXT_APDU, "00a100", true, false},
      {MGMT_EXT_APDU, "00a10000", true, true}, {MGMT_EXT_APDU, "00a20000", true, false},
      {MGMT_EXT_APDU, "00b20000", true, true}, {MGMT_EXT_APDU, "00b30000", true, true},
      {MGMT_EXT_APDU, "00cd0000", true, false}, {MGMT_EXT_APDU, "00e80000", true, true},
      {MGMT_EXT_APDU, "00eb0000", true, true}, {MGMT_EXT_APDU, "00c10100", true, false},
      {MGMT_EXT_APDU, "00c10000", false, false}, {MGMT_EXT_APDU, "00100000", false, false},
      {MGMT_VENDOR, "", true, false},         {MGMT_VENDOR, "c8", true, true},
      {MGMT_VENDOR, "c7", false, false},      {0x41, "", true, false},
      {0x47, "00", true, false},
  };
  for (const auto& c : cases) {
    const Bytes b = hex(c.body);
    EXPECT_EQ(is_critical(c.op, b), c.critical) << c.op << " " << c.body;
    EXPECT_EQ(is_sealed(c.op, b), c.sealed) << c.op << " " << c.body;
  }
  EXPECT_TRUE(is_notify(MGMT_FIND));
  EXPECT_TRUE(is_notify(MGMT_SHOW_MESSAGE));
  EXPECT_FALSE(is_notify(MGMT_RELEASE));
}

// --- signed commands ---

struct Keys {
  // Members are initialised in declaration order, so the private keys must stay above the public
  // keys derived from them.
  crypto::PrivateKey anchor = crypto::generate_p256();
  crypto::PrivateKey other = crypto::generate_p256();
  crypto::PrivateKey badge = crypto::generate_p256();
  Bytes anchor_pub = crypto::public_bytes(anchor);
  Bytes other_pub = crypto::public_bytes(other);
  Bytes badge_pub = crypto::public_bytes(badge);
};

class CommandTest : public ::testing::Test {
 protected:
  // Generated on first use and then shared by the tests in this process. The keys differ from run
  // to run, so no expected value may hard-code a kid or a signature.
  static Keys& keys() {
    static Keys k;
    return k;
  }
  // The counter is fixed at 7 and the window defaults to 1000..2000; the receipt tests depend on
  // that counter when they build matching replies. Bad claims throw from the constructor, before
  // anything is signed.
  SignedCommand make(std::int64_t op, Bytes body, std::uint64_t t_issue = 1000, std::uint64_t not_after = 2000,
                     Bytes nonce = {}, Bytes seal_to = {}, Claims claims = {}) {
    return SignedCommand("org-1", credential::kid_of(keys().anchor_pub), credential::kid_of(keys().badge_pub), 7,
                         t_issue, not_after, op, std::move(body), {}, COMMAND_VERSION, std::move(nonce),
                         std::move(seal_to), std::move(claims));
  }
  Bytes signed_bytes(const SignedCommand& c) { return c.sign_with(keys().anchor).encode(); }
  // Encoded fields of a signed command with `edit` applied, re-encoded as TLV.
  Bytes edited(const SignedCommand& c, const std::function<void(wire::Fields&)>& edit) {
    // The signature is still the one made before the edit, so it no longer matches. That is fine
    // for decode, which does not look at it, but an edited command cannot be used to test a
    // successful verify.
    wire::Fields f = wire::decode_tlv(signed_bytes(c));
    edit(f);
    return wire::encode_tlv(f);
  }
};

TEST_F(CommandTest, SigningBytesLayoutAndEncodingRoundTrip) {
  const SignedCommand c = make(MGMT_RELEASE, {0x00});
  const Bytes sb = c.signing_bytes();
  // The context string comes first, without a tag or length, then the fields in ascending tag
  // order. The numbers are counter 7, issue 1000 = 0x3e8, end 2000 = 0x7d0 and op 0x48. An empty
  // nonce and an empty envelope key leave no field behind.
  const Bytes want = hex(
      core::hex_encode(wire::bytes_of(COMMAND_CONTEXT)) + "010001" + "01" + "020005" +
      core::hex_encode(wire::bytes_of("org-1")) + "030008" + core::hex_encode(c.issuer_kid()) + "040008" +
      core::hex_encode(c.badge_kid()) + "050008" + "0000000000000007" + "060008" + "00000000000003e8" + "070008" +
      "00000000000007d0" + "080001" + "48" + "090001" + "00");
  EXPECT_EQ(sb, want);
  const SignedCommand s = c.sign_with(keys().anchor);
  EXPECT_EQ(s.signing_bytes(), sb);
  EXPECT_EQ(c.sign_with(keys().anchor).signature(), s.signature());  // deterministic
  EXPECT_TRUE(c.signature().empty());                                  // original unchanged
  const Bytes enc = s.encode();
  // The encoding drops the context and gains the signature field: a 3-byte header plus 64 bytes is
  // 67.
  ASSERT_EQ(enc.size(), sb.size() - COMMAND_CONTEXT.size() + 67);
  EXPECT_EQ(Bytes(enc.end() - 67, enc.end() - 64), hex("ff0040"));
  EXPECT_EQ(Bytes(enc.end() - 64, enc.end()), s.signature());
  Bytes rebuilt(COMMAND_CONTEXT.begin(), COMMAND_CONTEXT.end());
  // The signed bytes can be recovered from the wire form by removing the last 67 bytes and putting
  // the context in front. This holds because the signature carries the highest tag, 0xFF, and so
  // stays last.
  rebuilt.insert(rebuilt.end(), enc.begin(), enc.end() - 67);
  EXPECT_EQ(rebuilt, sb);
  EXPECT_EQ(SignedCommand::decode(enc), s);
  s.verify(keys().anchor_pub);

  // With nonce, envelope key and claims the round trip is still exact.
  const SignedCommand full = make(MGMT_VENDOR, {0xC8}, 1000, 2000, Bytes(16, 0xAB), keys().other_pub,
                                  Claims{{0x40, {1}}, {0xFE, {2, 3}}});
  const Bytes full_enc = signed_bytes(full);
  const SignedCommand back = SignedCommand::decode(full_enc);
  // Exact re-encoding matters because receipts and sealed answers hash the command bytes; one byte
  // of difference would make them fail to open.
  EXPECT_EQ(back.encode(), full_enc);
  EXPECT_EQ(back.nonce(), Bytes(16, 0xAB));
  // The two claims sit on the lowest and highest tags allowed, 0x40 and 0xFE.
  EXPECT_EQ(back.claims().size(), 2U);
}

TEST_F(CommandTest, SignWithAKeyStoreFunction) {
  int calls = 0;
  const credential::Signer store_sign([&](credential::ByteView d) {
    ++calls;
    return crypto::ecdsa_sign(keys().anchor, d);
  });
  const SignedCommand s = make(MGMT_FIND, notify::find_body(10)).sign_with(store_sign);
  // One call per signing: a key store may ask for consent or count its uses, so a second call
  // would not be harmless.
  EXPECT_EQ(calls, 1);
  SignedCommand::decode(s.encode()).verify(keys().anchor_pub);
}

TEST_F(CommandTest, EncodeRefusesUnsignedAndOutOfRange) {
  // Missing, one byte short and one byte long. encode refuses all three, although decode accepts a
  // signature of another length and leaves the refusal to verify.
  for (const std::size_t n : {0U, 63U, 65U}) {
    const SignedCommand c("o", Bytes(8), Bytes(8), 1, 1, 1, MGMT_RELEASE, {0}, Bytes(n, 1));
    expect_error<CredentialError>([&] { c.encode(); }, "command is not signed");
  }
  // 256 would wrap to 0 in a single byte. The dummy signature has the right length so that encode
  // gets past its signature check and reaches the range error.
  const SignedCommand wide_op("o", Bytes(8), Bytes(8), 1, 1, 1, 256, {0}, Bytes(64, 1));
  expect_error<WireFormatError>([&] { wide_op.encode(); }, "u8 range");
  expect_error<WireFormatError>([&] { wide_op.signing_bytes(); }, "u8 range");
}

TEST_F(CommandTest, ClaimsCheckedOnConstruction) {
  const std::string text = "optional claims: unique tags 0x40..0xFE, ascending";
  // In order: descending tags, a duplicate tag, 0xFF, which belongs to the signature, and 0x3F,
  // just below the claim range.
  for (const Claims& bad : {Claims{{0x41, {}}, {0x40, {}}}, Claims{{0x40, {}}, {0x40, {}}}, Claims{{0xFF, {}}},
                            Claims{{0x3F, {}}}}) {
    expect_error<CredentialError>([&] { make(MGMT_RELEASE, {0}, 1, 2, {}, {}, bad); }, text);
  }
}

TEST_F(CommandTest, DecodeStructuralChecksInOrder) {
  // A release with a valid one-byte body and a 1000-second window, so each case below fails only
  // for the fields it edits.
  const SignedCommand base = make(MGMT_RELEASE, {0x00});
  // The tag and value are captured by copy because the returned closure outlives this call and
  // runs later, from the table.
  const auto set = [](std::int64_t tag, Bytes v) { return [tag, v](wire::Fields& f) { f[tag] = v; }; };
  const auto drop = [](std::int64_t tag) { return [tag](wire::Fields& f) { f.erase(tag); }; };
  // Rows with two faults fix which one is reported. The order is unknown required field (lowest
  // tag first), version, envelope key, nonce, key ids, op, then body and window. Unknown fields
  // come before the version, so a command with both faults names the field. The window rows count
  // from issue 1000: 999 ends too early, 605801 is one second over the general limit, and for a
  // find 4601 is one second over its own limit of 3600.
  const struct {
    const char* name;
    std::function<void(wire::Fields&)> edit;
    std::string text;
  } cases[] = {
      {"tag 0", set(0x00, {}), "command carries unknown required field 0"},
      {"tag 0x0C", set(0x0C, {}), "command carries unknown required field 12"},
      {"tag 0x3F", set(0x3F, {}), "command carries unknown required field 63"},
      {"two unknown", [](wire::Fields& f) { f[0x0C] = {}; f[0x20] = {}; }, "command carries unknown required field 12"},
      {"unknown beats version", [](wire::Fields& f) { f[0x0C] = {}; f[_T_VERSION] = {2}; },
       "command carries unknown required field 12"},
      {"version", set(_T_VERSION, {2}), "command version 2"},
      {"version beats missing org", [](wire::Fields& f) { f[_T_VERSION] = {2}; f.erase(_T_ORG); }, "command version 2"},
      {"no org", drop(_T_ORG), "missing required tag 2"},
      {"no sig", drop(_T_SIG), "missing required tag 255"},
      {"counter width", set(_T_COUNTER, {1, 2}), "u64 width"},
      {"op width", set(_T_OP, {1, 2}), "u8 width"},
      {"org utf8", set(_T_ORG, {0xFF}), "field is not valid utf-8"},
      {"seal 64", set(_T_SEAL_TO, Bytes(64, 4)), "a command's envelope key is a 65-byte point"},
      {"seal before nonce", [](wire::Fields& f) { f[_T_SEAL_TO] = Bytes(64); f[_T_NONCE] = {}; },
       "a command's envelope key is a 65-byte point"},
      {"nonce 0", set(_T_NONCE, {}), "a command nonce is 16 bytes"},
      {"nonce 15", set(_T_NONCE, Bytes(15)), "a command nonce is 16 bytes"},
      {"nonce before kid", [](wire::Fields& f) { f[_T_NONCE] = Bytes(15); f[_T_BADGE] = Bytes(7); },
       "a command nonce is 16 bytes"},
      {"issuer 7", set(_T_ISSUER_KID, Bytes(7)), "command key ids must be 8 bytes"},
      {"badge 9", set(_T_BADGE, Bytes(9)), "command key ids must be 8 bytes"},
      {"kid before op", [](wire::Fields& f) { f[_T_BADGE] = Bytes(9); f[_T_OP] = {0x41}; },
       "command key ids must be 8 bytes"},
      {"op 0x41", set(_T_OP, {0x41}), "command op 0x41 is not a management operation"},
      {"op 0x47", set(_T_OP, {0x47}), "command op 0x47 is not a management operation"},
      {"op 10", set(_T_OP, {10}), "command op 0x0a is not a management operation"},
      {"empty body", set(_T_BODY, {}), "command without an operation body"},
      {"release 00 00", set(_T_BODY, {0, 0}), "a release carries no parameters"},
      {"policy explicit 0", [](wire::Fields& f) { f[_T_OP] = {0x4C}; f[_T_BODY] = hex("0100010102000100"); },
       "a policy command carries exactly one relay policy"},
      {"deny 15", [](wire::Fields& f) { f[_T_OP] = {0x4E}; f[_T_BODY] = Bytes(15); },
       "a deny command carries a kid and a time, 16 bytes"},
      {"deny 17", [](wire::Fields& f) { f[_T_OP] = {0x4E}; f[_T_BODY] = Bytes(17); },
       "a deny command carries a kid and a time, 16 bytes"},
      {"window backwards", set(_T_NOT_AFTER, wire::u64(999)), "command window is empty or longer than allowed"},
      {"window long", set(_T_NOT_AFTER, wire::u64(1000 + MAX_COMMAND_WINDOW + 1)),
       "command window is empty or longer than allowed"},
      {"find 2h", [](wire::Fields& f) { f[_T_OP] = {0x4F}; f[_T_BODY] = notify::find_body(5); f[_T_NOT_AFTER] = wire::u64(8200); },
       "command window is empty or longer than allowed"},
      {"find 3601", [](wire::Fields& f) { f[_T_OP] = {0x4F}; f[_T_BODY] = notify::find_body(5); f[_T_NOT_AFTER] = wire::u64(4601); },
       "command window is empty or longer than allowed"},
  };
  for (const auto& c : cases) {
    const Bytes data = edited(base, c.edit);
    try {
      SignedCommand::decode(data);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const BadgeLinkError& e) {
      // The row's name is attached to the failure because many rows expect the same text.
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
  // Class of the errors that matter to callers.
  EXPECT_THROW(SignedCommand::decode(edited(base, set(_T_VERSION, {2}))), UnsupportedVersion);
  // The class differs by cause: a bad op is a credential error, while a missing field is a wire
  // format error.
  EXPECT_THROW(SignedCommand::decode(edited(base, set(_T_OP, {0x41}))), CredentialError);
  EXPECT_THROW(SignedCommand::decode(edited(base, drop(_T_SIG))), WireFormatError);
}

TEST_F(CommandTest, DecodeAcceptsBoundsAndClaims) {
  const SignedCommand base = make(MGMT_RELEASE, {0x00});
  const auto ok = [&](const std::function<void(wire::Fields&)>& edit) { return SignedCommand::decode(edited(base, edit)); };
  // Issue and end may be equal; only an end before the issue time is refused.
  EXPECT_EQ(ok([](wire::Fields& f) { f[_T_NOT_AFTER] = wire::u64(1000); }).not_after(), 1000U);
  // The limit is inclusive: 1000 + 604800 passes, and one second more is refused in the table
  // above.
  EXPECT_EQ(ok([](wire::Fields& f) { f[_T_NOT_AFTER] = wire::u64(1000 + MAX_COMMAND_WINDOW); }).not_after(),
            1000 + MAX_COMMAND_WINDOW);
  EXPECT_EQ(ok([](wire::Fields& f) { f[_T_NOT_AFTER] = wire::u64(8200); }).not_after(), 8200U);  // 2h release
  // 4600 − 1000 is exactly 3600 seconds, the longest window a find may have; the release just
  // above gets two hours under the general limit.
  EXPECT_EQ(ok([](wire::Fields& f) {
              f[_T_OP] = {0x4F};
              f[_T_BODY] = notify::find_body(5);
              f[_T_NOT_AFTER] = wire::u64(4600);
            }).op(),
            MGMT_FIND);
  EXPECT_EQ(ok([](wire::Fields& f) { f[_T_NONCE] = Bytes(16, 9); }).nonce(), Bytes(16, 9));
  // Tags from 0x40 to 0xFE are kept as claims when unknown, whereas unknown tags below 0x40 are
  // refused.
  const SignedCommand claimed = ok([](wire::Fields& f) { f[0x40] = {1}; f[0xFE] = {2}; });
  EXPECT_EQ(claimed.claims(), (Claims{{0x40, {1}}, {0xFE, {2}}}));
  // A ten-byte signature decodes; verification then refuses its length.
  const SignedCommand short_sig = ok([](wire::Fields& f) { f[_T_SIG] = Bytes(10, 1); });
  EXPECT_THROW(short_sig.verify(keys().anchor_pub), CryptoError);
  // Extremes of the window neither wrap nor pass.
  EXPECT_THROW(SignedCommand::decode(edited(make(MGMT_RELEASE, {0}, UINT64_MAX, 0), [](wire::Fields&) {})),
               CredentialError);
  // Computing t_issue + MAX_COMMAND_WINDOW here would wrap to 604799 and refuse a valid command.
  // In the case above, not_after − t_issue would wrap to 1 and let a backwards window pass. The
  // ends must therefore be compared before they are subtracted.
  EXPECT_EQ(SignedCommand::decode(signed_bytes(make(MGMT_RELEASE, {0}, UINT64_MAX, UINT64_MAX))).t_issue(), UINT64_MAX);
}

TEST_F(CommandTest, MalformedNotifyBodiesBecomeCredentialErrors) {
  // The window is 100 seconds, well inside the notify limit, so only the malformed body can cause
  // the refusal.
  const SignedCommand find = make(MGMT_FIND, Bytes{1, 2, 3}, 1000, 1100);
  // The expected text is taken from the parser itself: decode must turn its std::invalid_argument
  // into a CredentialError without changing the message, and rewording the parser does not break
  // this test.
  std::string parser_text;
  try {
    notify::parse_find(Bytes{1, 2, 3});
  } catch (const std::invalid_argument& e) {
    parser_text = e.what();
  }
  // Empty text would mean the parser accepted the three bytes, and the comparison below would
  // prove nothing.
  ASSERT_FALSE(parser_text.empty());
  expect_error<CredentialError>([&] { SignedCommand::decode(signed_bytes(find)); }, parser_text);
  const SignedCommand msg = make(MGMT_SHOW_MESSAGE, Bytes{1}, 1000, 1100);
  EXPECT_THROW(SignedCommand::decode(signed_bytes(msg)), CredentialError);
  const SignedCommand good = make(MGMT_SHOW_MESSAGE, notify::message_body(3, std::string_view("hi")), 1000, 1100);
  EXPECT_EQ(SignedCommand::decode(signed_bytes(good)).op(), MGMT_SHOW_MESSAGE);
}

TEST_F(CommandTest, VerifyChecksIssuerThenSignature) {
  const SignedCommand s = make(MGMT_DENY_DURER, deny_body(Bytes(8, 3), 99)).sign_with(keys().anchor);
  // The key's kid is compared with the issuer kid first, so a wrong anchor is reported as another
  // issuer and not as a failed signature.
  expect_error<CredentialError>([&] { s.verify(keys().other_pub); }, "command from another issuer");
  // Changed after signing: same issuer, failed signature.
  const SignedCommand changed(s.org_id(), s.issuer_kid(), s.badge_kid(), s.counter() + 1, s.t_issue(), s.not_after(),
                              s.op(), s.body(), s.signature());
  // The issuer kid still matches, so this gets past the first check; only the signature covers the
  // counter that was raised by one.
  expect_error<CryptoError>([&] { changed.verify(keys().anchor_pub); }, "ECDSA verification failed");
  s.verify(keys().anchor_pub);
}

// --- receipts ---

TEST_F(CommandTest, ReceiptBytesAndReplyOpens) {
  const Bytes cmd = signed_bytes(make(MGMT_SET_POLICY, policy_body(true)));
  const Bytes result = policy_answer(policy_body(true));
  const Bytes rb = receipt_bytes(cmd, result);
  // 101 is 37 bytes of context plus two SHA-256 digests of 32 bytes, command first and result
  // second. The parts have fixed lengths, so no separators are needed.
  ASSERT_EQ(rb.size(), RECEIPT_BYTES_LEN);
  EXPECT_EQ(Bytes(rb.begin(), rb.begin() + 37), wire::bytes_of(RECEIPT_CONTEXT));
  EXPECT_EQ(Bytes(rb.begin() + 37, rb.begin() + 69), crypto::sha256(cmd));
  EXPECT_EQ(Bytes(rb.begin() + 69, rb.end()), crypto::sha256(result));
  const Bytes sig = crypto::ecdsa_sign(keys().badge, rb);
  const CommandReceipt r = open_reply(keys().badge_pub, cmd, encode_reply(7, result, sig));
  EXPECT_EQ(r, (CommandReceipt{7, result, sig}));
  EXPECT_EQ(r.kind(), MGMT_SET_POLICY);
  // body() is the answer without its leading kind byte: 4c 01 leaves 01.
  EXPECT_EQ(r.body(), Bytes{0x01});
  EXPECT_THROW((CommandReceipt{1, {}, {}}).kind(), std::out_of_range);
}

TEST_F(CommandTest, ReplyFailuresInOrder) {
  // Both commands carry counter 7 and name the same badge, so a reply to one gets past the counter
  // and key checks for the other.
  const Bytes cmd = signed_bytes(make(MGMT_SET_POLICY, policy_body(true)));
  const Bytes other_cmd = signed_bytes(make(MGMT_SET_POLICY, policy_body(false)));
  const Bytes result = hex("4c01");
  const Bytes sig = crypto::ecdsa_sign(keys().badge, receipt_bytes(cmd, result));
  const Bytes other_badge = keys().other_pub;
  const auto open = [&](ByteView owner, ByteView c, const Bytes& reply) { open_reply(owner, c, reply); };
  // Counter first, even with a valid signature and another key.
  expect_error<CredentialError>([&] { open(other_badge, cmd, encode_reply(8, result, sig)); },
                                "receipt for another command");
  // The key is wrong and the signature only 3 bytes long, yet the empty answer is reported first.
  expect_error<WireFormatError>([&] { open(other_badge, cmd, encode_reply(7, {}, Bytes(3))); },
                                "receipt without an answer");
  // Everything in the reply is valid; only the key offered does not match the badge kid named in
  // the command.
  expect_error<CredentialError>([&] { open(other_badge, cmd, encode_reply(7, result, sig)); },
                                "receipt checked against another badge's key");
  // Only the command hash inside the receipt tells these two commands apart, so the signature
  // check is what stops the mix-up.
  expect_error<CryptoError>([&] { open(keys().badge_pub, other_cmd, encode_reply(7, result, sig)); },
                            "ECDSA verification failed");
  // The result is hashed into the receipt as well, so changing enforce from 1 to 0 in the answer
  // breaks the signature.
  expect_error<CryptoError>([&] { open(keys().badge_pub, cmd, encode_reply(7, hex("4c00"), sig)); },
                            "ECDSA verification failed");
  wire::Fields no_sig = wire::decode_tlv(encode_reply(7, result, sig));
  no_sig.erase(R_RECEIPT);
  expect_error<WireFormatError>([&] { open(keys().badge_pub, cmd, wire::encode_tlv(no_sig)); },
                                "missing required tag 3");
  wire::Fields wide = wire::decode_tlv(encode_reply(7, result, sig));
  wide[R_COUNTER] = Bytes(4);
  expect_error<WireFormatError>([&] { open(keys().badge_pub, cmd, wire::encode_tlv(wide)); }, "u64 width");
  // open_reply decodes the command to learn its counter and badge, so bytes that are no command
  // fail with the decoder's error.
  EXPECT_THROW(open(keys().badge_pub, Bytes{1, 2}, encode_reply(7, result, sig)), WireFormatError);
}

TEST(CommandRelease, ReplyOfReleaseReceiptFrame) {
  // The filler signature shows that release_reply_of only extracts the reply and checks nothing in
  // it; open_reply still has to be called on the result.
  const Bytes reply = encode_reply(3, hex("4800"), Bytes(64, 1));
  EXPECT_EQ(release_reply_of(wire::Frame(RELEASE_RECEIPT, {{RR_REPLY, reply}}).encode()), reply);
  // The same field under another frame type is refused, so the type decides before the content
  // does.
  expect_error<CredentialError>([&] { release_reply_of(wire::Frame(0x23, {{RR_REPLY, reply}}).encode()); },
                                "not a release receipt");
  expect_error<WireFormatError>([&] { release_reply_of(wire::Frame(RELEASE_RECEIPT, {}).encode()); },
                                "missing required tag 1");
}

// --- sealed answers ---

TEST_F(CommandTest, SealedAnswerLayoutAndRoundTrip) {
  const crypto::PrivateKey envelope = crypto::generate_p256();
  const Bytes envelope_pub = crypto::public_bytes(envelope);
  const Bytes cmd = signed_bytes(make(MGMT_VENDOR, {0xC8}, 1000, 2000, {}, envelope_pub));
  const Ecdh open_with = [&](ByteView p) { return vec(crypto::ecdh(envelope, p)); };
  // A new ephemeral key for each call, as the record carries no nonce and the key alone must make
  // each sealing different.
  const auto seal = [&](const Bytes& answer) {
    const crypto::PrivateKey eph = crypto::generate_p256();
    return seal_answer(crypto::public_bytes(eph), vec(crypto::ecdh(eph, envelope_pub)), cmd, answer);
  };
  const Bytes empty = seal({});
  // The 80 bytes are 1 for the type, 3 + 65 for the point field, and 3 + 8 for a ciphertext field
  // holding only the tag.
  EXPECT_EQ(empty.size(), SEAL_OVERHEAD);
  EXPECT_TRUE(open_sealed(open_with, cmd, empty).empty());
  const Bytes one = seal({0x5A});
  ASSERT_EQ(one.size(), 81U);
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 4), hex("4a010041"));
  // The second field header starts at 4 + 65 = 69; its length 9 is one byte of ciphertext plus the
  // 8-byte tag.
  EXPECT_EQ(Bytes(one.begin() + 69, one.begin() + 72), hex("020009"));
  EXPECT_EQ(open_sealed(open_with, cmd, one), Bytes{0x5A});
  const Bytes answer(1024, 0x33);
  const Bytes a = seal(answer), b = seal(answer);
  // Same command and same answer, so the difference comes from the ephemeral key alone.
  EXPECT_NE(a, b);
  EXPECT_EQ(open_sealed(open_with, cmd, a), answer);
  EXPECT_EQ(open_sealed(open_with, cmd, b), answer);
}

TEST_F(CommandTest, SealedAnswerRefusals) {
  const crypto::PrivateKey envelope = crypto::generate_p256();
  const Bytes envelope_pub = crypto::public_bytes(envelope);
  const SignedCommand c = make(MGMT_VENDOR, {0xC8}, 1000, 2000, {}, envelope_pub);
  const Bytes cmd = signed_bytes(c);
  // Identical to the first command except for the counter, so its encoded bytes, and with them the
  // sealing key, differ.
  const Bytes cmd_next = signed_bytes(SignedCommand(c.org_id(), c.issuer_kid(), c.badge_kid(), c.counter() + 1,
                                                    c.t_issue(), c.not_after(), c.op(), c.body(), {}, c.version(),
                                                    c.nonce(), c.seal_to()));
  int ecdh_calls = 0;
  const Ecdh open_with = [&](ByteView p) {
    ++ecdh_calls;
    return vec(crypto::ecdh(envelope, p));
  };
  const crypto::PrivateKey eph = crypto::generate_p256();
  const Bytes eph_pub = crypto::public_bytes(eph);
  const Bytes sealed = seal_answer(eph_pub, vec(crypto::ecdh(eph, envelope_pub)), cmd, hex("0102030405"));
  const std::string mismatch = "AES-CCM tag mismatch";
  expect_error<CryptoError>([&] { open_sealed(open_with, cmd_next, sealed); }, mismatch);
  const crypto::PrivateKey stranger = crypto::generate_p256();
  expect_error<CryptoError>(
      [&] { open_sealed([&](ByteView p) { return vec(crypto::ecdh(stranger, p)); }, cmd, sealed); }, mismatch);
  // Offset 72 is the first ciphertext byte. A 5-byte answer makes a record of 85, so the loop
  // flips one bit in each of 13 bytes: 5 of ciphertext and 8 of tag.
  for (std::size_t i = 72; i < sealed.size(); ++i) {
    Bytes flipped = sealed;
    flipped[i] ^= 0x01;
    expect_error<CryptoError>([&] { open_sealed(open_with, cmd, flipped); }, mismatch);
  }
  // Reset because the cases above did run the key agreement; from here on, each record must be
  // refused before the envelope key is used.
  ecdh_calls = 0;
  expect_error<CredentialError>([&] { open_sealed(open_with, cmd, hex("4c01")); }, "not a sealed answer");
  expect_error<WireFormatError>([&] { open_sealed(open_with, cmd, {}); }, "empty record");
  // A point one byte short, then no point at all; both must fail before the ECDH function is
  // called.
  EXPECT_THROW(open_sealed(open_with, cmd, hex("4a") + wire::encode_tlv({{1, Bytes(64, 4)}, {2, Bytes(8)}})),
               WireFormatError);
  EXPECT_THROW(open_sealed(open_with, cmd, hex("4a") + wire::encode_tlv({{2, Bytes(8)}})), WireFormatError);
  EXPECT_EQ(ecdh_calls, 0);
  // 65528 + 8 tag bytes is 65536, one more than a two-byte length can hold, so 65527 is the
  // longest answer that fits.
  EXPECT_THROW(seal_answer(eph_pub, Bytes(32), cmd, Bytes(65528)), WireFormatError);
}

}  // namespace
}  // namespace talvenor::badgelink::command
