/*
 * Seals a relay key and its two sequence counters for the holder of one P-256 key, and opens such
 * frames. wrap() agrees a secret between a one-time key and the bridge's public key, derives an
 * AES-CCM key from it and sends the ephemeral point, session id and route in clear beside the
 * ciphertext. unwrap() repeats the derivation through a caller-supplied ECDH function, so it never
 * handles the private key itself. Both directions share _kek() and _aad(), so a change to either
 * makes existing frames unreadable.
 */
#include "badgelink/protocol/key_install.h"

#include <openssl/crypto.h>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::key_install {

namespace {

constexpr std::size_t ROUTE_LEN = 6;

// Wipes a plain buffer that held key bytes when it goes.
struct Wipe {
  // Held by reference and read only on destruction, so declare a Wipe after its buffer. If the
  // buffer reallocates in between, the old storage is not wiped.
  Bytes& bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// The salt is the hash of both points, ephemeral first, and the info is a label followed by the
// session id. Both ends must keep this order to reach the same key.
crypto::SecretBytes _kek(ByteView z, ByteView eph_pub, ByteView bridge_pub, ByteView session_id) {
  Bytes points(eph_pub.begin(), eph_pub.end());
  points.insert(points.end(), bridge_pub.begin(), bridge_pub.end());
  Bytes info = wire::bytes_of(messages::BRIDGE_INSTALL_INFO);
  info.insert(info.end(), session_id.begin(), session_id.end());
  return crypto::hkdf(z, crypto::sha256(points), info, crypto::CCM_KEY_LEN);
}

// With the lengths checked by the callers this is 1 + 32 + 6 = 39 bytes. The route does not enter
// the key, so this is what makes a changed route fail the tag.
Bytes _aad(ByteView session_id, ByteView route) {
  Bytes aad{static_cast<std::uint8_t>(messages::BRIDGE_KEY_INSTALL)};
  aad.insert(aad.end(), session_id.begin(), session_id.end());
  aad.insert(aad.end(), route.begin(), route.end());
  return aad;
}

Bytes wrap(const KeyInstall& install, ByteView bridge_pub) {
  if (install.session_id.size() != SESSION_ID_LEN) throw WireFormatError("session id must be 32 bytes");
  if (install.route.size() != ROUTE_LEN) throw WireFormatError("route must be a 6-byte MAC");
  Bytes eph_pub;
  crypto::SecretBytes z;
  {
    // The inner scope ends the ephemeral private key's life as soon as the secret is agreed.
    const crypto::PrivateKey eph = crypto::generate_p256();
    eph_pub = crypto::public_bytes(eph);
    z = crypto::ecdh(eph, bridge_pub);
  }
  const auto& m = install.material;
  // Fields built in place: a braced list would leave an unwiped copy of the key.
  wire::Fields fields;
  fields.emplace(messages::B_K_RELAY, Bytes(m.k_relay.begin(), m.k_relay.end()));
  const Wipe wipe_key_field{fields.at(messages::B_K_RELAY)};
  fields.emplace(messages::B_SEND_SEQ, wire::u32(m.send_seq));
  // Sent one higher so that -1 fits an unsigned field: -1 travels as 0 and 4 as 5. unwrap()
  // subtracts the one again.
  fields.emplace(messages::B_RECV_SEQ, wire::u32(m.recv_seq + 1));
  Bytes inner = wire::encode_tlv(fields);
  const Wipe wipe_inner{inner};
  // A fixed nonce works because each call derives its key from a fresh ephemeral key. This must
  // also run before eph_pub is moved into the frame.
  Bytes ct = crypto::ccm_encrypt(_kek(z, eph_pub, bridge_pub, install.session_id), _ZERO_NONCE,
                                 _aad(install.session_id, install.route), inner);
  return wire::Frame(messages::BRIDGE_KEY_INSTALL, {{messages::B_EPHEMERAL, std::move(eph_pub)},
                                                    {messages::B_SESSION_ID, install.session_id},
                                                    {messages::B_ROUTE, install.route},
                                                    {messages::B_CIPHERTEXT, std::move(ct)}})
      .encode();
}

KeyInstall unwrap(ByteView frame_bytes, const Ecdh& ecdh, ByteView bridge_pub) {
  const wire::Frame frame = wire::Frame::decode(frame_bytes);
  if (frame.msg_type() != messages::BRIDGE_KEY_INSTALL) throw WireFormatError("not a BRIDGE_KEY_INSTALL frame");
  const Bytes& eph_pub = frame.get(messages::B_EPHEMERAL);
  const Bytes& session_id = frame.get(messages::B_SESSION_ID);
  const Bytes& route = frame.get(messages::B_ROUTE);
  if (session_id.size() != SESSION_ID_LEN || route.size() != ROUTE_LEN) {
    throw WireFormatError("bad session id or route length");
  }
  // Called only for its exceptions: a malformed or off-curve point is refused before the caller's
  // ECDH function sees it.
  crypto::load_public(eph_pub);
  Bytes z = ecdh(eph_pub);
  const Wipe wipe_z{z};
  const auto kek = _kek(z, eph_pub, bridge_pub, session_id);
  const Bytes aad = _aad(session_id, route);
  Bytes plain = crypto::ccm_decrypt(kek, _ZERO_NONCE, aad, frame.get(messages::B_CIPHERTEXT));
  const Wipe wipe_plain{plain};
  wire::TlvFields inner = wire::decode_tlv(plain);
  Bytes& k_relay = inner.at(messages::B_K_RELAY);
  const Wipe wipe_key{k_relay};
  if (k_relay.size() != crypto::CCM_KEY_LEN) throw WireFormatError("relay key must be 16 bytes");
  const std::int64_t send_seq = wire::read_u32(inner.at(messages::B_SEND_SEQ));
  // Widened to signed 64 bits before the subtraction, so a received 0 becomes -1 instead of
  // wrapping.
  const std::int64_t recv_seq = static_cast<std::int64_t>(wire::read_u32(inner.at(messages::B_RECV_SEQ))) - 1;
  // The key is copied into the result before the Wipe objects run, as locals are destroyed only
  // after the return value is built.
  return KeyInstall{session_id, route, session::RelayKeyMaterial{core::secret_copy(k_relay), send_seq, recv_seq}};
}

}  // namespace talvenor::badgelink::key_install
