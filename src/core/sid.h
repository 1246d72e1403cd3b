// Security identifiers: the binary form and its "S-1-..." text form.
//
// Binary: revision (1), sub-authority count (at most 15), a 48-bit
// identifier authority (big-endian), then the sub-authorities (32-bit,
// little-endian). Text: "S-1-", the authority (decimal below 2^32, else
// "0x" and twelve upper-case hex digits), then "-" and each sub-authority in
// decimal. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::core::sid {

inline constexpr std::uint8_t SID_REVISION = 1;
inline constexpr std::size_t SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr std::uint64_t SID_MAX_AUTHORITY = 0xFFFFFFFFFFFFull;

struct Sid {
  std::uint64_t authority = 0;  // 48 bits
  std::vector<std::uint32_t> sub_authorities;
  bool operator==(const Sid&) const = default;
};

// The binary form; nullopt unless it is exactly one well-formed SID.
std::optional<Sid> decode(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode(const Sid& sid);

// The text form ("S-1-5-21-...").
std::string to_string(const Sid& sid);
// Parses the text form ("s" in either case, authority in decimal or 0x hex,
// one to fifteen sub-authorities); nullopt for anything else.
std::optional<Sid> parse(std::string_view text);

// Binary to text in one step (ConvertSidToStringSid); nullopt when malformed.
std::optional<std::string> binary_to_string(std::span<const std::uint8_t> bytes);

}  // namespace talvenor::core::sid
