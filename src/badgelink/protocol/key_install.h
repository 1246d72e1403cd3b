#pragma once

// Relay-key installation: the PC seals a session's relay channel (its key and
// two sequence numbers) to a bridge's P-256 identity key in one
// BRIDGE_KEY_INSTALL frame; the bridge opens it through an ECDH callback, so
// its private key never reaches this module. Ephemeral-static ECDH, an
// HKDF-SHA-256 key-encryption key per frame, AES-CCM under a zero nonce.
//
// `unwrap` keeps no memory of the frames it opened, and two relay-only
// sessions made from one material reuse AES-CCM nonces: the bridge that
// installs keys refuses a session identifier it has already installed.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/session.h"

namespace talvenor::badgelink::key_install {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t SESSION_ID_LEN = 32;
inline constexpr std::array<std::uint8_t, crypto::CCM_NONCE_LEN> _ZERO_NONCE{};

// Construction checks nothing; wrap and unwrap check the lengths.
struct KeyInstall {
  Bytes session_id;
  Bytes route;  // the badge's 6-byte MAC address
  session::RelayKeyMaterial material;

  friend bool operator==(const KeyInstall&, const KeyInstall&) = default;
};

// Takes the frame's 65-byte ephemeral point, answers the 32-byte ECDH secret
// of the bridge's identity key with it.
using Ecdh = std::function<Bytes(std::span<const std::uint8_t>)>;

// The encoded frame, under a fresh ephemeral key dropped before returning.
Bytes wrap(const KeyInstall& install, ByteView bridge_pub);
// `bridge_pub` is the public half of the key behind `ecdh`; the callback runs
// once, only after the ephemeral point passed its check. Errors the callback
// raises pass through unchanged.
KeyInstall unwrap(ByteView frame_bytes, const Ecdh& ecdh, ByteView bridge_pub);

crypto::SecretBytes _kek(ByteView z, ByteView eph_pub, ByteView bridge_pub, ByteView session_id);
Bytes _aad(ByteView session_id, ByteView route);

}  // namespace talvenor::badgelink::key_install
