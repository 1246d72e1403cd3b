/*
 * Checks the cache through its public setters and getters, against a fake registry and captured
 * log lines. The tests cover three things: how the layers combine over the console document, how
 * an MQTT credential survives documents that lack it, and when sections are shared or copied. Held
 * document, registry layer and session layer are process-wide state, so the fixture resets all
 * three around each test. Registry text takes effect through a refresh after it is written.
 */
#include "settings/settings_cache.h"

#include "core/logging_fake.h"
#include "settings/local_overrides.h"
#include <functional>
#include <vector>

#include "platform/registry_fake.h"
#include "settings/registry_settings.h"

#include <gtest/gtest.h>

namespace talvenor::settings::settings_cache {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Reads the document beneath the layers, so a test can tell what was stored from what the
// effective view shows.
Json held() {
  const auto doc = get_qdm_settings();
  return doc ? doc->to_json() : Json();
}

class SettingsCacheTest : public ::testing::Test {
 protected:
  // Reset before as well as after, so a test does not depend on what ran earlier in the same
  // process.
  void SetUp() override {
    reset_for_tests();
    registry_settings::reset_for_tests();
    local_overrides::reset_for_tests();
  }
  void TearDown() override {
    reset_for_tests();
    registry_settings::reset_for_tests();
    local_overrides::reset_for_tests();
  }
  // Writes the machine document and then refreshes; the value has to be in the registry before the
  // refresh reads it.
  void put_local(std::string_view text) {
    hive_->create_key(platform::HKLM, registry_settings::LOCAL_KEY)
        .set_value(registry_settings::VALUE_NAME, platform::RegistryValue::sz(text));
    registry_settings::refresh();
  }
  // Members are built before SetUp and destroyed after TearDown, so the fake registry is in place
  // during both resets.
  platform::TempRegistry hive_{true};
  core::logging::ScopedCapture cap_{"talvenor_durer.settings_cache"};
};

TEST_F(SettingsCacheTest, NothingHeldAndNoLayersIsAbsent) {
  EXPECT_FALSE(get_qdm_settings());
  EXPECT_FALSE(get_effective_settings());
  EXPECT_EQ(get_effective_settings_json(), Json());
  EXPECT_FALSE(get_effective_fw_policy());
  // A layer alone is enough for an effective view: with no console document held, the registry
  // document becomes the whole result.
  put_local(R"({"fw_policy": {"mode": "hold"}})");
  EXPECT_EQ(get_effective_settings_json(), J(R"({"fw_policy": {"mode": "hold"}})"));
  EXPECT_EQ(get_effective_fw_policy(), J(R"({"mode": "hold"})"));
}

TEST_F(SettingsCacheTest, LayersAreLaidOverTheConsoleDocumentLowestFirst) {
  set_effective_settings(J(R"({"fw_policy": {"mode": "latest", "channel_url": "qdm"}, "version": 4,
                               "credential_provider": {"credprov_enabled": false}})"));
  put_local(R"({"fw_policy": {"mode": "pinned", "target_version": "1"}})");
  // The policy document names only target_version, so "2" replaces the local "1", while mode
  // "pinned" stays from the local document and channel_url "qdm" from the console.
  hive_->create_key(platform::HKLM, registry_settings::POLICY_KEY)
      .set_value(registry_settings::VALUE_NAME, platform::RegistryValue::sz(R"({"fw_policy": {"target_version": "2"}})"));
  registry_settings::refresh();
  local_overrides::set_overrides(J(R"({"credential_provider": {"credprov_enabled": true}})"));
  EXPECT_EQ(get_effective_settings_json(),
            J(R"({"fw_policy": {"mode": "pinned", "channel_url": "qdm", "target_version": "2"}, "version": 4,
                  "credential_provider": {"credprov_enabled": true}})"));
  // The layers are applied to what a read returns; the held document still says "latest".
  EXPECT_EQ(held()["fw_policy"]["mode"], "latest");
  EXPECT_EQ(get_effective_credential_provider_settings(), J(R"({"credprov_enabled": true})"));
}

TEST_F(SettingsCacheTest, NonMapsDropTheHeldDocument) {
  set_effective_settings(J(R"({"fw_policy": {"mode": "latest"}})"));
  set_effective_settings(J("[1]"));
  EXPECT_FALSE(get_qdm_settings());
  // Here the document is an object and is held, but its fw_policy is an array, so only the section
  // getter comes back empty.
  set_effective_settings(J(R"({"fw_policy": [1]})"));
  EXPECT_FALSE(get_effective_fw_policy());
  set_effective_settings(Json());
  EXPECT_FALSE(get_qdm_settings());
}

TEST_F(SettingsCacheTest, SectionGettersReturnCopies) {
  set_effective_settings(J(R"({"bridge_settings": {"fido_bridge_enabled": true}})"));
  // The getter's copy is changed below, and a second read must still show the held value, true.
  std::optional<Json> bs = get_effective_bridge_settings();
  ASSERT_TRUE(bs);
  (*bs)["fido_bridge_enabled"] = false;
  EXPECT_EQ(get_effective_bridge_settings(), J(R"({"fido_bridge_enabled": true})"));
  EXPECT_FALSE(get_effective_machine_settings());
  EXPECT_FALSE(get_effective_durer_update_policy());
}

TEST_F(SettingsCacheTest, CredentialIsCarriedForwardAndTheWarningLoggedOncePerPeriod) {
  set_effective_settings(J(R"({"machine_settings": {"mqtt": {"host": "h", "jwt_token": "tok-1"}}})"));
  // The token is present but empty, one of two ways of withholding it; the document with host "h3"
  // below leaves the member out altogether.
  const Json withheld = J(R"({"machine_settings": {"mqtt": {"host": "h2", "jwt_token": ""}}})");
  set_effective_settings(withheld);
  EXPECT_EQ(held()["machine_settings"]["mqtt"], J(R"({"host": "h2", "jwt_token": "tok-1"})"));
  // The caller's own Json keeps its empty token, as the credential is put into the cache's
  // document only.
  EXPECT_EQ(withheld["machine_settings"]["mqtt"]["jwt_token"], "");
  // The second withheld document takes tok-1 from the first, which had itself received it by
  // carry-forward, so the credential lasts over any number of such documents.
  set_effective_settings(J(R"({"machine_settings": {"mqtt": {"host": "h3"}}})"));
  EXPECT_EQ(held()["machine_settings"]["mqtt"]["jwt_token"], "tok-1");
  // Two withheld documents in a row, yet one warning, because the carrying flag was already set
  // for the second.
  EXPECT_EQ(cap_.handler().messages_at(core::logging::WARNING).size(), 1u);
  EXPECT_TRUE(cap_.contains("MQTT credential withheld by the backend; keeping the one we hold. The agent stays "
                            "connected but cannot renew past this token's expiry -- check the backend credential gate."));

  // tok-2 ends the period and gives the INFO line; tok-3 finds the flag cleared and adds none.
  set_effective_settings(J(R"({"machine_settings": {"mqtt": {"jwt_token": "tok-2"}}})"));
  set_effective_settings(J(R"({"machine_settings": {"mqtt": {"jwt_token": "tok-3"}}})"));
  EXPECT_EQ(cap_.handler().messages_at(core::logging::INFO),
            std::vector<std::string>{"MQTT credential restored by the backend"});
  // The messages may tell of the credential but must not contain it; all tokens used here start
  // with "tok-".
  for (const std::string& m : cap_.messages()) EXPECT_EQ(m.find("tok-"), std::string::npos) << m;
}

TEST_F(SettingsCacheTest, NoMqttBlockOrNoCredentialHeldStoresAsIs) {
  // An mqtt block without a token, and nothing held to fill it: stored as is, with no warning.
  set_effective_settings(J(R"({"machine_settings": {"mqtt": {"host": "h"}}})"));
  EXPECT_EQ(held(), J(R"({"machine_settings": {"mqtt": {"host": "h"}}})"));
  set_effective_settings(J(R"({"machine_settings": {"mqtt": {"jwt_token": "t"}}})"));
  // Without an mqtt block there is no place to carry the held "t" into, so it is dropped together
  // with the old document.
  set_effective_settings(J(R"({"machine_settings": {"other": 1}})"));
  EXPECT_EQ(held(), J(R"({"machine_settings": {"other": 1}})"));
  set_effective_settings(J(R"({"fw_policy": {}})"));
  EXPECT_EQ(held(), J(R"({"fw_policy": {}})"));
  EXPECT_EQ(cap_.messages().size(), 0u);
}

TEST_F(SettingsCacheTest, CarryForwardFailureStoresTheDocumentUnchanged) {
  // Storing the string succeeds, since nothing was held before it. The failure comes with the next
  // document, when the string is read as the old machine_settings.
  set_effective_settings(J(R"({"machine_settings": "text"})"));
  set_effective_settings(J(R"({"machine_settings": {"mqtt": {"jwt_token": ""}}})"));
  EXPECT_EQ(held(), J(R"({"machine_settings": {"mqtt": {"jwt_token": ""}}})"));
  EXPECT_EQ(cap_.handler().messages_at(core::logging::ERROR),
            std::vector<std::string>{"carry-forward of the MQTT credential failed"});
}

TEST_F(SettingsCacheTest, SectionsStaySharedBetweenReads) {
  set_effective_settings(J(R"({"credential_provider": {"a": 1}, "bridge_settings": {"fido_bridge_enabled": true}})"));
  put_local(R"({"bridge_settings": {"rssi_connect_threshold": -70}})");
  const auto a = get_effective_settings();
  const auto b = get_effective_settings();
  ASSERT_TRUE(a && b);
  // find_shared returns shared pointers, so these comparisons are of addresses: they prove one
  // common value, where equal contents would also pass for copies.
  EXPECT_EQ(a->find_shared("credential_provider"), b->find_shared("credential_provider"));
  EXPECT_EQ(a->find_shared("credential_provider"), get_qdm_settings()->find_shared("credential_provider"));
  // The section touched by the registry layer is a merged value, with the console's key and the
  // added threshold of -70.
  EXPECT_EQ(*a->find("bridge_settings"), J(R"({"fido_bridge_enabled": true, "rssi_connect_threshold": -70})"));
}

// A reader that only reads gets the section as held, shared, while no layer lies over the
// document; a layer over it gives the laid-over value, and a new document its own.
TEST_F(SettingsCacheTest, ASectionIsHandedOutSharedWhileNoLayerCoversIt) {
  EXPECT_EQ(get_effective_section("bridge_settings"), nullptr);
  set_effective_settings(J(R"({"bridge_settings": {"fido_bridge_enabled": true}, "fw_policy": [1]})"));
  const auto a = get_effective_section("bridge_settings");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, J(R"({"fido_bridge_enabled": true})"));
  // Again a comparison of pointers: the same object must come back, not an equal one.
  EXPECT_EQ(get_effective_section("bridge_settings"), a);
  EXPECT_EQ(get_qdm_settings()->find_shared("bridge_settings"), a);
  EXPECT_EQ(get_effective_section("fw_policy"), nullptr);  // not an object
  EXPECT_EQ(get_effective_section("machine_settings"), nullptr);

