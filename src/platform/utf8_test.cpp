/*
 * Checks the UTF-8 decoder, validator and UTF-16 converters with fixed byte strings and one sweep
 * over the code points 0 to 0x10FFFF. The table pins how many bytes a bad sequence takes up, the
 * sweep ties append to decode, and the last two tests cover error offsets and conversion in both
 * directions.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace talvenor::platform::utf8 {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndStopsInvalidOnesAtTheirLongestPrefix) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t cp;  // when valid
    std::size_t len;
  };
  const Case cases[] = {
      {"A", true, U'A', 1},
      {"\xc2\x80", true, 0x80, 2},
      {"\xdf\xbf", true, 0x7FF, 2},
      {"\xe0\xa0\x80", true, 0x800, 3},
      {"\xed\x9f\xbf", true, 0xD7FF, 3},
      {"\xee\x80\x80", true, 0xE000, 3},
      {"\xf0\x90\x80\x80", true, 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
      {"\x80", false, 0, 1},              // continuation byte alone
      {"\xc0\xaf", false, 0, 1},          // overlong lead
      {"\xc1\xbf", false, 0, 1},
      {"\xe0\x9f\xbf", false, 0, 1},      // overlong three-byte form
      {"\xed\xa0\x80", false, 0, 1},      // surrogate U+D800
      {"\xf0\x8f\xbf\xbf", false, 0, 1},  // overlong four-byte form
      {"\xf4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false, 0, 1},
      {"\xff", false, 0, 1},
      {"\xe2\x82", false, 0, 2},          // cut: both bytes could begin it
      {"\xf0\x9f\x98", false, 0, 3},
      {"\xe2\x82(", false, 0, 2},         // '(' is left for the next step
      {"\xf0\x9f(", false, 0, 2},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(d.len, c.len) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(c.cp));
    }
    // For bad input the two functions differ: decode still gives a non-zero len to step over,
    // while sequence_length gives 0.
    EXPECT_EQ(sequence_length(c.bytes, 0), c.valid ? c.len : 0u);
  }
}

TEST(Utf8, EveryScalarValueRoundTripsAndSurrogatesDoNot) {
  std::string text;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    text.clear();
    // For a surrogate the test only asks that whatever append leaves in text does not decode as
    // valid.
    append(text, cp);
    const Decoded d = decode(text, 0);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // ASSERT ends the test at the first mismatch; EXPECT could print a line for each of over a
    // million values.
    ASSERT_EQ(d.valid, !surrogate) << std::hex << static_cast<std::uint32_t>(cp);
    if (!surrogate) {
      ASSERT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(cp));
      ASSERT_EQ(d.len, text.size());
    }
  }
}

TEST(Utf8, FirstInvalidGivesTheOffsetOfTheFirstBadByte) {
  EXPECT_EQ(first_invalid(""), std::string_view::npos);
  EXPECT_EQ(first_invalid("plain \xc3\xa9 \xf0\x9f\x98\x80"), std::string_view::npos);
  EXPECT_EQ(first_invalid("ab\x80"), 2u);
  EXPECT_EQ(first_invalid("\xc3\xa9\xe2\x82"), 2u);  // cut at the end
  // ED B2 80 would encode U+DC80, a surrogate, so the offset is that of its lead byte, 1.
  EXPECT_EQ(first_invalid("x\xed\xb2\x80y"), 1u);
  EXPECT_TRUE(is_valid("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid("caf\xc3"));
}

TEST(Utf8, Utf16BothWays) {
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(to_utf16("A\xc3\xa9\xf0\x9f\x98\x80"), (std::u16string{u'A', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(from_utf16(std::u16string{u'A', 0xE9, 0xD83D, 0xDE00}), "A\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(to_utf16("a\xff"), (std::u16string{u'a', 0xFFFD}));
  // Each unpaired surrogate becomes U+FFFD (EF BF BD). The literal is split because a "b" right
  // after \xbd would be read as another hex digit.
  EXPECT_EQ(from_utf16(std::u16string{0xDC00, u'b', 0xD800}), "\xef\xbf\xbd" "b" "\xef\xbf\xbd");
}

}  // namespace
}  // namespace talvenor::platform::utf8
