/*
 * Checks claim digests, signatures and the grading of a badge's proof with generated keys, without
 * needing a real certificate. Fixture builds one consistent set of key, reference, digest,
 * signature and trust record, and the tests then spoil one part at a time. The refusal helper
 * turns the outcome of a check into text, so that a table can compare levels, reasons and messages
 * alike. Malformed signatures must give false, while malformed points and certificates must throw.
 */
#include "badgelink/protocol/attestation.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"
#include "core/bytes.h"
#include "core/p256.h"
#include "tests/fixtures/badgelink_errors.h"

namespace talvenor::badgelink::attestation {
namespace {

using testing::failure_of;

const Bytes kOwner(65, 0x01);
const Bytes kDevice(65, 0x02);
const Bytes kSalt(32, 0x07);

// A trust record over one key, filed under a made-up certificate reference.
struct Fixture {
  // Members are initialised in the order they are declared, and later ones use earlier ones: pub
  // and sig need key, sig needs digest, trust needs ref and pub. Moving one up would read a member
  // that is not yet built.
  crypto::PrivateKey key = crypto::generate_p256();
  Bytes pub = crypto::public_bytes(key);
  Bytes ref = Bytes(REF_LEN, 0xAB);
  Bytes digest = claim_digest(kSalt, kOwner, kDevice);
  Bytes sig = sign_claim(key, digest);
  AttestationTrust trust{{{ref, pub}}, {{ref, "batch-1"}}, false};
};

// Gives "level batch" for an accepted proof and "reason: message" for a refused one. Exceptions of
// other types pass through and fail the test.
std::string refusal(const AttestationTrust& trust, const std::optional<Bytes>& ref, const std::optional<Bytes>& sig,
                    ByteView digest) {
  try {
    return "level " + trust.check(ref, sig, digest);
  } catch (const AttestationRefused& e) {
    // Checked on each refusal that passes through here, so all refusing rows of the table also pin
    // the status code and the empty detail.
    EXPECT_EQ(e.code(), 0x6985);
    EXPECT_EQ(e.detail(), "");
    return e.reason() + ": " + e.what();
  }
}

TEST(Attestation, ClaimDigestCoversContextSaltAndKeyOrder) {
  const Bytes inner = crypto::sha256(Bytes{});
  // Rebuilds the digest by hand: the two 65-byte points are hashed first, and that 32-byte result
  // follows the context and the salt in the outer hash.
  Bytes keys = kOwner;
  keys.insert(keys.end(), kDevice.begin(), kDevice.end());
  Bytes outer(ATTEST_CONTEXT.begin(), ATTEST_CONTEXT.end());
  outer.insert(outer.end(), kSalt.begin(), kSalt.end());
  const Bytes keys_digest = crypto::sha256(keys);
  outer.insert(outer.end(), keys_digest.begin(), keys_digest.end());
  EXPECT_EQ(claim_digest(kSalt, kOwner, kDevice), crypto::sha256(outer));
  // The order of the points counts, so a signature made with the roles exchanged does not fit.
  EXPECT_NE(claim_digest(kSalt, kDevice, kOwner), claim_digest(kSalt, kOwner, kDevice));
  // Input lengths are not checked by claim_digest; even empty inputs give a full digest.
  EXPECT_EQ(claim_digest({}, {}, {}).size(), 32u);
  EXPECT_EQ(cert_ref(Bytes{1, 2}), crypto::sha256(Bytes{1, 2}));
}

TEST(Attestation, SignAndVerifyDigest) {
  Fixture f;
  EXPECT_EQ(f.sig.size(), SIG_LEN);
  EXPECT_TRUE(verify_digest(f.pub, f.digest, f.sig));
  const Bytes again = sign_claim(f.key, f.digest);
  EXPECT_NE(again, f.sig);  // random nonces
  EXPECT_TRUE(verify_digest(f.pub, f.digest, again));
  // Short r and s are padded: enough signatures that some have a leading zero byte.
  for (int i = 0; i < 300; ++i) {
    // r and s each begin with a zero byte about once in 256 signatures, so 300 signatures hold
    // roughly 600/256, or two to three, such values. Dropping the zero would break the length.
    const Bytes s = sign_claim(f.key, f.digest);
    ASSERT_EQ(s.size(), SIG_LEN);
    ASSERT_TRUE(verify_digest(f.pub, f.digest, s));
  }
  // The same 31-byte digest is an exception when signing but a plain false when verifying.
  EXPECT_THROW(sign_claim(f.key, Bytes(31)), std::invalid_argument);
  EXPECT_FALSE(verify_digest(f.pub, Bytes(31), f.sig));
}

TEST(Attestation, VerifyDigestAnswersFalseForBadSignatures) {
  Fixture f;
  // The order n of the P-256 group. ECDSA needs r and s within 1..n-1, so 0 and n are the nearest
  // values outside on either side.
  const std::string order_text = *core::hex_decode("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  const Bytes order(order_text.begin(), order_text.end());
  const Bytes r(f.sig.begin(), f.sig.begin() + 32);
  const Bytes s(f.sig.begin() + 32, f.sig.end());
  const auto join = [](const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  Bytes flipped = f.sig;
  // Byte 10 lies in r, which takes the first 32 of the 64 bytes.
  flipped[10] ^= 1;
  // The first three and the empty one have a wrong length; the others are 64 bytes long, so they
  // get past a length check and must fail on range or in the verification itself.
  const std::vector<Bytes> bad = {
      Bytes(f.sig.begin(), f.sig.end() - 1), join(f.sig, {0}), core::p256::raw_to_der(f.sig, 32),
      join(Bytes(32, 0), s), join(r, Bytes(32, 0)), join(order, s), join(r, order), Bytes(64, 0xFF), flipped, {}};
  for (const Bytes& sig : bad) EXPECT_FALSE(verify_digest(f.pub, f.digest, sig)) << sig.size();
  EXPECT_FALSE(verify_digest(f.pub, claim_digest(Bytes(32, 8), kOwner, kDevice), f.sig));
  EXPECT_EQ(failure_of([&] { verify_digest(Bytes(64, 4), f.digest, f.sig); }),
            "WireFormatError: expected 65-byte uncompressed P-256 point, got 64");
  // The right length and the 0x04 prefix take this point past the format checks, so the curve
  // check is what refuses it.
  Bytes off_curve(65, 1);
  off_curve[0] = 4;
  EXPECT_EQ(failure_of([&] { verify_digest(off_curve, f.digest, f.sig); }), "CryptoError: public key not on curve");
}

TEST(Attestation, CheckGradesInOrder) {
  Fixture f;
  const AttestationTrust required = f.trust.with_require(true);
  Bytes der_sig = core::p256::raw_to_der(f.sig, 32);
  const Bytes other_salt_sig = sign_claim(f.key, claim_digest(Bytes(32, 8), kOwner, kDevice));
  const Bytes swapped_sig = sign_claim(f.key, claim_digest(kSalt, kDevice, kOwner));
  const std::string incomplete = "attestation_invalid: the badge's attestation is incomplete";
  const std::string no_verify = "attestation_invalid: the badge's attestation does not verify";
  const std::string unknown = "attestation_unknown: the badge's attestation certificate is not a trusted one";
  // Each row is judged by the first rule that applies: nothing sent, then an incomplete pair or a
  // reference that is not 32 bytes, then an unknown reference, then the signature. Present but
  // empty values count as incomplete, not as nothing sent. A signature of the wrong length under a
  // known reference is reported as not verifying.
  const struct {
    const char* what;
    const AttestationTrust* trust;
    std::optional<Bytes> ref, sig;
    std::string answer;
  } rows[] = {
      {"nothing sent", &f.trust, std::nullopt, std::nullopt, "level retrofit"},
      {"nothing sent, required", &required, std::nullopt, std::nullopt,
       "attestation_required: this badge did not prove it is a genuine Talvenor badge"},
      {"no signature", &f.trust, f.ref, std::nullopt, incomplete},
      {"no reference, required", &required, std::nullopt, f.sig, incomplete},
      {"empty reference", &f.trust, Bytes{}, f.sig, incomplete},
      {"both empty", &f.trust, Bytes{}, Bytes{}, incomplete},
      {"31-byte reference", &f.trust, Bytes(31, 0xAB), f.sig, incomplete},
      {"33-byte reference", &f.trust, Bytes(33, 0xAB), f.sig, incomplete},
      {"unknown reference", &f.trust, Bytes(32, 0xAC), f.sig, unknown},
      {"63-byte signature", &f.trust, f.ref, Bytes(f.sig.begin(), f.sig.end() - 1), no_verify},
      {"65-byte signature", &f.trust, f.ref, Bytes(65, 1), no_verify},
      {"empty signature", &f.trust, f.ref, Bytes{}, no_verify},
      {"DER signature", &f.trust, f.ref, der_sig, no_verify},
      {"another salt", &f.trust, f.ref, other_salt_sig, no_verify},
      {"keys exchanged", &f.trust, f.ref, swapped_sig, no_verify},
      {"good", &f.trust, f.ref, f.sig, "level batch"},
      {"good, required", &required, f.ref, f.sig, "level batch"},
  };
  for (const auto& row : rows) EXPECT_EQ(refusal(*row.trust, row.ref, row.sig, f.digest), row.answer) << row.what;
  const AttestationTrust empty = AttestationTrust::from_certs({});
  EXPECT_TRUE(empty.keys.empty() && empty.names.empty() && !empty.require);
  // With no certificates listed, even a correct proof is refused as unknown instead of falling
  // back to retrofit.
  EXPECT_EQ(refusal(empty, f.ref, f.sig, f.digest), unknown);
  // with_require leaves the receiver as it was.
  EXPECT_FALSE(f.trust.require);
  EXPECT_EQ(required.keys, f.trust.keys);
  EXPECT_EQ(required.names, f.trust.names);
}

TEST(Attestation, CertificatesThatAreNotCertificates) {
  // The samples run from no bytes at all to a DER header whose content is cut short.
  for (const Bytes& junk : {Bytes{}, Bytes{0x30}, Bytes{0x30, 0x82, 0x01, 0x00, 0x01}, Bytes(100, 0xFF)}) {
    EXPECT_THROW(public_key_of(junk), CertificateParseError) << junk.size();
    EXPECT_THROW(AttestationTrust::from_certs({{"x", junk}}), CertificateParseError);
  }
}

}  // namespace
}  // namespace talvenor::badgelink::attestation
