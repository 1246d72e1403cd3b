// Building and parsing enrollment links: the round trip, the refusals in the
// order they are checked, and the lenient base64url decoder.
#include "badgelink/agent/enroll_link.h"

#include <gtest/gtest.h>

#include <string>

#include "badgelink/protocol/errors.h"
#include "core/bytes.h"

namespace talvenor::badgelink::enroll_link {
namespace {

// 0x0F must keep its leading zero in the link, whose MAC text is a4c1380f2b9e.
const Bytes kMac = {0xA4, 0xC1, 0x38, 0x0F, 0x2B, 0x9E};

// The static makes one key serve the whole run, so points from separate calls can be compared with
// each other.
Bytes point() {
  static const Bytes p = crypto::public_bytes(crypto::generate_p256());
  return p;
}

// "<class>: <text> [<detail>]" of what `f` raised, "none" when it returned.
template <class F>
std::string raised(F&& f) {
  // Exceptions of other types are not turned into text; they leave the helper and fail the test.
  try {
    f();
  } catch (const WireFormatError& e) {
    return std::string("WireFormatError: ") + e.what() + (e.detail().empty() ? "" : " [" + e.detail() + "]");
  } catch (const CryptoError& e) {
    return std::string("CryptoError: ") + e.what();
  }
  return "none";
}

// Keeps the "#" itself. The link must contain one: without it `find` gives npos and `substr`
// throws.
std::string fragment_of(const std::string& link) { return link.substr(link.find('#')); }

TEST(EnrollLink, BuildsTheFiveParts) {
  const std::string link = build_enroll_link(kMac, point());
  ASSERT_EQ(link.rfind(std::string(DEFAULT_BASE) + "#a4c1380f2b9e.", 0), 0u);
  // "#", 12 hex digits, "." and 87 base64url characters make 1 + 12 + 1 + 87 = 101. The 87 come
  // from 65 bytes: 520 bits at 6 per character, rounded up.
  EXPECT_EQ(fragment_of(link).size(), 101u);
  EXPECT_EQ(link.substr(link.size() - 87), core::base64url_encode_nopad(point()));
  EXPECT_EQ(build_enroll_link(kMac, point(), "x"), "x" + fragment_of(link));
  EXPECT_EQ(build_enroll_link(kMac, point(), "").front(), '#');
}

TEST(EnrollLink, BuildRefusesWrongLengthsButNotWrongPoints) {
  EXPECT_EQ(raised([] { build_enroll_link(Bytes(5), point()); }), "WireFormatError: mac must be 6 bytes");
  // Both arguments have a wrong length here, which shows that the MAC is checked first.
  EXPECT_EQ(raised([] { build_enroll_link(Bytes(7), Bytes(3)); }), "WireFormatError: mac must be 6 bytes");
  EXPECT_EQ(raised([] { build_enroll_link(kMac, Bytes(64, 4)); }),
            "WireFormatError: bootstrap_pub must be a 65-byte point");
  // 65 bytes that are no point build, and fail only when parsed.
  const std::string link = build_enroll_link(kMac, Bytes(65, 0x04));
  EXPECT_EQ(raised([&] { parse_enroll_link(link); }), "CryptoError: public key not on curve");
}

TEST(EnrollLink, ParsesWhatItBuiltWithAnyBaseWithoutANumberSign) {
  // Two of the bases hold dots of their own, so the separator has to be looked for after the "#"
  // and not from the start of the link.
  for (const std::string& base : {std::string(DEFAULT_BASE), std::string(), std::string("talvenor:enroll?x=1.2"),
                                 std::string("https://a.invalid/path.with.dots/")}) {
    SCOPED_TRACE(base);
    const auto [mac, pub] = parse_enroll_link(build_enroll_link(kMac, point(), base));
    EXPECT_EQ(mac, kMac);
    EXPECT_EQ(pub, point());
  }
}

TEST(EnrollLink, TheMacTextFollowsBytesFromhex) {
  const std::string tail = "." + core::base64url_encode_nopad(point());
  EXPECT_EQ(parse_enroll_link("#A4C1380F2B9E" + tail).first, kMac);
  EXPECT_EQ(parse_enroll_link("#a4 c1 38 0f 2b 9e" + tail).first, kMac);
  // Whitespace is skipped between pairs, in front of the first and also before the separator.
  EXPECT_EQ(parse_enroll_link("# a4\tc1\n380f2b9e " + tail).first, kMac);
  // Ten digits are five whole pairs, so this is valid hex of the wrong length; the eleven digits
  // in the next case leave half a pair and are not hex at all.
  EXPECT_EQ(raised([&] { parse_enroll_link("#a4c1380f2b" + tail); }), "WireFormatError: mac must be 6 bytes");
  EXPECT_EQ(raised([&] { parse_enroll_link("#a4c1380f2b9" + tail); }), "WireFormatError: mac is not hex");
  EXPECT_EQ(raised([&] { parse_enroll_link("#a4c1380f2g9e" + tail); }), "WireFormatError: mac is not hex");
  // Whitespace may stand between pairs but not between the two digits of one.
  EXPECT_EQ(raised([&] { parse_enroll_link("#a 4c1380f2b9e" + tail); }), "WireFormatError: mac is not hex");
  EXPECT_EQ(raised([&] { parse_enroll_link("#a4c1380f2b9\xc3\xa9" + tail); }), "WireFormatError: mac is not hex");
}

TEST(EnrollLink, RefusalsComeInTheOrderOfTheChecks) {
  const std::string pub = core::base64url_encode_nopad(point());
  // Several links have more than one fault, and the expected text tells which check runs first.
  // "#a4c1.%%%" has a two-byte MAC and no usable point text, and the MAC is what gets reported.
  // The 85-character text fails in the decoder because 85 = 4 * 21 + 1, before its length as a
  // point matters.
  const struct {
    std::string link;
    std::string expected;
  } cases[] = {
      {"https://enroll.invalid/a4c1380f2b9e." + pub, "WireFormatError: no fragment in enroll link"},
      {"https://x.invalid/#a4c1380f2b9e", "WireFormatError: fragment missing mac.pub separator"},
      {"#zz.", "WireFormatError: mac is not hex"},
      {"#a4c1.%%%", "WireFormatError: mac must be 6 bytes"},
      // A base with a fragment of its own: the MAC text takes in the rest of it.
      {"https://x.invalid/#word" + fragment_of(build_enroll_link(kMac, point())), "WireFormatError: mac is not hex"},
      // 86 characters get two "=" and give 64 bytes.
      {"#a4c1380f2b9e." + pub.substr(0, 86), "WireFormatError: expected 65-byte uncompressed P-256 point, got 64"},
      {"#a4c1380f2b9e." + pub.substr(0, 85),
       "WireFormatError: bad base64url in enroll link [Invalid base64-encoded string: number of data characters (85) "
       "cannot be 1 more than a multiple of 4]"},
      {"#a4c1380f2b9e." + pub + "\xc3\xa9",
       "WireFormatError: bad base64url in enroll link [string argument should contain only ASCII characters]"},
      {"#a4c1380f2b9e.", "WireFormatError: expected 65-byte uncompressed P-256 point, got 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(raised([&] { parse_enroll_link(c.link); }), c.expected) << c.link;

  Bytes compressed = point();
  // The length stays 65 and just the tag changes, so the link still builds, and the parse refusal
  // says "got 65".
  compressed[0] = 0x02;
  EXPECT_EQ(raised([&] { parse_enroll_link(build_enroll_link(kMac, compressed)); }),
            "WireFormatError: expected 65-byte uncompressed P-256 point, got 65");
}

TEST(EnrollLink, PointTextsDecodeLenientlyAsPythonDoes) {
  const std::string pub = core::base64url_encode_nopad(point());
  std::string slashes = pub;
  for (char& c : slashes) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string stray;
  // Puts "!" and a line break before characters 0, 10, ... 80, nine times in all; the decoder must
  // skip these 18 extra characters.
  for (std::size_t i = 0; i < pub.size(); ++i) stray += (i % 10 == 0 ? "!\n" : "") + std::string(1, pub[i]);
  for (const std::string& text : {pub, pub + "=", slashes, stray}) {
    const auto [mac, p] = parse_enroll_link("#a4c1380f2b9e." + text);
    EXPECT_EQ(p, point()) << text;
  }
  // Later "#" and "." belong to the point text; a complete pad ends the decoding.
  EXPECT_EQ(_b64u_decode("AA#.EC"), (Bytes{0, 1, 2}));
  // "#" and "." are skipped, which leaves A, A, E, C and x: five data characters, one more than a
  // full group.
  EXPECT_EQ(raised([] { _b64u_decode("AAEC#.x"); }),
            "WireFormatError: bad base64url in enroll link [Invalid base64-encoded string: number of data characters "
            "(5) cannot be 1 more than a multiple of 4]");
  // Two data characters and two pads finish a group worth one byte, so the "AAAA" behind them is
  // ignored.
  EXPECT_EQ(_b64u_decode("AA==AAAA"), (Bytes{0}));
  // Four characters get no further padding. The "=" after a single data character completes
  // nothing, and A and B then have one closing pad where they need two.
  EXPECT_EQ(raised([] { _b64u_decode("A=B="); }), "WireFormatError: bad base64url in enroll link [Incorrect padding]");
  EXPECT_EQ(_b64u_decode(""), Bytes{});
  // The "!" counts towards the length of four, so no pad is added, yet it is skipped as data: "AB"
  // is left with one "=" instead of two.
  EXPECT_EQ(raised([] { _b64u_decode("AB=!"); }), "WireFormatError: bad base64url in enroll link [Incorrect padding]");
  // FB FF splits into the six-bit values 62, 63 and 60, the last filled up with two zero bits,
  // which are "-", "_" and "8".
  EXPECT_EQ(_b64u_encode(Bytes{0xFB, 0xFF}), "-_8");
}

}  // namespace
}  // namespace talvenor::badgelink::enroll_link
