/*
 * Checks how the cloud-sync settings are picked from the policy key, the agent key and the
 * defaults, together with the source texts and log lines that go with them. Tests that need stored
 * values write them to a temporary registry and read them through a new CloudSyncConfig; where a
 * read has to fail, a lambda takes the place of the hive and throws. One difference runs through
 * the tests: a failed read of the switch ends the search undecided, while a failed read of a text
 * value moves on to the next source.
 */
#include "settings/cloud_sync_config.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "platform/registry_fake.h"

namespace talvenor::settings {
namespace {

using platform::RegistryValue;

const std::string kPolicy(POLICY_REGISTRY_PATH);
const std::string kDurer(DURER_REGISTRY_PATH);
// Spelled out in full instead of being built from the path constants, so that a change to either
// the path or the wording fails here.
const std::string kPolicySource = "Policy registry (SOFTWARE\\Policies\\Talvenor\\Durer)";
const std::string kDurerSource = "Durer registry (SOFTWARE\\Talvenor\\Durer)";

class CloudSyncConfigTest : public ::testing::Test {
 protected:
  // Creates the key before the value and may be called again for the same key: a later call
  // replaces the value, which the tests use to change a setting half way.
  void set(const std::string& key, std::string_view name, const RegistryValue& v) {
    reg_->create_key(platform::HKLM, key);
    reg_->set_value(platform::HKLM, key, name, v);
  }
  // Each call builds a new object over the same hive, so a value set or deleted between two calls
  // is seen by the second.
  CloudSyncConfig config() { return CloudSyncConfig(hive_reader(reg_.shared())); }

