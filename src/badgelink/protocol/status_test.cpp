/*
 * Pins down how status TLVs are parsed, rendered and attested, down to the exact class and text of
 * each refusal listed. The parse tests start from the maps built by required() and full(), change
 * single tags and encode the result again; the attestation tests sign with a freshly generated key
 * through Badge. Several refusal cases hold two faults at once, so that the one reported proves
 * the order of the checks.
 */
#include "badgelink/protocol/status.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::status {
namespace {

namespace m = messages;
using testing::raised;
using testing::Raised;

// The seven tags parse_status cannot do without. Flags of 0x81 use the top bit, so a signed
// reading of the byte would show up as a negative number.
wire::Fields required() {
  return {{m::ST_STATE, wire::bytes_of("claimed")},
          {m::ST_ORG, wire::bytes_of("org-7")},
          {m::ST_EPOCH, wire::u32(3)},
          {m::ST_RELAY_ENDPOINT, Bytes{1}},
          {m::ST_CLOCK_NOW, wire::u64(1700000000123)},
          {m::ST_CLOCK_EPOCH, wire::u32(5)},
          {m::ST_CLOCK_FLAGS, Bytes{0x81}}};
}

// Adds the three optional tags. Integers are big-endian: the find value reads as outcome 2, age
// 60, and the message value as id 0x0102 = 258, outcome 1, age 9.
wire::Fields full() {
  auto f = required();
  f[m::ST_CMD_COUNTER] = wire::u64(42);
  f[m::ST_FIND] = Bytes{2, 0, 0, 0, 60};
  f[m::ST_MESSAGE] = Bytes{0, 0, 1, 2, 1, 0, 0, 0, 9};
  return f;
}

TEST(BadgeStatus, ParsesRequiredFieldsAndDefaults) {
  const StatusRecord r = parse_status(wire::encode_tlv(required()));
  EXPECT_EQ(r.state, "claimed");
  EXPECT_EQ(r.org_id, "org-7");
  EXPECT_EQ(r.owner_epoch, 3u);
  EXPECT_TRUE(r.relay_endpoint_confirmed);
  EXPECT_EQ(r.clock_now, 1700000000123u);
  EXPECT_EQ(r.clock_epoch, 5u);
  EXPECT_EQ(r.clock_flags, 0x81);
  EXPECT_EQ(r.cmd_counter, 0u);
  EXPECT_FALSE(r.find);
  EXPECT_FALSE(r.message);
  // A counter sent as 0 and no counter at all must give equal records.
  auto zero = required();
  zero[m::ST_CMD_COUNTER] = wire::u64(0);
  EXPECT_EQ(parse_status(wire::encode_tlv(zero)), r);
}

TEST(BadgeStatus, FullRecordAndItsStatusMap) {
  auto fields = full();
  fields[11] = Bytes{1, 2, 3};  // unknown tags are ignored
  // Tag 0 sorts ahead of ST_STATE, so an unknown tag is covered before the known ones as well as
  // after them.
  fields[0] = Bytes{};
  const StatusRecord r = parse_status(wire::encode_tlv(fields));
  EXPECT_EQ(r.cmd_counter, 42u);
  EXPECT_EQ(r.find, (notify::FindStatus{2, 60}));
  EXPECT_EQ(r.message, (notify::MessageStatus{258, 1, 9}));
  // Comparing the dumped text fixes the key order too, which a comparison of JSON objects by key
  // would not show. The flags byte 0x81 must come out as the number 129.
  EXPECT_EQ(r.to_json().dump(),
            R"({"state":"claimed","org_id":"org-7","owner_epoch":3,"relay_endpoint_confirmed":true,)"
            R"("clock_now":1700000000123,"clock_epoch":5,"clock_flags":129,"cmd_counter":42,)"
            R"("find":{"outcome":2,"age_s":60},"message":{"msg_id":258,"outcome":1,"age_s":9}})");
  // An absent find leaves no key behind, not even a null.
  EXPECT_FALSE(parse_status(wire::encode_tlv(required())).to_json().contains("find"));
}

TEST(BadgeStatus, FieldValueRules) {
  auto f = required();
  // Any nonzero byte counts as confirmed, not just 1.
  f[m::ST_RELAY_ENDPOINT] = Bytes{2};
  EXPECT_TRUE(parse_status(wire::encode_tlv(f)).relay_endpoint_confirmed);
  f[m::ST_RELAY_ENDPOINT] = Bytes{0};
  EXPECT_FALSE(parse_status(wire::encode_tlv(f)).relay_endpoint_confirmed);
  // The tags must be present, but their text may be empty.
  f[m::ST_STATE] = Bytes{};
  f[m::ST_ORG] = Bytes{};
  const auto empty = parse_status(wire::encode_tlv(f));
  EXPECT_EQ(empty.state, "");
  EXPECT_EQ(empty.org_id, "");
  // Two UTF-8 bytes forming one character: fine for the org, while the state, read as ASCII,
  // refuses the same bytes in the next test.
  f[m::ST_ORG] = Bytes{0xC3, 0xA9};
  EXPECT_EQ(parse_status(wire::encode_tlv(f)).org_id, "\xC3\xA9");
}

TEST(BadgeStatus, RefusalsInReadingOrder) {
  // Starts from full(), so the optional tags are present and cannot be what is missing.
  const auto without = [](std::initializer_list<std::int64_t> tags) {
    auto f = full();
    for (const auto t : tags) f.erase(t);
    return wire::encode_tlv(f);
  };
  // Replaces one value and leaves the rest valid, so the refusal can only come from that tag.
  const auto with = [](std::int64_t tag, Bytes v) {
    auto f = full();
    f[tag] = std::move(v);
    return wire::encode_tlv(f);
  };
  // The first two rows fail in decode_tlv: one value claims 5 bytes and has 1, the other puts tag
  // 1 after tag 2. Rows that drop two tags expect the lower one to be named. Wrong widths for find
  // and message surface as invalid_argument, not WireFormatError, so a caller catching only the
  // latter misses them.
  const struct {
    const char* what;
    Bytes tlv;
    Raised want;
  } cases[] = {
      {"truncated", Bytes{1, 0, 5, 'a'}, {"WireFormatError", "truncated value for tag 1"}},
      {"order", Bytes{2, 0, 0, 1, 0, 0}, {"WireFormatError", "non-canonical tag order at 1"}},
      {"state first", without({m::ST_STATE, m::ST_ORG}), {"WireFormatError", "missing required tag 1"}},
      {"org before epoch", without({m::ST_ORG, m::ST_EPOCH}), {"WireFormatError", "missing required tag 2"}},
      {"flags", without({m::ST_CLOCK_FLAGS}), {"WireFormatError", "missing required tag 7"}},
      {"ascii state", with(m::ST_STATE, Bytes{0xC3, 0xA9}), {"WireFormatError", "field is not valid ascii"}},
      {"utf-8 org", with(m::ST_ORG, Bytes{0xC3}), {"WireFormatError", "field is not valid utf-8"}},
      {"epoch", with(m::ST_EPOCH, Bytes(3, 0)), {"WireFormatError", "u32 width"}},
      {"relay", with(m::ST_RELAY_ENDPOINT, Bytes{}), {"WireFormatError", "u8 width"}},
      {"clock", with(m::ST_CLOCK_NOW, Bytes(4, 0)), {"WireFormatError", "u64 width"}},
      {"counter", with(m::ST_CMD_COUNTER, Bytes(9, 0)), {"WireFormatError", "u64 width"}},
      {"find", with(m::ST_FIND, Bytes(4, 0)), {"invalid_argument", "ST_FIND is five bytes"}},
      {"message", with(m::ST_MESSAGE, Bytes(10, 0)), {"invalid_argument", "ST_MESSAGE is nine bytes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(raised([&] { parse_status(c.tlv); }), c.want) << c.what;
}

TEST(AttestedStatus, SigningBytesLayout) {
  const Bytes nonce(20, 7), tlv = wire::encode_tlv(required());
  const Bytes s = signing_bytes(nonce, tlv);
  ASSERT_EQ(s.size(), 92u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 28), wire::bytes_of(STATUS_CONTEXT));
  EXPECT_EQ(Bytes(s.begin() + 28, s.begin() + 60), crypto::sha256(nonce));
  EXPECT_EQ(Bytes(s.begin() + 60, s.end()), crypto::sha256(tlv));
  // Empty input is hashed like any other, so the length stays 92; the nonce limits are enforced in
  // open_attested, not here.
  EXPECT_EQ(signing_bytes({}, {}).size(), 92u);
  // Another nonce may change only bytes 28 to 59, the slice between the two compared here.
  const Bytes other = signing_bytes(Bytes(20, 8), tlv);
  EXPECT_TRUE(std::equal(s.begin(), s.begin() + 28, other.begin()));
  EXPECT_TRUE(std::equal(s.begin() + 60, s.end(), other.begin() + 60));
}

// Stands in for the signing side. The owner member must stay declared before pub, because members
// are initialised in declaration order and pub is computed from it.
struct Badge {
  crypto::PrivateKey owner = crypto::generate_p256();
  Bytes pub = crypto::public_bytes(owner);
  Bytes attest(const Bytes& nonce, const Bytes& tlv) const {
    return encode_attested(tlv, crypto::ecdsa_sign(owner, signing_bytes(nonce, tlv)));
  }
};

TEST(AttestedStatus, BodyLayoutAndRoundTrip) {
  Badge badge;
  // 16 bytes is the shortest nonce accepted; the 64 used further down is the longest.
  const Bytes tlv = wire::encode_tlv(full()), nonce(16, 1);
  const Bytes body = badge.attest(nonce, tlv);
  // Each field costs a tag byte and a two-byte length, so 3 + 3 + 64 signature bytes = 70 on top
  // of the TLV. With the 82 bytes of full() the body is 152 long and its length bytes are 0 and
  // 82.
  ASSERT_EQ(body.size(), 70 + tlv.size());
  EXPECT_EQ(body[0], R_STATUS);
  EXPECT_EQ(body[1], tlv.size() >> 8);
  EXPECT_EQ(body[2], tlv.size() & 0xFF);
  EXPECT_EQ(body[3 + tlv.size()], R_SIGNATURE);
  EXPECT_EQ(body[5 + tlv.size()], 0x40);
  EXPECT_EQ(open_attested(badge.pub, nonce, body), parse_status(tlv));
  const Bytes long_nonce(64, 2);
  EXPECT_EQ(open_attested(badge.pub, long_nonce, badge.attest(long_nonce, tlv)), parse_status(tlv));
  // A field with tag 3 in the body is ignored.
  auto fields = wire::decode_tlv(body);
  // The signature covers the status TLV, not the body around it, so an extra outer field does not
  // disturb verification.
  fields[3] = Bytes{9};
  EXPECT_EQ(open_attested(badge.pub, nonce, wire::encode_tlv(fields)), parse_status(tlv));
}

TEST(AttestedStatus, RefusalsInOrder) {
  Badge badge;
  const Bytes tlv = wire::encode_tlv(full()), nonce(32, 1);
  const Bytes body = badge.attest(nonce, tlv);
  const Bytes sig = wire::decode_tlv(body).at(R_SIGNATURE);
  const Bytes bad_tlv = {1, 0, 1, 'x'};  // only ST_STATE: does not parse
  // An uncompressed point with x = y = 0, which has the right length and prefix but does not
  // satisfy the P-256 equation.
  Bytes off_curve(65, 0);
  off_curve[0] = 4;
  // Rows with two faults show the order: a 15-byte nonce beats an undecodable body, a 63-byte
  // signature beats the bad key, and a failed signature beats a TLV that would not parse. The last
  // two rows share bad_tlv and differ only in whether the signature matches it.
  const struct {
    const char* what;
    Bytes pub, nonce, body;
    Raised want;
  } cases[] = {
      {"nonce 15", badge.pub, Bytes(15, 1), Bytes{0xFF}, {"CredentialError", "status nonce of the wrong length"}},
      {"nonce 65", badge.pub, Bytes(65, 1), {}, {"CredentialError", "status nonce of the wrong length"}},
      {"malformed body", badge.pub, nonce, Bytes{1, 0}, {"WireFormatError", "truncated TLV header"}},
      {"no status", badge.pub, nonce, wire::encode_tlv({{R_SIGNATURE, sig}}),
       {"WireFormatError", "missing required tag 1"}},
      {"no signature", badge.pub, nonce, wire::encode_tlv({{R_STATUS, tlv}}),
       {"WireFormatError", "missing required tag 2"}},
      {"sig 63", off_curve, nonce, encode_attested(tlv, Bytes(63, 1)), {"CryptoError", "signature must be 64 bytes"}},
      {"sig 65", badge.pub, nonce, encode_attested(tlv, Bytes(65, 1)), {"CryptoError", "signature must be 64 bytes"}},
      {"bad key", off_curve, nonce, body, {"CryptoError", "public key not on curve"}},
      {"other nonce", badge.pub, Bytes(32, 2), body, {"CryptoError", "ECDSA verification failed"}},
      {"other key", crypto::public_bytes(crypto::generate_p256()), nonce, body,
       {"CryptoError", "ECDSA verification failed"}},
      {"signed but malformed", badge.pub, nonce, badge.attest(nonce, bad_tlv),
       {"WireFormatError", "missing required tag 2"}},
      {"malformed, bad signature", badge.pub, nonce, encode_attested(bad_tlv, sig),
       {"CryptoError", "ECDSA verification failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(raised([&] { open_attested(c.pub, c.nonce, c.body); }), c.want) << c.what;
}

}  // namespace
}  // namespace talvenor::badgelink::status
