#pragma once

// What the time authority, the badge and the PC share about signed time: the
// authority's organisation name and timing constants, the built-in authority
// key with its key map, the check a badge applies to an authority envelope,
// the pairing time nonce, and the answers to a PC's time proposal.

#include <array>
#include <cstdint>
#include <map>
#include <initializer_list>
#include <string_view>

#include "badgelink/protocol/clock.h"

namespace talvenor::badgelink::time_authority {

using wire::Bytes;
using wire::ByteView;
// Key id (8 bytes) to 65-byte public point.
using KeyMap = std::map<Bytes, Bytes>;

inline constexpr std::string_view TIME_ORG = "talvenor-time";
inline constexpr std::uint64_t TIME_WINDOW = 120;      // seconds an authority envelope is valid
inline constexpr std::uint64_t REFRESH_SEC = 86400;    // monotonic seconds until an authority time is due again
inline constexpr std::int64_t PROPOSE_NOT_NEEDED = 0;
inline constexpr std::int64_t PROPOSE_ASKING = 1;
inline constexpr std::int64_t PROPOSE_REFUSED = 2;
inline constexpr std::uint64_t PROPOSE_TOLERANCE = 600;  // seconds a proposal may lie behind
inline constexpr std::uint64_t PROPOSAL_TIMEOUT = 60;    // monotonic seconds until a kept proposal lapses

// The built-in authority key, set at build time (TALVENOR_TIME_AUTHORITY_KEY).
const Bytes& STAGING_1();
// kid_of(STAGING_1()) to STAGING_1().
const KeyMap& TIME_KEYS();

// kid_of of each key to the key; a later key with the same id wins.
KeyMap keys_from(std::initializer_list<Bytes> pubs);

// Decodes and checks an authority envelope: TIME_ORG, a key of `keys` under its
// id, its signature, and a nonce. Neither times nor the nonce's value are looked
// at. Without `keys`, TIME_KEYS(); a given map, even an empty one, is used as is.
clock::ClockEnvelope verify_time(ByteView blob);
clock::ClockEnvelope verify_time(ByteView blob, const KeyMap& keys);
// CredentialError "pairing nonce has the wrong length" unless 16 bytes.
Bytes pair_time_nonce(ByteView badge_nonce);

}  // namespace talvenor::badgelink::time_authority
