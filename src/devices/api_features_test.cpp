#include "devices/api_features.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <string>

namespace talvenor::devices {
namespace {

struct Feature {
  const char* name;
  std::uint32_t bit;
};

constexpr std::array<Feature, 7> kFeatures = {{
    {"CRASH_REPORT", API_FEATURE_CRASH_REPORT},
    {"FW_PUSH", API_FEATURE_FW_PUSH},
    {"BIG_CBOR", API_FEATURE_BIG_CBOR},
    {"BIG_CBOR_ECHO", API_FEATURE_BIG_CBOR_ECHO},
    {"ADV_RING", API_FEATURE_ADV_RING},
    {"BRIDGE_SETTINGS", API_FEATURE_BRIDGE_SETTINGS},
    {"BATTERY_INFO", API_FEATURE_BATTERY_INFO},
}};

std::string present(std::uint64_t word) {
  std::string out;
  for (const Feature& f : kFeatures) {
    if (has_api_feature(word, f.bit)) out += std::string(out.empty() ? "" : ",") + f.name;
  }
  return out;
}

TEST(ApiFeatures, EachFeatureIsItsOwnBitInOrder) {
  for (std::size_t i = 0; i < kFeatures.size(); ++i) {
    EXPECT_EQ(kFeatures[i].bit, 1u << i) << kFeatures[i].name;
  }
}

TEST(ApiFeatures, WordsNameExactlyTheirBits) {
  EXPECT_EQ(present(0x03), "CRASH_REPORT,FW_PUSH");
  EXPECT_EQ(present(0x40), "BATTERY_INFO");
  EXPECT_EQ(present(0), "");
  EXPECT_EQ(present(0x7F), "CRASH_REPORT,FW_PUSH,BIG_CBOR,BIG_CBOR_ECHO,ADV_RING,BRIDGE_SETTINGS,BATTERY_INFO");
  // Bridge-only bits above these (big reports, stream, v2) name none of them.
  EXPECT_EQ(present(0x0380), "");
  EXPECT_EQ(present(0x1'0000'0020), "BRIDGE_SETTINGS");
}

}  // namespace
}  // namespace talvenor::devices
