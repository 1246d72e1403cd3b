#pragma once

// PC pairing: what both ends of a pairing compute alike (commitment, reveal
// signing bytes, the six-digit code, the session's two channel keys), the
// badge's ticket-issuing key, the remembered-PC ticket with its key and session
// proof, the badge's record of a paired PC, and the pairing constants. Pure.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "badgelink/protocol/claim.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/crypto.h"

namespace talvenor::badgelink::pairing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using credential::Scope;

inline constexpr std::string_view PAIR_TRANSCRIPT = "talvenor/badgelink/pair-transcript/v1";
inline constexpr std::string_view COMMIT_CONTEXT = "talvenor/badgelink/pair-commit/v1";
inline constexpr std::string_view SIG_CONTEXT = "talvenor/badgelink/pair/v1";
inline constexpr std::string_view CODE_INFO = "talvenor/badgelink/pair-code/v1";
inline constexpr std::string_view DONE_INFO = "pair-done";
inline constexpr std::string_view BADGE_KEY_INFO = "talvenor/badgelink/pair-key/v1";
inline constexpr std::string_view TICKET_CONTEXT = "talvenor/badgelink/ticket/v1";
inline constexpr std::string_view TICKET_MAC_CONTEXT = "talvenor/badgelink/ticket-session/v1";

// The point whose discrete log nobody knows: x = SHA-256(PAIR_BASE_SEED ‖ u32
// counter) mod p for the smallest counter (PAIR_BASE_COUNTER) that lands on
// P-256, with the even y. A point made from a known key (G, or a generated
// one) would let its maker derive every badge's ticket keys from the badge's
// public device key.
inline constexpr std::string_view PAIR_BASE_SEED = "talvenor/badgelink/pair-base/v1";
inline constexpr std::uint32_t PAIR_BASE_COUNTER = 1;
extern const std::array<std::uint8_t, crypto::PUBKEY_LEN> PAIR_BASE;

inline constexpr std::size_t NONCE_LEN = 16;
inline constexpr std::size_t CODE_DIGITS = 6;
inline constexpr int MAX_CODE_ATTEMPTS = 3;
inline constexpr int ENDED_DECLINED = 1;
inline constexpr int ENDED_WRONG_CODES = 2;
inline constexpr int ENDED_TIMED_OUT = 3;
inline constexpr int ENDED_LINK_LOST = 4;
inline constexpr int LOCKOUT_SEC = 60;
inline constexpr int DECLINES_BEFORE_LOCKOUT = 3;
inline constexpr int REVEAL_WAIT_SEC = 10;
inline constexpr int PAIRING_TIMEOUT_SEC = 120;
inline constexpr std::size_t MAX_NAME = 32;
inline constexpr std::array<int, 2> LIFETIMES_DAYS = {1, 30};
inline constexpr int MAX_DAYS = 90;
inline constexpr std::uint64_t DAY = 86400;
inline constexpr std::uint64_t MAX_FORWARD = 7 * DAY;
inline constexpr int ALLOW_NONE = 0;
inline constexpr int ALLOW_SESSION = 1;
inline constexpr int ALLOW_REMEMBER = 2;
inline constexpr Scope PAIRED_SCOPE = Scope::RELAY | Scope::OBSERVE;
inline constexpr std::int64_t TICKET_VERSION = 1;
inline constexpr std::size_t TICKET_LEN = 62;

using claim::code_matches;

Bytes commit(ByteView eph_pub, ByteView nonce);
Bytes reveal_signing_bytes(ByteView th_key, ByteView eph_pub, ByteView nonce);
std::string pair_code(ByteView z, ByteView th);
// (relay key, management key), 16 bytes each.
std::pair<crypto::SecretBytes, crypto::SecretBytes> session_keys(ByteView z, ByteView th);
// WireFormatError "u32 range" for a generation or epoch outside 0..2^32-1.
crypto::SecretBytes badge_key(ByteView device_base_secret, std::int64_t generation, std::int64_t owner_epoch);
crypto::SecretBytes ticket_key(ByteView k_badge, ByteView ticket);
Bytes session_mac(ByteView k_ticket, ByteView role, ByteView salt);

inline constexpr std::int64_t _T_VERSION = 1;
inline constexpr std::int64_t _T_BADGE = 2;
inline constexpr std::int64_t _T_DURER = 3;
inline constexpr std::int64_t _T_NOT_BEFORE = 4;
inline constexpr std::int64_t _T_NOT_AFTER = 5;
inline constexpr std::int64_t _T_GENERATION = 6;
inline constexpr std::int64_t _T_EPOCH = 7;

// Held wide so that encode reports "u8 range"/"u32 range" instead of wrapping.
struct Ticket {
  Bytes badge_kid;
  Bytes durer_kid;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::int64_t generation = 0;
  std::int64_t owner_epoch = 0;
  std::int64_t version = TICKET_VERSION;

  Bytes encode() const;
  // WireFormatError for TLV, absent tags and widths; CredentialError "not a
  // ticket this badge issues", then "ticket is not canonical".
  static Ticket decode(ByteView data);

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

struct PairedPeer {
  Bytes subject;
  std::int64_t not_after = 0;
  Scope scope = PAIRED_SCOPE;

  Bytes kid() const { return credential::kid_of(subject); }
  // ScopeDenied "paired PCs have scope <Scope...>, not <Scope...>".
  void require_scope(Scope needed) const;

  friend bool operator==(const PairedPeer&, const PairedPeer&) = default;
};

}  // namespace talvenor::badgelink::pairing
