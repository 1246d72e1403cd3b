/*
 * Checks that a sealed message opens only with the secret, salt, label and type it was sealed
 * with, and that the construction is plain HKDF followed by AES-CCM. The first test varies one
 * input at a time from a common set; the second recomputes key and ciphertext through the core
 * functions.
 */
#include "badgelink/protocol/channel.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/crypto.h"

namespace talvenor::badgelink::channel {
namespace {

using wire::bytes_of;

struct Inputs {
  Bytes z = Bytes(32, 0x11);
  Bytes salt = Bytes(32, 0x22);
  Bytes label = bytes_of(messages::SESSION_HS_INFO);
  std::int64_t type = messages::SESSION_MSG2;
};

TEST(OneShotChannel, SealsAndOpensOnlyWithTheSameFourInputs) {
  const Inputs in;
  const Bytes plaintext = {'h', 'i'};
  const Bytes sealed = seal(in.z, in.salt, in.label, in.type, plaintext);
  // Two bytes of text and an 8-byte tag make 10 bytes.
  EXPECT_EQ(sealed.size(), plaintext.size() + 8);
  // Nothing random goes in, so equal inputs give equal bytes.
  EXPECT_EQ(seal(in.z, in.salt, in.label, in.type, plaintext), sealed);
  EXPECT_EQ(open_(in.z, in.salt, in.label, in.type, sealed), plaintext);
  // True only for a CryptoError with the exact text; a successful opening or another message gives
  // false.
  const auto refused = [&](const Inputs& other, const Bytes& ct) {
    try {
      open_(other.z, other.salt, other.label, other.type, ct);
    } catch (const CryptoError& e) {
      return std::string(e.what()) == "AES-CCM tag mismatch";
    }
    return false;
  };
  // Four copies, each changed in the one field it is named after.
  Inputs z = in, salt = in, label = in, type = in;
  z.z[0] ^= 1;
  salt.salt[5] ^= 1;
  label.label = bytes_of(messages::ENROLL_KEY_INFO);
  type.type = messages::SESSION_MSG3;
  for (const Inputs& other : {z, salt, label, type}) EXPECT_TRUE(refused(other, sealed));
  Bytes flipped = sealed;
  flipped[0] ^= 0x01;
  EXPECT_TRUE(refused(in, flipped));
  // Seven bytes cannot even hold the tag, yet the error is the same.
  EXPECT_TRUE(refused(in, Bytes(7)));
  EXPECT_EQ(seal(in.z, in.salt, in.label, in.type, {}).size(), 8u);
  EXPECT_EQ(open_(in.z, {}, in.label, in.type, seal(in.z, {}, in.label, in.type, plaintext)), plaintext);
  EXPECT_THROW(seal(in.z, in.salt, in.label, 256, plaintext), std::invalid_argument);
  EXPECT_THROW(_key(in.z, in.salt, in.label, -1), std::invalid_argument);
}

TEST(OneShotChannel, IsPlainHkdfThenCcmWithAZeroNonce) {
  const Inputs in;
  Bytes info = in.label;
  // The type byte is written out, so a changed SESSION_MSG2 fails here; the label's 17 bytes and
  // this one make 18.
  info.push_back(0x31);
  ASSERT_EQ(info.size(), 18u);
  const auto expected_key = core::crypto::hkdf_sha256(in.z, in.salt, info, 16);
  const auto k = _key(in.z, in.salt, in.label, in.type);
  EXPECT_EQ(Bytes(k.begin(), k.end()), Bytes(expected_key.begin(), expected_key.end()));
  const Bytes plaintext = {1, 2, 3, 4};
  EXPECT_EQ(seal(in.z, in.salt, in.label, in.type, plaintext),
            core::crypto::aes128_ccm_encrypt(expected_key, Bytes(13, 0), in.salt, plaintext));
}

}  // namespace
}  // namespace talvenor::badgelink::channel
