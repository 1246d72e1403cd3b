/*
 * Checks authority envelopes built in the test itself, from two fixed private keys, against
 * verify_time and its key maps. The envelope helper names the authority's key id whichever key
 * signs, so that a bad signature gets past the key look-up and fails at the signature. Refusals
 * are compared by exception type and text together, which also pins the order of the checks. The
 * remaining tests cover the built-in map, the building of maps and the pairing nonce.
 */
#include "badgelink/protocol/time_authority.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "tests/fixtures/badgelink_errors.h"

namespace talvenor::badgelink::time_authority {
namespace {

using clock::ClockEnvelope;
using testing::failure_of;

// The members initialise in declaration order, so each private key must stay above the public key
// computed from it.
struct Keys {
  crypto::PrivateKey authority = crypto::load_private(Bytes(32, 0x66));
  crypto::PrivateKey other = crypto::load_private(Bytes(32, 0x77));
  Bytes authority_pub = crypto::public_bytes(authority);
  Bytes other_pub = crypto::public_bytes(other);
};

// Built on the first call and then shared, so that each test sees the same keys.
const Keys& keys() {
  static const Keys k;
  return k;
}

const Bytes kNonce(clock::NONCE_LEN, 0x3C);

Bytes envelope(std::string org = std::string(TIME_ORG), Bytes nonce = kNonce, bool good_signature = true,
               std::uint64_t t_issue = 1'700'000'000) {
  const ClockEnvelope env(std::move(org), credential::kid_of(keys().authority_pub), 0, t_issue, t_issue + TIME_WINDOW,
                          std::move(nonce));
  return env.sign_with(good_signature ? keys().authority : keys().other).encode();
}

TEST(TimeAuthority, FreshAuthorityEnvelopePasses) {
  const Bytes blob = envelope();
  // TIME_ORG has 13 characters, so the blob is 133 + 13 = 146 bytes long.
  EXPECT_EQ(blob.size(), 133u + TIME_ORG.size());
  const ClockEnvelope env = verify_time(blob, keys_from({keys().authority_pub}));
  EXPECT_EQ(env, ClockEnvelope::decode(blob));
  EXPECT_EQ(env.nonce(), kNonce);
  // Times are not looked at: an envelope long past its window still passes.
  EXPECT_NO_THROW(verify_time(envelope(std::string(TIME_ORG), kNonce, true, 5), keys_from({keys().authority_pub})));
}

TEST(TimeAuthority, RefusalsInOrder) {
  // Several rows carry two defects, and the expected text shows which check comes first. The row
  // for another org is also badly signed but fails on the org; the badly signed row without a
  // nonce fails on the signature. Reordering the checks in verify_time would change these texts.
  const KeyMap map = keys_from({keys().authority_pub});
  const struct {
    const char* what;
    Bytes blob;
    KeyMap keys;
    std::string failure;
  } rows[] = {
      {"another org, badly signed", envelope("acme", kNonce, false), map,
       "CredentialError: not a time authority envelope"},
      {"empty key map", envelope(), {}, "CredentialError: a time authority key this badge does not know"},
      {"key filed under another id", envelope(), {{credential::kid_of(keys().authority_pub), keys().other_pub}},
       "CredentialError: clock envelope from another issuer"},
      {"bad signature without a nonce", envelope(std::string(TIME_ORG), {}, false), map,
       "CryptoError: ECDSA verification failed"},
      {"good signature without a nonce", envelope(std::string(TIME_ORG), {}), map,
       "CredentialError: a time authority envelope must answer a nonce"},
      {"not an envelope", Bytes{1, 0}, map, "WireFormatError: truncated TLV header"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure_of([&] { verify_time(row.blob, row.keys); }), row.failure) << row.what;
  }
}

TEST(TimeAuthority, BuiltInKeyMap) {
  ASSERT_EQ(STAGING_1().size(), crypto::PUBKEY_LEN);
  EXPECT_NO_THROW(crypto::load_public(STAGING_1()));
  ASSERT_EQ(TIME_KEYS().size(), 1u);
  // Looking the key up by its computed id shows that the map's id and key belong together.
  EXPECT_EQ(TIME_KEYS().at(credential::kid_of(STAGING_1())), STAGING_1());
  // Without a map the built-in one is used, which knows none of the test keys.
  EXPECT_EQ(failure_of([&] { verify_time(envelope()); }),
            "CredentialError: a time authority key this badge does not know");
}

TEST(TimeAuthority, KeysFrom) {
  EXPECT_TRUE(keys_from({}).empty());
  // The same key twice has one id, so the second entry replaces the first and the map keeps one.
  const KeyMap twice = keys_from({keys().authority_pub, keys().authority_pub});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.begin()->first, credential::kid_of(keys().authority_pub));
  EXPECT_EQ(keys_from({keys().authority_pub, keys().other_pub}).size(), 2u);
  EXPECT_EQ(keys_from({Bytes{1, 2, 3}}).size(), 1u);  // the keys' form is not checked
}

TEST(TimeAuthority, PairTimeNonce) {
  // 15 and 17 lie on either side of the one accepted length, 16.
  EXPECT_EQ(failure_of([&] { pair_time_nonce(Bytes(15)); }), "CredentialError: pairing nonce has the wrong length");
  EXPECT_EQ(failure_of([&] { pair_time_nonce(Bytes(17)); }), "CredentialError: pairing nonce has the wrong length");
  const Bytes a = pair_time_nonce(kNonce);
  EXPECT_EQ(a.size(), clock::NONCE_LEN);
  EXPECT_EQ(a, pair_time_nonce(Bytes(clock::NONCE_LEN, 0x3C)));
  EXPECT_NE(a, pair_time_nonce(Bytes(clock::NONCE_LEN, 0x3D)));
  // The same 16 bytes go into both derivations, so the results must differ through something other
  // than the input.
  EXPECT_NE(a, clock::enrollment_clock_nonce(kNonce));
}

}  // namespace
}  // namespace talvenor::badgelink::time_authority
