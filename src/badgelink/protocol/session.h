#pragma once

// The secure session of one end of a badge link: two AES-CCM channels (relay
// and management), each sealed frame numbered per channel and direction, and
// every number at or below the highest one accepted refused on opening. The
// PC's end ("durer") may hand its relay channel away as RelayKeyMaterial,
// which a bridge continues in a relay-only session.
//
// Single-thread: `seal`, `open` and `peek` read and write the counters and no
// lock guards them, so the owner serialises every call on one session.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "core/crypto.h"

namespace talvenor::badgelink::session {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using crypto::SecretBytes;
// Channel number to sequence number; −1 up to 4294967295.
using SeqMap = std::map<std::int64_t, std::int64_t>;

inline constexpr std::int64_t CH_RELAY = 0;
inline constexpr std::int64_t CH_MGMT = 1;
inline constexpr std::int64_t _CHANNELS[] = {CH_RELAY, CH_MGMT};
// A send counter at or above this can no longer seal.
inline constexpr std::int64_t SEQ_LIMIT = 4294967295;

// The relay channel in transit from the exporting session to a relay-only one.
struct RelayKeyMaterial {
  SecretBytes k_relay;
  std::int64_t send_seq = 0;   // next number to seal
  std::int64_t recv_seq = -1;  // highest number accepted, −1 for none

  friend bool operator==(const RelayKeyMaterial&, const RelayKeyMaterial&) = default;
};

// 13 bytes: direction, channel, seq big-endian (WireFormatError "u32 range"
// outside 0..4294967295), seven zeros.
Bytes _nonce(std::int64_t direction, std::int64_t channel, std::int64_t seq);

// The channel byte of a SESSION_DATA frame, not yet authenticated.
std::int64_t peek_channel(ByteView frame_bytes);

class SecureSession {
 public:
  // StateError "role must be 'badge' or 'durer'". Counter entries are written
  // over the defaults as given, other channel numbers included (kept, never
  // used); key lengths are checked by the first seal or open.
  SecureSession(std::optional<SecretBytes> k_relay, std::optional<SecretBytes> k_mgmt, std::string_view role,
                const SeqMap& send_seq = {}, const SeqMap& recv_seq = {});

  SecureSession(SecureSession&&) noexcept = default;
  SecureSession& operator=(SecureSession&&) noexcept = default;
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  // Role "durer", the material's relay key and counters, no management key.
  static SecureSession relay_only(const RelayKeyMaterial& material);

  bool has_channel(std::int64_t channel) const noexcept;
  // Takes the relay key away from this session.
  RelayKeyMaterial export_relay();

  // The encoded SESSION_DATA frame. The send counter advances before the
  // encryption, so a seal that fails after the checks still spends its number.
  Bytes seal(ByteView plaintext, std::int64_t channel = CH_RELAY);
  // (channel, plaintext); the receive mark moves only once the tag verified.
  std::pair<std::int64_t, Bytes> open(ByteView frame_bytes);
  // As open, but every receive mark is left as it was.
  std::pair<std::int64_t, Bytes> peek(ByteView frame_bytes);

  const std::string& role() const noexcept { return role_; }
  const SeqMap& send_seq() const noexcept { return send_seq_; }
  const SeqMap& recv_seq() const noexcept { return recv_seq_; }

 private:
  const SecretBytes& _key(std::int64_t channel) const;
  // open and peek: `commit` moves the receive mark.
  std::pair<std::int64_t, Bytes> _open(ByteView frame_bytes, bool commit);

  // Exactly CH_RELAY and CH_MGMT; nullopt when this end lacks the channel.
  std::map<std::int64_t, std::optional<SecretBytes>> keys_;
  std::string role_;
  std::int64_t send_dir_ = 0;
  std::int64_t recv_dir_ = 1;
  SeqMap send_seq_;
  SeqMap recv_seq_;
  // Kept from record to record; only key and nonce change per message.
  core::crypto::Aes128Ccm ccm_;
};

}  // namespace talvenor::badgelink::session
