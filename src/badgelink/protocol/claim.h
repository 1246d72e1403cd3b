#pragma once

// What both ends of a badge's enrollment compute alike: the six-digit claim
// code, the check of a code a person typed against the expected one (also used
// for pairing codes), and the organisation name field sent to the badge.
// Whitespace is Python's str.isspace set (29 code points).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::badgelink::claim {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t CODE_DIGITS = 6;
// Counted by the enrollment service, not here.
inline constexpr int MAX_CODE_ATTEMPTS = 5;
inline constexpr std::size_t MAX_ORG_NAME = 48;

// Four HKDF-SHA-256 bytes (salt the transcript hash, info CLAIM_CODE_CONTEXT),
// big-endian, modulo 10^6, six digits with leading zeros.
std::string claim_code(ByteView z, ByteView transcript_hash);
// `text` without whitespace and hyphen-minus; everything else kept. Bytes that
// are not valid UTF-8 are kept as they are.
std::string normalise_code(std::string_view text);
// The typed UTF-8 entry, normalised, against `expected` as it stands: false for
// anything but six ASCII digits (invalid UTF-8 included); the final comparison
// takes the same time wherever the first difference lies.
bool code_matches(std::string_view typed, std::string_view expected);
// Stripped, then cut to at most 48 bytes on a character boundary; empty for no
// name. Ill-formed UTF-8 in `name` becomes U+FFFD first, so the field is
// always valid UTF-8.
Bytes org_name_field(std::optional<std::string_view> name);
// nullopt for no name; WireFormatError "organisation name too long" above 48
// bytes; ill-formed sequences become U+FFFD, one per maximal subpart.
std::optional<std::string> read_org_name(std::optional<ByteView> raw);

}  // namespace talvenor::badgelink::claim
