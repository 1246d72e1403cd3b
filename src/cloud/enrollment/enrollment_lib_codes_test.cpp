#include "cloud/enrollment/enrollment_lib_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::cloud::enrollment_lib::codes {
namespace {

TEST(ApprovalCodes, GeneratedCodesHaveTheirShape) {
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string code = generate_approval_code();
    ASSERT_EQ(code.size(), 8u);
    ASSERT_TRUE(is_valid_shape(code)) << code;
    const std::string shown = format_approval_code(code);
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown[4], '-');
    EXPECT_EQ(normalize_approval_code(shown), code);
    seen.insert(code.begin(), code.end());
  }
  EXPECT_EQ(seen.size(), APPROVAL_CODE_ALPHABET.size());  // 3200 draws reach all 31
}

TEST(ApprovalCodes, TypedFormsAgree) {
  const std::string raw = "ABCD2345";
  for (const char* typed : {"abcd2345", "ABCD-2345", "a b c d 2 3 4 5", "ab.cd_23/45", " abCD-2345\n"}) {
    EXPECT_EQ(normalize_approval_code(typed), raw) << typed;
    EXPECT_EQ(format_approval_code(typed), "ABCD-2345") << typed;
    EXPECT_EQ(hash_approval_code(typed), hash_approval_code(raw)) << typed;
    EXPECT_TRUE(is_valid_shape(typed)) << typed;
  }
  struct Case {
    const char* input;
    const char* display;
    bool shape;
  };
  const Case cases[] = {
      {"", "-", false},          {"ABC", "ABC-", false},         {"ABCD234", "ABCD-234", false},
      {"ABCD23456", "ABCD-23456", false}, {"ABCD2340", "ABCD-2340", false}, {"ABCD2341", "ABCD-2341", false},
      {"ABCI2345", "ABCI-2345", false}, {"abcl2345", "ABCL-2345", false}, {"ABCo2345", "ABCO-2345", false},
      {"AB\xc3\x89" "CD2345", "ABCD-2345", true},       // accented letter dropped
      {"ABCD234\xef\xbc\x95" "5", "ABCD-2345", true},   // full-width digit dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_approval_code(c.input), c.display) << c.input;
    EXPECT_EQ(is_valid_shape(c.input), c.shape) << c.input;
  }
  EXPECT_EQ(normalize_approval_code(std::nullopt), "");
  EXPECT_EQ(hash_approval_code(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Python's re.sub("[^A-Za-z0-9]", "", s).upper() and hashlib.sha256 are the oracle.
TEST(ApprovalCodes, DigestsMatchPythonNormaliser) {
  if (!testing::python_has("hashlib")) GTEST_SKIP() << "python3 missing";
  const std::vector<std::string> inputs = {"", "abcd-2345", "ZZZZ 9999", "x\xc3\xa9y", "!!!", "Mn-Pq-Rs-Tu-VWXYZ"};
  std::string input;
  for (const auto& i : inputs) input += core::hex_encode(i) + "\n";
  const auto lines = testing::python_lines(R"PY(
import hashlib, re, sys
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    s = bytes.fromhex(line).decode("utf-8")
    n = re.sub("[^A-Za-z0-9]", "", s).upper()
    print(n + "|" + n[:4] + "-" + n[4:] + "|" + hashlib.sha256(n.encode("ascii")).hexdigest())
)PY", input);
  ASSERT_EQ(lines.size(), inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    EXPECT_EQ(normalize_approval_code(inputs[k]) + "|" + format_approval_code(inputs[k]) + "|" +
                  hash_approval_code(inputs[k]),
              lines[k]);
  }
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::codes
