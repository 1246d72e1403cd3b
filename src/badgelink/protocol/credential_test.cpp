/*
 * Pins down the credential format without outside help: key ids, optional claims, scope texts, PC
 * names, and the record's path from construction through signing and encoding to decoding and
 * verification. Fixed private scalars and deterministic signatures make the records reproducible,
 * so sizes and bytes can be compared exactly. Most record tests start from one unsigned sample
 * that is signed on demand; the decode table signs it, takes it apart into fields, breaks
 * something and encodes it again. Failures are compared as text with the error type in front,
 * because which check fires first is part of the contract.
 */
#include "badgelink/protocol/credential.h"

#include <gtest/gtest.h>

#include <functional>

#include <limits>

#include "badgelink/protocol/errors.h"
#include "core/crypto.h"
#include "core/pytext.h"
#include "tests/fixtures/badgelink_errors.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::badgelink::credential {
namespace {

// Runs f and returns the message of the CredentialError it throws, checking its code on the way.
// Another exception type is not caught and fails the test; a normal return gives a marker text
// that matches no expected message.
template <class F>
std::string credential_failure(F&& f) {
  try {
    f();
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.code(), 0x6985);
    return e.what();
  }
  return "<no failure>";
}

// The tags a credential body may hold. Tags 1 to 9 and the signature's 0xFF are known;
// split_optional measures everything else against this set.
const std::set<std::int64_t> kCredentialTags = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF};

TEST(CredentialHead, KeyIdIsTheDigestHead) {
  const Bytes point(65, 4);
  Bytes digest = core::crypto::sha256(point);
  digest.resize(8);
  EXPECT_EQ(kid_of(point), digest);
  // Empty input is no special case: it still has a digest, so the id keeps its 8 bytes.
  EXPECT_EQ(kid_of({}).size(), 8u);
}

TEST(CredentialHead, SplitOptionalClaims) {
  wire::Fields fields;
  for (const auto t : kCredentialTags) fields[t] = Bytes{static_cast<std::uint8_t>(t)};
  EXPECT_TRUE(split_optional(fields, kCredentialTags).empty());
  // 0x41 goes in before 0x40, yet the claims must come back ascending, as check_optional demands.
  fields[0x41] = Bytes{0xB};
  fields[0x40] = Bytes{0xA};
  const Claims claims = split_optional(fields, kCredentialTags);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0], (std::pair<std::int64_t, Bytes>{0x40, Bytes{0xA}}));
  EXPECT_EQ(claims[1].first, 0x41);
  // The added field is empty, which shows that the presence of an unknown tag below 0x40 is enough
  // for refusal, whatever its value.
  wire::Fields unknown = fields;
  unknown[0x0A] = {};
  EXPECT_EQ(credential_failure([&] { split_optional(unknown, kCredentialTags); }),
            "credential carries unknown required field 10");
  unknown.erase(0x0A);
  // With two unknown tags the lowest is named, 0x0B as decimal 11, although 0x0C was added first.
  // The third argument replaces the word "credential" in the message.
  unknown[0x0C] = {};
  unknown[0x0B] = {};
  EXPECT_EQ(credential_failure([&] { split_optional(unknown, kCredentialTags, "clock envelope"); }),
            "clock envelope carries unknown required field 11");
  // 0x3F is the last required tag and 0x40 the first optional one, so this sits right on the
  // boundary.
  EXPECT_EQ(credential_failure([&] { split_optional({{0x3F, {}}}, {}); }),
            "credential carries unknown required field 63");
  EXPECT_EQ(split_optional({{0x40, {}}, {0xFF, {}}}, {}).size(), 1u);  // 0xFF dropped silently
}

TEST(CredentialHead, CheckOptional) {
  EXPECT_NO_THROW(check_optional({}));
  EXPECT_NO_THROW(check_optional({{0x40, {}}}));
  EXPECT_NO_THROW(check_optional({{0x40, {}}, {0xFE, {}}}));
  // One row for each way to break the rule: a repeated tag, descending tags, a tag just below the
  // range and one just above it.
  for (const Claims& bad : {Claims{{0x40, {}}, {0x40, {}}}, Claims{{0x41, {}}, {0x40, {}}}, Claims{{0x3F, {}}},
                            Claims{{0xFF, {}}}}) {
    EXPECT_EQ(credential_failure([&] { check_optional(bad); }), "optional claims: unique tags 0x40..0xFE, ascending");
  }
}

