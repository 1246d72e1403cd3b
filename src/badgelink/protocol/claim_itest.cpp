// Claim codes against the openssl command line's HKDF, and the text rules
// against python3 over generated inputs: str.isspace/str.strip for
// normalise_code and org_name_field, bytes.decode("utf-8", "replace") for
// read_org_name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "badgelink/protocol/claim.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "platform/utf8.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::claim {
namespace {

// Inputs for each comparison with Python, which gets them all in one run.
constexpr int kCases = 10000;

TEST(ClaimPeer, OpensslHkdfGivesTheSameCodes) {
  std::string script;
  std::vector<std::string> ours;
  for (int i = 0; i < 100; ++i) {
    const Bytes z = crypto::random_bytes(32), hash = crypto::random_bytes(32);
    ours.push_back(claim_code(z, hash));
    // Adds one command per case to a single script, so the output lines come back in the order of
    // ours.
    script += "openssl kdf -keylen 4 -kdfopt digest:SHA256 -kdfopt hexkey:" + core::hex_encode(z) +
              " -kdfopt hexsalt:" + core::hex_encode(hash) +
              " -kdfopt hexinfo:" + core::hex_encode(wire::bytes_of(messages::CLAIM_CODE_CONTEXT)) + " HKDF\n";
  }
  const std::string out = testing::shell_output(script);
  std::istringstream lines(out);
  int i = 0;
  for (std::string line; std::getline(lines, line);) {
    // The bytes are printed as hex pairs with colons between them: "0A:1B:2C:3D" becomes 0A1B2C3D,
    // which is 169552957 and gives the code 552957.
    line.erase(std::remove(line.begin(), line.end(), ':'), line.end());
    if (line.empty()) continue;  // the command line ends its output with a blank line
    // Stops before extra output could index past the end of ours.
    ASSERT_LT(i, 100);
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(line, nullptr, 16));
    char want[8];
    std::snprintf(want, sizeof want, "%06u", value % 1000000U);
    EXPECT_EQ(ours[static_cast<std::size_t>(i++)], want) << line;
  }
  // Missing lines would simply end the loop early, so the count is checked as well.
  EXPECT_EQ(i, 100);
}

// Text drawn from characters where the rules bite: the 29 spaces, their
// neighbours, hyphen and dashes, and one- to four-byte characters.
std::string random_text(std::mt19937& rng) {
  // Some entries look like blanks but are not whitespace to Python, such as U+200B and U+FEFF,
  // while the control characters 0x1C and 0x1F are.
  static const char32_t pool[] = {0x09, 0x0A, 0x0B, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                                  0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x180E,
                                  0x200B, 0xFEFF, U'-', 0x2013, 0x2212, U'0', U'7', U'a', U'Z', 0xE9, 0x4E2D, 0x1F600,
                                  0x10FFFF, 0x00};
  std::string s;
  // Forty characters of up to four bytes can reach 160 bytes, so many names exceed 48 and are cut,
  // often inside a character.
  const int n = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < n; ++i) platform::utf8::append(s, pool[rng() % std::size(pool)]);
  return s;
}

TEST(ClaimPeer, PythonAgreesOnNormaliseAndOrgNameField) {
  // A fixed seed makes a failing case number reproducible.
  std::mt19937 rng(4807);
  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < kCases; ++i) {
    const std::string text = random_text(rng);
    // Empty text is written as "-", which cannot be mistaken for hex, so each case keeps a line
    // with content.
    input += (text.empty() ? "-" : core::hex_encode(text)) + "\n";
    const std::string n = normalise_code(text);
    // One line holds the normalised text, the match result and the name field. The text is
    // compared with its own normalised form, so the result is 1 exactly when that form is six
    // ASCII digits.
    ours.push_back((n.empty() ? "-" : core::hex_encode(n)) + " " + (code_matches(text, n) ? "1" : "0") + " " +
                   core::hex_encode(org_name_field(text)));
  }
  // Python reaches the same cut another way: it slices at 48 bytes and decodes with "ignore",
  // which drops the incomplete character at the end.
  const auto theirs = testing::python_lines(R"(import sys
for line in open(sys.argv[1]):
    h = line.strip()
    s = "" if h == "-" else bytes.fromhex(h).decode("utf-8")
    n = "".join(c for c in s if not (c.isspace() or c == "-"))
    match = len(n) == 6 and all(c in "0123456789" for c in n)
    f = s.strip().encode("utf-8")
    if len(f) > 48: f = f[:48].decode("utf-8", "ignore").encode("utf-8")
    print(n.encode().hex() or "-", "1" if match else "0", f.hex())
)",
                                            input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "case " << i;
}

// Random mixes of lead bytes, continuation bytes and bytes that never occur in UTF-8 produce many
// broken sequences. Both sides must agree on how many U+FFFD each one becomes, not just on where
// the text is invalid.
TEST(ClaimPeer, PythonAgreesOnReadOrgName) {
  static const std::uint8_t pool[] = {0x41, 0x20, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                      0xC3, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x00, 0x28};
  std::mt19937 rng(4808);
  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < kCases; ++i) {
    // Lengths stay within 0 to 48, so read_org_name does not throw for its size here.
    Bytes raw(std::uniform_int_distribution<std::size_t>(0, MAX_ORG_NAME)(rng));
    for (auto& b : raw) b = pool[rng() % std::size(pool)];
    input += (raw.empty() ? "-" : core::hex_encode(raw)) + "\n";
    const auto name = read_org_name(raw);
    // Only an empty input gives "None"; Python prints the same word for the "-" line.
    ours.push_back(name ? core::hex_encode(*name) : "None");
  }
  const auto theirs = testing::python_lines(R"(import sys
for line in open(sys.argv[1]):
    h = line.strip()
    print("None" if h == "-" else bytes.fromhex(h).decode("utf-8", "replace").encode("utf-8").hex())
)",
                                            input);
  // Checked first because the loop below indexes both lists by the size of ours.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "case " << i;
}

}  // namespace
}  // namespace talvenor::badgelink::claim
