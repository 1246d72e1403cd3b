#include "devices/protocol/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

#include "core/cbor.h"
#include "devices/protocol/ctap2_client.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices::commands {
namespace {

// Each table lists distinct values under distinct names, and every listed value
// converts back to its own member.
template <class E>
void expect_consistent_table(std::size_t expected_size) {
  const auto table = members<E>();
  EXPECT_EQ(table.size(), expected_size) << EnumTable<E>::type_name;
  std::set<int> values;
  std::set<std::string_view> names;
  for (const auto& m : table) {
    EXPECT_TRUE(values.insert(value(m.value)).second) << m.name;
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    EXPECT_EQ(from_int<E>(value(m.value)), m.value) << m.name;
    EXPECT_EQ(name(m.value), m.name);
  }
}

TEST(VendorCommands, TablesHoldDistinctMembersThatRoundTrip) {
  expect_consistent_table<CtapCommand>(13);
  expect_consistent_table<TalvenorCommand>(5);
  expect_consistent_table<Sc1SubCommand>(6);
  expect_consistent_table<CrashSubCommand>(3);
  expect_consistent_table<FwUpdateSubCommand>(6);
  expect_consistent_table<FwUpdateStatus>(7);
  expect_consistent_table<FwUpdateState>(7);
  expect_consistent_table<TalvenorInfoKey>(16);
  expect_consistent_table<CtapError>(48);
}

TEST(VendorCommands, ConversionAcceptsOnlyMembers) {
  const struct {
    const char* what;
    std::optional<std::string> (*convert)(long long);
    long long input;
    const char* expected;  // member name, or nullptr when the conversion fails
  } cases[] = {
      {"CtapCommand 0x40", [](long long v) -> std::optional<std::string> { return name(from_int<CtapCommand>(v)); },
       0x40, "BIO_ENROLLMENT_PREVIEW"},
      {"CtapCommand 0x03", [](long long v) -> std::optional<std::string> { return name(from_int<CtapCommand>(v)); },
       0x03, nullptr},
      {"CtapError 0", [](long long v) -> std::optional<std::string> { return name(from_int<CtapError>(v)); }, 0,
       "SUCCESS"},
      {"CtapError 0x17", [](long long v) -> std::optional<std::string> { return name(from_int<CtapError>(v)); },
       0x17, nullptr},
      {"Sc1 5", [](long long v) -> std::optional<std::string> { return name(from_int<Sc1SubCommand>(v)); }, 5,
       nullptr},
      {"Sc1 6", [](long long v) -> std::optional<std::string> { return name(from_int<Sc1SubCommand>(v)); }, 6,
       "FACTORY_RESET"},
      {"Crash 0", [](long long v) -> std::optional<std::string> { return name(from_int<CrashSubCommand>(v)); }, 0,
       nullptr},
      {"FwUpdateSubCommand 0",
       [](long long v) -> std::optional<std::string> { return name(from_int<FwUpdateSubCommand>(v)); }, 0, nullptr},
      {"FwUpdateStatus 7",
       [](long long v) -> std::optional<std::string> { return name(from_int<FwUpdateStatus>(v)); }, 7, nullptr},
      {"FwUpdateStatus 2",
       [](long long v) -> std::optional<std::string> { return name(from_int<FwUpdateStatus>(v)); }, 2, "ERROR"},
      {"FwUpdateState 5", [](long long v) -> std::optional<std::string> { return name(from_int<FwUpdateState>(v)); },
       5, "ERROR"},
      {"FwUpdateState 2", [](long long v) -> std::optional<std::string> { return name(from_int<FwUpdateState>(v)); },
       2, "RECEIVING"},
      {"TalvenorCommand 0x1CB (no byte truncation)",
       [](long long v) -> std::optional<std::string> { return name(from_int<TalvenorCommand>(v)); }, 0x1CB, nullptr},
      {"TalvenorInfoKey -1",
       [](long long v) -> std::optional<std::string> { return name(from_int<TalvenorInfoKey>(v)); }, -1, nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(c.convert(c.input), std::string(c.expected)) << c.what;
    } else {
      EXPECT_THROW(c.convert(c.input), std::invalid_argument) << c.what;
    }
  }
  try {
    from_int<FwUpdateStatus>(7);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "7 is not a valid FwUpdateStatus");
  }
  EXPECT_FALSE(try_from_int<Sc1SubCommand>(5));
}