// Named bits are listed from the lowest up, whatever the order of the operands: PRESENCE is 16 and
// RELAY is 1, giving 17 with RELAY first. Bits without a name are kept and shown as a decimal
// number, as in 1 + 32 = 33.
TEST(CredentialHead, ScopeText) {
  EXPECT_EQ(to_text(Scope::NONE), "<Scope.NONE: 0>");
  EXPECT_EQ(to_text(Scope::RELAY | Scope::OBSERVE), "<Scope.RELAY|OBSERVE: 3>");
  EXPECT_EQ(to_text(Scope::PRESENCE | Scope::RELAY), "<Scope.RELAY|PRESENCE: 17>");
  EXPECT_EQ(to_text(Scope::RELAY | static_cast<Scope>(32)), "<Scope.RELAY|32: 33>");
  EXPECT_EQ(to_text(static_cast<Scope>(64)), "<Scope.64: 64>");
  EXPECT_TRUE(any((Scope::OPS | Scope::RELAY) & Scope::OPS));
  EXPECT_FALSE(any(Scope::RELAY & Scope::ENROLL_RELAY));
}

// --- PC-name claim --------------------------------------------------------

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PcName, ShowableNames) {
  // The limit is 32 bytes. A single space passes here, though pc_name_claim refuses a blank name,
  // because stripping is done there and not in pc_name_ok. The "ber" literal is split off since b
  // and e would otherwise be read as part of the hex escape.
  const struct {
    std::string value;
    bool ok;
  } rows[] = {
      {"", false},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"\xC3", false},                 // truncated sequence
      {"ab\x7F", false},               // DEL
      {"ab\t", false},                 // C0, white space or not
      {"ab\xC2\x85", false},           // U+0085, a C1 control
      {"\xC3\xBC" "ber", true},        // u-umlaut
      {"PC\xC2\xA0", true},            // ends in U+00A0
      {" ", true},
      {"\xED\xA0\x80", false},         // a surrogate is not strict UTF-8
      {"\xC0\xAF", false},             // overlong
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
  };
  for (const auto& row : rows) EXPECT_EQ(pc_name_ok(b(row.value)), row.ok) << core::pytext::repr_str(row.value);
}

// The name is stripped, then cut to what may be shown. Length counts in bytes: 31 x's plus a
// two-byte U+00E9 make 33, the cut at 32 would leave half a character, and so the whole character
// goes and 31 bytes remain.
TEST(PcName, ClaimFromComputerName) {
  const struct {
    std::string name;
    std::string claim;
  } rows[] = {
      {"  Office PC  ", "Office PC"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {std::string(31, 'x') + "\xC3\xA9", std::string(31, 'x')},  // the cut split U+00E9
      {"ab\tcd", "ab"},                                           // cut at the first refused character
      {"\xE3\x80\x80name\xE2\x80\x83", "name"},                   // Unicode white space stripped
      {"n\xC3\xBC", "n\xC3\xBC"},
  };
  for (const auto& row : rows) EXPECT_EQ(pc_name_claim(row.name), b(row.claim)) << row.name;
}

// The message quotes the original name in Python's style: single quotes as a rule, double quotes
// once the name holds a single quote, with backslashes and control characters escaped.
TEST(PcName, NothingShowableIsRefusedWithTheQuotedName) {
  const struct {
    std::string name;
    std::string message;
  } rows[] = {
      {"", "not a showable computer name: ''"},
      {"   ", "not a showable computer name: '   '"},
      {"\x01office", "not a showable computer name: '\\x01office'"},
      {"\x01it's", "not a showable computer name: \"\\x01it's\""},
      {"\x01\\", "not a showable computer name: '\\x01\\\\'"},
  };
  for (const auto& row : rows) {
    try {
      pc_name_claim(row.name);
      // Without this line a row that is wrongly accepted would pass unnoticed, as the comparison
      // sits in the handler.
      ADD_FAILURE() << "accepted " << row.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), row.message);
    }
  }
  // Not a badge link error.
  EXPECT_THROW(pc_name_claim("\x02"), std::invalid_argument);
}

