#include "badgelink/protocol/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "badgelink/protocol/errors.h"
#include "core/bytes.h"

namespace talvenor::badgelink::wire {
namespace {

Bytes hex(std::string_view h) {
  std::string clean;
  for (const char c : h) {
    if (c != ' ') clean.push_back(c);
  }
  const auto raw = core::hex_decode(clean);
  if (!raw) throw std::invalid_argument("bad hex in test");
  return bytes_of(*raw);
}

template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const WireFormatError& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(WireFrame, WorkedExampleEncodesInTagOrderAndDecodesBack) {
  const Frame frame(0x7A, {{5, hex("0102")}, {1, {}}, {2, bytes_of("abc")}});
  const Bytes wire = frame.encode();
  EXPECT_EQ(wire, hex("CB7A 010000 020003616263 05000201 02"));
  const Frame back = Frame::decode(wire);
  EXPECT_EQ(back.msg_type(), 0x7A);
  EXPECT_EQ(back, frame);
  std::vector<std::int64_t> order;
  for (const auto& [tag, _] : back.fields()) order.push_back(tag);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 5}));
}

TEST(WireFrame, DecodeRefusals) {
  const struct {
    const char* input;
    const char* outcome;
  } cases[] = {
      {"", "frame too short"},
      {"CB", "frame too short"},
      {"CA7A", "bad profile byte 0xca"},
      {"007A", "bad profile byte 0x00"},
      {"CB7A 020001 41 010000", "non-canonical tag order at 1"},
      {"CB7A 020001 41 020000", "duplicate tag 2"},
      {"CB7A 020005 41", "truncated value for tag 2"},
      {"CB7A 0100", "truncated TLV header"},
      {"CB7A 010000 FF", "truncated TLV header"},
      {"CB7A 010000 FFFF", "truncated TLV header"},
      {"CB7A 010001", "truncated value for tag 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { Frame::decode(hex(c.input)); }), c.outcome) << c.input;
  }
}

TEST(WireFrame, BareFrameAndLookups) {
  const Frame bare = Frame::decode(hex("CB7A"));
  EXPECT_EQ(bare.msg_type(), 0x7A);
  EXPECT_TRUE(bare.fields().empty());
  EXPECT_EQ(Frame(0x7A, {}).encode(), hex("CB7A"));
  EXPECT_EQ(failure_of([&] { bare.get(9); }), "missing required tag 9");
  EXPECT_EQ(bare.get_opt(9), Bytes{});
  EXPECT_EQ(bare.get_opt(9, hex("AA")), hex("AA"));
  const Frame built(1, {{3, hex("01")}});
  EXPECT_EQ(built.get(3), hex("01"));
  EXPECT_EQ(failure_of([&] { built.get(4); }), "missing required tag 4");
}

// The in-place reader refuses what decode refuses, with the same text, and
// sees the same fields in what it accepts: the refusal table above, a few
// good frames, and every truncation and single-byte change of them.
TEST(WireFrameView, AgreesWithDecodeOnEveryInput) {
  std::vector<Bytes> inputs;
  for (const char* h : {"", "CB", "CA7A", "CB7A 020001 41 010000", "CB7A 020001 41 020000", "CB7A 020005 41",
                        "CB7A 0100", "CB7A 010000 FF", "CB7A 010001", "CB7A", "CB33 020003 616263 05000400000007 060001 01",
                        "CB01 000000 FF0001 AA", "CB02 400002 0102 410000 7F0001 05"}) {
    inputs.push_back(hex(h));
  }
  const std::size_t seeds = inputs.size();
  for (std::size_t s = 0; s < seeds; ++s) {
    const Bytes base = inputs[s];
    for (std::size_t cut = 0; cut < base.size(); ++cut) inputs.emplace_back(base.begin(), base.begin() + cut);
    for (std::size_t i = 0; i < base.size(); ++i) {
      for (const std::uint8_t change : {0x01, 0x02, 0x40, 0xFF}) {
        Bytes mutated = base;
        mutated[i] ^= change;
        inputs.push_back(mutated);
      }
    }
  }
  int accepted = 0;
  for (const Bytes& input : inputs) {
    const std::string decoded = failure_of([&] { Frame::decode(input); });
    const std::string viewed = failure_of([&] { FrameView::decode(input); });
    ASSERT_EQ(viewed, decoded) << core::hex_encode(input);
    if (decoded != "<no failure>") continue;
    ++accepted;
    const Frame frame = Frame::decode(input);
    const FrameView view = FrameView::decode(input);
    EXPECT_EQ(view.msg_type(), frame.msg_type());
    for (std::int64_t tag = 0; tag <= 255; ++tag) {
      const auto it = frame.fields().find(tag);
      const std::optional<ByteView> got = view.find(tag);
      ASSERT_EQ(got.has_value(), it != frame.fields().end()) << tag;
      if (got) {
        EXPECT_EQ(Bytes(got->begin(), got->end()), it->second) << tag;
        EXPECT_EQ(Bytes(view.get(tag).begin(), view.get(tag).end()), it->second) << tag;
      } else {
        EXPECT_EQ(failure_of([&] { view.get(tag); }), failure_of([&] { frame.get(tag); })) << tag;
      }
    }
  }
  EXPECT_GT(accepted, 20);  // the mutations keep some frames good, so the field comparison ran
}

TEST(WireFrame, TypeRangeIsCheckedBeforeAnyField) {
  EXPECT_EQ(failure_of([] { Frame(256, {{300, {}}}).encode(); }), "msg_type out of range");
  EXPECT_EQ(failure_of([] { Frame(-1, {}).encode(); }), "msg_type out of range");
  EXPECT_EQ(Frame(255, {}).encode(), hex("CBFF"));
}

TEST(WireTlv, EncodeLimits) {
  EXPECT_TRUE(encode_tlv({}).empty());
  EXPECT_TRUE(decode_tlv({}).empty());
  const Bytes longest(65535, 0x5A);
  const Bytes encoded = encode_tlv({{0, longest}, {255, {}}});
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 3), hex("00FFFF"));
  EXPECT_EQ(decode_tlv(encoded).at(0), longest);
  EXPECT_EQ(decode_tlv(encoded).at(255), Bytes{});
  EXPECT_EQ(failure_of([] { encode_tlv({{7, Bytes(65536)}}); }), "tag 7 value too long (65536)");
  EXPECT_EQ(failure_of([] { encode_tlv({{256, {}}}); }), "tag 256 out of range");
  EXPECT_EQ(failure_of([] { encode_tlv({{-1, {}}}); }), "tag -1 out of range");
  // The smallest offending tag is the one reported.
  EXPECT_EQ(failure_of([] { encode_tlv({{300, {}}, {256, {}}}); }), "tag 256 out of range");
  EXPECT_EQ(failure_of([] { encode_tlv({{3, Bytes(70000)}, {256, {}}}); }), "tag 3 value too long (70000)");
}

