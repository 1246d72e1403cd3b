#include "badgelink/protocol/clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "tests/fixtures/badgelink_errors.h"

namespace talvenor::badgelink::clock {
namespace {

using testing::failure_of;

struct Keys {
  crypto::PrivateKey org = crypto::load_private(Bytes(32, 0x44));
  crypto::PrivateKey other = crypto::load_private(Bytes(32, 0x55));
  Bytes org_pub = crypto::public_bytes(org);
  Bytes other_pub = crypto::public_bytes(other);
};

const Keys& keys() {
  static const Keys k;
  return k;
}

const Bytes kNonce(NONCE_LEN, 0xA5);

ClockEnvelope unsigned_env(Bytes nonce = {}, Claims claims = {}, std::string org = "acme") {
  return ClockEnvelope(std::move(org), credential::kid_of(keys().org_pub), 3, 1'700'000'000, 1'700'000'600,
                       std::move(nonce), {}, CLOCK_VERSION, std::move(claims));
}

ClockEnvelope signed_env(Bytes nonce = {}, Claims claims = {}) {
  return unsigned_env(std::move(nonce), std::move(claims)).sign_with(keys().org);
}

TEST(ClockEnvelope, SizesAndTheNonceTag) {
  const ClockEnvelope plain = signed_env();
  EXPECT_FALSE(plain.fresh());
  EXPECT_EQ(plain.encode().size(), 114u + 4);
  EXPECT_FALSE(wire::decode_tlv(plain.encode()).contains(T_NONCE));
  const Bytes signing = plain.signing_bytes();
  EXPECT_EQ(std::string(signing.begin(), signing.begin() + CLOCK_CONTEXT.size()), CLOCK_CONTEXT);
  EXPECT_EQ(signing.size(), CLOCK_CONTEXT.size() + 114 + 4 - 67);
  EXPECT_FALSE(wire::decode_tlv(ByteView(signing).subspan(CLOCK_CONTEXT.size())).contains(T_NONCE));

  const ClockEnvelope fresh = signed_env(kNonce, {{0x40, {1}}});
  EXPECT_TRUE(fresh.fresh());
  const Bytes enc = fresh.encode();
  EXPECT_EQ(enc.size(), 133u + 4 + 4);
  const auto fields = wire::decode_tlv(enc);
  std::vector<std::int64_t> tags;
  for (const auto& [tag, value] : fields) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 0x40, 0xFF}));
  EXPECT_FALSE(unsigned_env(Bytes(15)).fresh());
  EXPECT_FALSE(unsigned_env(Bytes(17)).fresh());
}

TEST(ClockEnvelope, RoundTripsByteForByteAndVerifies) {
  for (const ClockEnvelope& env : {signed_env(), signed_env(kNonce), signed_env({}, {{0x41, {}}, {0xFE, Bytes(9)}})}) {
    const Bytes enc = env.encode();
    const ClockEnvelope back = ClockEnvelope::decode(enc);
    EXPECT_EQ(back, env);
    EXPECT_EQ(back.encode(), enc);
    EXPECT_NO_THROW(back.verify(keys().org_pub));
  }
  // An empty nonce field is an unchallenged envelope, and is left out again.
  wire::Fields f = wire::decode_tlv(signed_env().encode());
  f[T_NONCE] = {};
  const ClockEnvelope empty_nonce = ClockEnvelope::decode(wire::encode_tlv(f));
  EXPECT_FALSE(empty_nonce.fresh());
  EXPECT_EQ(empty_nonce.encode(), signed_env().encode());
  // Deterministic signing; an earlier signature plays no part.
  EXPECT_EQ(signed_env().signature(), signed_env().sign_with(keys().org).signature());
}

TEST(ClockEnvelope, KeyStoreSigner) {
  const credential::Signer store([](ByteView data) { return crypto::ecdsa_sign(keys().org, data); });
  EXPECT_EQ(unsigned_env().sign_with(store), signed_env());
  const credential::Signer failing([](ByteView) -> Bytes { throw KeyStoreError("no key at handle ca"); });
  EXPECT_EQ(failure_of([&] { unsigned_env().sign_with(failing); }), "KeyStoreError: no key at handle ca");
}

