/*
 * Checks the normalised forms twice: with small tables of chosen values, and with generated texts
 * whose results must match a Python version of the same rules. The tables cover JSON types, falsy
 * values, bytes outside UTF-8 and letters that grow when upper-cased. The comparison sends the
 * texts as JSON lines to a python3 process and reads one answer line for each, so both sides have
 * to stay in the same order.
 */
#include "local/local_setup_normalise.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/utf8.h"

namespace talvenor::local::local_setup {
namespace {

using J = Record;

TEST(NormSerial, KeepsLettersAndDigitsUpperCased) {
  // Signs and points are dropped from numbers: -7 gives "7" and 1.5 gives "15". Zero, as an
  // integer or a float, is false and so gives no text instead of "0", while true is spelled out as
  // TRUE.
  struct Case {
    J value;
    const char* expected;
  } cases[] = {
      {"ab-12 cd", "AB12CD"},
      {nullptr, ""},
      {"", ""},
      {0, ""},
      {0.0, ""},
      {false, ""},
      {J::array(), ""},
      {12345, "12345"},
      {-7, "7"},
      {1.5, "15"},
      {true, "TRUE"},
      {J::array({"a", 1}), "A1"},  // str() of a list: ['a', 1]
      {"stra\u00dfe-\u00e9\u0661", "STRASSE\u00c9\u0661"},  // any script; upper may lengthen
      {"x\u00b2\u00bd_\u0301", "X\u00b2\u00bd"},           // numerics count, marks do not
      {"a\xff" "b", "AB"},                                   // a byte outside UTF-8 is no letter
  };
  for (const auto& c : cases) EXPECT_EQ(norm_serial(c.value), c.expected) << c.value.dump();
  EXPECT_EQ(norm_serial("ab:cd"), "ABCD");
  EXPECT_EQ(norm_serial(std::string("x-1")), "X1");
}

TEST(NormMac, PairsTwelveCharactersElseUpperCasesTheText) {
  struct Case {
    J value;
    const char* expected;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
      {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
      {"AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF"},
      {"a1b2c3d4e5f6g7", "A1B2C3D4E5F6G7"},
      {"ab:cd", "AB:CD"},
      {"zzzzzzzzzzzz", "ZZ:ZZ:ZZ:ZZ:ZZ:ZZ"},  // not required to be hexadecimal
      {"\u00e9\u00e9bbccddeeff", "\u00c9\u00c9:BB:CC:DD:EE:FF"},
      {"\u00dfbbccddeeff", "SS:BB:CC:DD:EE:FF"},  // twelve characters after upper-casing
      {nullptr, ""},
      {123456789012LL, "12:34:56:78:90:12"},
      {"a\xff" "b", "A\xff" "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm_mac(c.value), c.expected) << c.value.dump();
}

TEST(BridgeMode, FromTheTwoSwitches) {
  // The switches are judged by truth, not by type: "yes", 1 and 0.5 are on, while 0, "" and an
  // empty list are off. Those off values are still values, so they lead to "off" and not to an
  // empty result, which needs both switches null or missing.
  struct Case {
    J settings;
    std::optional<std::string> expected;
  } cases[] = {
      {J::object(), std::nullopt},
      {J::array({1}), std::nullopt},
      {nullptr, std::nullopt},
      {"both", std::nullopt},
      {{{"fido_bridge_enabled", nullptr}, {"smartcard_bridge_enabled", nullptr}}, std::nullopt},
      {{{"fido_bridge_enabled", false}}, "off"},
      {{{"fido_bridge_enabled", true}, {"smartcard_bridge_enabled", 1}}, "both"},
      {{{"smartcard_bridge_enabled", true}}, "smartcard"},
      {{{"fido_bridge_enabled", "yes"}, {"smartcard_bridge_enabled", ""}}, "fido"},
      {{{"fido_bridge_enabled", 0}, {"smartcard_bridge_enabled", J::array()}}, "off"},
      {{{"smartcard_bridge_enabled", 0.5}, {"other", true}}, "smartcard"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_mode(c.settings), c.expected) << c.settings.dump();
}

// 10,000 generated texts through python3's str.isalnum and str.upper.
TEST(NormaliseLivePython, MatchesPythonOnGeneratedTexts) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  // The fixed seed gives the same texts on each run, so a mismatch can be repeated.
  std::mt19937 rng(4501);
  // Code points of many scripts and kinds, with case changes that lengthen or
  // turn a mark into a letter (U+0345), plus any code point at all.
  const std::vector<char32_t> pool = {
      'a',     'F',     'z',     '0',     '9',     ':',     '-',     ' ',     '_',    0xAA,   0xB2,    0xB5,
      0xBD,    0xDF,    0xE9,    0xFF,    0x130,   0x131,   0x149,   0x1C5,   0x1F0,  0x345,  0x390,   0x3A3,
      0x3C2,   0x587,   0x661,   0x6F9,   0x966,   0xE50,   0x1E9E,  0x1F80,  0x2160, 0x2170, 0x2460,  0x24B6,
      0x3007,  0x4E2D,  0xFB00,  0xFF21,  0xFF10,  0x10400, 0x1D7CE, 0x1F600, 0x301,  0x200B, 0xFEFF,  0x1E900};
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 10000; ++i) {
    std::string s;
    // Lengths run from 0 to 15, so some texts have exactly twelve characters left and reach the
    // pairing in norm_mac.
    const int len = static_cast<int>(rng() % 16);
    for (int k = 0; k < len; ++k) {
      char32_t cp;
      // About one character in five comes from the whole Unicode range, the others from the pool
      // of known difficult ones.
      if (rng() % 5 == 0) {
        // Surrogates are drawn again because they have no valid UTF-8 form.
        do cp = static_cast<char32_t>(rng() % 0x110000);
        while (cp >= 0xD800 && cp <= 0xDFFF);
      } else {
        cp = pool[rng() % pool.size()];
      }
      platform::utf8::append(s, cp);
    }
    texts.push_back(s);
    // The JSON form escapes line feeds, so each text takes exactly one line of the input.
    input += J(s).dump() + "\n";
  }
  core::ProcessOptions opts;
  opts.input = input;
  // Keeps Python's error output out of the lines that are parsed below; it is shown if the process
  // fails.
  opts.separate_error = true;
  opts.max_output_bytes = 16 << 20;
  opts.timeout = std::chrono::seconds(60);
  const auto result = core::run_process(
      {"python3", "-c",
       "import json, sys\n"
       "def norm_serial(v):\n"
       "    return ''.join(c for c in (str(v) if v else '') if c.isalnum()).upper()\n"
       "def norm_mac(v):\n"
       "    s = norm_serial(v)\n"
       "    if len(s) == 12:\n"
       "        return ':'.join(s[i:i + 2] for i in range(0, 12, 2))\n"
       "    return (str(v) if v else '').upper()\n"
       "for line in sys.stdin:\n"
       "    v = json.loads(line)\n"
       "    print(json.dumps([norm_serial(v), norm_mac(v)]))\n"},
      opts);
  ASSERT_TRUE(result.ok()) << result.error_output;
  std::istringstream lines(result.output);
  std::string line;
  std::size_t n = 0, wrong = 0;
  // Stops at the shorter of the two sequences, so surplus output cannot index past texts. Missing
  // lines show up afterwards, when n is compared with the number of texts.
  for (; std::getline(lines, line) && n < texts.size(); ++n) {
    const J expected = J::parse(line);
    const std::string serial = norm_serial(texts[n]);
    const std::string mac = norm_mac(texts[n]);
    // The counter rises only on a mismatch. The first ten are printed in detail and the rest only
    // counted, which keeps a broad failure readable.
    if ((serial != expected[0] || mac != expected[1]) && ++wrong <= 10) {
      ADD_FAILURE() << J(texts[n]).dump() << ": " << J::array({serial, mac}).dump() << " != " << line;
    }
  }
  EXPECT_EQ(n, texts.size());
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace talvenor::local::local_setup
