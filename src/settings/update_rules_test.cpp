#include "settings/update_rules.h"

#include <gtest/gtest.h>

namespace talvenor::settings::update_rules {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(UpdateRules, StrayKeys) {
  EXPECT_TRUE(stray_keys(J("[1]")).empty());
  EXPECT_TRUE(stray_keys(J("\"mode\"")).empty());
  EXPECT_TRUE(stray_keys(Json()).empty());
  EXPECT_EQ(stray_keys(J(R"({"zeta": 1, "mode": "x", "Mode": 2, "alpha": null, "beta": false})")),
            (std::vector<std::string>{"Mode", "beta", "zeta"}));
}

TEST(UpdateRules, StrayTextAgreesInNumber) {
  EXPECT_EQ(stray_text("fw_policy", {"mdoe"}),
            "names 'mdoe' in fw_policy, which is not one of its keys (mode, target_version, channel_url)");
  EXPECT_EQ(stray_text("durer_update_policy", {"a", "it's"}),
            "names 'a', \"it's\" in durer_update_policy, which are not among its keys (mode, target_version, "
            "channel_url)");
}

TEST(UpdateRules, Unreadable) {
  const Json stated = J(R"({"mode": "hold"})");
  EXPECT_EQ(unreadable(nullptr, "broken", std::nullopt), "broken");
  EXPECT_EQ(unreadable(Json::object(), "broken", std::nullopt), "broken");
  EXPECT_EQ(unreadable(stated, "broken", std::nullopt), std::nullopt);
  EXPECT_EQ(unreadable(stated, "broken", "stray"), "stray");
  EXPECT_EQ(unreadable(nullptr, "", std::nullopt), std::nullopt);
  EXPECT_EQ(unreadable(nullptr, std::nullopt, "stray"), "stray");
}

struct HalfCase {
  const char* section;
  const char* stated;
  const char* policy;
  std::optional<std::string> expected;
};

TEST(UpdateRules, HalfStated) {
  const std::vector<HalfCase> cases = {
      {"durer_update_policy", "null", R"({"mode": "pinned"})", std::nullopt},
      {"durer_update_policy", "{}", R"({"mode": "pinned"})", std::nullopt},
      {"durer_update_policy", R"({"target_version": "1.2"})", "{}",
       "a settings document names target_version 1.2 for the durer update policy but no mode, and the mode in "
       "force is unset, not pinned"},
      {"fw_policy", R"({"target_version": 7, "mode": null})", R"({"mode": "latest"})",
       "a settings document names target_version 7 for the bridge firmware policy but no mode, and the mode in "
       "force is 'latest', not pinned"},
      {"fw_policy", R"({"target_version": "1.2"})", R"({"mode": "pinned", "target_version": "1.2"})", std::nullopt},
      {"fw_policy", R"({"channel_url": "x"})", "{}", std::nullopt},
      {"fw_policy", R"({"mode": ""})", R"({"mode": "pinned", "target_version": ""})",
       "the bridge firmware policy a settings document states says pinned but names no target_version"},
      {"durer_update_policy", R"({"mode": "pilot"})", R"({"mode": "pilot"})", std::nullopt},
      {"fw_policy", R"({"mode": "pilot"})", R"({"mode": "pilot"})",
       "the bridge firmware policy a settings document states has the mode 'pilot', which is not one of latest, "
       "pinned, hold"},
      {"durer_update_policy", R"({"mode": "x"})", "[1]",
       "the durer update policy a settings document states has the mode None, which is not one of latest, pinned, "
       "hold, pilot"},
      {"fw_policy", R"({"mode": "Hold"})", R"({"mode": "Hold"})",
       "the bridge firmware policy a settings document states has the mode 'Hold', which is not one of latest, "
       "pinned, hold"},
  };
  for (const HalfCase& c : cases)
    EXPECT_EQ(half_stated(c.section, J(c.stated), J(c.policy)), c.expected) << c.section << " " << c.stated;
}

TEST(UpdateRules, UnknownSectionIsTheCallersError) {
  EXPECT_THROW(half_stated("bridge_settings", J(R"({"mode": "x"})"), Json()), std::out_of_range);
  EXPECT_EQ(half_stated("bridge_settings", Json(), Json()), std::nullopt);
}

TEST(UpdateRules, MonitorModeTable) {
  struct Row {
    const char* policy;
    const char* durer;
    const char* firmware;
  };
  const Row rows[] = {
      {R"({"mode": "hold"})", "hold", "hold"},
      {R"({"mode": "latest"})", "latest", "latest"},
      {R"({"mode": "pinned", "target_version": "2.0"})", "pinned", "pinned"},
      {R"({"mode": "pinned", "target_version": ""})", "latest", "hold"},
      {R"({"mode": "pilot"})", "latest", "hold"},
      {R"({})", "latest", "hold"},
      {R"({"mode": null})", "latest", "hold"},
      {R"({"mode": 3})", "latest", "hold"},
      {"null", "latest", "hold"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(monitor_mode(DURER, J(r.policy)), r.durer) << r.policy;
    EXPECT_EQ(monitor_mode(FIRMWARE, J(r.policy)), r.firmware) << r.policy;
  }
}

TEST(UpdateRules, Decide) {
  EXPECT_EQ(decide(FIRMWARE, Json()), (Decision{"hold", std::nullopt}));
  EXPECT_EQ(decide(DURER, Json()), (Decision{"latest", std::nullopt}));
  EXPECT_EQ(decide(DURER, Json(), nullptr, "damaged"), (Decision{"hold", "damaged"}));
  const Decision pilot = decide(FIRMWARE, J(R"({"mode": "pilot"})"), J(R"({"mode": "pilot"})"));
  EXPECT_EQ(pilot.mode, "hold");
  ASSERT_TRUE(pilot.reason);
  EXPECT_NE(pilot.reason->find("which is not one of latest, pinned, hold"), std::string::npos);
  EXPECT_EQ(decide(DURER, J(R"({"mode": "pilot"})"), J(R"({"mode": "pilot"})")), (Decision{"latest", std::nullopt}));
  // Strays hold updates even when the section is stated.
  EXPECT_EQ(decide(DURER, J(R"({"mode": "latest"})"), J(R"({"mode": "latest"})"), std::nullopt, "strays"),
            (Decision{"hold", "strays"}));
}

TEST(UpdateRules, FirmwarePolicyInForce) {
  struct Row {
    const char* envelope;
    const char* expected;
  };
  const Row rows[] = {
      {"[1]", "{}"},
      {R"({"fw_policy": {"mode": "latest"}, "bridge_settings": {"firmware_policy": {"mode": "hold"}}})",
       R"({"mode": "latest"})"},
      {R"({"fw_policy": {}, "bridge_settings": {"firmware_policy": {"mode": "pinned", "channel_url": "old"},
           "update_channel_url": "https://c"}})",
       R"({"mode": "pinned", "channel_url": "https://c"})"},
      {R"({"bridge_settings": {"update_channel_url": "https://c"}})", "{}"},
      {R"({"bridge_settings": {"firmware_policy": null, "update_channel_url": "https://c"}})",
       R"({"channel_url": "https://c"})"},
      {R"({"bridge_settings": {"firmware_policy": "x", "update_channel_url": ""}})", "{}"},
      {R"({"fw_policy": [1], "bridge_settings": {"firmware_policy": {"mode": "hold"}}})", R"({"mode": "hold"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(firmware_policy_in_force(J(r.envelope)), J(r.expected)) << r.envelope;
}

}  // namespace
}  // namespace talvenor::settings::update_rules
