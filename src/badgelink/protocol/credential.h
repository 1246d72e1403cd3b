#pragma once

// What the channel and pairing code uses of the credential module: the key id
// of a public key, the optional claim range with its checks, and the scope
// flag set with its text form.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::credential {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Claims = std::vector<std::pair<std::int64_t, Bytes>>;

inline constexpr std::int64_t OPTIONAL_CLAIM_MIN = 0x40;
inline constexpr std::int64_t T_SIG = 0xFF;  // signature tag; claims stay below it

// First 8 bytes of SHA-256 of exactly `public_key`; checks nothing.
Bytes kid_of(ByteView public_key);

// CredentialError "optional claims: unique tags 0x40..0xFE, ascending".
void check_optional(const Claims& claims);
// The claims (tags 0x40..0xFE, ascending) of a decoded record whose own tags
// are `required`; a tag below 0x40 outside `required` fails with CredentialError
// "<what> carries unknown required field <tag>". Tag 0xFF is never a claim.
Claims split_optional(const wire::Fields& fields, const std::set<std::int64_t>& required,
                      const std::string& what = "credential");

// What a paired PC may do: flags combined with | and tested with &.
enum class Scope : std::uint32_t {
  NONE = 0,
  RELAY = 1,
  OBSERVE = 2,
  OPS = 4,
  ENROLL_RELAY = 8,
  PRESENCE = 16,
};

constexpr Scope operator|(Scope a, Scope b) noexcept {
  return static_cast<Scope>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr Scope operator&(Scope a, Scope b) noexcept {
  return static_cast<Scope>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr bool any(Scope s) noexcept { return s != Scope::NONE; }

// "<Scope.RELAY|OBSERVE: 3>": members in ascending bit order, then bits
// without a member in decimal ("<Scope.RELAY|32: 33>"); "<Scope.NONE: 0>".
std::string to_text(Scope s);

}  // namespace talvenor::badgelink::credential
