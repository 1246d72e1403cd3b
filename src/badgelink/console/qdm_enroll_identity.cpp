// The enrolled badge's record, the transcript packing and the phase tables.

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/console/qdm_enroll.h"

namespace talvenor::badgelink::qdm_enroll {

std::string_view phase_name(_Phase phase) {
  switch (phase) {
    case _Phase::INIT: return "INIT";
    case _Phase::AWAIT_ID: return "AWAIT_ID";
    case _Phase::AWAIT_RECEIPT: return "AWAIT_RECEIPT";
    case _Phase::DONE: return "DONE";
    case _Phase::AWAIT_CODE: return "AWAIT_CODE";
    case _Phase::FAILED: return "FAILED";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "?";
}

const std::map<_Phase, std::string_view>& PHASE_STATUS() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation thread-safe.
  static const std::map<_Phase, std::string_view> table = {
      {_Phase::AWAIT_ID, "awaiting_badge"},
      {_Phase::AWAIT_CODE, "awaiting_code"},
      {_Phase::AWAIT_RECEIPT, "awaiting_confirm"},
      {_Phase::FAILED, "failed"},
  };
  return table;
}

Bytes BadgeIdentity::owner_kid() const { return credential::kid_of(owner_pub); }

Bytes BadgeIdentity::encode() const {
  // The unsigned type matters: where plain char is signed, bytes above 0x7F would be negative and
  // pass the test.
  for (unsigned char c : assurance) {
    if (c > 0x7F) throw WireFormatError("field is not valid ascii");
  }
  return wire::encode_tlv({
      {1, wire::bytes_of(org_id)},
      {2, mac},
      {3, owner_pub},
      {4, device_pub},
      {5, membership_cred},
      {6, wire::u64(enrolled_at)},
      {7, wire::bytes_of(assurance)},
  });
}

BadgeIdentity BadgeIdentity::decode(ByteView data) {
  const wire::TlvFields f = wire::decode_tlv(data);
  BadgeIdentity out;
  out.org_id = wire::read_text(f.at(1));
  out.mac = f.at(2);
  out.owner_pub = f.at(3);
  out.device_pub = f.at(4);
  out.membership_cred = f.at(5);
  out.enrolled_at = wire::read_u64(f.at(6));
  // Reads as ascii, matching the check in encode.
  out.assurance = wire::read_text(f.at(7), "ascii");
  return out;
}

Bytes _pack_chunks(const std::vector<Bytes>& chunks) {
  Bytes out;
  for (const Bytes& chunk : chunks) {
    if (chunk.size() > 0xFFFF) throw WireFormatError("transcript chunk too long to persist");
    // The high byte goes first: a chunk of 300 bytes starts with 01 2C. An empty chunk becomes 00
    // 00 and survives the round trip.
    out.push_back(static_cast<std::uint8_t>(chunk.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(chunk.size() & 0xFF));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// Reverses _pack_chunks. Empty input gives no chunks, and the data must end exactly at the end of
// a chunk.
std::vector<Bytes> _unpack_chunks(ByteView data) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    // Catches a single leftover byte, which would otherwise make the length read run past the end.
    if (pos + 2 > data.size()) throw WireFormatError("truncated transcript chunk header");
    const std::size_t n = (std::size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    // Must come before the copy, because the iterators below are not bounds-checked. A length of 5
    // with 3 bytes left throws here.
    if (pos + n > data.size()) throw WireFormatError("truncated transcript chunk");
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

}  // namespace talvenor::badgelink::qdm_enroll