// --- Credential record ----------------------------------------------------

crypto::PrivateKey key_of(std::uint8_t fill) { return crypto::load_private(Bytes(32, fill)); }

// Members are initialised in the order they are declared, so the private keys must stay above the
// points computed from them.
struct Keys {
  crypto::PrivateKey issuer = key_of(0x11);
  crypto::PrivateKey subject = key_of(0x22);
  crypto::PrivateKey other = key_of(0x33);
  Bytes issuer_pub = crypto::public_bytes(issuer);
  Bytes subject_pub = crypto::public_bytes(subject);
  Bytes other_pub = crypto::public_bytes(other);
};

// Built on first use and shared by the tests from then on; it is const, so no test can disturb
// another.
const Keys& keys() {
  static const Keys k;
  return k;
}

// The sample record, valid from 1000 up to 2000 and without a signature. It has to go through
// signed_by before encode accepts it.
Credential acme(Claims claims = {}, Scope scope = Scope::RELAY | Scope::OBSERVE | Scope::ENROLL_RELAY) {
  return Credential(CredType::DURER, keys().subject_pub, kid_of(keys().issuer_pub), "acme", scope, 1000, 2000, {},
                    CRED_VERSION, std::move(claims));
}

TEST(CredentialRecord, KeyIdOfTheEmptyString) {
  EXPECT_EQ(kid_of({}), Bytes({0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14}));
}

TEST(CredentialRecord, SignedAcmeCredentialLayout) {
  const Credential cred = acme().signed_by(keys().issuer);
  const Bytes enc = cred.encode();
  // Each field costs three header bytes. Version and type take 4 each, the subject 68, the issuer
  // kid 11, "acme" 7, the scope 7, the two times 11 each and the subject kid 11, making 134. The
  // signature adds 3 + 64, making 201.
  ASSERT_EQ(enc.size(), 201u);
  const Bytes signing = cred.signing_bytes();
  ASSERT_EQ(signing.size(), 134u);
  EXPECT_TRUE(std::equal(signing.begin(), signing.end(), enc.begin()));
  // The signature's header: tag 0xFF and the big-endian length 0x0040, which is 64. The signed
  // bytes end just before it.
  EXPECT_EQ(Bytes(enc.begin() + 134, enc.begin() + 137), Bytes({0xFF, 0x00, 0x40}));
  EXPECT_EQ(Credential::decode(enc), cred);
  EXPECT_NO_THROW(cred.verify(keys().issuer_pub, 1500));
  // Deterministic nonces: the same record signs to the same bytes.
  EXPECT_EQ(acme().signed_by(keys().issuer).signature(), cred.signature());
}

TEST(CredentialRecord, RoundTripKeepsClaimsAndUnknownScopeBits) {
  // The top scope bit has no name, and dropping it would change the signed bytes. The 300-byte
  // claim needs both length bytes (0x012C), and the empty claim must stay distinct from an absent
  // one.
  const Credential cred =
      acme({{0x40, b("Office")}, {0x41, {}}, {0xFE, Bytes(300, 7)}}, static_cast<Scope>(0x80000001u))
          .signed_by(keys().issuer);
  const Bytes enc = cred.encode();
  const Credential back = Credential::decode(enc);
  EXPECT_EQ(back, cred);
  EXPECT_EQ(back.encode(), enc);
  EXPECT_EQ(static_cast<std::uint32_t>(back.scope()), 0x80000001u);
  EXPECT_EQ(back.pc_name(), "Office");
  EXPECT_EQ(back.claim(0x41), Bytes{});
  EXPECT_EQ(back.claim(0x42), std::nullopt);
  EXPECT_EQ(back.claim(T_SUBJECT), std::nullopt);  // body tags are no claims
  EXPECT_EQ(back.claim(T_SIG), std::nullopt);
  EXPECT_EQ(back.claim(0x140), std::nullopt);      // never truncated to 0x40
}

