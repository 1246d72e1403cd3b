#pragma once

// One message sealed under a key derived for it alone: HKDF-SHA-256 of the
// shared secret `z`, with `salt` (also the AES-CCM associated data) and the
// info `info_label` followed by the message type byte. The nonce is fixed at
// thirteen zero bytes, so each (z, salt, label, type) may seal one plaintext
// only; callers keep them apart (a fresh ECDH secret per exchange, a growing
// transcript hash as salt).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "badgelink/protocol/crypto.h"

namespace talvenor::badgelink::channel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::array<std::uint8_t, crypto::CCM_NONCE_LEN> ZERO_NONCE{};

// std::invalid_argument for a message type outside 0..255, before any derivation.
crypto::SecretBytes _key(ByteView z, ByteView salt, ByteView info_label, std::int64_t msg_type);
Bytes seal(ByteView z, ByteView salt, ByteView info_label, std::int64_t msg_type, ByteView plaintext);
// CryptoError "AES-CCM tag mismatch" when anything differs from the sealing.
Bytes open_(ByteView z, ByteView salt, ByteView info_label, std::int64_t msg_type, ByteView ciphertext);

}  // namespace talvenor::badgelink::channel