TEST(ClockEnvelope, EncodeAndRangeFailures) {
  EXPECT_EQ(failure_of([&] { unsigned_env().encode(); }), "CredentialError: clock envelope is not signed");
  const ClockEnvelope short_sig("acme", {}, 0, 0, 0, {}, Bytes(63));
  EXPECT_EQ(failure_of([&] { short_sig.encode(); }), "CredentialError: clock envelope is not signed");
  const ClockEnvelope big_epoch("acme", {}, std::int64_t{1} << 32, 0, 0, {}, Bytes(64));
  EXPECT_EQ(failure_of([&] { big_epoch.encode(); }), "WireFormatError: u32 range");
  EXPECT_EQ(failure_of([&] { big_epoch.sign_with(keys().org); }), "WireFormatError: u32 range");
  const ClockEnvelope neg_epoch("acme", {}, -1, 0, 0);
  EXPECT_EQ(failure_of([&] { neg_epoch.signing_bytes(); }), "WireFormatError: u32 range");
  const ClockEnvelope bad_version("acme", credential::kid_of(keys().org_pub), 0, 0, 0, {}, {}, 256);
  EXPECT_EQ(failure_of([&] { bad_version.verify(keys().org_pub); }), "WireFormatError: u8 range");
  EXPECT_EQ(failure_of([&] { ClockEnvelope("acme", {}, 0, 0, 0, {}, {}, 1, {{0x40, {}}, {0x40, {}}}); }),
            "CredentialError: optional claims: unique tags 0x40..0xFE, ascending");
  // The widest values encode.
  const ClockEnvelope widest("acme", {}, 0xFFFFFFFFLL, std::numeric_limits<std::uint64_t>::max(),
                             std::numeric_limits<std::uint64_t>::max(), {}, Bytes(64), 255);
  EXPECT_EQ(failure_of([&] { widest.encode(); }), "<no failure>");
}

wire::Fields valid_fields() { return wire::decode_tlv(signed_env(kNonce).encode()); }