TEST(CredentialRecord, KeyStoreSignerIsUsedAsIs) {
  int calls = 0;
  const Signer store_signer([&](ByteView data) {
    ++calls;
    return crypto::ecdsa_sign(keys().issuer, data);
  });
  // One call per signing matters because a key store may do real work each time. The signature can
  // be compared below since the nonces are deterministic.
  const Credential cred = acme().signed_by(store_signer);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cred.signature(), acme().signed_by(keys().issuer).signature());
  // An error from the signer must come out of signed_by unchanged, neither swallowed nor turned
  // into a CredentialError.
  const Signer failing([](ByteView) -> Bytes { throw KeyStoreError("no key at handle org"); });
  EXPECT_EQ(testing::failure_of([&] { acme().signed_by(failing); }), "KeyStoreError: no key at handle org");
}

TEST(CredentialRecord, BuildingRefusesBadClaimListsOnly) {
  EXPECT_EQ(testing::failure_of([&] { acme({{0x41, {}}, {0x40, {}}}); }),
            "CredentialError: optional claims: unique tags 0x40..0xFE, ascending");
  // The low byte of 0x140 is 0x40, so a check made after narrowing to one byte would let this tag
  // through.
  EXPECT_EQ(testing::failure_of([&] { acme({{0x140, {}}}); }),
            "CredentialError: optional claims: unique tags 0x40..0xFE, ascending");
  // Other fields are tested when turned into bytes.
  const Credential odd(CredType::BRIDGE, Bytes(3), {}, "", Scope::NONE, 0, 0, Bytes(64), 256);
  // The constructor took version 256 without complaint; it fails here because the field is a
  // single byte.
  EXPECT_EQ(testing::failure_of([&] { odd.signing_bytes(); }), "WireFormatError: u8 range");
  // 65536 is one more than a two-byte length can express. The 64-byte signature is there so that
  // encode cannot refuse the record merely for being unsigned.
  const Credential long_org(CredType::BRIDGE, Bytes(65), {}, std::string(65536, 'o'), Scope::NONE, 0, 0, Bytes(64));
  EXPECT_EQ(testing::failure_of([&] { long_org.encode(); }), "WireFormatError: tag 5 value too long (65536)");
  EXPECT_EQ(testing::failure_of([&] { acme().encode(); }), "CredentialError: credential is not signed");
  // Signing a record that already has a signature is allowed.
  EXPECT_EQ(testing::failure_of([&] { acme().signed_by(keys().issuer).signed_by(keys().issuer); }), "<no failure>");
}

// The fields of a valid signed credential, for tables that break one thing.
wire::Fields valid_fields() { return wire::decode_tlv(acme().signed_by(keys().issuer).encode()); }

