/*
 * Turns field maps into records of tag, two-byte length and value, and back. Encoding measures and
 * range-checks the whole map before it writes a field, so the writer can narrow tags and lengths
 * without looking again. Decoding goes through one walker that serves both the copying Frame and
 * the in-place FrameView, which therefore refuse the same inputs with the same text. FrameView
 * later searches its body without bounds checks, relying on that walk.
 */
#include "badgelink/protocol/wire.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "badgelink/protocol/errors.h"
#include "core/pytext.h"

namespace talvenor::badgelink::wire {

namespace {

// Every refusal of the module goes through here. The text is built only for a
// refusal, so the accepting path allocates nothing for it.
template <class Text>
void check(bool ok, Text&& text) {
  if (!ok) throw WireFormatError(std::string(text()));
}

// String literals land here: their conversion to a pointer ranks as an exact match, and a
// non-template then wins over the template, which would try to call them.
void check(bool ok, const char* text) {
  if (!ok) throw WireFormatError(text);
}

std::string missing(std::int64_t tag) { return "missing required tag " + std::to_string(tag); }

// Bytes above the width are dropped silently, so callers check the range first. With width 4,
// 0x01020304 becomes 01 02 03 04.
Bytes big_endian(std::uint64_t v, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Holds at most 8 bytes; a longer input would shift its first bytes out, so callers fix the width.
std::uint64_t read_big_endian(ByteView b) {
  std::uint64_t v = 0;
  for (const std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

}  // namespace

// Hides the map's own at, which is not virtual: a look-up through a Fields reference still throws
// std::out_of_range.
const Bytes& TlvFields::at(std::int64_t tag) const {
  const auto it = find(tag);
  check(it != end(), [&] { return missing(tag); });
  return it->second;
}

Bytes& TlvFields::at(std::int64_t tag) {
  const auto it = find(tag);
  check(it != end(), [&] { return missing(tag); });
  return it->second;
}

namespace {

// Checks every field, smallest tag first, and answers the encoded size.
std::size_t checked_size(const Fields& fields) {
  std::size_t total = 0;
  for (const auto& entry : fields) {
    const std::int64_t tag = entry.first;
    const std::size_t size = entry.second.size();
    check(tag >= 0 && tag <= 255, [&] { return "tag " + std::to_string(tag) + " out of range"; });
    check(size <= MAX_VALUE,
          [&] { return "tag " + std::to_string(tag) + " value too long (" + std::to_string(size) + ")"; });
    // One tag byte and two length bytes precede each value, so a 5-byte value adds 8.
    total += 3 + size;
  }
  return total;
}

void append_tlv(Bytes& out, const Fields& fields) {
  for (const auto& [tag, value] : fields) {
    out.push_back(static_cast<std::uint8_t>(tag));
    out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
}

}  // namespace

Bytes encode_tlv(const Fields& fields) {
  Bytes out;
  // The size call is also the validation and must run before append_tlv, whose casts would
  // otherwise wrap a tag of 256 to 0.
  out.reserve(checked_size(fields));
  append_tlv(out, fields);
  return out;
}

namespace {

// Walks a canonical TLV body, refusing as decode_tlv documents, and hands
// each field to `take` in order. Tags are bytes, so a 256-bit set tells a
// repeated tag from one out of order without a look-up structure.
template <class Take>
void walk_tlv(ByteView data, Take&& take) {
  std::uint64_t seen[4] = {0, 0, 0, 0};
  const std::size_t n = data.size();
  std::size_t offset = 0;
  std::int64_t last = -1;
  while (offset < n) {
    check(offset + 3 <= n, "truncated TLV header");
    const std::int64_t tag = data[offset];
    // The length is big-endian: bytes 01 2C give 1 * 256 + 44 = 300.
    const std::size_t length = (static_cast<std::size_t>(data[offset + 1]) << 8) | data[offset + 2];
    offset += 3;
    check(offset + length <= n, [&] { return "truncated value for tag " + std::to_string(tag); });
    // The top two bits of the tag pick the word and the low six the bit: tag 130 is bit 2 of word
    // 2.
    std::uint64_t& word = seen[tag >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (tag & 63);
    // A repeated tag also fails the order check below, so this one must come first to name it.
    // Tags 5, 7, 5 give "duplicate tag 5", while 5, 7, 6 give "non-canonical tag order at 6".
    check((word & bit) == 0, [&] { return "duplicate tag " + std::to_string(tag); });
    check(tag > last, [&] { return "non-canonical tag order at " + std::to_string(tag); });
    word |= bit;
    // The view passed on points into the input; a taker that keeps the value must copy it.
    take(tag, data.subspan(offset, length));
    offset += length;
    last = tag;
  }
}

// The frame header checks of Frame::decode.
void check_header(ByteView data) {
  check(data.size() >= 2, "frame too short");
  if (data[0] != PROFILE) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", data[0]);
    throw WireFormatError(std::string("bad profile byte 0x") + hex);
  }
}

}  // namespace

TlvFields decode_tlv(ByteView data) {
  TlvFields fields;
  // Tags arrive ascending, so each insert goes at the end.
  walk_tlv(data, [&](std::int64_t tag, ByteView value) {
    fields.emplace_hint(fields.end(), tag, Bytes(value.begin(), value.end()));
  });
  return fields;
}

Bytes Frame::encode() const {
  // The type is checked before the fields, so a frame with both wrong reports the type.
  check(msg_type_ >= 0 && msg_type_ <= 255, "msg_type out of range");
  Bytes out;
  out.reserve(2 + checked_size(fields_));
  out.push_back(static_cast<std::uint8_t>(PROFILE));
  out.push_back(static_cast<std::uint8_t>(msg_type_));
  append_tlv(out, fields_);
  return out;
}

Frame Frame::decode(ByteView data) {
  check_header(data);
  return Frame(data[1], decode_tlv(data.subspan(2)));
}

FrameView FrameView::decode(ByteView data) {
  check_header(data);
  const ByteView body = data.subspan(2);
  // Nothing is kept here; the walk runs for its refusals, and find depends on it.
  walk_tlv(body, [](std::int64_t, ByteView) {});
  return FrameView(data[1], body);
}

std::optional<ByteView> FrameView::find(std::int64_t tag) const noexcept {
  // The body was checked on decode: every header and value is in range.
  std::size_t offset = 0;
  while (offset < body_.size()) {
    const std::int64_t at = body_[offset];
    const std::size_t length = (static_cast<std::size_t>(body_[offset + 1]) << 8) | body_[offset + 2];
    if (at == tag) return body_.subspan(offset + 3, length);
    // Once a larger tag appears the wanted one cannot follow, so the search can stop early.
    if (at > tag) break;  // tags ascend
    offset += 3 + length;
  }
  return std::nullopt;
}

ByteView FrameView::get(std::int64_t tag) const {
  const std::optional<ByteView> value = find(tag);
  check(value.has_value(), [&] { return missing(tag); });
  return *value;
}

// Returns a copy in both cases, so the result does not depend on the frame or the fallback staying
// alive.
Bytes Frame::get_opt(std::int64_t tag, const Bytes& fallback) const {
  const auto it = fields_.find(tag);
  return it == fields_.end() ? fallback : it->second;
}

Bytes u8(std::int64_t v) {
  check(v >= 0 && v <= 0xFF, "u8 range");
  return big_endian(static_cast<std::uint64_t>(v), 1);
}

Bytes u32(std::int64_t v) {
  // The parameter is wider than the field, so that -1 or 4294967296 is refused here instead of
  // wrapping.
  check(v >= 0 && v <= 0xFFFFFFFFLL, "u32 range");
  return big_endian(static_cast<std::uint64_t>(v), 4);
}

Bytes u64(std::uint64_t v) { return big_endian(v, 8); }

std::uint8_t read_u8(ByteView b) {
  check(b.size() == 1, "u8 width");
  return b[0];
}

std::uint32_t read_u32(ByteView b) {
  check(b.size() == 4, "u32 width");
  return static_cast<std::uint32_t>(read_big_endian(b));
}

std::uint64_t read_u64(ByteView b) {
  check(b.size() == 8, "u64 width");
  return read_big_endian(b);
}

std::string read_text(ByteView b, const std::string& encoding) {
  const std::string text(b.begin(), b.end());
  bool ok;
  if (encoding == "utf-8") {
    ok = core::pytext::is_valid_utf8(text);
  } else if (encoding == "ascii") {
    ok = true;
    for (const std::uint8_t c : b) ok = ok && c < 0x80;
  } else {
    // An unknown encoding is the caller's mistake, not bad input, hence not a WireFormatError. It
    // is thrown even for an empty field.
    throw std::invalid_argument("unknown encoding: " + encoding);
  }
  check(ok, [&] { return "field is not valid " + encoding; });
  return text;
}

}  // namespace talvenor::badgelink::wire