TEST(ClockEnvelope, DecodeChecksInOrder) {
  using Edit = std::function<void(wire::Fields&)>;
  const struct {
    const char* what;
    Edit edit;
    std::string failure;
  } rows[] = {
      {"tag 8 before a bad version", [](wire::Fields& f) { f[8] = {}; f[T_VERSION] = {2}; },
       "CredentialError: clock envelope carries unknown required field 8"},
      {"version 2", [](wire::Fields& f) { f[T_VERSION] = {2}; }, "UnsupportedVersion: clock envelope version 2"},
      {"no version", [](wire::Fields& f) { f.erase(T_VERSION); }, "WireFormatError: missing required tag 1"},
      {"wide version", [](wire::Fields& f) { f[T_VERSION] = {0, 1}; }, "WireFormatError: u8 width"},
      {"no org and no kid", [](wire::Fields& f) { f.erase(T_ORG); f.erase(T_ISSUER_KID); },
       "WireFormatError: missing required tag 2"},
      {"org not UTF-8", [](wire::Fields& f) { f[T_ORG] = {0xC3}; }, "WireFormatError: field is not valid utf-8"},
      {"no kid", [](wire::Fields& f) { f.erase(T_ISSUER_KID); }, "WireFormatError: missing required tag 3"},
      {"five-byte epoch", [](wire::Fields& f) { f[T_EPOCH] = Bytes(5); }, "WireFormatError: u32 width"},
      {"seven-byte issue", [](wire::Fields& f) { f[T_ISSUE] = Bytes(7); }, "WireFormatError: u64 width"},
      {"no end", [](wire::Fields& f) { f.erase(T_NOT_AFTER); }, "WireFormatError: missing required tag 6"},
      {"no signature", [](wire::Fields& f) { f.erase(T_SIG); }, "WireFormatError: missing required tag 255"},
      {"15-byte nonce", [](wire::Fields& f) { f[T_NONCE] = Bytes(15); },
       "CredentialError: clock nonce has the wrong length"},
      {"17-byte nonce", [](wire::Fields& f) { f[T_NONCE] = Bytes(17); },
       "CredentialError: clock nonce has the wrong length"},
      {"window ends before it starts", [](wire::Fields& f) { f[T_NOT_AFTER] = wire::u64(1'699'999'999); },
       "CredentialError: clock window ends before it starts"},
      {"empty window", [](wire::Fields& f) { f[T_NOT_AFTER] = wire::u64(1'700'000'000); }, "<no failure>"},
      {"any signature length", [](wire::Fields& f) { f[T_SIG] = Bytes(3); }, "<no failure>"},
      {"times at the ends", [](wire::Fields& f) { f[T_ISSUE] = wire::u64(0); f[T_NOT_AFTER] = Bytes(8, 0xFF); },
       "<no failure>"},
  };
  for (const auto& row : rows) {
    wire::Fields f = valid_fields();
    row.edit(f);
    const Bytes data = wire::encode_tlv(f);
    EXPECT_EQ(failure_of([&] { ClockEnvelope::decode(data); }), row.failure) << row.what;
  }
}

TEST(ClockEnvelope, VerifyFailures) {
  const ClockEnvelope env = signed_env(kNonce, {{0x40, {1}}});
  EXPECT_EQ(failure_of([&] { env.verify(keys().other_pub); }), "CredentialError: clock envelope from another issuer");
  EXPECT_EQ(failure_of([&] { unsigned_env().verify(keys().org_pub); }), "CryptoError: signature must be 64 bytes");
  const auto with = [&](auto&& change) {
    ClockEnvelope e = env;
    change(e);
    return failure_of([&] { e.verify(keys().org_pub); });
  };
  const auto rebuilt = [&](std::string org, std::int64_t epoch, std::uint64_t t, std::uint64_t na, Bytes nonce,
                           Claims claims) {
    return ClockEnvelope(std::move(org), env.issuer_kid(), epoch, t, na, std::move(nonce), env.signature(),
                         CLOCK_VERSION, std::move(claims));
  };
  const std::string bad = "CryptoError: ECDSA verification failed";
  EXPECT_EQ(with([&](ClockEnvelope& e) { e = rebuilt("acmf", 3, 1'700'000'000, 1'700'000'600, kNonce, {{0x40, {1}}}); }), bad);
  EXPECT_EQ(with([&](ClockEnvelope& e) { e = rebuilt("acme", 4, 1'700'000'000, 1'700'000'600, kNonce, {{0x40, {1}}}); }), bad);
  EXPECT_EQ(with([&](ClockEnvelope& e) { e = rebuilt("acme", 3, 1'700'000'001, 1'700'000'600, kNonce, {{0x40, {1}}}); }), bad);
  EXPECT_EQ(with([&](ClockEnvelope& e) { e = rebuilt("acme", 3, 1'700'000'000, 1'700'000'601, kNonce, {{0x40, {1}}}); }), bad);
  EXPECT_EQ(with([&](ClockEnvelope& e) { e = rebuilt("acme", 3, 1'700'000'000, 1'700'000'600, {}, {{0x40, {1}}}); }), bad);
  EXPECT_EQ(with([&](ClockEnvelope& e) { e = rebuilt("acme", 3, 1'700'000'000, 1'700'000'600, kNonce, {{0x40, {2}}}); }), bad);
  EXPECT_EQ(with([&](ClockEnvelope& e) { e = rebuilt("acme", 3, 1'700'000'000, 1'700'000'600, kNonce, {}); }), bad);
  EXPECT_EQ(with([](ClockEnvelope&) {}), "<no failure>");
  // The signed bytes do not depend on the signature.
  EXPECT_EQ(env.signing_bytes(), unsigned_env(kNonce, {{0x40, {1}}}).signing_bytes());
  EXPECT_EQ(failure_of([&] { env.verify(Bytes(64, 4)); }), "CredentialError: clock envelope from another issuer");
}

TEST(ClockEnvelope, EnrollmentNonce) {
  const Bytes salt(32, 9);
  EXPECT_EQ(enrollment_clock_nonce(salt).size(), NONCE_LEN);
  EXPECT_EQ(enrollment_clock_nonce(salt), enrollment_clock_nonce(Bytes(32, 9)));
  EXPECT_NE(enrollment_clock_nonce(salt), enrollment_clock_nonce(Bytes(32, 8)));
  EXPECT_EQ(enrollment_clock_nonce({}).size(), NONCE_LEN);
}

}  // namespace
}  // namespace talvenor::badgelink::clock