// The order is: unknown required tags, version, type, then presence and width of the remaining
// fields, and last the subject's length and its kid. Several rows break two things to prove it:
// version 2 without a type reports the version, and a 64-byte subject without a kid reports the
// length. A missing or short signature is no decode failure.
TEST(CredentialRecord, DecodeChecksInOrderFirstFailureWins) {
  using Edit = std::function<void(wire::Fields&)>;
  const struct {
    const char* what;
    Edit edit;
    std::string failure;
  } rows[] = {
      {"tag 0x0A", [](wire::Fields& f) { f[0x0A] = {}; }, "CredentialError: credential carries unknown required field 10"},
      {"0x0A before a bad version", [](wire::Fields& f) { f[0x3F] = {}; f[T_VERSION] = {2}; },
       "CredentialError: credential carries unknown required field 63"},
      {"no version", [](wire::Fields& f) { f.erase(T_VERSION); }, "WireFormatError: missing required tag 1"},
      {"two-byte version", [](wire::Fields& f) { f[T_VERSION] = {0, 1}; }, "WireFormatError: u8 width"},
      {"version 2", [](wire::Fields& f) { f[T_VERSION] = {2}; f.erase(T_TYPE); },
       "UnsupportedVersion: credential version 2"},
      {"type 0", [](wire::Fields& f) { f[T_TYPE] = {0}; }, "CredentialError: malformed credential field"},
      {"type 5", [](wire::Fields& f) { f[T_TYPE] = {5}; f.erase(T_SUBJECT); },
       "CredentialError: malformed credential field"},
      {"no subject", [](wire::Fields& f) { f.erase(T_SUBJECT); f.erase(T_ORG); }, "WireFormatError: missing required tag 3"},
      {"no issuer kid", [](wire::Fields& f) { f.erase(T_ISSUER_KID); }, "WireFormatError: missing required tag 4"},
      {"no organisation", [](wire::Fields& f) { f.erase(T_ORG); f[T_SUBJECT] = Bytes(64, 4); },
       "WireFormatError: missing required tag 5"},
      {"organisation not UTF-8", [](wire::Fields& f) { f[T_ORG] = {0x61, 0xFF}; },
       "WireFormatError: field is not valid utf-8"},
      {"three-byte scope", [](wire::Fields& f) { f[T_SCOPE] = {0, 0, 1}; }, "WireFormatError: u32 width"},
      {"no scope", [](wire::Fields& f) { f.erase(T_SCOPE); }, "WireFormatError: missing required tag 6"},
      {"seven-byte start", [](wire::Fields& f) { f[T_NOT_BEFORE] = Bytes(7); }, "WireFormatError: u64 width"},
      {"nine-byte end", [](wire::Fields& f) { f[T_NOT_AFTER] = Bytes(9); }, "WireFormatError: u64 width"},
      {"no end", [](wire::Fields& f) { f.erase(T_NOT_AFTER); }, "WireFormatError: missing required tag 8"},
      {"64-byte subject", [](wire::Fields& f) { f[T_SUBJECT].pop_back(); f.erase(T_SUBJECT_KID); },
       "CredentialError: bad subject key length"},
      {"66-byte subject", [](wire::Fields& f) { f[T_SUBJECT].push_back(0); },
       "CredentialError: bad subject key length"},
      {"no subject kid", [](wire::Fields& f) { f.erase(T_SUBJECT_KID); }, "CredentialError: subject kid mismatch"},
      {"wrong subject kid", [](wire::Fields& f) { f[T_SUBJECT_KID][0] ^= 1; }, "CredentialError: subject kid mismatch"},
      {"no signature", [](wire::Fields& f) { f.erase(T_SIG); }, "<no failure>"},
      {"short signature", [](wire::Fields& f) { f[T_SIG].pop_back(); }, "<no failure>"},
      {"claims 0x40 and 0xFE", [](wire::Fields& f) { f[0x40] = {}; f[0xFE] = Bytes(65535); }, "<no failure>"},
  };
  for (const auto& row : rows) {
    // Each row edits its own copy, so no damage carries over. encode_tlv knows nothing of
    // credential rules, which lets the broken fields reach decode.
    wire::Fields f = valid_fields();
    row.edit(f);
    const Bytes data = wire::encode_tlv(f);
    EXPECT_EQ(testing::failure_of([&] { Credential::decode(data); }), row.failure) << row.what;
  }
  wire::Fields type5 = valid_fields();
  type5[T_TYPE] = {5};
  try {
    Credential::decode(wire::encode_tlv(type5));
  } catch (const CredentialError& e) {
    // The message stays general; the offending value is found only in detail().
    EXPECT_EQ(e.detail(), "5 is not a valid CredType");
  }
}

TEST(CredentialRecord, MalformedTlvFailsInTheWireLayer) {
  const Bytes enc = acme().signed_by(keys().issuer).encode();
  // A header is three bytes, so two cannot hold one. Dropping the final byte instead leaves the
  // signature, tag 255, one short of its stated length.
  EXPECT_EQ(testing::failure_of([&] { Credential::decode(Bytes(enc.begin(), enc.begin() + 2)); }),
            "WireFormatError: truncated TLV header");
  EXPECT_EQ(testing::failure_of([&] { Credential::decode(Bytes(enc.begin(), enc.end() - 1)); }),
            "WireFormatError: truncated value for tag 255");
  const Bytes descending = b(testing::hex_bytes("02 00 01 03 01 00 01 01"));
  EXPECT_EQ(testing::failure_of([&] { Credential::decode(descending); }),
            "WireFormatError: non-canonical tag order at 1");
}