TEST(VendorCommands, AliasesEqualTheirMemberAndAreNotListed) {
  EXPECT_EQ(CtapCommand::VENDOR_FIRST, CtapCommand::BIO_ENROLLMENT_PREVIEW);
  EXPECT_EQ(name(CtapCommand::VENDOR_FIRST), "BIO_ENROLLMENT_PREVIEW");
  EXPECT_EQ(CtapError::OK, CtapError::SUCCESS);
  EXPECT_EQ(name(CtapError::OK), "SUCCESS");
  for (const auto& m : members<CtapError>()) EXPECT_NE(m.name, "OK");
  for (const auto& m : members<CtapCommand>()) EXPECT_NE(m.name, "VENDOR_FIRST");
}

TEST(VendorCommands, FlatNamesAreTheMembersThemselves) {
  static_assert(std::is_same_v<std::remove_cv_t<decltype(CTAP_FW_UPDATE)>, TalvenorCommand>);
  static_assert(std::is_same_v<std::remove_cv_t<decltype(FW_UPDATE_STATUS_ERROR)>, FwUpdateStatus>);
  static_assert(std::is_same_v<std::remove_cv_t<decltype(INFO_KEY_BATTERY_CHARGING)>, TalvenorInfoKey>);
  EXPECT_EQ(name(CTAP_FW_UPDATE), "FW_UPDATE");
  EXPECT_EQ(value(CTAP_FW_UPDATE), 0xCB);
  EXPECT_EQ(value(FW_UPDATE_STATUS_ERROR), 2);
  EXPECT_EQ(value(FwUpdateState::ERROR), 5);
  EXPECT_EQ(value(INFO_KEY_BATTERY_CHARGING), 16);
  EXPECT_EQ(name(CTAP_SC1_DEEP_SLEEP), "DEEP_SLEEP");
  EXPECT_EQ(name(CTAP_CRASH_P1_INJECT), "INJECT");
}

TEST(VendorCommands, StatusNamesAgreeWithTheCtap2Client) {
  for (const auto& m : members<CtapError>()) {
    const std::string client = ctap_status_name(value(m.value));
    if (client.rfind("0x", 0) == 0) continue;  // the client leaves the range markers unnamed
    EXPECT_EQ(client, m.name) << int(value(m.value));
  }
}

TEST(VendorCommands, FeatureWordsSetIndependentBits) {
  const std::uint32_t all[] = {API_FEATURE_CRASH_REPORT, API_FEATURE_FW_PUSH, API_FEATURE_BIG_CBOR,
                               API_FEATURE_BIG_CBOR_ECHO, API_FEATURE_ADV_RING, API_FEATURE_BRIDGE_SETTINGS,
                               API_FEATURE_BATTERY_INFO};
  const struct {
    std::uint64_t word;
    std::set<std::uint32_t> present;
  } cases[] = {
      {0x03, {API_FEATURE_CRASH_REPORT, API_FEATURE_FW_PUSH}},
      {0x40, {API_FEATURE_BATTERY_INFO}},
      {0x00, {}},
      {0x7F, {all, all + 7}},
  };
  for (const auto& c : cases) {
    for (auto bit : all) EXPECT_EQ(has_api_feature(c.word, bit), c.present.count(bit) == 1) << c.word << " " << bit;
  }
}

TEST(VendorCommands, MembersTravelAsOneByteCommandAndBareCborInteger) {
  const struct {
    TalvenorCommand cmd;
    std::uint8_t sub;
    std::string wire;
  } cases[] = {
      {CTAP_CRASH_MANAGE, value(CTAP_CRASH_P1_READ), "\xCA\x01"},
      {CTAP_FACTORY_SCREEN_SC1, value(CTAP_SC1_DISABLE), std::string("\xC7\x00", 2)},
      {CTAP_GET_TALVENOR_INFO, 0, std::string("\xC9\x00", 2)},
  };
  for (const auto& c : cases) {
    testing::ScriptedCtapDevice dev;
    Ctap2 ctap(dev);
    ctap.send_cbor(value(c.cmd), core::cbor::Value(c.sub));
    EXPECT_EQ(dev.payloads(), std::vector<std::string>{c.wire}) << name(c.cmd);
  }
}

}  // namespace
}  // namespace talvenor::devices::commands