  // One layer to install and the bridge section expected while it is active.
  struct Case {
    const char* name;
    std::function<void()> layer;
    Json bridge;
  };
  const std::vector<Case> cases = {
      {"machine layer over the section",
       [&] { put_local(R"({"bridge_settings": {"rssi_connect_threshold": -70}})"); },
       J(R"({"fido_bridge_enabled": true, "rssi_connect_threshold": -70})")},
      {"session layer over the section",
       [] { local_overrides::set_overrides(J(R"({"bridge_settings": {"fido_bridge_enabled": false}})")); },
       J(R"({"fido_bridge_enabled": false})")},
      {"session layer over another section",
       [] { local_overrides::set_overrides(J(R"({"credential_provider": {"credprov_enabled": true}})")); },
       J(R"({"fido_bridge_enabled": true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.layer();
    // The third case covers a different section, so the layered path runs but must leave the
    // bridge section's value alone.
    const auto laid = get_effective_section("bridge_settings");
    ASSERT_NE(laid, nullptr);
    EXPECT_EQ(*laid, c.bridge);
    EXPECT_EQ(get_effective_bridge_settings(), c.bridge);
    // Both layers are cleared after each case; otherwise the threshold of -70 from the first would
    // show up in the second.
    local_overrides::reset_for_tests();
    put_local("{}");
  }
  // With the layers gone the reader gets the very pointer from before them.
  EXPECT_EQ(get_effective_section("bridge_settings"), a);
  // The new document brings its own section, while `a` goes on owning the old one.
  set_effective_settings(J(R"({"bridge_settings": {"fido_bridge_enabled": false}})"));
  EXPECT_EQ(*get_effective_section("bridge_settings"), J(R"({"fido_bridge_enabled": false})"));
  EXPECT_EQ(*a, J(R"({"fido_bridge_enabled": true})"));  // what a reader holds does not change
}

}  // namespace
}  // namespace talvenor::settings::settings_cache