TEST(WireTlv, RequiredLookupOnADecodedMap) {
  TlvFields fields = decode_tlv(hex("010001AA"));
  EXPECT_EQ(fields.at(1), hex("AA"));
  EXPECT_EQ(failure_of([&] { fields.at(2); }), "missing required tag 2");
  EXPECT_FALSE(fields.contains(2));
  fields.erase(1);
  EXPECT_TRUE(fields.empty());
}

TEST(WireIntegers, RangesAndWidths) {
  EXPECT_EQ(u8(0), hex("00"));
  EXPECT_EQ(u8(255), hex("FF"));
  EXPECT_EQ(u32(4294967295LL), hex("FFFFFFFF"));
  EXPECT_EQ(u32(0x01020304), hex("01020304"));
  EXPECT_EQ(u64(0xFFFFFFFFFFFFFFFFULL), hex("FFFFFFFFFFFFFFFF"));
  EXPECT_EQ(u64(0x0102030405060708ULL), hex("0102030405060708"));
  EXPECT_EQ(failure_of([] { u8(-1); }), "u8 range");
  EXPECT_EQ(failure_of([] { u8(256); }), "u8 range");
  EXPECT_EQ(failure_of([] { u32(4294967296LL); }), "u32 range");
  EXPECT_EQ(failure_of([] { u32(-1); }), "u32 range");
  EXPECT_EQ(read_u8(hex("7F")), 0x7F);
  EXPECT_EQ(read_u32(hex("01020304")), 0x01020304u);
  EXPECT_EQ(read_u64(hex("FFFFFFFFFFFFFFFF")), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(failure_of([] { read_u8({}); }), "u8 width");
  EXPECT_EQ(failure_of([] { read_u32(hex("010203")); }), "u32 width");
  EXPECT_EQ(failure_of([] { read_u32(hex("0102030405")); }), "u32 width");
  EXPECT_EQ(failure_of([] { read_u64(hex("01")); }), "u64 width");
}

TEST(WireText, StrictDecoding) {
  EXPECT_EQ(read_text({}), "");
  EXPECT_EQ(read_text(hex("EFBBBF41")), "\xEF\xBB\xBF" "A");  // the BOM stays
  EXPECT_EQ(read_text(hex("4100")), std::string("A\0", 2));
  EXPECT_EQ(failure_of([] { read_text(hex("C328")); }), "field is not valid utf-8");
  EXPECT_EQ(failure_of([] { read_text(hex("EDA080")); }), "field is not valid utf-8");  // a surrogate
  EXPECT_EQ(failure_of([] { read_text(hex("C0AF")); }), "field is not valid utf-8");    // overlong
  EXPECT_EQ(failure_of([] { read_text(hex("C3A9"), "ascii"); }), "field is not valid ascii");
  EXPECT_THROW(read_text(hex("41"), "klingon"), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::badgelink::wire
