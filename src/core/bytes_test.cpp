/*
 * Checks the byte encoders and decoders against results from Python, then checks what the strict
 * decoders refuse and what form UUIDs take. The encoding table is fixed text and runs in both
 * directions. The lenient decoder is compared with a live python3: the inputs go out as hex lines,
 * and the answers come back in a form that the test rebuilds from its own results. The refusal
 * tests are lists of bad texts, each aimed at a particular rule of the decoder.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include "tests/fixtures/python_peer.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace talvenor::core {
namespace {

// One byte string with its expected text in each encoding. data is a std::string built with an
// explicit length, because some cases contain NUL bytes at which a plain literal would stop.
struct EncodeCase {
  std::string data;
  const char* hex;
  const char* base64;
  const char* base64url;
  const char* base64url_nopad;
};

// python3: binascii.hexlify, base64.b64encode, base64.urlsafe_b64encode
const std::vector<EncodeCase> kEncodeCases = {
    {std::string("", 0), "", "", "", ""},
    {std::string("\373", 1), "fb", "+w==", "-w==", "-w"},
    {std::string("\373\377", 2), "fbff", "+/8=", "-_8=", "-_8"},
    {std::string("\373\377\277", 3), "fbffbf", "+/+/", "-_-_", "-_-_"},
    {std::string("f", 1), "66", "Zg==", "Zg==", "Zg"},
    {std::string("fo", 2), "666f", "Zm8=", "Zm8=", "Zm8"},
    {std::string("foo", 3), "666f6f", "Zm9v", "Zm9v", "Zm9v"},
    {std::string("foob", 4), "666f6f62", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
    {std::string("fooba", 5), "666f6f6261", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
    {std::string("foobar", 6), "666f6f626172", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037 !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\177\200\201\202\203\204\205\206\207\210\211\212\213\214\215\216\217\220\221\222\223\224\225\226\227\230\231\232\233\234\235\236\237\240\241\242\243\244\245\246\247\250\251\252\253\254\255\256\257\260\261\262\263\264\265\266\267\270\271\272\273\274\275\276\277\300\301\302\303\304\305\306\307\310\311\312\313\314\315\316\317\320\321\322\323\324\325\326\327\330\331\332\333\334\335\336\337\340\341\342\343\344\345\346\347\350\351\352\353\354\355\356\357\360\361\362\363\364\365\366\367\370\371\372\373\374\375\376\377", 256), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn-AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq-wsbKztLW2t7i5uru8vb6_wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OXm5-jp6uvs7e7v8PHy8_T19vf4-fr7_P3-_w==", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn-AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq-wsbKztLW2t7i5uru8vb6_wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OXm5-jp6uvs7e7v8PHy8_T19vf4-fr7_P3-_w"},
    {std::string("\000\000\000", 3), "000000", "AAAA", "AAAA", "AAAA"},
    {std::string("\377\377\377\377\377\377\377", 7), "ffffffffffffff", "/////////w==", "_________w==", "_________w"},
};

// Each row is encoded four ways and each text is decoded back to the same bytes, so an error made
// alike in both directions still shows against the fixed text.
TEST(Bytes, EncodingsMatchPython) {
  for (const auto& c : kEncodeCases) {
    EXPECT_EQ(hex_encode(c.data), c.hex);
    EXPECT_EQ(base64_encode(c.data), c.base64);
    EXPECT_EQ(base64url_encode(c.data), c.base64url);
    EXPECT_EQ(base64url_encode_nopad(c.data), c.base64url_nopad);
    EXPECT_EQ(hex_decode(c.hex), c.data);
    EXPECT_EQ(base64_decode(c.base64), c.data);
    EXPECT_EQ(base64url_decode(c.base64url), c.data);
    // The same decoder has to accept the text without its padding.
    EXPECT_EQ(base64url_decode(c.base64url_nopad), c.data);
  }
  // A vector of bytes selects the span overloads, which the string cases above do not reach. These
  // three bytes split into the indexes 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::vector<std::uint8_t> raw = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(hex_encode(raw), "fbffbf");
  EXPECT_EQ(base64_encode(raw), "+/+/");
  EXPECT_EQ(base64url_encode(raw), "-_-_");
  EXPECT_EQ(base64url_encode_nopad(raw), "-_-_");
}

// Python's base64.b64decode and urlsafe_b64decode (validate=False) on text are
// the oracle: odd junk, missing and excess padding, lengths of 1 mod 4.
TEST(Bytes, LenientBase64MatchesPythonB64decode) {
  // The expected answers come from a live interpreter, so without python3 there is nothing to
  // compare with.
  if (!testing::python_has("base64")) GTEST_SKIP() << "python3 missing";
  // Entries with an explicit length hold bytes that need it: a NUL inside the text, or an escape
  // followed by more letters.
  const std::vector<std::string> inputs = {
      "", "Zg==", "Zg", "Zg=", "Zm8", "Zm8=", "Zm9v", "Z", "Zm9vY", "Zm9vYmFyY", "Zm 9v\nYg==",
      "Zm9v\r\nYmFy", "=", "==", "Zg===", "Zg==Zm9v", "Zm8=Zm9v", "=Zg==", "Z=g==", "Zg=x=", "Zm9vYg==\x01",
      "-_8=", "+/8=", "-_+/", "*&^Zm9v!", "Zm9vYmE", "Zm9vYmE==", "Zm9vYmE=x", "AAAA====", "A===", "AB=C=",
      std::string("Zm\xc3\xa9v", 5), "....", std::string("Zg\0==", 5), "YW55IGNhcm5hbCBwbGVhcw", "YQ=\n=", "A B C D E"};
  std::string input;
  // Sent as hex, one input per line, so that newlines and NULs inside an input cannot break the
  // line format.
  for (const auto& i : inputs) input += hex_encode(i) + "\n";
  // The script drops the empty piece after the last newline. Decoding as latin-1 turns each byte
  // into one character, so a non-ASCII byte reaches b64decode as a non-ASCII character and draws
  // its error. Each line joins the standard and the URL-safe answer with "|".
  const auto lines = testing::python_lines(R"PY(
import base64, binascii, sys
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    text = bytes.fromhex(line).decode("latin-1")
    out = []
    for fn in (base64.b64decode, base64.urlsafe_b64decode):
        try:
            out.append("ok " + fn(text).hex())
        except (binascii.Error, ValueError) as e:
            out.append("err " + str(e))
    print("|".join(out))
)PY", input);
  // Fatal on mismatch, because the loop below indexes lines by input number.
  ASSERT_EQ(lines.size(), inputs.size());
  // Renders a result the way the script does, for example "ok 66" for "Zg==" and "err Incorrect
  // padding" for "Zg".
  auto show = [](const LenientBase64& r) { return r.bytes ? "ok " + hex_encode(*r.bytes) : "err " + r.reason; };
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    // Standard first, then URL-safe, in the order of the script's loop.
    const auto got = show(base64_decode_lenient(inputs[k])) + "|" +
                     show(base64_decode_lenient(inputs[k], Base64Alphabet::kUrlSafe));
    EXPECT_EQ(got, lines[k]) << "input " << hex_encode(inputs[k]);
  }
}

TEST(Bytes, HexDecodeRejects) {
  // Upper and lower case may be mixed in one text.
  EXPECT_EQ(hex_decode("ABcd"), std::string("\xab\xcd"));
  // "a" and "12 34" have an odd length. The others are even and fail on a character: "0x12" has
  // the right length, but its "x" is no digit.
  for (const char* bad : {"a", "0g", "0x12", "12 34", "1-"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Bytes, Base64IsStrict) {
  // Whitespace, URL-safe letters, missing padding, stray "=": all refused.
  for (const char* bad : {"Zm9v\n", "Zm9", "Zg", "Zg=", "-_8=", "Zm9v YmFy", "Z===", "====", "Zm=v", "=Zm9", "Zg==Zg==",
                          "Zm9v\xc3\xa9"}) {
    // Different rules catch these. "Zm9" fails on its length. "Zm=v" has a good length, but its
    // "=" is not at the end and so counts as a character outside the alphabet. In "Zg==Zg==" the
    // inner padding fails the same way.
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Empty text is valid: the result holds an empty string and is not nullopt.
  EXPECT_EQ(base64_decode(""), std::string());
  EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
}

TEST(Bytes, Base64UrlPaddingRules) {
  EXPECT_EQ(base64url_decode("Zm9vYg"), "foob");
  EXPECT_EQ(base64url_decode("Zm9vYmE"), "fooba");
  EXPECT_EQ(base64url_decode("Zm9vYmE="), "fooba");
  // 1 mod 4 carries no whole byte; wrong padding counts are refused.
  for (const char* bad : {"Z", "Zm9vY", "Zm9vY===", "Zm9vYg=", "Zm9vYg===", "+w==", "/w", "Zm 9v", "Zm=9"}) {
    // "Zm9vYg=" has 7 characters, and padding requires a multiple of 4. "Zm9vY===" has 8, but only
    // two "=" are taken as padding, so the third is refused as a character. "+w==" uses a letter
    // of the standard alphabet.
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Bytes, Uuid4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = uuid4();
    // Fatal on failure, because the checks below read fixed positions.
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-');
      } else {
        EXPECT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    // Position 14 is the first digit after the second dash, the upper half of byte 6, where the
    // version is stored.
    EXPECT_EQ(u[14], '4') << u;
    // Position 19 shows the upper half of byte 8. Its top two bits are fixed to 10, which leaves
    // the digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  // 122 bits of each UUID are random, so a repeat among 64 points to a broken source and not to
  // chance.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace talvenor::core
