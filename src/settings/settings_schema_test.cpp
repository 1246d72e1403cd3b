/*
 * Checks the settings table through its public functions: its size and order, the grouping, the
 * queries by section, and chosen defaults, limits, presets and texts. Many expectations are exact
 * counts, so adding, moving or removing a row means updating several tests together. The tests
 * only read the shared static table and can run in any order.
 */
#include "settings/settings_schema.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace talvenor::settings::settings_schema {
namespace {

using Json = nlohmann::ordered_json;

// Looks up by section and key together, because "mode" alone occurs in three sections. A missing
// record throws, which GoogleTest reports as a failure of that test, so callers can use the
// returned reference without a check.
const Field& find(std::string_view section, std::string_view key) {
  for (const Field& f : FIELDS())
    if (f.section == section && f.key == key) return f;
  throw std::out_of_range(std::string(section) + "." + std::string(key));
}

// Turns record pointers into their keys, in the same order, so a single comparison covers both
// content and order.
std::vector<std::string> keys_of(const std::vector<const Field*>& fields) {
  std::vector<std::string> out;
  for (const Field* f : fields) out.push_back(f->key);
  return out;
}

TEST(SettingsSchema, TableHasFiftyTwoRecordsInSectionOrder) {
  // A fatal check, because the loop below indexes the table up to 51 and would read past the end
  // of a shorter one.
  ASSERT_EQ(FIELDS().size(), 52u);
  const std::vector<std::pair<std::string, std::size_t>> runs = {
      {"bridge_settings", 14}, {"credential_provider", 25}, {"fw_policy", 3}, {"durer_update_policy", 3},
      {"machine_settings", 2}, {"badgelink_pairing", 5}};
  std::size_t i = 0;
  // The index i runs on from one section to the next. The run lengths 14, 25, 3, 3, 2 and 5 add up
  // to 52, so each record is compared once, and a row placed in the wrong block fails at its
  // index.
  for (const auto& [section, n] : runs)
    for (std::size_t k = 0; k < n; ++k, ++i) EXPECT_EQ(FIELDS()[i].section, section) << i;
  for (const Field& f : FIELDS()) {
    EXPECT_FALSE(f.readonly) << f.key;
    EXPECT_TRUE(f.kind == BOOL || f.kind == INT || f.kind == FLOAT || f.kind == CHOICE || f.kind == TEXT) << f.key;
    EXPECT_EQ(f.choices.has_value(), f.kind == CHOICE) << f.key;
  }
}

TEST(SettingsSchema, GroupsKeepFirstOccurrenceOrderAndCounts) {
  const auto g = groups();
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"Bridge - interfaces", 3}, {"Bridge - proximity", 3}, {"Bridge - advertisements", 8},
      {"Logon screen", 6},        {"Security", 5},           {"Tiles", 6},
      {"Tile stability", 7},      {"Badge removal", 1},      {"Firmware", 3},
      {"Durer updates", 3},       {"Cloud", 2},              {"Pairing without QDM", 5}};
  // Stops the test on a different number of groups, since the loop uses the same index for both
  // lists.
  ASSERT_EQ(g.size(), expected.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(g[i].first, expected[i].first);
    EXPECT_EQ(g[i].second.size(), expected[i].second) << g[i].first;
  }
  // Rows 38 and 39 join "Tile stability" after the row of "Badge removal".
  EXPECT_EQ(g[6].second.back()->key, "credprov_typing_hold_ms");
  EXPECT_EQ(g[7].second.front()->key, "credprov_badge_absent_action");
}

TEST(SettingsSchema, SectionQueries) {
  EXPECT_EQ(keys_of(fields_for("badgelink_pairing")),
            (std::vector<std::string>{"mode", "logon_screen", "require_sealed", "max_days", "time_url"}));
  // A name that is only the beginning of a real section must not match.
  EXPECT_TRUE(fields_for("bridge").empty());
  const auto bk = bridge_keys();
  EXPECT_EQ(bk.size(), 14u);
  EXPECT_FALSE(bk.count("firmware_policy"));
  EXPECT_FALSE(bk.count("update_channel_url"));
  EXPECT_TRUE(bk.count("adv_other_keyframe_interval_sec"));
  EXPECT_EQ(credprov_keys().size(), 25u);
  // The containers are new on every call; the records are the table's own.
  EXPECT_EQ(fields_for("fw_policy").front(), &FIELDS()[39]);
}

