#include "cloud/durer_v2_settings_cache.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"

namespace talvenor::cloud::durer_v2 {
namespace {

using Json = nlohmann::ordered_json;

class DurerV2SettingsCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { set_effective_settings(nullptr); }
};

TEST_F(DurerV2SettingsCacheTest, NonObjectsHoldNothingAndLogWhetherADocumentIsHeld) {
  core::logging::ScopedCapture cap(SETTINGS_CACHE_LOGGER);
  set_effective_settings(Json{{"machine_settings", {{"mqtt", {{"host", "h"}}}}}});
  for (const Json& v : {Json(nullptr), Json::array({1}), Json("text"), Json(3)}) {
    set_effective_settings(Json{{"bridge_settings", Json::object()}});
    set_effective_settings(v);
    EXPECT_FALSE(get_effective_settings()) << v.dump();
    EXPECT_FALSE(get_effective_bridge_settings()) << v.dump();
    EXPECT_FALSE(get_effective_machine_settings()) << v.dump();
  }
  auto recs = cap.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front().event, "effective_settings_updated");
  EXPECT_EQ(recs.front().fields[0].second, true);
  EXPECT_EQ(recs.back().fields[0].second, false);
  EXPECT_EQ(recs.back().fields.back().first, "module");
  EXPECT_EQ(recs.back().fields.back().second, "settings_cache");
}

TEST_F(DurerV2SettingsCacheTest, SectionsAreReturnedOnlyWhenTheyAreObjects) {
  set_effective_settings(Json::object());
  ASSERT_TRUE(get_effective_settings());
  EXPECT_TRUE(get_effective_settings()->empty());
  EXPECT_FALSE(get_effective_bridge_settings());

  set_effective_settings(Json{{"bridge_settings", Json::object()}, {"machine_settings", Json::array()}});
  ASSERT_TRUE(get_effective_bridge_settings());
  EXPECT_EQ(*get_effective_bridge_settings(), Json::object());
  EXPECT_FALSE(get_effective_machine_settings());

  set_effective_settings(Json{{"machine_settings", "text"}});
  EXPECT_FALSE(get_effective_machine_settings());

  // Nothing of the previous document survives a store.
  set_effective_settings(Json{{"bridge_settings", {{"a", 1}}}});
  set_effective_settings(Json{{"machine_settings", {{"b", 2}}}});
  EXPECT_FALSE(get_effective_bridge_settings());
  EXPECT_EQ((*get_effective_machine_settings())["b"], 2);
}

TEST_F(DurerV2SettingsCacheTest, CallersChangeOnlyTheirOwnCopies) {
  Json doc{{"machine_settings", {{"mqtt", {{"port", 8883}}}}}};
  set_effective_settings(doc);
  doc["extra"] = 1;
  auto got = *get_effective_settings();
  EXPECT_FALSE(got.contains("extra"));
  got["mine"] = true;
  EXPECT_FALSE(get_effective_settings()->contains("mine"));
  auto ms = *get_effective_machine_settings();
  ms["mqtt"] = nullptr;
  EXPECT_EQ((*get_effective_machine_settings())["mqtt"]["port"], 8883);
}

}  // namespace
}  // namespace talvenor::cloud::durer_v2
