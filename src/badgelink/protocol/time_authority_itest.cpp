// Clock envelopes, authority envelopes and the derived nonces against
// python3-cryptography (through the badge link oracle) and `openssl kdf`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/time_authority.h"
#include "tests/fixtures/badgelink_oracle.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::time_authority {
namespace {

using clock::ClockEnvelope;

using testing::badgelink_oracle;
using testing::hex;
using testing::unhex;

// HKDF-SHA-256 with no salt, as the openssl command line computes it.
std::string openssl_hkdf(ByteView ikm, std::string_view info) {
  // The 2>&1 puts any openssl error text into the returned string, so a failing command shows up
  // as a readable mismatch in the comparison.
  std::string out = testing::shell_output("openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(ikm) +
                                          " -kdfopt hexinfo:" + hex(wire::bytes_of(info)) + " HKDF 2>&1");
  // openssl prints the key as upper-case hex pairs joined by colons, such as 3C:A1 and a newline.
  // Dropping the separators and lowering the case gives 3ca1, the form the other side of the
  // comparison has.
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ':' || c == '\n'; }), out.end());
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

TEST(ClockOracle, PythonVerifiesOurEnvelopes) {
  const auto org = crypto::generate_p256();
  const Bytes org_pub = crypto::public_bytes(org);
  const ClockEnvelope plain("acme", credential::kid_of(org_pub), 7, 1'700'000'000, 1'700'086'400);
  // This envelope takes the extremes: a name with a two-byte UTF-8 letter, the largest 32-bit
  // value, times 0 and 2^64 - 1, a nonce, and a further entry under 0x40. The \xA9 escape ends
  // before the q, which is no hex digit.
  const ClockEnvelope fresh("\xC3\xA9quipe", credential::kid_of(org_pub), 0xFFFFFFFFLL, 0, ~std::uint64_t{0},
                            crypto::random_bytes(clock::NONCE_LEN), {}, clock::CLOCK_VERSION, {{0x40, Bytes(5, 1)}});
  for (const ClockEnvelope& env : {plain, fresh}) {
    const Bytes enc = env.sign_with(org).encode();
    EXPECT_EQ(badgelink_oracle("verify-envelope " + hex(org_pub) + " " + hex(enc)), "ok");
    // Without the context label the signature is not over the same bytes.
    EXPECT_EQ(badgelink_oracle("verify-credential " + hex(org_pub) + " " + hex(enc)), "bad");
  }
}

TEST(ClockOracle, VerifyTimeAcceptsWhatPythonSigned) {
  const auto authority = crypto::generate_p256();
  const KeyMap keys = keys_from({crypto::public_bytes(authority)});
  const Bytes nonce = crypto::random_bytes(clock::NONCE_LEN);
  const std::string scalar = hex(crypto::private_scalar(authority));
  // The oracle signs with the scalar whose public point is in the key map, so the key id in the
  // blob can be found there.
  const Bytes blob = unhex(badgelink_oracle("make-time-envelope " + scalar + " " + hex(nonce) + " 1700000000 120"));
  const ClockEnvelope env = verify_time(blob, keys);
  EXPECT_EQ(env.nonce(), nonce);
  EXPECT_EQ(env.t_issue(), 1'700'000'000u);
  // 1700000000 plus the 120 seconds passed to the oracle.
  EXPECT_EQ(env.not_after(), 1'700'000'120u);
  EXPECT_EQ(env.encode(), blob);
  // The quoted '' keeps an empty nonce argument in its place on the command line; without it the
  // time would be read as the nonce.
  const Bytes unanswered = unhex(badgelink_oracle("make-time-envelope " + scalar + " '' 1700000000 120"));
  EXPECT_THROW(verify_time(unanswered, keys), CredentialError);
}

TEST(ClockOracle, OpensslHkdfGivesTheSameNonces) {
  for (int i = 0; i < 3; ++i) {
    // Both sides get the same random input in each round, so only the derivation and its info
    // label can make them differ.
    const Bytes salt_result = crypto::random_bytes(32);
    EXPECT_EQ(hex(clock::enrollment_clock_nonce(salt_result)),
              openssl_hkdf(salt_result, "talvenor/badgelink/enroll-clock/v1"));
    const Bytes badge_nonce = crypto::random_bytes(clock::NONCE_LEN);
    EXPECT_EQ(hex(pair_time_nonce(badge_nonce)), openssl_hkdf(badge_nonce, "talvenor/badgelink/pair-time/v1"));
  }
}

}  // namespace
}  // namespace talvenor::badgelink::time_authority
