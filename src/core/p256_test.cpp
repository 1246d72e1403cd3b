/*
 * Checks the P-256 functions by relations rather than stored vectors: keys are mostly generated
 * afresh, and results go back through load_point, verify or the opposite conversion. Many refusals
 * come from altering one thing in a valid input, so the failure kind points at one check.
 * order_bytes supplies the group order for the scalar limits and the complement of s, and
 * failure_kind turns a thrown CryptoFailure into a value to compare.
 */
#include "core/p256.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <set>

namespace talvenor::core::p256 {
namespace {

Bytes order_bytes() {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  Bytes out(32);
  BN_bn2binpad(EC_GROUP_get0_order(g), out.data(), 32);
  EC_GROUP_free(g);
  return out;
}

// Without a throw the test is marked failed here, so the kLibrary returned afterwards only
// satisfies the signature. Other exception types pass through to gtest.
CryptoFailure::Kind failure_kind(auto&& f) {
  try {
    f();
  } catch (const CryptoFailure& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no CryptoFailure";
  return CryptoFailure::Kind::kLibrary;
}

TEST(P256, ScalarRangeAndLength) {
  using K = CryptoFailure::Kind;
  EXPECT_EQ(failure_kind([] { from_scalar(Bytes(31, 1)); }), K::kBadScalarLength);
  EXPECT_EQ(failure_kind([] { from_scalar(Bytes(33, 1)); }), K::kBadScalarLength);
  EXPECT_EQ(failure_kind([] { from_scalar(Bytes(32, 0)); }), K::kScalarOutOfRange);
  EXPECT_EQ(failure_kind([] { from_scalar(order_bytes()); }), K::kScalarOutOfRange);
  // The order is an odd prime, so its last byte is nonzero and the subtraction needs no borrow; n
  // - 1 is the largest scalar accepted.
  Bytes order_minus_one = order_bytes();
  order_minus_one.back() -= 1;
  EXPECT_NO_THROW(from_scalar(order_minus_one));
  Bytes one(32, 0);
  one.back() = 1;
  const auto key = from_scalar(one);
  const SecretBytes back = scalar(key);
  EXPECT_EQ(Bytes(back.begin(), back.end()), one);  // leading zeros kept
}

TEST(P256, PointFormsAndTheCurveCheck) {
  using K = CryptoFailure::Kind;
  const Bytes good = point(generate());
  EXPECT_EQ(point(load_point(good)), good);
  Bytes compressed(good.begin(), good.begin() + 33);
  compressed[0] = 0x02 | (good.back() & 1);
  EXPECT_EQ(failure_kind([&] { load_point(compressed); }), K::kBadPointForm);
  Bytes hybrid = good;
  hybrid[0] = 0x06;
  EXPECT_EQ(failure_kind([&] { load_point(hybrid); }), K::kBadPointForm);
  Bytes off_curve = good;
  // For one X only Y and p - Y lie on the curve, so changing Y's low bit all but certainly leaves
  // it, while length and prefix still pass.
  off_curve[64] ^= 0x01;
  try {
    load_point(off_curve);
    ADD_FAILURE() << "an off-curve point was accepted";
  } catch (const CryptoFailure& e) {
    EXPECT_EQ(e.kind(), K::kNotOnCurve);
    EXPECT_FALSE(e.reason().empty());
  }
  Bytes zero(65, 0);
  zero[0] = 0x04;
  EXPECT_EQ(failure_kind([&] { load_point(zero); }), K::kNotOnCurve);
}

TEST(P256, DeterministicSignaturesVerifyAndNeverShareR) {
  const auto key = generate();
  const auto pub = load_point(point(key));
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  const Bytes sig = sign(key, data);
  ASSERT_EQ(sig.size(), SIG_LEN);
  EXPECT_EQ(sign(key, data), sig);
  EXPECT_TRUE(verify(pub, data, sig));
  EXPECT_TRUE(verify(pub, {}, sign(key, {})));
  // Two messages signed with one nonce would share r and give away the private key, so 50 messages
  // must give 50 values.
  std::set<Bytes> rs;
  for (int i = 0; i < 50; ++i) {
    const Bytes msg = {static_cast<std::uint8_t>(i)};
    const Bytes s = sign(key, msg);
    rs.insert(Bytes(s.begin(), s.begin() + 32));
  }
  EXPECT_EQ(rs.size(), 50u);
  // A step of 13 tries 40 of the 512 bits, in both r and s, and reaches each position within a
  // byte because 13 and 8 share no factor.
  for (std::size_t bit = 0; bit < sig.size() * 8; bit += 13) {
    Bytes bad = sig;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify(pub, data, bad)) << bit;
  }
  EXPECT_FALSE(verify(pub, data, Bytes(64, 0)));
  EXPECT_FALSE(verify(pub, data, Bytes(63, 1)));
}

TEST(P256, ComplementOfSVerifiesToo) {
  const auto key = generate();
  const Bytes data = {1, 2, 3};
  Bytes sig = sign(key, data);
  BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
  BIGNUM* n = BN_bin2bn(order_bytes().data(), 32, nullptr);
  // ECDSA accepts (r, n - s) wherever it accepts (r, s); a verify that insisted on the lower s
  // would refuse about half of what sign returns.
  BN_sub(s, n, s);
  BN_bn2binpad(s, sig.data() + 32, 32);
  BN_free(s);
  BN_free(n);
  EXPECT_TRUE(verify(load_point(point(key)), data, sig));
}

TEST(P256, RawAndDerConversions) {
  const auto key = generate();
  const Bytes sig = sign(key, Bytes{7});
  const Bytes der = raw_to_der(sig, 32);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der_to_raw(der, 32), sig);
  // Small values keep their leading zeros in the raw form.
  Bytes small(64, 0);
  small[31] = 1;
  small[63] = 2;
  EXPECT_EQ(raw_to_der(small, 32), (Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
  EXPECT_EQ(der_to_raw(raw_to_der(small, 32), 32), small);
  // Other field sizes (P-384's 48 bytes) convert the same way.
  Bytes wide(96, 0xFF);
  // With the top bit set, each DER integer needs a zero byte in front, 49 bytes for 48, which the
  // way back must strip.
  EXPECT_EQ(der_to_raw(raw_to_der(wide, 48), 48), wide);
  EXPECT_THROW(raw_to_der(Bytes(63), 32), CryptoFailure);
  EXPECT_THROW(der_to_raw(raw_to_der(wide, 48), 32), CryptoFailure);  // too wide
  Bytes trailing = der;
  trailing.push_back(0);
  EXPECT_THROW(der_to_raw(trailing, 32), CryptoFailure);
  EXPECT_THROW(der_to_raw(Bytes{0x30, 0x00}, 32), CryptoFailure);
}

TEST(P256, EcdhAgreesBothWays) {
  const auto a = generate();
  const auto b = generate();
  const auto ab = ecdh(a, load_point(point(b)));
  const auto ba = ecdh(b, load_point(point(a)));
  EXPECT_EQ(ab.size(), SHARED_LEN);
  EXPECT_TRUE(std::equal(ab.begin(), ab.end(), ba.begin(), ba.end()));
}

}  // namespace
}  // namespace talvenor::core::p256
