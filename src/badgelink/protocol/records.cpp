/*
 * Builds and splits channel records by copying bytes. The specific builders prepare a body and
 * pass it to encode, while their readers take the body that decode returned, not the whole record,
 * and refuse one of unfit length.
 */
#include "badgelink/protocol/records.h"

#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink::records {

Bytes encode(std::uint8_t kind, ByteView body) {
  Bytes out;
  out.reserve(1 + body.size());
  out.push_back(kind);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::pair<std::int64_t, Bytes> decode(ByteView plaintext) {
  if (plaintext.empty()) throw WireFormatError("empty record");
  return {plaintext[0], Bytes(plaintext.begin() + 1, plaintext.end())};
}

Bytes error(std::uint8_t kind, std::uint16_t sw) {
  // High byte first: 0x6982 becomes 0x69, 0x82.
  const std::uint8_t body[2] = {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
  return encode(kind, body);
}

std::uint16_t read_sw(ByteView body) {
  if (body.size() != 2) throw WireFormatError("status word must be 2 bytes");
  return static_cast<std::uint16_t>((body[0] << 8) | body[1]);
}

Bytes ctap(std::int64_t cmd, ByteView payload) {
  // wire::u8 refuses a command outside 0 to 255, which a bare cast would wrap, turning 256 into 0.
  Bytes body = wire::u8(cmd);
  body.insert(body.end(), payload.begin(), payload.end());
  return encode(static_cast<std::uint8_t>(messages::RELAY_CTAP), body);
}

std::pair<std::int64_t, Bytes> split_ctap(ByteView body) {
  if (body.empty()) throw WireFormatError("CTAP record without a command byte");
  return {body[0], Bytes(body.begin() + 1, body.end())};
}

}  // namespace talvenor::badgelink::records
