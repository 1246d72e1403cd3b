// The details measure against python3's json.dumps(separators=(",", ":")).
#include <gtest/gtest.h>

#include <chrono>

#include "core/process.h"
#include "core/pytext.h"
#include "events/canonical_event.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOracle =
    "import json, sys\n"
    "for line in sys.stdin:\n"
    "    d = json.loads(line)\n"
    "    print(len(json.dumps(d, separators=(',', ':')).encode('utf-8')))\n";

TEST(CanonicalEventOracleTest, DetailsSizeMatchesPythonAtTheCapBoundary) {
  if (!core::find_program("python3")) {
    GTEST_SKIP() << "python3 not installed";
  }
  const char* characters[] = {"x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\\",
                              "\x01", "\x7F", "\xEF\xBF\xBD", "\xFF"};
  // Each kind of character, padded with ASCII (by our own measure) to land
  // exactly on the cap and one byte over it; python3 then says what it counts.
  std::vector<Json> cases;
  for (const char* c : characters) {
    for (std::size_t target : {DETAILS_MAX_BYTES, DETAILS_MAX_BYTES + 1}) {
      const std::string unit = std::string(c) + c + c;
      Json probe = Json::object({{"message", unit}, {"n", 12345}, {"f", 1.5}, {"ok", true}});
      const std::size_t filler = target - compact_json_size(probe);
      probe["message"] = std::string(filler, 'a') + unit;
      cases.push_back(probe);
    }
  }
  std::string input;
  for (const Json& j : cases) {
    input += core::pytext::dumps_compact(j);
    input += "\n";
  }
  core::ProcessOptions options;
  options.input = input;
  options.timeout = 30s;
  const auto result = core::run_process({"python3", "-c", kOracle}, options);
  ASSERT_TRUE(result.ok()) << result.output;

  std::size_t pos = 0;
  for (const Json& j : cases) {
    const auto eol = result.output.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    const std::size_t python = std::stoul(result.output.substr(pos, eol - pos));
    pos = eol + 1;
    EXPECT_EQ(compact_json_size(j), python) << core::pytext::dumps_compact(j).substr(8100);
    EXPECT_TRUE(python == DETAILS_MAX_BYTES || python == DETAILS_MAX_BYTES + 1) << python;
    const Json capped = enforce_details_cap(j);
    if (python <= DETAILS_MAX_BYTES) {
      EXPECT_EQ(capped, j);
    } else {
      EXPECT_EQ(capped["_original_size_bytes"], python);
    }
  }
}

}  // namespace
}  // namespace talvenor::events
