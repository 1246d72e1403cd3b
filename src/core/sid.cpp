/*
 * Converts security identifiers between their binary layout, a Sid value and the "S-1-..." text.
 * Sid is the middle form: decode and parse build one from bytes or text, encode and to_string
 * write one out, and binary_to_string chains decode and to_string. Input that breaks the layout or
 * a range yields nullopt, never a partly filled Sid. The functions share no mutable state.
 */
#include "core/sid.h"

#include <charconv>
#include <cstdio>

namespace talvenor::core::sid {

namespace {

// One revision byte, one count byte and six authority bytes; the sub-authorities follow, four
// bytes each.
constexpr std::size_t HEADER_BYTES = 8;

// Digits only, no sign, no blanks; nullopt on overflow of `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, int base, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it can't use, so the end check is what refuses
  // "12x".
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Sid> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_BYTES || bytes[0] != SID_REVISION) return std::nullopt;
  const std::size_t count = bytes[1];
  // The size must match exactly: a count of 2 needs 8 + 4 * 2 = 16 bytes, so both truncated input
  // and trailing bytes are refused.
  if (count > SID_MAX_SUB_AUTHORITIES || bytes.size() != HEADER_BYTES + 4 * count) return std::nullopt;
  Sid sid;
  // The authority is big-endian, while the sub-authorities below are little-endian: 20 02 00 00
  // reads as 0x220, or 544.
  for (std::size_t i = 2; i < HEADER_BYTES; ++i) sid.authority = (sid.authority << 8) | bytes[i];
  sid.sub_authorities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes.data() + HEADER_BYTES + 4 * i;
    sid.sub_authorities.push_back(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                  static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
  }
  return sid;
}

std::vector<std::uint8_t> encode(const Sid& sid) {
  // Sub-authorities past the limit are dropped without an error.
  const std::size_t count = std::min(sid.sub_authorities.size(), SID_MAX_SUB_AUTHORITIES);
  std::vector<std::uint8_t> out(HEADER_BYTES + 4 * count);
  out[0] = SID_REVISION;
  out[1] = static_cast<std::uint8_t>(count);
  const std::uint64_t authority = sid.authority & SID_MAX_AUTHORITY;
  for (std::size_t i = 0; i < 6; ++i) out[2 + i] = static_cast<std::uint8_t>(authority >> (8 * (5 - i)));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = sid.sub_authorities[i];
    for (std::size_t b = 0; b < 4; ++b) out[HEADER_BYTES + 4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return out;
}

std::string to_string(const Sid& sid) {
  std::string out = "S-1-";
  // Authorities of 32 bits print in decimal, larger ones as 12 hex digits; parse accepts the same
  // split.
  if (sid.authority <= 0xFFFFFFFFull) {
    out += std::to_string(sid.authority);
  } else {
    char hex[20];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(sid.authority & SID_MAX_AUTHORITY));
    out += hex;
  }
  for (std::uint32_t sub : sid.sub_authorities) {
    out += '-';
    out += std::to_string(sub);
  }
  return out;
}

std::optional<Sid> parse(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(4);
  while (true) {
    const std::size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  // The first part is the authority, so at least one sub-authority must follow: "S-1-5" is
  // refused, "S-1-5-18" passes.
  if (parts.size() < 2 || parts.size() > 1 + SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  Sid sid;
  const std::string_view auth = parts[0];
  std::optional<std::uint64_t> authority;
  // A bare "0x" falls to the decimal branch and fails there at the "x".
  if (auth.size() > 2 && auth[0] == '0' && (auth[1] == 'x' || auth[1] == 'X')) {
    authority = parse_number(auth.substr(2), 16, SID_MAX_AUTHORITY);
  } else {
    authority = parse_number(auth, 10, 0xFFFFFFFFull);
  }
  if (!authority) return std::nullopt;
  sid.authority = *authority;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::optional<std::uint64_t> sub = parse_number(parts[i], 10, 0xFFFFFFFFull);
    if (!sub) return std::nullopt;
    sid.sub_authorities.push_back(static_cast<std::uint32_t>(*sub));
  }
  return sid;
}

std::optional<std::string> binary_to_string(std::span<const std::uint8_t> bytes) {
  const std::optional<Sid> sid = decode(bytes);
  if (!sid) return std::nullopt;
  return to_string(*sid);
}

}  // namespace talvenor::core::sid
