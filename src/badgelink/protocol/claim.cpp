/*
 * Computes claim codes, checks typed codes and converts the organisation name to and from its wire
 * field. A typed code goes through normalise_code before it is compared, while the expected one is
 * used unchanged.
 */
#include "badgelink/protocol/claim.h"

#include <cstdio>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::badgelink::claim {

std::string claim_code(ByteView z, ByteView transcript_hash) {
  const auto okm = crypto::hkdf(z, transcript_hash, wire::bytes_of(messages::CLAIM_CODE_CONTEXT), 4);
  const std::uint32_t value = wire::read_u32(okm);
  char digits[CODE_DIGITS + 1];
  // The remainder has at most six digits, so it fits the buffer with its terminator; 4294000042
  // leaves 42 and gives "000042".
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(value % 1000000U));
  return digits;
}

std::string normalise_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = platform::utf8::decode(text, i);
    // An undecodable byte is never dropped, so it stays in the result and cannot pass as a digit
    // later.
    const bool drop = d.valid && (d.cp == U'-' || core::pytext::is_space(d.cp));
    if (!drop) out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

bool code_matches(std::string_view typed, std::string_view expected) {
  if (!platform::utf8::is_valid(typed)) return false;
  const std::string entry = normalise_code(typed);
  if (entry.size() != CODE_DIGITS) return false;
  for (const char c : entry) {
    if (c < '0' || c > '9') return false;
  }
  const auto bytes = [](std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return crypto::ct_equal(bytes(entry), bytes(expected));
}

Bytes org_name_field(std::optional<std::string_view> name) {
  if (!name || name->empty()) return {};
  const std::string text = core::pytext::replace_invalid_utf8(*name);
  // This is a view into text, which must outlive it.
  std::string_view stripped = core::pytext::strip(text);
  // For 47 ASCII bytes and a two-byte character, byte 48 is a continuation byte, so the cut moves
  // back to 47.
  if (stripped.size() > MAX_ORG_NAME) {
    // Back off over continuation bytes to the start of the split character.
    std::size_t cut = MAX_ORG_NAME;
    while (cut > 0 && (static_cast<unsigned char>(stripped[cut]) & 0xC0) == 0x80) --cut;
    stripped = stripped.substr(0, cut);
  }
  return Bytes(stripped.begin(), stripped.end());
}

std::optional<std::string> read_org_name(std::optional<ByteView> raw) {
  if (!raw || raw->empty()) return std::nullopt;
  // The limit applies to the received bytes; replacement can make the returned text longer, as
  // U+FFFD takes three bytes.
  if (raw->size() > MAX_ORG_NAME) throw WireFormatError("organisation name too long");
  return core::pytext::replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

}  // namespace talvenor::badgelink::claim
