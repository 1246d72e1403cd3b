#pragma once

// Badge link frame (profile byte, message type, canonical TLV body), the
// canonical TLV codec that every nested body uses, and the big-endian integer
// and text conversions for field values. Pure: no state, no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::badgelink::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Tag to value. Tags are wide integers so that out-of-range tags given by a
// caller reach the range check instead of wrapping.
using Fields = std::map<std::int64_t, Bytes>;

inline constexpr std::int64_t PROFILE = 203;  // 0xCB, first byte of every frame
inline constexpr std::size_t MAX_VALUE = 65535;

// A field map whose required look-up fails with WireFormatError
// "missing required tag N" instead of std::out_of_range.
class TlvFields : public Fields {
 public:
  using Fields::Fields;
  TlvFields() = default;
  TlvFields(Fields fields) : Fields(std::move(fields)) {}  // NOLINT: a map is a TlvFields

  const Bytes& at(std::int64_t tag) const;
  Bytes& at(std::int64_t tag);
};

Bytes encode_tlv(const Fields& fields);
TlvFields decode_tlv(ByteView data);

// An immutable frame. Construction checks nothing; encode checks the type range.
class Frame {
 public:
  Frame(std::int64_t msg_type, Fields fields) : msg_type_(msg_type), fields_(std::move(fields)) {}

  std::int64_t msg_type() const noexcept { return msg_type_; }
  const TlvFields& fields() const noexcept { return fields_; }

  Bytes encode() const;
  static Frame decode(ByteView data);

  const Bytes& get(std::int64_t tag) const { return fields_.at(tag); }
  Bytes get_opt(std::int64_t tag, const Bytes& fallback = {}) const;

  friend bool operator==(const Frame&, const Frame&) = default;

 private:
  std::int64_t msg_type_;
  TlvFields fields_;
};

// A frame read in place: the checks and refusals of Frame::decode, but each
// value stays a view into the decoded bytes, which must outlive the view. For
// the per-record paths that read a field or two and keep none of them.
class FrameView {
 public:
  static FrameView decode(ByteView data);

  std::int64_t msg_type() const noexcept { return msg_type_; }
  // WireFormatError "missing required tag N", as Frame::get.
  ByteView get(std::int64_t tag) const;
  std::optional<ByteView> find(std::int64_t tag) const noexcept;

 private:
  FrameView(std::int64_t msg_type, ByteView body) : msg_type_(msg_type), body_(body) {}

  std::int64_t msg_type_;
  ByteView body_;  // the canonical TLV body, checked once by decode
};

Bytes u8(std::int64_t v);
Bytes u32(std::int64_t v);
Bytes u64(std::uint64_t v);
std::uint8_t read_u8(ByteView b);
std::uint32_t read_u32(ByteView b);
std::uint64_t read_u64(ByteView b);
// Strict decoding; "utf-8" and "ascii" are known. Bytes that are not valid fail
// with "field is not valid <encoding>"; an unknown encoding is std::invalid_argument.
std::string read_text(ByteView b, const std::string& encoding = "utf-8");

// Helpers for callers that hold text or literal bytes.
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace talvenor::badgelink::wire
