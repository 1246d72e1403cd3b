#include "devices/protocol/tlv.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::devices {
namespace {

std::string H(std::string_view hex) { return testing::hex_bytes(hex); }

std::vector<std::pair<int, std::string>> entries(std::string_view data) {
  std::vector<std::pair<int, std::string>> out;
  for (const TlvEntry& e : tlv_iter(data)) out.emplace_back(e.tag, std::string(e.value));
  return out;
}

TEST(Tlv, PackWritesTagBigEndianLengthAndValue) {
  EXPECT_EQ(tlv_pack(TAG_MASTER_SECRET, ""), H("6D 00 00"));
  const std::string v300(300, '\x5A');
  EXPECT_EQ(tlv_pack(0x6D, v300), H("6D 01 2C") + v300);
  EXPECT_EQ(tlv_pack(0xFF, std::string(65535, 'x')).substr(0, 3), H("FF FF FF"));
  EXPECT_EQ(tlv_pack(0, "a"), H("00 00 01 61"));
}

TEST(Tlv, PackRefusesWhatDoesNotFit) {
  EXPECT_THROW(tlv_pack(256, "a"), std::out_of_range);
  EXPECT_THROW(tlv_pack(-1, "a"), std::out_of_range);
  EXPECT_THROW(tlv_pack(1, std::string(65536, 'a')), std::out_of_range);
}

TEST(Tlv, IterStopsQuietlyAtTruncation) {
  using E = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* name;
    std::string data;
    E expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one byte", H("6D"), {}},
      {"two bytes", H("6D 00"), {}},
      {"empty value", H("6D 00 00"), {{0x6D, ""}}},
      {"value cut short", H("63 00 01 05 73 00 05 41 42"), {{0x63, H("05")}}},
      {"one trailing byte", H("63 00 01 05 72"), {{0x63, H("05")}}},
      {"two trailing bytes", H("63 00 01 05 72 00"), {{0x63, H("05")}}},
      {"repeats and any order",
       H("73 00 01 01 63 00 00 73 00 02 02 03 43 00 01 FF"),
       {{0x73, H("01")}, {0x63, ""}, {0x73, H("02 03")}, {0x43, H("FF")}}},
      {"first entry cut", H("49 FF FF 00"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries(c.data), c.expected) << c.name;
}

TEST(Tlv, PackedEntriesReadBackAndEarlyStopLeavesValuesValid) {
  std::mt19937 rng(205);
  std::string buffer;
  std::vector<std::pair<int, std::string>> packed;
  for (int i = 0; i < 50; ++i) {
    const int tag = static_cast<int>(rng() % 256);
    std::string value(rng() % 400, '\0');
    for (auto& ch : value) ch = static_cast<char>(rng());
    buffer += tlv_pack(tag, value);
    packed.emplace_back(tag, value);
  }
  EXPECT_EQ(entries(buffer), packed);

  std::vector<TlvEntry> first_two;
  for (const TlvEntry& e : tlv_iter(buffer)) {
    first_two.push_back(e);
    if (first_two.size() == 2) break;
  }
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[1].tag, packed[1].first);
  EXPECT_EQ(first_two[1].value, packed[1].second);
}

}  // namespace
}  // namespace talvenor::devices