TEST(CredentialRecord, UnsignedCredentialDecodesButNeitherEncodesNorVerifies) {
  wire::Fields f = valid_fields();
  f.erase(T_SIG);
  // Decoding accepts a record without a signature, so a successful decode proves nothing about who
  // issued it; callers have to verify.
  const Credential cred = Credential::decode(wire::encode_tlv(f));
  EXPECT_TRUE(cred.signature().empty());
  EXPECT_EQ(testing::failure_of([&] { cred.encode(); }), "CredentialError: credential is not signed");
  EXPECT_EQ(testing::failure_of([&] { cred.verify(keys().issuer_pub, 1500); }),
            "CryptoError: signature must be 64 bytes");
}

TEST(CredentialRecord, SignatureChecks) {
  const Credential good = acme().signed_by(keys().issuer);
  // The issuer kid is compared before any curve arithmetic, even for a good signature.
  const Credential renamed(good.cred_type(), good.subject(), kid_of(keys().other_pub), good.org_id(), good.scope(),
                           good.not_before(), good.not_after(), good.signature());
  EXPECT_EQ(testing::failure_of([&] { renamed.verify(keys().issuer_pub, 1500); }),
            "CredentialError: issuer kid does not match issuer key");
  // A forged credential that is also expired reports the signature.
  const Credential forged = acme().signed_by(keys().other);
  EXPECT_EQ(testing::failure_of([&] { forged.verify(keys().issuer_pub, 999999); }),
            "CryptoError: ECDSA verification failed");
  // The kid is computed from the same 64-byte key that is passed in, so the kid comparison
  // succeeds and the key's length is what gets refused.
  const Credential short_kid(good.cred_type(), good.subject(), kid_of(Bytes(64, 4)), good.org_id(), good.scope(),
                             good.not_before(), good.not_after(), good.signature());
  EXPECT_EQ(testing::failure_of([&] { short_kid.verify_signature(Bytes(64, 4)); }),
            "WireFormatError: expected 65-byte uncompressed P-256 point, got 64");
  // Right length and right 0x04 prefix, so only the curve equation can reject this point.
  Bytes off_curve(65, 1);
  off_curve[0] = 4;
  const Credential off(good.cred_type(), good.subject(), kid_of(off_curve), good.org_id(), good.scope(),
                       good.not_before(), good.not_after(), good.signature());
  EXPECT_EQ(testing::failure_of([&] { off.verify_signature(off_curve); }), "CryptoError: public key not on curve");
}

TEST(CredentialRecord, RememberedAnchorKeysStayApart) {
  // More issuers than the per-thread key cache holds, checked in turn: each
  // record verifies under its own issuer only.
  std::vector<crypto::PrivateKey> issuers;
  std::vector<Credential> creds;
  for (int i = 0; i < 7; ++i) {
    issuers.push_back(crypto::generate_p256());
    const Bytes pub = crypto::public_bytes(issuers.back());
    creds.push_back(Credential(CredType::BRIDGE, keys().subject_pub, kid_of(pub), "acme", Scope::NONE, 0, 10)
                        .signed_by(issuers.back()));
  }
  // Later rounds return to keys that others have since pushed out of the cache, so both first
  // loading and reloading are exercised.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < creds.size(); ++i) {
      const Bytes pub = crypto::public_bytes(issuers[i]);
      EXPECT_NO_THROW(creds[i].verify(pub, 5));
      // Carries this issuer's kid but the next issuer's signature. It must fail, or a remembered
      // key has been mixed up with another.
      const Credential other_sig(creds[i].cred_type(), creds[i].subject(), creds[i].issuer_kid(), "acme", Scope::NONE,
                                 0, 10, creds[(i + 1) % creds.size()].signature());
      EXPECT_EQ(testing::failure_of([&] { other_sig.verify(pub, 5); }), "CryptoError: ECDSA verification failed");
    }
  }
  EXPECT_EQ(cached_public(keys().issuer_pub), cached_public(keys().issuer_pub));
}

