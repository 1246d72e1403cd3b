#include "ui/settings_ui_releases.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace talvenor::ui::settings_ui {
namespace {

Json rows(std::initializer_list<const char*> versions) {
  Json out = Json::array();
  for (const char* v : versions) out.push_back({{"version", v}});
  return out;
}

TEST(SettingsUiReleases, VersionChoicesLabelAgainstTheInstalledVersion) {
  EXPECT_EQ(version_choices(rows({"1.5.0", "1.4.81"}), "1.4.81"),
            (std::vector<Choice>{{"1.5.0", "1.5.0 (newer)"}, {"1.4.81", "1.4.81 (installed)"}}));
  EXPECT_EQ(version_choices(rows({"1.5.0", "1.4.81"}), std::nullopt),
            (std::vector<Choice>{{"1.5.0", "1.5.0"}, {"1.4.81", "1.4.81"}}));
  EXPECT_EQ(version_choices(rows({"1.4.0", "1.3.9"}), "1.4"),
            (std::vector<Choice>{{"1.4.0", "1.4.0 (installed)"}, {"1.3.9", "1.3.9 (older)"}}));
  // Rows without a version are left out; a null list has none.
  EXPECT_EQ(version_choices(Json{{{"version", ""}}, {{"version", nullptr}}, Json::object()}, "1.0").size(), 0u);
  EXPECT_TRUE(version_choices(nullptr, "1.0").empty());
  for (const Json& bad : {Json("text"), Json{7}, Json{{{"version", 1.5}}}}) {
    EXPECT_THROW(version_choices(bad, "1.0"), std::invalid_argument) << bad.dump();
  }
}

TEST(SettingsUiReleases, NotRecommendedIsTheExactText) {
  for (const Json& v : {Json("1.4.81"), Json("1.4.81+7"), Json(" 1.4.81 ")}) EXPECT_TRUE(_not_recommended(v)) << v;
  for (const Json& v : {Json("01.4.81"), Json("1.4.80"), Json(nullptr), Json("1.4.81.0")}) {
    EXPECT_FALSE(_not_recommended(v)) << v;
  }
}

TEST(SettingsUiReleases, BridgeChoicesOfTheRunningLine) {
  const BridgeChoices worked = bridge_version_choices(rows({"2.0.1", "1.4.81", "1.4.82", "1.4.79"}), "1.4.80");
  EXPECT_EQ(worked.choices, (std::vector<Choice>{{"1.4.81", "1.4.81 (newer) (not recommended)"},
                                                 {"1.4.82", "1.4.82 (newer)"},
                                                 {"1.4.79", "1.4.79 (older)"}}));
  EXPECT_EQ(worked.select, "1.4.82 (newer)");
  EXPECT_EQ(worked.hidden, 1);

  const BridgeChoices placeholder = bridge_version_choices(rows({"1.4.81", "1.4.79"}), "1.4.81");
  EXPECT_EQ(placeholder.select, "1.4.81 (installed) (not recommended)");
  const BridgeChoices unknown = bridge_version_choices(rows({"1.4.81", "2.0.0", "1.4.79"}), std::nullopt);
  EXPECT_EQ(unknown.select, "2.0.0");
  EXPECT_EQ(unknown.hidden, 0);
  EXPECT_EQ(bridge_version_choices(Json::array(), "1.4.80"), (BridgeChoices{{}, "", 0}));
}

TEST(SettingsUiReleases, NewestNewerBuildAndWhereElse) {
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.85"}), std::nullopt), std::nullopt);
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.85"}), "x.4"), std::nullopt);
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.81"}), "1.4.80"), std::nullopt);
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.82", "2.0.0", "1.4.90", "1.4.90.0", "1.4.85"}), "1.4.80"), "1.4.90");

  const Json both = {{"BETA", rows({"1.4.85"})}, {"ALPHA", rows({"1.4.85", "1.4.81"})}};
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", both),
            "Nothing newer on STABLE. Newest for this bridge: 1.4.85 on BETA.");
  const Json alpha_newer = {{"BETA", rows({"1.4.85"})}, {"ALPHA", rows({"1.4.86"})}};
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", alpha_newer),
            "Nothing newer on STABLE. Newest for this bridge: 1.4.86 on ALPHA.");
  const Json nothing = {{"BETA", Json::array()}, {"ALPHA", rows({"1.4.70"})}, {"STABLE", rows({"1.4.99"})}};
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", nothing), "Nothing newer on STABLE, BETA or ALPHA.");
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", Json::object()), "Nothing newer on STABLE.");
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", {{"BETA", nullptr}}), "Nothing newer on STABLE.");
  EXPECT_EQ(newer_elsewhere_hint("BETA", "1.4.80", {{"STABLE", Json::array()}}), "Nothing newer on BETA or STABLE.");
  const Json all = {{"STABLE", Json::array()}, {"BETA", Json::array()}, {"ALPHA", Json::array()}};
  EXPECT_EQ(newer_elsewhere_hint("DEV", "1.4.80", all), "Nothing newer on DEV, STABLE, BETA or ALPHA.");
  EXPECT_THROW(newer_elsewhere_hint("STABLE", "1.4.80", Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