  platform::TempRegistry reg_;
  core::logging::ScopedCapture log_{"talvenor_durer.cloud_sync_config"};
};

// Runs a table of raw registry values through _read_enabled. A number is on when it is not zero, a
// text must be a known word or a whole number, and unsupported types or malformed text give kBad
// rather than a guess.
TEST_F(CloudSyncConfigTest, ReadsTheSwitchInEveryRegistryType) {
  struct Case {
    std::string name;
    RegistryValue value;
    SwitchReading expected;
  };
  // 1 << 40 has 32 zero low bits, so a reading cut to a DWORD would turn it off. In the two-byte
  // DWORD the nonzero second byte is enough for on, while three big-endian bytes are too few. A
  // 30-digit decimal is beyond 64 bits and still gives on. Blank entries of a multi-string are
  // skipped, so one word among them counts, but two words do not. Binary data of 8 bytes is
  // accepted and of 9 refused. Strings with NUL bytes carry a length, or the literal would end at
  // the first NUL.
  const Case cases[] = {
      {"dword 0", RegistryValue::dword(0), SwitchReading::kOff},
      {"dword 7", RegistryValue::dword(7), SwitchReading::kOn},
      {"dword without data", RegistryValue::raw(platform::REG_DWORD, ""), SwitchReading::kOff},
      {"dword of two bytes", RegistryValue::raw(platform::REG_DWORD, std::string("\x00\x01", 2)), SwitchReading::kOn},
      {"qword above bit 31", RegistryValue::qword(1ull << 40), SwitchReading::kOn},
      {"qword 0", RegistryValue::qword(0), SwitchReading::kOff},
      {"big endian 1", RegistryValue::raw(5, std::string("\x00\x00\x00\x01", 4)), SwitchReading::kOn},
      {"big endian 0", RegistryValue::dword_big_endian(0), SwitchReading::kOff},
      {"big endian 3 bytes", RegistryValue::raw(5, std::string("\x00\x00\x01", 3)), SwitchReading::kBad},
      {"big endian empty", RegistryValue::raw(5, ""), SwitchReading::kBad},
      {"text Enabled", RegistryValue::sz("  Enabled \t"), SwitchReading::kOn},
      {"text OFF", RegistryValue::sz("OFF"), SwitchReading::kOff},
      {"text 0x10", RegistryValue::sz("0x10"), SwitchReading::kOn},
      {"text 0x0", RegistryValue::sz("0x0"), SwitchReading::kOff},
      {"text -3", RegistryValue::sz("-3"), SwitchReading::kOn},
      {"text 1_0", RegistryValue::sz("1_0"), SwitchReading::kOn},
      {"text 010", RegistryValue::sz("010"), SwitchReading::kOn},
      {"text 0b0", RegistryValue::sz("0b0"), SwitchReading::kOff},
      {"text 0o17", RegistryValue::sz("0O17"), SwitchReading::kOn},
      {"text 1.0", RegistryValue::sz("1.0"), SwitchReading::kBad},
      {"text 1__0", RegistryValue::sz("1__0"), SwitchReading::kBad},
      {"text empty", RegistryValue::sz(""), SwitchReading::kBad},
      {"text maybe", RegistryValue::sz("maybe"), SwitchReading::kBad},
      {"huge decimal", RegistryValue::sz("123456789012345678901234567890"), SwitchReading::kOn},
      {"huge zero", RegistryValue::sz("0x" + std::string(40, '0')), SwitchReading::kOff},
      {"huge bad", RegistryValue::sz("1234567890123456789012345678z"), SwitchReading::kBad},
      {"text up to NUL", RegistryValue::raw(platform::REG_SZ, std::string("on\0junk", 7)), SwitchReading::kOn},
      {"expand_sz not expanded", RegistryValue::expand_sz("%ON%"), SwitchReading::kBad},
      {"expand_sz yes", RegistryValue::expand_sz("yes"), SwitchReading::kOn},
      {"multi one of blanks", RegistryValue::multi_sz({"", "on", "   "}), SwitchReading::kOn},
      {"multi two", RegistryValue::multi_sz({"on", "off"}), SwitchReading::kBad},
      {"multi none", RegistryValue::multi_sz({}), SwitchReading::kBad},
      {"binary 01 00", RegistryValue::binary(std::string("\x01\x00", 2)), SwitchReading::kOn},
      {"binary 8 zeros", RegistryValue::binary(std::string(8, '\0')), SwitchReading::kOff},
      {"binary 9 bytes", RegistryValue::binary(std::string(9, '\x01')), SwitchReading::kBad},
      {"binary empty", RegistryValue::binary(""), SwitchReading::kBad},
      {"none type", RegistryValue::none("\x01"), SwitchReading::kBad},
      {"link type", RegistryValue::link("1"), SwitchReading::kBad},
      {"unknown type", RegistryValue::raw(99, "1"), SwitchReading::kBad},
  };
  // Each case overwrites the same value under the agent key, so no case depends on the one before.
  for (const auto& c : cases) {
    set(kDurer, CLOUD_SYNC_ENABLED_VALUE, c.value);
    EXPECT_EQ(config()._read_enabled(kDurer), c.expected) << c.name;
  }
  // Only the agent key was written, so the policy key still reads as missing: _read_enabled looks
  // at the one key it is given and does not fall back.
  EXPECT_EQ(config()._read_enabled(kPolicy), SwitchReading::kNotFound);
  EXPECT_EQ(config()._read_enabled("SOFTWARE\\Nowhere"), SwitchReading::kNotFound);
}

TEST_F(CloudSyncConfigTest, UsesDefaultsWhenNeitherKeyExists) {
  auto c = config();
  EXPECT_EQ(c._get_cloud_sync_state(), (CloudSyncState{true, "default value"}));
  ConfigSummary s = c.get_config_summary();
  // Fields are filled by position, value before source for each setting, so reordering
  // ConfigSummary breaks this comparison.
  EXPECT_EQ(s, (ConfigSummary{true, "default value", std::string(DEFAULT_CLOUD_SYNC_URL), "default value",
                              "INFO", "default value"}));
  // Compares the dumped text, so the order and spelling of the keys are fixed along with the
  // values.
  EXPECT_EQ(s.to_json().dump(),
            R"({"cloud_sync_enabled":true,"cloud_sync_enabled_source":"default value",)"
            R"("cloud_sync_url":"https://qdm.talvenor.invalid/api/","cloud_sync_url_source":"default value",)"
            R"("log_level":"INFO","log_level_source":"default value"})");
  // The log spells the switch as True or False, unlike the true of the JSON record.
  EXPECT_TRUE(log_.contains("CloudSyncEnabled = True from default value (not found in registry)"));
  EXPECT_TRUE(log_.contains("LogLevel = INFO from default value (not found in registry)"));
  EXPECT_TRUE(DEFAULT_CLOUD_SYNC_URL.ends_with("/api/"));
  EXPECT_TRUE(DEFAULT_FIRMWARE_UPDATE_URL.ends_with("/Firmware/STABLE/"));
}

TEST_F(CloudSyncConfigTest, PolicyKeyDecidesTheSwitchWheneverItHoldsTheValue) {
  set(kPolicy, CLOUD_SYNC_ENABLED_VALUE, RegistryValue::dword(0));
  set(kDurer, CLOUD_SYNC_ENABLED_VALUE, RegistryValue::dword(1));
  // Both keys hold the value and disagree: 0 under policy wins over 1 under the agent key.
  EXPECT_EQ(config()._get_cloud_sync_state(), (CloudSyncState{false, kPolicySource}));
  EXPECT_TRUE(log_.contains("CloudSyncEnabled = False from " + kPolicySource));

  // A policy value that cannot be understood is OFF; the agent key is not read.
  set(kPolicy, CLOUD_SYNC_ENABLED_VALUE, RegistryValue::sz("perhaps"));
  // The reason is added to the source text, so an OFF caused by a bad value can be told from a 0
  // that was stored.
  EXPECT_EQ(config()._get_cloud_sync_state(),
            (CloudSyncState{false, kPolicySource + ": unreadable CloudSyncEnabled - treated as OFF"}));

  // Policy key without the value: the agent key decides.
  reg_->delete_value(platform::HKLM, kPolicy, CLOUD_SYNC_ENABLED_VALUE);
  set(kDurer, CLOUD_SYNC_ENABLED_VALUE, RegistryValue::sz("yes"));
  // Deleting the value leaves the policy key itself in place, so here a missing value, not a
  // missing key, sends the search on.
  EXPECT_EQ(config()._get_cloud_sync_state(), (CloudSyncState{true, kDurerSource}));
  EXPECT_EQ(config()._get_cloud_sync_enabled(), (CloudSyncEnabled{true, kDurerSource}));
}

TEST_F(CloudSyncConfigTest, AnUnreadablePolicyKeyLeavesTheSwitchUndecided) {
  // Declared before the config because the lambda records into it by reference.
  std::vector<std::string> reads;
  CloudSyncConfig c([&](std::string_view key, std::string_view name) -> std::optional<RegistryValue> {
    reads.push_back(std::string(key) + "\\" + std::string(name));
    // A policy value may exist behind the refused access; falling through to the 1 below would let
    // the agent key overrule it.
    if (key == POLICY_REGISTRY_PATH) throw platform::RegistryAccessDenied("Access is denied");
    return RegistryValue::dword(1);
  });
  const std::string source = kPolicySource + ": CloudSyncEnabled could not be read";
  // None is kept apart from false, so a caller can tell an undecided switch from one that is off.
  EXPECT_EQ(c._get_cloud_sync_state(), (CloudSyncState{std::nullopt, source}));
  EXPECT_EQ(reads.size(), 1u);  // the agent key was not consulted
  // The same failure through the other getter: none becomes false and the source gains a suffix
  // saying so. This call reads again, so it has to come after the count of reads.
  EXPECT_EQ(c._get_cloud_sync_enabled(), (CloudSyncEnabled{false, source + " - treated as OFF"}));
  EXPECT_EQ(log_.messages().size(), 0u);  // nothing logged here; the gate reports it

  // Any other failure counts the same; "not found" thrown by a reader does not.
  CloudSyncConfig other([](std::string_view key, std::string_view) -> std::optional<RegistryValue> {
    // A thrown RegistryNotFound equals an empty result, so the search goes on to the agent key,
    // and it is that key's failure the source text names.
    if (key == POLICY_REGISTRY_PATH) throw platform::RegistryNotFound("gone");
    throw platform::RegistryError("disk I/O error");
  });
  EXPECT_EQ(other._get_cloud_sync_state(),
            (CloudSyncState{std::nullopt, kDurerSource + ": CloudSyncEnabled could not be read"}));
}

TEST_F(CloudSyncConfigTest, TextValuesMustBeRegSzAndAreTrimmed) {
  set(kPolicy, CLOUD_SYNC_URL_VALUE, RegistryValue::expand_sz("https://policy.test/api/"));
  set(kDurer, CLOUD_SYNC_URL_VALUE, RegistryValue::sz("  https://durer.test/api  "));
  // The policy value has the wrong type and is skipped, so the agent value wins; it loses its
  // outer blanks but gains no trailing slash.
  EXPECT_EQ(config()._get_cloud_sync_url(), (SourcedText{"https://durer.test/api", kDurerSource}));
  auto warnings = log_.handler().messages_at(core::logging::WARNING);
  // ASSERT ends the test if the list is empty, before warnings[0] is read.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Registry value " + kPolicy + "\\CloudSyncUrl has unexpected type 2");
  EXPECT_TRUE(log_.contains("CloudSyncUrl = https://durer.test/api from " + kDurerSource));

  // Blanks only count as missing.
  set(kPolicy, CLOUD_SYNC_URL_VALUE, RegistryValue::sz("   "));
  EXPECT_EQ(config()._get_cloud_sync_url().source, kDurerSource);
  reg_->delete_value(platform::HKLM, kDurer, CLOUD_SYNC_URL_VALUE);
  // With the agent value deleted as well, the blank policy text leads past both keys to the
  // default.
  EXPECT_EQ(config()._get_cloud_sync_url(), (SourcedText{std::string(DEFAULT_CLOUD_SYNC_URL), "default value"}));

  // The log level keeps its case and is not checked.
  set(kPolicy, LOG_LEVEL_VALUE, RegistryValue::sz(" debug "));
  EXPECT_EQ(config()._get_log_level(), (SourcedText{"debug", kPolicySource}));
  set(kPolicy, LOG_LEVEL_VALUE, RegistryValue::dword(10));
  // A DWORD is not REG_SZ and the agent key holds no level, so both keys are passed over.
  EXPECT_EQ(config().get_log_level(), "INFO");
}

TEST_F(CloudSyncConfigTest, AFailedTextReadIsLoggedAndTheNextSourceUsed) {
  // The reader fails for the policy key only, so getting WARNING back shows that the search went
  // on.
  CloudSyncConfig c([](std::string_view key, std::string_view) -> std::optional<RegistryValue> {
    if (key == POLICY_REGISTRY_PATH) throw platform::RegistryError("database is locked");
    return RegistryValue::sz("WARNING");
  });
  EXPECT_EQ(c._get_log_level(), (SourcedText{"WARNING", kDurerSource}));
  auto errors = log_.handler().messages_at(core::logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Error reading registry " + kPolicy + "\\LogLevel: database is locked");
}

TEST_F(CloudSyncConfigTest, SummaryReadsTheRegistryAtEveryCall) {
  set(kDurer, CLOUD_SYNC_ENABLED_VALUE, RegistryValue::dword(1));
  // One object serves both summaries; a value kept from the first call would leave the switch on
  // after the DWORD changes from 1 to 0.
  auto c = config();
  EXPECT_TRUE(c.get_config_summary().cloud_sync_enabled);
  set(kDurer, CLOUD_SYNC_ENABLED_VALUE, RegistryValue::dword(0));
  ConfigSummary s = c.get_config_summary();
  EXPECT_FALSE(s.cloud_sync_enabled);
  // The source stays the agent key: 0 is a found value, not a missing one that would bring back
  // the default of true.
  EXPECT_EQ(s.cloud_sync_enabled_source, kDurerSource);
}

}  // namespace
}  // namespace talvenor::settings
