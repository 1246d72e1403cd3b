#include "cloud/durer_v2_config.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::durer_v2 {
namespace {

using platform::RegistryValue;

class DurerV2ConfigTest : public ::testing::Test {
 protected:
  void policy(std::string_view name, const RegistryValue& v) { reg_->create_key(platform::HKLM, _POLICY_PATH).set_value(name, v); }
  void agent(std::string_view name, const RegistryValue& v) { reg_->create_key(platform::HKLM, _DURER_PATH).set_value(name, v); }
  platform::TempRegistry reg_{true};
  testing::ScopedEnv no_override_{std::string(API_BASE_URL_ENV), std::nullopt};
};

TEST_F(DurerV2ConfigTest, EmptyRegistryGivesEveryDefaultAndLogsNoMqttHost) {
  core::logging::ScopedCapture cap(CONFIG_LOGGER);
  Config c = Config::load();
  EXPECT_TRUE(c.cloud_sync_enabled);
  EXPECT_EQ(c.cloud_sync_url, "https://qdm.talvenor.invalid/api/");
  EXPECT_EQ(c.crash_url_prefix, "https://crash.talvenor.invalid/r/");
  EXPECT_EQ(c.mqtt_host, "");
  EXPECT_EQ(c.mqtt_port, 8883);
  EXPECT_EQ(c.mqtt_topic_prefix, "talvenor/durer");
  EXPECT_EQ(c.log_level, "INFO");
  EXPECT_EQ(c.db_name, "durer_v2.db");
  EXPECT_EQ(c.db_max_size_mb, 256);
  EXPECT_TRUE(c.lock_on_badge_disconnect);
  EXPECT_TRUE(c.bridge_settings_auto_apply);
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].event, "config_loaded");
  ASSERT_EQ(recs[0].fields.size(), 6u);
  EXPECT_EQ(recs[0].fields[2].first, "cloud_sync_url_source");
  EXPECT_EQ(recs[0].fields[2].second, "default");
  EXPECT_EQ(recs[0].fields[4].first, "mqtt_host");
  EXPECT_EQ(recs[0].fields[4].second, "(none)");
  EXPECT_EQ(recs[0].fields[5].second, "config");
}

// The second host posts its events to the console every other program of the PC uses: the
// override in the environment before the hive, as its settings, enrollment and MQTT take it,
// and its start line says where the address came from.
TEST_F(DurerV2ConfigTest, TheConsoleOverrideInTheEnvironmentIsTheOneEventsArePostedTo) {
  struct Case {
    std::optional<std::string> policy, agent, env;
    std::string url, source;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "https://qdm.talvenor.invalid/api/", "default"},
      {std::nullopt, "https://agent.invalid/api/", std::nullopt, "https://agent.invalid/api/", "registry"},
      {"https://policy.invalid/api/", "https://agent.invalid/api/", std::nullopt, "https://policy.invalid/api/", "policy"},
      {std::nullopt, std::nullopt, "https://env.invalid/api//", "https://env.invalid/api/",
       "environment TALVENOR_API_BASE_URL"},
      {"https://policy.invalid/api/", std::nullopt, "https://env.invalid/api", "https://env.invalid/api/",
       "environment TALVENOR_API_BASE_URL"},
      {std::nullopt, "https://agent.invalid/api/", "", "https://agent.invalid/api/", "registry"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url + " from " + k.source);
    for (std::string_view key : {_POLICY_PATH, _DURER_PATH}) {
      try {
        reg_->delete_value(platform::HKLM, key, "CloudSyncUrl");
      } catch (const platform::RegistryNotFound&) {  // none set by the case before
      }
    }
    if (k.policy) policy("CloudSyncUrl", RegistryValue::sz(*k.policy));
    if (k.agent) agent("CloudSyncUrl", RegistryValue::sz(*k.agent));
    testing::ScopedEnv env{std::string(API_BASE_URL_ENV), k.env};
    core::logging::ScopedCapture cap(CONFIG_LOGGER);
    const Config c = Config::load();
    EXPECT_EQ(c.cloud_sync_url, k.url);
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_GE(recs[0].fields.size(), 3u);
    EXPECT_EQ(recs[0].fields[1].second, k.url);
    EXPECT_EQ(recs[0].fields[2].second, k.source);
  }
}

