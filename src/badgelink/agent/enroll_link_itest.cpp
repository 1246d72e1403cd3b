// The enrollment link against independent peers: python3's
// base64.urlsafe_b64decode over a table of point texts (bytes and error texts
// alike), and links built by hand with coreutils' basenc.
#include "badgelink/agent/enroll_link.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "badgelink/protocol/errors.h"
#include "core/bytes.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::enroll_link {
namespace {

// Puts our decoder's outcome into the line format the Python script prints, "ok " and hex or "err
// " and the reason, so the two sides compare as plain strings. The fixed `what()` text has no
// Python counterpart and is checked here instead.
std::string ours(const std::string& text) {
  try {
    return "ok " + core::hex_encode(_b64u_decode(text));
  } catch (const WireFormatError& e) {
    EXPECT_STREQ(e.what(), "bad base64url in enroll link");
    return "err " + e.detail();
  }
}

// One python3 run decodes the whole table from a file, and line i of its output is then held
// against our own result for text i.
TEST(EnrollLinkPeers, PythonDecodesEveryPointTextAsWeDo) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  const std::string pub = _b64u_encode(crypto::public_bytes(crypto::generate_p256()));
  std::string slashes = pub;
  // Rewrites the URL-safe letters to the standard alphabet. Python translates "-" and "_" before
  // decoding, so it takes both spellings.
  for (char& c : slashes) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The first two entries are read by index at the end of the test, so `pub` and its padded form
  // must stay in front.
  std::vector<std::string> texts = {
      pub, pub + "=", slashes, "!" + pub.substr(0, 40) + " \n." + pub.substr(40), pub.substr(0, 85), pub.substr(0, 86),
      pub.substr(0, 84) + "==", pub + "\xc3\xa9", "", "=", "==", "A", "AB", "ABC", "A=B=", "AA==AAAA", "AA=A",
      "A!!!", "AB=!", "AAA=A", "*&^%", "AAAA=", "AA\x7f" "BB",
  };
  // And random texts over the alphabet, its padding and stray characters.
  std::mt19937 rng(51);
  // Pure ASCII, so each random text survives the script's UTF-8 decoding. The seed is fixed, which
  // makes a failure repeatable.
  const std::string alphabet = "AZaz09-_+/=.!# \n\t\x01\x7f";
  for (int i = 0; i < 400; ++i) {
    // Lengths run from 0 to 23, so empty texts can occur as well.
    std::string t(rng() % 24, 'A');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  std::string input;
  // Hex keeps line breaks and control characters inside a text from splitting its line; an empty
  // text becomes an empty line.
  for (const auto& t : texts) input += core::hex_encode(t) + "\n";
  testing::TempDir dir("enroll-link-peers");
  const auto in = dir.write("texts.txt", input);
  // The `[:-1]` drops just the piece after the last line break, so empty texts still get an
  // answer. Padding follows the raw length: 87 characters get one "=", 86 get two, 88 none.
  const auto script = dir.write("peer.py", R"(import base64, sys
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    s = bytes.fromhex(line).decode("utf-8")
    s += "=" * (-len(s) % 4)
    try:
        print("ok " + base64.urlsafe_b64decode(s).hex())
    except ValueError as e:
        print("err " + str(e))
)");
  std::istringstream out(testing::shell_output("/usr/bin/python3 " + testing::shell_quote(script.string()) + " " +
                                               testing::shell_quote(in.string())));
  std::vector<std::string> theirs;
  for (std::string line; std::getline(out, line);) theirs.push_back(line);
  // A script that stopped early would give fewer lines, and the indexing below would then run past
  // the end.
  ASSERT_EQ(theirs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ours(texts[i]), theirs[i]) << core::hex_encode(texts[i]);
  // The four lengths of a point text.
  EXPECT_EQ(theirs[0].size(), 3u + 130u);
  EXPECT_EQ(theirs[1], theirs[0]);
}

TEST(EnrollLinkPeers, LinksBuiltByHandWithBasencRoundTrip) {
  testing::TempDir dir("enroll-link-basenc");
  std::mt19937 rng(95205);
  for (int i = 0; i < 20; ++i) {
    Bytes mac(6);
    for (auto& b : mac) b = static_cast<std::uint8_t>(rng());
    const Bytes point = crypto::public_bytes(crypto::generate_p256());
    const auto file = dir.write("point.bin", std::string(point.begin(), point.end()));
    // `-w0` turns off line wrapping. basenc pads 65 bytes to 88 characters with one "=", which the
    // loop below strips to get the 87 of a link.
    std::string b64 = testing::shell_output("basenc --base64url -w0 " + testing::shell_quote(file.string()));
    while (!b64.empty() && (b64.back() == '=' || b64.back() == '\n')) b64.pop_back();
    // The base is spelled out rather than taken from the constant, so a changed default base fails
    // the comparison.
    const std::string by_hand = "https://enroll.talvenor.invalid/#" + core::hex_encode(mac) + "." + b64;
    EXPECT_EQ(build_enroll_link(mac, point), by_hand);
    const auto [m, p] = parse_enroll_link(by_hand);
    EXPECT_EQ(m, mac);
    EXPECT_EQ(p, point);
  }
}

}  // namespace
}  // namespace talvenor::badgelink::enroll_link