// The start is inclusive and eased by the skew, the end exclusive and untouched by it. With skew
// 60, 940 + 60 reaches 1000 and passes, while 939 falls one short. A negative skew delays the
// start, and the extreme rows would give wrong answers if now plus skew wrapped around.
TEST(CredentialRecord, ValidityWindowBoundaries) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kSkewMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kSkewMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::uint64_t not_before, not_after, now;
    std::int64_t skew;
    std::string failure;
  } rows[] = {
      {1000, 2000, 1999, 0, "<no failure>"},
      {1000, 2000, 2000, 0, "CredentialExpired: credential expired"},
      {1000, 2000, 1000, 0, "<no failure>"},
      {1000, 2000, 999, 0, "CredentialExpired: credential not yet valid"},
      {1000, 2000, 940, 60, "<no failure>"},
      {1000, 2000, 939, 60, "CredentialExpired: credential not yet valid"},
      {1000, 2000, 2000, 60, "CredentialExpired: credential expired"},  // the skew never moves the end
      // Near the ends of the range nothing wraps.
      {0, kMax, kMax - 1, 0, "<no failure>"},
      {0, kMax, kMax, 0, "CredentialExpired: credential expired"},
      {kMax, kMax, kMax - 1, kSkewMax, "<no failure>"},
      {kMax, kMax, kMax, kSkewMax, "CredentialExpired: credential expired"},
      {kMax, kMax, 0, kSkewMax, "CredentialExpired: credential not yet valid"},
      {0, 10, 0, -1, "CredentialExpired: credential not yet valid"},
      {0, 10, 5, kSkewMin, "CredentialExpired: credential not yet valid"},
      {kMax - 1, kMax, kMax - 2, 1, "<no failure>"},
  };
  for (const auto& row : rows) {
    // Left unsigned on purpose: check_validity looks at the times alone and needs no signature.
    const Credential cred(CredType::MEMBERSHIP, keys().subject_pub, kid_of(keys().issuer_pub), "acme",
                          Scope::PRESENCE, row.not_before, row.not_after);
    EXPECT_EQ(testing::failure_of([&] { cred.check_validity(row.now, row.skew); }), row.failure)
        << row.not_before << ".." << row.not_after << " at " << row.now << " skew " << row.skew;
  }
  // verify checks the window after the signature.
  const Credential signed_cred = acme().signed_by(keys().issuer);
  EXPECT_EQ(testing::failure_of([&] { signed_cred.verify(keys().issuer_pub, 2000); }),
            "CredentialExpired: credential expired");
  // 900 + 100 reaches the start at 1000 exactly, so verify passes the skew on to the window check.
  EXPECT_EQ(testing::failure_of([&] { signed_cred.verify(keys().issuer_pub, 900, 100); }), "<no failure>");
}

// All requested bits must be held; a partial match is refused. The message names the whole
// request, RELAY|OBSERVE, and not just the missing OBSERVE. Asking for NONE succeeds for any
// credential.
TEST(CredentialRecord, RequireScope) {
  const Credential relay = acme({}, Scope::RELAY | static_cast<Scope>(64));
  EXPECT_NO_THROW(relay.require_scope(Scope::NONE));
  EXPECT_NO_THROW(relay.require_scope(Scope::RELAY));
  EXPECT_EQ(testing::failure_of([&] { relay.require_scope(Scope::RELAY | Scope::OBSERVE); }),
            "ScopeDenied: credential lacks scope <Scope.RELAY|OBSERVE: 3>");
  try {
    relay.require_scope(Scope::OPS);
  } catch (const BadgeLinkError& e) {
    // A denied scope has its own code, apart from the 0x6985 that CredentialError carries.
    EXPECT_EQ(e.code(), 0x6982);
  }
}

TEST(CredentialRecord, PcNameOnlyWhenShowable) {
  EXPECT_EQ(acme().pc_name(), std::nullopt);
  // Construction checks claim tags and not their contents, so an unshowable name is accepted there
  // and surfaces here as no name, without an exception.
  EXPECT_EQ(acme({{CLAIM_PC_NAME, b("Desk\tPC")}}).pc_name(), std::nullopt);
  EXPECT_EQ(acme({{CLAIM_PC_NAME, {}}}).pc_name(), std::nullopt);
  EXPECT_EQ(acme({{CLAIM_PC_NAME, pc_name_claim(" Desk PC ")}}).pc_name(), "Desk PC");
  EXPECT_EQ(acme().subject_kid(), kid_of(keys().subject_pub));
}

}  // namespace
}  // namespace talvenor::badgelink::credential
