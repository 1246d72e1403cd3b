#include "badgelink/protocol/claim.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "platform/utf8.h"

namespace talvenor::badgelink::claim {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  platform::utf8::append(s, cp);
  return s;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(ClaimCode, SixDigitsFromFourHkdfBytes) {
  const Bytes z(32, 0x11), hash(32, 0x22);
  const auto okm = crypto::hkdf(z, hash, wire::bytes_of(messages::CLAIM_CODE_CONTEXT), 4);
  char want[8];
  std::snprintf(want, sizeof want, "%06u", wire::read_u32(okm) % 1000000U);
  EXPECT_EQ(claim_code(z, hash), want);
  // Search a few inputs for a remainder below 100000: the code keeps its zeros.
  bool padded = false;
  for (std::uint8_t i = 0; i < 255 && !padded; ++i) {
    const std::string code = claim_code(Bytes(32, i), hash);
    ASSERT_EQ(code.size(), CODE_DIGITS);
    padded = code[0] == '0';
  }
  EXPECT_TRUE(padded);
  EXPECT_NE(claim_code(z, hash), claim_code(z, Bytes(32, 0x23)));
}

TEST(ClaimCode, NormaliseDropsOnlyWhitespaceAndHyphenMinus) {
  EXPECT_EQ(normalise_code(" 12-34 56\n"), "123456");
  EXPECT_EQ(normalise_code("12" + utf8(0x2013) + "3456"), "12" + utf8(0x2013) + "3456");
  EXPECT_EQ(normalise_code("aB-c D"), "aBcD");
  EXPECT_EQ(normalise_code("1" + utf8(0x200B) + "2"), "1" + utf8(0x200B) + "2");  // zero-width space stays
  // The 29 whitespace code points, and none of their neighbours.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                             0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                             0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::string all;
  for (const char32_t cp : spaces) all += utf8(cp);
  EXPECT_EQ(normalise_code("1" + all + "2"), "12");
  for (const std::uint32_t cp : {0x08, 0x1B, 0x21, 0x84, 0x86, 0x200B, 0x2027, 0x2030, 0xFEFF, 0x3001}) {
    EXPECT_EQ(normalise_code(utf8(cp)), utf8(cp)) << cp;
  }
  EXPECT_EQ(normalise_code("1\xFF 2"), "1\xFF" "2");
}

TEST(ClaimCode, MatchesOnlySixAsciiDigitsEqualToExpected) {
  const struct {
    std::string typed;
    bool want;
  } cases[] = {
      {"042917", true},
      {"042 917", true},
      {"042-917", true},
      {" 04-29 17\n", true},
      {"04291", false},
      {"0429170", false},
      {"04291a", false},
      {"042918", false},
      {"", false},
      {"04" + utf8(0x2013) + "2917", false},
  };
  for (const auto& c : cases) EXPECT_EQ(code_matches(c.typed, "042917"), c.want) << c.typed;
  std::string fullwidth, arabic;
  for (const char d : std::string("042917")) {
    fullwidth += utf8(0xFF10 + static_cast<char32_t>(d - '0'));
    arabic += utf8(0x0660 + static_cast<char32_t>(d - '0'));
  }
  EXPECT_FALSE(code_matches(fullwidth, "042917"));
  EXPECT_FALSE(code_matches(arabic, "042917"));
  // Only the entry is normalised.
  EXPECT_FALSE(code_matches("042917", "042 917"));
  EXPECT_FALSE(code_matches("042917", "042-917"));
  EXPECT_FALSE(code_matches("042917", "0429170"));
  EXPECT_FALSE(code_matches("0429\xC0\xAF" "17", "042917"));
  EXPECT_FALSE(code_matches("042917\xFF", "042917"));
}

TEST(OrgName, FieldIsStrippedThenCutOnACharacter) {
  EXPECT_EQ(org_name_field(std::nullopt), Bytes{});
  EXPECT_EQ(org_name_field(""), Bytes{});
  EXPECT_EQ(org_name_field("   "), Bytes{});
  EXPECT_EQ(org_name_field(utf8(0x3000) + "\t"), Bytes{});
  EXPECT_EQ(org_name_field(" Acme "), wire::bytes_of("Acme"));
  const std::string exact = std::string(46, 'a') + utf8(0xE9);  // 48 bytes
  EXPECT_EQ(org_name_field(exact), wire::bytes_of(exact));
  const std::string letters(47, 'b');
  EXPECT_EQ(org_name_field(letters + utf8(0xE9)), wire::bytes_of(letters));
  // A four-byte character across the cut: 45 bytes remain.
  EXPECT_EQ(org_name_field(std::string(45, 'c') + utf8(0x1F600)), wire::bytes_of(std::string(45, 'c')));
  // Whitespace goes only before the cut: a space just before it stays.
  const std::string spaced = std::string(47, 'd') + " " + "tail";
  EXPECT_EQ(org_name_field(spaced), wire::bytes_of(std::string(47, 'd') + " "));
  // Bytes that are not UTF-8 become U+FFFD, so the field always reads back.
  EXPECT_EQ(org_name_field("a\xFF"), wire::bytes_of("a" + utf8(0xFFFD)));
}

TEST(OrgName, ReadReplacesIllFormedSequencesPerMaximalSubpart) {
  EXPECT_EQ(read_org_name(std::nullopt), std::nullopt);
  EXPECT_EQ(read_org_name(ByteView{}), std::nullopt);
  const std::string fffd = utf8(0xFFFD);
  const struct {
    std::string raw, want;
  } cases[] = {
      {"Acme", "Acme"},
      {"\xC3\x28", fffd + "("},
      {"\xE0\x80\x80", fffd + fffd + fffd},
      {"ab\xF0\x9F\x98", "ab" + fffd},
      {"\xEF\xBB\xBFX", "\xEF\xBB\xBFX"},
      {" padded ", " padded "},
      {std::string(48, 'x'), std::string(48, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(read_org_name(view(c.raw)), c.want) << c.raw;
  try {
    read_org_name(view(std::string(49, 'x')));
    ADD_FAILURE() << "accepted";
  } catch (const WireFormatError& e) {
    EXPECT_STREQ(e.what(), "organisation name too long");
  }
}

TEST(OrgName, EveryFieldReadsBackAsTheStrippedCutName) {
  for (const std::string& name : {std::string(" Société Générale "), std::string(60, 'z'),
                                 std::string(20, ' ') + std::string(30, 'y') + utf8(0x4E2D) + utf8(0x6587)}) {
    const Bytes field = org_name_field(name);
    ASSERT_FALSE(field.empty());
    ASSERT_LE(field.size(), MAX_ORG_NAME);
    EXPECT_EQ(read_org_name(field), text_of(field));
    EXPECT_TRUE(platform::utf8::is_valid(text_of(field)));
  }
}

}  // namespace
}  // namespace talvenor::badgelink::claim
