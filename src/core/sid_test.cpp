/*
 * Checks the SID codec against fixed pairs of bytes and text, then against input it has to refuse.
 * The table runs bytes through binary_to_string and text through parse and encode, so an error
 * shared by reader and writer still shows against the literals. The refused inputs include values
 * just past the numeric limits.
 */
#include "core/sid.h"

#include <gtest/gtest.h>

#include "core/bytes.h"

namespace talvenor::core::sid {
namespace {

std::vector<std::uint8_t> hex(std::string_view h) {
  const std::string bytes = core::hex_decode(h).value();
  return {bytes.begin(), bytes.end()};
}

// Binary forms built with python3 struct: revision, count, 6-byte big-endian
// authority, little-endian sub-authorities.
TEST(Sid, BinaryAndTextFormsAgree) {
  // In the first row dcf4dc3b is little-endian 0x3bdcf4dc, which is 1004336348. The third row's
  // authority is above 2^32, so its text is hex.
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"010500000000000515000000dcf4dc3b833d2b46828ba62800020000", "S-1-5-21-1004336348-1177238915-682003330-512"},
      {"010100000000000512000000", "S-1-5-18"},
      {"0101123456789abc01000000", "S-1-0x123456789ABC-1"},
      {"010100000000000000000000", "S-1-0-0"},
      {"0101000000000001ffffffff", "S-1-1-4294967295"},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.hex);
    EXPECT_EQ(binary_to_string(bytes), std::optional<std::string>(c.text)) << c.hex;
    const auto parsed = parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(encode(*parsed), bytes) << c.text;
  }
  // Fifteen sub-authorities at most; none at all is a valid binary SID.
  Sid fifteen{5, std::vector<std::uint32_t>(15, 7)};
  EXPECT_EQ(decode(encode(fifteen)), fifteen);
  EXPECT_EQ(binary_to_string(hex("0100000000000005")), "S-1-5");
}

TEST(Sid, MalformedFormsAreRefused) {
  for (const char* h : {"", "01", "0200000000000005", "0110000000000005", "01010000000000050000",
                        "010100000000000512000000ff"}) {
    EXPECT_FALSE(binary_to_string(hex(h))) << h;
  }
  // "S-1-5" is refused here although binary_to_string produces it: the text form needs a
  // sub-authority. 4294967296 is 2^32 and 0x1000000000000 is 2^48, each one past its limit.
  for (const char* t : {"", "S-1-", "S-1-5", "S-2-5-18", "S-1-5-", "S-1--18", "S-1-5-18-", "S-1-5-+18", "S-1-5- 18",
                        "S-1-4294967296-1", "S-1-5-4294967296", "S-1-0x1000000000000-1", "S-1-0x-1", "X-1-5-18",
                        "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-18\\x"}) {
    EXPECT_FALSE(parse(t)) << t;
  }
  EXPECT_TRUE(parse("s-1-5-18"));
  EXPECT_TRUE(parse("S-1-0x05-18"));
  // Text need not survive a round trip: a small authority given in hex comes back in decimal.
  EXPECT_EQ(to_string(*parse("S-1-0x05-18")), "S-1-5-18");
}

}  // namespace
}  // namespace talvenor::core::sid
