/*
 * Seals and opens single messages; both directions take key, nonce and associated data from the
 * same places, so a change to one must be made in the other.
 */
#include "badgelink/protocol/channel.h"

#include <stdexcept>

namespace talvenor::badgelink::channel {

crypto::SecretBytes _key(ByteView z, ByteView salt, ByteView info_label, std::int64_t msg_type) {
  if (msg_type < 0 || msg_type > 255) throw std::invalid_argument("message type outside 0..255");
  Bytes info(info_label.begin(), info_label.end());
  // The range check keeps this cast exact: 256 would wrap to 0 and share type 0's key.
  info.push_back(static_cast<std::uint8_t>(msg_type));
  return crypto::hkdf(z, salt, info, crypto::CCM_KEY_LEN);
}

Bytes seal(ByteView z, ByteView salt, ByteView info_label, std::int64_t msg_type, ByteView plaintext) {
  const auto k = _key(z, salt, info_label, msg_type);
  return crypto::ccm_encrypt(k, ZERO_NONCE, salt, plaintext);
}

Bytes open_(ByteView z, ByteView salt, ByteView info_label, std::int64_t msg_type, ByteView ciphertext) {
  const auto k = _key(z, salt, info_label, msg_type);
  return crypto::ccm_decrypt(k, ZERO_NONCE, salt, ciphertext);
}

}  // namespace talvenor::badgelink::channel
