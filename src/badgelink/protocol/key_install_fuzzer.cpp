// Any bytes through unwrap with a fixed bridge key, as a raw frame or as the
// inner body of a frame sealed correctly under a fixed ephemeral key: the ECDH
// callback runs at most once and only with a point that passed its check, a
// returned recv_seq lies in -1..4294967294, and only the wire and crypto
// classes come out.
#include <cstdint>
#include <cstdlib>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

using namespace talvenor::badgelink;
using key_install::Bytes;

namespace {

const crypto::PrivateKey& fixed(std::uint8_t fill) {
  static const crypto::PrivateKey bridge = crypto::load_private(Bytes(32, 0x42));
  static const crypto::PrivateKey eph = crypto::load_private(Bytes(32, 0x17));
  return fill == 0x42 ? bridge : eph;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& bridge = fixed(0x42);
  const Bytes bridge_pub = crypto::public_bytes(bridge);
  Bytes frame(data + 1, data + size);
  if (data[0] & 1) {
    const Bytes sid(32, data[0]), route(6, 0xAB);
    const Bytes eph_pub = crypto::public_bytes(fixed(0x17));
    const auto z = crypto::ecdh(fixed(0x17), bridge_pub);
    const Bytes ct = crypto::ccm_encrypt(key_install::_kek(z, eph_pub, bridge_pub, sid), key_install::_ZERO_NONCE,
                                         key_install::_aad(sid, route), frame);
    frame = wire::Frame(messages::BRIDGE_KEY_INSTALL, {{messages::B_EPHEMERAL, eph_pub},
                                                       {messages::B_SESSION_ID, sid},
                                                       {messages::B_ROUTE, route},
                                                       {messages::B_CIPHERTEXT, ct}})
                .encode();
  }
  int calls = 0;
  const key_install::Ecdh ecdh = [&](std::span<const std::uint8_t> point) {
    if (++calls > 1) std::abort();
    crypto::load_public(point);  // must not throw: the point was checked first
    const auto z = crypto::ecdh(bridge, point);
    return Bytes(z.begin(), z.end());
  };
  try {
    const auto got = key_install::unwrap(frame, ecdh, bridge_pub);
    if (calls != 1 || got.material.recv_seq < -1 || got.material.recv_seq > 4294967294 ||
        got.material.k_relay.size() != 16 || got.session_id.size() != 32 || got.route.size() != 6) {
      std::abort();
    }
  } catch (const WireFormatError&) {
  } catch (const CryptoError&) {
  }
  return 0;
}
