/*
 * Runs correlation identifiers of many shapes through normalize_corr and expects either the bare
 * lower-case GUID or an empty string.
 */
#include "logon/cp_login_attribution.h"

#include <gtest/gtest.h>

namespace talvenor::logon {
namespace {

using Json = nlohmann::ordered_json;

TEST(NormalizeCorrTest, CanonicalFormOrEmpty) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    Json corr;
    std::string expected;
  } cases[] = {
      {guid, guid},
      {"  {0F8FAD5B-D9CB-469F-A165-70867728950E}  ", guid},
      {"{{" + guid + "}}", guid},
      {"}{" + guid + "{}", guid},
      {"\t" + guid + "\n", guid},
      {"{ " + guid + " }", ""},  // white space inside the braces stays
      {"0f8fad5bd9cb469fa16570867728950e", ""},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", ""},  // hyphen one place off
      {"0f8fad5b-d9cb-469f-a165-70867728950g", ""},
      {guid + "0", ""},
      {"", ""},
      {5, ""},
      {Json(), ""},
      {Json::array({guid}), ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950\xC3\xA9", ""},
  };
  // The table holds Json values, so this loop reaches the Json overload, including its answer for
  // non-strings.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_corr(c.corr), c.expected) << c.corr;
  }
  EXPECT_EQ(normalize_corr("{" + guid + "}"), guid);
  // The cast picks the const char* overload, which turns null into an empty string before any
  // string_view is built.
  EXPECT_EQ(normalize_corr(static_cast<const char*>(nullptr)), "");
}

}  // namespace
}  // namespace talvenor::logon