TEST(SettingsSchema, RecordsThatShareAKeyDifferBySection) {
  EXPECT_EQ(find("fw_policy", "mode").default_value, Json("hold"));
  EXPECT_EQ(find("durer_update_policy", "mode").default_value, Json("latest"));
  EXPECT_EQ(find("badgelink_pairing", "mode").default_value, Json("remember"));
  // Must hold before the next line, which dereferences the optional.
  ASSERT_TRUE(find("durer_update_policy", "mode").choices);
  EXPECT_EQ(find("durer_update_policy", "mode").choices->size(), 3u);
}

TEST(SettingsSchema, ValueKindsBoundsAndPresets) {
  const Field& owner = find("credential_provider", "credprov_owner_check");
  EXPECT_EQ(owner.default_value, Json(1));
  // The JSON library treats the integer 1 and the float 1.0 as equal, so the comparison above
  // cannot tell them apart and the stored type needs its own check.
  EXPECT_TRUE(owner.default_value.is_number_integer());
  EXPECT_EQ(owner.choices->at(2).value, Json(2));
  EXPECT_EQ(find("credential_provider", "credprov_tile_art").default_value, Json(0));

  const Field& lang = find("credential_provider", "credprov_language");
  EXPECT_EQ(lang.default_value, Json(""));
  EXPECT_EQ(lang.choices->front().value, Json(""));
  EXPECT_EQ(lang.choices->front().label, "Machine default");

  const Field& floor = find("bridge_settings", "harvest_rssi_floor");
  EXPECT_TRUE(floor.default_value.is_null());
  EXPECT_EQ(floor.minimum, Json(-100));
  EXPECT_EQ(floor.maximum, Json(0));
  EXPECT_EQ(find("credential_provider", "credprov_rssi_min").maximum, Json(-1));

  const Field& interval = find("bridge_settings", "adv_keyframe_interval_sec");
  EXPECT_TRUE(interval.minimum.is_number_float());
  EXPECT_EQ(interval.maximum, Json(300.0));
  EXPECT_EQ(interval.unit, "s");

  ASSERT_EQ(DISTANCE_PRESETS().size(), 4u);
  EXPECT_EQ(find("bridge_settings", "rssi_connect_threshold").presets->size(), 4u);
  const auto& fast = *find("bridge_settings", "rssi_fastconnect_threshold").presets;
  EXPECT_EQ(fast[2].label, "Room - in a small room");
  EXPECT_EQ(fast[3].value, Json(0));
  EXPECT_EQ(fast[3].label, "Off - no quick connect");
  const auto& tile = *find("credential_provider", "credprov_rssi_min").presets;
  // The last preset equals the row's minimum, and 0 is absent because the row's maximum is -1.
  EXPECT_EQ(tile[3].value, Json(-100));
  EXPECT_EQ(tile[3].label, "Anywhere - any badge");
}

TEST(SettingsSchema, TextsAndFlags) {
  EXPECT_EQ(find("credential_provider", "credprov_logon_method").automatic,
            "Automatic - follows the old Entra FIDO switch");
  EXPECT_EQ(find("credential_provider", "credprov_auto_start").automatic,
            "Automatic - on when there is a sign-in method");
  EXPECT_TRUE(find("badgelink_pairing", "time_url").advanced);
  EXPECT_EQ(find("badgelink_pairing", "time_url").more,
            "Empty uses Talvenor's time service, time.talvenor.invalid. It is reached through the proxy set for the "
            "agent's service account.");
  EXPECT_EQ(find("fw_policy", "channel_url").help, "");
  EXPECT_EQ(find("machine_settings", "mqtt.settings_push").label, "Receive setting changes at once");
  // Counts over the whole table, so setting or clearing the advanced flag on one row changes the
  // expected number.
  const auto advanced = std::count_if(FIELDS().begin(), FIELDS().end(), [](const Field& f) { return f.advanced; });
  EXPECT_EQ(advanced, 23);
}

}  // namespace
}  // namespace talvenor::settings::settings_schema
