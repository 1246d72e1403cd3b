/*
 * Builds the exact bytes that an enrolling machine signs, and signs and checks them. Signer and
 * verifier both get their message from the same builder, so any change to its layout breaks
 * signatures made with the old one. Both verifiers end in verify_signature, which returns normally
 * on success and throws otherwise. Expiry is a separate question, answered by
 * Challenge::is_expired.
 */
#include "cloud/enrollment/enrollment_lib_challenge.h"

#include <chrono>

#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "core/bytes.h"
#include "core/crypto.h"

namespace talvenor::cloud::enrollment_lib::challenge {

namespace pkey = core::pkey;

namespace {

std::int64_t wall_clock_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void require_nonce(std::string_view nonce) {
  if (nonce.empty()) throw ChallengeError("nonce must be non-empty bytes");
}

void put_length(std::string& out, std::size_t n, const char* what) {
  // Checked before anything is written, since a larger length would lose its high bits. The high
  // byte goes first: 300 becomes 0x01 0x2C.
  if (n > 0xFFFF) throw std::out_of_range(std::string(what) + " length " + std::to_string(n) + " does not fit in 2 bytes");
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

}  // namespace

bool Challenge::is_expired(std::optional<std::int64_t> now) const {
  // The last second still counts: issued at 1000 with a ttl of 60, a challenge is good at 1060 and
  // expired at 1061.
  return now.value_or(wall_clock_second()) > expires_at();
}

Challenge create_challenge(std::int64_t ttl_sec) {
  std::string id = "ch_";
  for (const char c : core::uuid4()) {
    // A UUID's text has 36 characters, 4 of them hyphens, so the id comes to 3 + 32 = 35.
    if (c != '-') id.push_back(c);
  }
  const auto nonce = core::crypto::random_bytes(CHALLENGE_NONCE_BYTES);
  return Challenge{std::move(id), std::string(nonce.begin(), nonce.end()), wall_clock_second(), ttl_sec};
}

std::string message_to_sign(std::string_view nonce) {
  require_nonce(nonce);
  std::string msg = DOMAIN_TAG;
  msg.append(nonce);
  return msg;
}

std::string sign_challenge(const Key& priv, std::string_view nonce) {
  // Built before the key is looked at, so an empty nonce is reported ahead of a wrong key type.
  const std::string msg = message_to_sign(nonce);
  if (priv.type() != pkey::KeyType::kEc) throw pkey::PkeyError("expected an EC private key, got " + priv.type_name());
  return core::base64_encode(pkey::sign(priv, msg));
}

void verify_challenge_signature(const Key& pub, std::string_view nonce, std::string_view signature_b64) {
  verify_signature(pub, message_to_sign(nonce), signature_b64);
}

std::string adcs_binding_message(std::string_view nonce, std::string_view machine_id,
                                 std::string_view self_signed_public_key_pem) {
  require_nonce(nonce);
  if (machine_id.empty()) throw ChallengeError("machine_id must be a non-empty string");
  const Key identity = crypto::load_public_key_pem(self_signed_public_key_pem);
  // Hashing the re-encoded key and not the PEM text keeps the digest the same when line breaks or
  // wrapping differ.
  const std::string spki = pkey::public_der(identity);
  const auto digest =
      core::crypto::sha256(core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(spki.data()), spki.size()));
  std::string msg = ADCS_BINDING_TAG;
  // The 4 covers the two 2-byte length prefixes.
  msg.reserve(ADCS_BINDING_TAG.size() + 4 + nonce.size() + machine_id.size() + digest.size());
  // Without lengths, nonce "ab" with id "c" and nonce "a" with id "bc" would give the same bytes.
  put_length(msg, nonce.size(), "nonce");
  msg.append(nonce);
  put_length(msg, machine_id.size(), "machine_id");
  msg.append(machine_id);
  // Needs no length of its own, as a SHA-256 digest is 32 bytes and comes last.
  msg.append(digest.begin(), digest.end());
  return msg;
}

std::string sign_adcs_binding(const Key& priv, std::string_view nonce, std::string_view machine_id,
                              std::string_view self_signed_public_key_pem) {
  const std::string msg = adcs_binding_message(nonce, machine_id, self_signed_public_key_pem);
  if (priv.type() != pkey::KeyType::kRsa && priv.type() != pkey::KeyType::kEc) {
    throw pkey::PkeyError("expected an RSA or EC private key, got " + priv.type_name());
  }
  return core::base64_encode(pkey::sign(priv, msg));
}

void verify_adcs_binding_signature(const Key& pub, std::string_view nonce, std::string_view machine_id,
                                   std::string_view self_signed_public_key_pem, std::string_view signature_b64) {
  verify_signature(pub, adcs_binding_message(nonce, machine_id, self_signed_public_key_pem), signature_b64);
}

void verify_signature(const Key& pub, std::string_view msg, std::string_view signature_b64) {
  const auto decoded = core::base64_decode_lenient(signature_b64);
  // Bad base64 gets its own message, apart from a well-formed signature that does not match.
  if (!decoded.bytes) throw ChallengeError("signature not valid base64: " + decoded.reason);
  if (pub.type() != pkey::KeyType::kRsa && pub.type() != pkey::KeyType::kEc) {
    throw ChallengeError("unsupported public key type: " + pub.type_name());
  }
  if (!pkey::verify(pub, msg, *decoded.bytes)) throw ChallengeError("signature does not verify");
}

}  // namespace talvenor::cloud::enrollment_lib::challenge