TEST_F(DurerV2ConfigTest, PolicyWinsAndValuesOfTheWrongTypeOrBlankFallThrough) {
  policy("CloudSyncEnabled", RegistryValue::dword(0));
  agent("CloudSyncEnabled", RegistryValue::dword(1));
  policy("MqttPort", RegistryValue::sz("1883"));
  agent("MqttPort", RegistryValue::dword(0));
  policy("CloudSyncUrl", RegistryValue::sz("   "));
  agent("CloudSyncUrl", RegistryValue::sz("  https://agent.invalid/api/  "));
  policy("MqttHost", RegistryValue::expand_sz("expand.invalid"));
  agent("MqttHost", RegistryValue::sz("broker.invalid"));
  agent("LogLevel", RegistryValue::sz("debug"));
  agent("MqttTopicPrefix", RegistryValue::qword(5));
  agent("MqttPassword", RegistryValue::sz("s3cret-pass"));
  agent("DbMaxSizeMB", RegistryValue::dword(64));
  core::logging::ScopedCapture cap(CONFIG_LOGGER);
  Config c = Config::load();
  EXPECT_EQ(c.db_max_size_mb, 64);
  EXPECT_FALSE(c.cloud_sync_enabled);
  EXPECT_EQ(c.mqtt_port, 0);
  EXPECT_EQ(c.cloud_sync_url, "https://agent.invalid/api/");
  EXPECT_EQ(c.mqtt_host, "broker.invalid");
  EXPECT_EQ(c.log_level, "DEBUG");
  EXPECT_EQ(c.mqtt_topic_prefix, "talvenor/durer");
  EXPECT_EQ(c.mqtt_password, "s3cret-pass");
  EXPECT_FALSE(cap.contains("s3cret-pass"));
  EXPECT_EQ(c.get_summary().dump().find("s3cret"), std::string::npos);
}

TEST_F(DurerV2ConfigTest, TextEnabledSwitchIsIgnoredAndLevelsAreOnlyUpperCased) {
  policy("CloudSyncEnabled", RegistryValue::sz("0"));
  policy("LogLevel", RegistryValue::sz("verbose"));
  Config c = Config::load();
  EXPECT_TRUE(c.cloud_sync_enabled);
  EXPECT_EQ(c.log_level, "VERBOSE");
  EXPECT_EQ(_read_with_priority("LogLevel", ValueType::string).second, "policy");
  EXPECT_EQ(_read_with_priority("Absent", ValueType::string).second, "default");
}

TEST_F(DurerV2ConfigTest, SummaryCreatesTheDatabaseFolderAndNullsEmptyFields) {
  testing::TempDir dir("durer-v2-config");
  Config c;
  c.db_dir = (dir.path() / "a" / "b").string();
  auto s = c.get_summary();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cloud_sync_enabled", "cloud_sync_url", "log_level", "mqtt_host",
                                             "db_uri", "update_url", "bridge_settings_auto_apply"}));
  EXPECT_TRUE(s["mqtt_host"].is_null());
  EXPECT_TRUE(s["update_url"].is_null());
  EXPECT_EQ(s["db_uri"], "sqlite:///" + c.db_dir + "/durer_v2.db");
  EXPECT_TRUE(std::filesystem::is_directory(c.db_dir));
  EXPECT_EQ(c.db_uri(), s["db_uri"]);

  c.db_dir = (dir.path() / "file" / "x").string();
  dir.write("file", "not a folder");
  EXPECT_THROW(c.db_uri(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace talvenor::cloud::durer_v2
