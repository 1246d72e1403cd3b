/*
 * Feeds settings groups to build_plan() and compares the returned registry writes, roster entries
 * and warnings with exact expectations. Most cases sit in two tables, one for values that end in
 * the registry and one for roster entries; each row gives a group, the planned value and the lines
 * logged on the way. The remaining tests cover absent, empty and wrongly typed groups, the merge
 * with the older group, and _as_bool() by itself. Log lines are compared as whole lists, so an
 * extra warning fails a test just as a missing one does.
 */
#include "logon/pipe/cp_settings_apply.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"

namespace talvenor::logon::cp_settings_apply {
namespace {

// The value planned for `name` under `key` (the provider key by default).
Json written(const CpSettingsPlan& plan, std::string_view name, std::string_view key = CP3_KEY) {
  // The key has to match as well as the name, because "Language" is planned twice, once under each
  // registry key.
  for (const RegistryWrite& w : plan.registry_writes) {
    if (w.key == key && w.name == name) return w.value;
  }
  // A text that no row expects, so a missing write shows up as a failed comparison that names the
  // gap.
  return Json("<not planned>");
}

// Captures the plan's logger, under the same name that log_line() asks for. Declare it before the
// build_plan() call whose lines are wanted.
struct Logged {
  core::logging::ScopedCapture cap{"talvenor_durer.cp_settings_apply"};
  std::vector<std::string> messages() const { return cap.messages(); }
};

// With neither group present the registry is left alone, yet three roster entries are still
// planned. The dump also pins their order, since Json keeps insertion order.
TEST(CpSettingsPlan, AbsentGroupsPlanNoWritesAndTheThreeRosterEntries) {
  Logged log;
  const CpSettingsPlan plan = build_plan(std::nullopt, std::nullopt);
  EXPECT_TRUE(plan.registry_writes.empty());
  EXPECT_EQ(plan.roster_updates.dump(), R"({"enabled":false,"offer_fido_action":false,"auto_connect_on_select":true})");
  EXPECT_FALSE(plan.enabled());
  EXPECT_TRUE(log.messages().empty());
}

// An empty object is not the same as an absent group: it plans every write with its default, and
// it does so without a warning.
TEST(CpSettingsPlan, EmptyGroupPlansSixteenDefaultWrites) {
  Logged log;
  const CpSettingsPlan plan = build_plan(Json::object());
  std::vector<std::string> got;
  for (const RegistryWrite& w : plan.registry_writes) {
    // The "D:" prefix marks values below DURER_KEY, which keeps the two "Language" entries apart.
    // An empty text dumps as a pair of quotes, hence the trailing "" in the expected list.
    got.push_back((w.key == DURER_KEY ? "D:" : "") + w.name + "=" + w.kind + ":" + w.value.dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "DurerBadgeHints=dword:0", "LogonMethod=dword:0", "AadFidoLogon=dword:0",
                     "AadFidoAutoStart=dword:0", "D:CpFidoNudge=dword:0", "CeremonyRetryAttempts=dword:3",
                     "ReleaseBadgeOnForeignTile=dword:0", "AadFidoOwnerCheck=dword:1",
                     "AutoFidoOnRosterConnect=dword:1", "AutoConnectOnSelect=dword:1",
                     "HintRebuildMinIntervalMs=dword:15000", "TypingHoldMs=dword:0", "TileArt=dword:0",
                     "TileArtStepMs=dword:500", "Language=sz:\"\"", "D:Language=sz:\"\""}));
  // Comparing the dump checks types along with values: the second-based settings come out as 10.0
  // or 0.0, while the signal, tile and hysteresis settings stay whole numbers such as -70, 5 and
  // 6.
  EXPECT_EQ(plan.roster_updates.dump(),
            R"({"enabled":false,"auto_fido_after_connect":false,"offer_fido_action":false,)"
            R"("auto_connect_on_select":true,"rssi_min":-70,"max_tiles":5,"rssi_hysteresis_db":6,)"
            R"("membership_dwell_sec":10.0,"arrival_debounce_sec":0.0,"freshness_sec":10.0,)"
            R"("disconnect_grace_sec":10.0,"name_display":"full","name_from_credential":true,)"
            R"("badge_absent_action":"lock"})");
  EXPECT_TRUE(log.messages().empty());
}

// A group that is not an object must behave like an absent one, with no writes at all, and not
// like an empty one, which would plan sixteen defaults.
TEST(CpSettingsPlan, WrongKindOfGroupIsAbsentWithOneWarning) {
  // The warning names the type in Python's terms: an array is 'list', a text is 'str', a whole
  // number is 'int'.
  const std::pair<Json, std::string> cases[] = {{Json::array({1}), "list"}, {Json("on"), "str"}, {Json(3), "int"}};
  for (const auto& [cp, type] : cases) {
    Logged log;
    const CpSettingsPlan plan = build_plan(cp);
    EXPECT_TRUE(plan.registry_writes.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"cp_settings: credential_provider group is '" + type +
                                                       "', not a dict - treating as absent"});
  }
}

// One provider setting: its registry value (by name and key) and the lines
// logged while reading it.
struct ValueCase {
  // The whole credential_provider group. A braced list of key and value pairs becomes a JSON
  // object here.
  Json cp;
  std::string name;
  // Expected registry value after defaults and caps have been applied.
  Json value;
  // Every line the plan logs, in order; an empty list demands silence.
  std::vector<std::string> logged;
  // Needed only for values below DURER_KEY; the rows that leave it out look under the provider
  // key.
  std::string key = std::string(CP3_KEY);
};

// Settings can influence each other's values, so some rows set two keys, and some repeat a group
// to look at a second value it produces. "smartcard" together with credprov_aad_fido_logon, for
// example, plans LogonMethod 2 in one row and AadFidoLogon 0 in the next.
TEST(CpSettingsPlan, ProviderValues) {
  // Bad input and input that is merely too large end differently. A rebuild interval of 400000 is
  // cut to the cap of 300000, while -5 falls back to the default 15000. Accepted types also differ
  // by setting: the retry count takes the text "2" and even true (as 1), whereas the rebuild
  // interval refuses "15000", 15000.0 and true. A retry count of 9 becomes 5 without a warning.
  const ValueCase cases[] = {
      {{{"credprov_enabled", "true"}}, "DurerBadgeHints", 0, {"cp_settings: unusable bool 'true' - keeping False"}},
      {{{"credprov_enabled", 2}}, "DurerBadgeHints", 1, {}},
      {{{"credprov_logon_method", "smartcard"}, {"credprov_aad_fido_logon", true}}, "LogonMethod", 2, {}},
      {{{"credprov_logon_method", "smartcard"}, {"credprov_aad_fido_logon", true}}, "AadFidoLogon", 0, {}},
      {{{"credprov_logon_method", "AAD_FIDO"}, {"credprov_aad_fido_logon", true}},
       "LogonMethod",
       1,
       {"cp_settings: credprov_logon_method='AAD_FIDO' is not one of none/aad_fido/smartcard - deferring to "
        "credprov_aad_fido_logon"}},
      {{{"credprov_logon_method", "aad_fido"}, {"credprov_fido_nudge", true}},
       "CpFidoNudge",
       0,
       {"cp_settings: credprov_aad_fido_logon and credprov_fido_nudge both set - the nudge stays off"},
       std::string(DURER_KEY)},
      {{{"credprov_logon_method", "aad_fido"}}, "AadFidoAutoStart", 1, {}},
      {{{"credprov_logon_method", "smartcard"}, {"credprov_auto_start", false}}, "AadFidoAutoStart", 0, {}},
      {{{"credprov_fido_nudge", 1}}, "CpFidoNudge", 1, {}, std::string(DURER_KEY)},
      {{{"credprov_ceremony_retry_attempts", 9}}, "CeremonyRetryAttempts", 5, {}},
      {{{"credprov_ceremony_retry_attempts", "2"}}, "CeremonyRetryAttempts", 2, {}},
      {{{"credprov_ceremony_retry_attempts", true}}, "CeremonyRetryAttempts", 1, {}},
      {{{"credprov_ceremony_retry_attempts", -1}},
       "CeremonyRetryAttempts",
       3,
       {"cp_settings: bad credprov_ceremony_retry_attempts -1 (must be >= 0) - keeping the default 3"}},
      {{{"credprov_ceremony_retry_attempts", "2.5"}},
       "CeremonyRetryAttempts",
       3,
       {"cp_settings: bad credprov_ceremony_retry_attempts '2.5' (invalid literal for int() with base 10: '2.5') - "
        "keeping the default 3"}},
      {{{"credprov_owner_check", " 2 "}}, "AadFidoOwnerCheck", 2, {}},
      {{{"credprov_owner_check", 0}}, "AadFidoOwnerCheck", 0, {}},
      {{{"credprov_owner_check", true}},
       "AadFidoOwnerCheck",
       1,
       {"cp_settings: bad credprov_owner_check True - keeping observe (1); expected 0, 1 or 2"}},
      {{{"credprov_owner_check", 3}},
       "AadFidoOwnerCheck",
       1,
       {"cp_settings: bad credprov_owner_check 3 - keeping observe (1); expected 0, 1 or 2"}},
      {{{"credprov_owner_check", nullptr}},
       "AadFidoOwnerCheck",
       1,
       {"cp_settings: bad credprov_owner_check None - keeping observe (1); expected 0, 1 or 2"}},
      {{{"credprov_rebuild_min_interval_ms", 400000}},
       "HintRebuildMinIntervalMs",
       300000,
       {"cp_settings: credprov_rebuild_min_interval_ms 400000 exceeds the 300000 ms cap - using the cap; a longer "
        "floor leaves departed badges on the logon screen"}},
      {{{"credprov_rebuild_min_interval_ms", 15000.0}},
       "HintRebuildMinIntervalMs",
       15000,
       {"cp_settings: bad credprov_rebuild_min_interval_ms 15000.0 - keeping 15000; expected whole milliseconds"}},
      {{{"credprov_rebuild_min_interval_ms", "15000"}},
       "HintRebuildMinIntervalMs",
       15000,
       {"cp_settings: bad credprov_rebuild_min_interval_ms '15000' - keeping 15000; expected whole milliseconds"}},
      {{{"credprov_rebuild_min_interval_ms", true}},
       "HintRebuildMinIntervalMs",
       15000,
       {"cp_settings: bad credprov_rebuild_min_interval_ms True - keeping 15000; expected whole milliseconds"}},
      {{{"credprov_rebuild_min_interval_ms", -5}},
       "HintRebuildMinIntervalMs",
       15000,
       {"cp_settings: negative credprov_rebuild_min_interval_ms -5 - keeping 15000"}},
      {{{"credprov_rebuild_min_interval_ms", 0}}, "HintRebuildMinIntervalMs", 0, {}},
      {{{"credprov_typing_hold_ms", 20000}},
       "TypingHoldMs",
       10000,
       {"cp_settings: credprov_typing_hold_ms 20000 exceeds the 10000 ms cap - using the cap; a longer window would "
        "hold the tile list on any busy keyboard"}},
      {{{"credprov_tile_art", "1"}}, "TileArt", 1, {}},
      {{{"credprov_tile_art", 1.0}},
       "TileArt",
       0,
       {"cp_settings: bad credprov_tile_art 1.0 - keeping 0 (off); expected 0, 1 or 2"}},
      {{{"credprov_tile_art_step_ms", 1500}},
       "TileArtStepMs",
       1000,
       {"cp_settings: credprov_tile_art_step_ms 1500 exceeds the 1000 ms cap - using the cap; a longer step leaves "
        "the tile seconds behind the badge"}},
      {{{"credprov_tile_art_step_ms", "x"}},
       "TileArtStepMs",
       500,
       {"cp_settings: bad credprov_tile_art_step_ms 'x' - keeping 500; expected whole milliseconds"}},
      {{{"credprov_tile_art_step_ms", -1}},
       "TileArtStepMs",
       500,
       {"cp_settings: negative credprov_tile_art_step_ms -1 - keeping 500"}},
      {{{"credprov_language", " EN "}}, "Language", "en", {}},
      {{{"credprov_language", " EN "}}, "Language", "en", {}, std::string(DURER_KEY)},
      {{{"credprov_language", "de"}},
       "Language",
       "",
       {"cp_settings: unsupported credprov_language 'de' - using the machine default"}},
      {{{"credprov_language", 5}}, "Language", "", {}},
  };
  for (const ValueCase& c : cases) {
    // Names the group and the value in any failure, since all rows share the same assertions.
    SCOPED_TRACE(c.cp.dump() + " " + c.name);
    // A fresh capture for each row, so one row's warnings do not count against the next.
    Logged log;
    const CpSettingsPlan plan = build_plan(c.cp);
    // A rejected setting must not drop its write: all sixteen are planned whatever the group
    // holds.
    ASSERT_EQ(plan.registry_writes.size(), 16u);
    EXPECT_EQ(written(plan, c.name, c.key), c.value);
    EXPECT_EQ(log.messages(), c.logged);
  }
}

// One roster setting: the roster entry it plans (absent: none) and the lines.
struct RosterCase {
  Json cp;
  std::string field;
  // No value means the roster entry must be missing from the plan; a JSON false or null would be a
  // value to compare.
  std::optional<Json> value;
  std::vector<std::string> logged;
};

// Roster settings treat bad input differently from registry values: the entry is left out, so
// nothing is planned for that field, neither the bad value nor the default. A credprov_rssi_min of
// 0 therefore leaves no rssi_min at all, although an empty group would plan -70.
TEST(CpSettingsPlan, RosterValues) {
  // Conversions follow Python's int() and float(): -70.9 is cut toward zero to -70, "-75" becomes
  // -75, and true becomes 1.0 for a setting in seconds. A tile count of -3 passes unchanged,
  // because no lower limit applies at this stage. Name and action texts are trimmed and lowercased
  // before they are looked up, so " LOG " gives "log".
  const RosterCase cases[] = {
      {{{"credprov_rssi_min", 0}},
       "rssi_min",
       std::nullopt,
       {"cp_settings: bad credprov_rssi_min 0 (rssi_min must be negative dBm) - keeping the current gate"}},
      {{{"credprov_rssi_min", "-75"}}, "rssi_min", -75, {}},
      {{{"credprov_rssi_min", -70.9}}, "rssi_min", -70, {}},
      {{{"credprov_rssi_min", nullptr}},
       "rssi_min",
       std::nullopt,
       {"cp_settings: bad credprov_rssi_min None (int() argument must be a string, a bytes-like object or a real "
        "number, not 'NoneType') - keeping the current gate"}},
      {{{"credprov_max_tiles", -3}}, "max_tiles", -3, {}},
      {{{"credprov_max_tiles", "many"}},
       "max_tiles",
       std::nullopt,
       {"cp_settings: bad credprov_max_tiles 'many' - keeping the current cap"}},
      {{{"credprov_hysteresis_db", Json::array()}},
       "rssi_hysteresis_db",
       std::nullopt,
       {"cp_settings: bad credprov_hysteresis_db [] - keeping current"}},
      {{{"credprov_dwell_sec", -1}},
       "membership_dwell_sec",
       std::nullopt,
       {"cp_settings: bad credprov_dwell_sec -1 (must be >= 0) - keeping current"}},
      {{{"credprov_dwell_sec", "2.5"}}, "membership_dwell_sec", 2.5, {}},
      {{{"credprov_freshness_sec", "inf"}},
       "freshness_sec",
       std::nullopt,
       {"cp_settings: bad credprov_freshness_sec 'inf' (must be a finite number) - keeping current"}},
      {{{"credprov_disconnect_grace_sec", true}}, "disconnect_grace_sec", 1.0, {}},
      {{{"credprov_name_display", " First_Initial "}}, "name_display", "first_initial", {}},
      {{{"credprov_name_display", 3}},
       "name_display",
       std::nullopt,
       {"cp_settings: unknown credprov_name_display 3 - keeping the current policy"}},
      {{{"credprov_name_from_credential", nullptr}}, "name_from_credential", true, {}},
      {{{"credprov_name_from_credential", false}}, "name_from_credential", false, {}},
      {{{"credprov_badge_absent_action", " LOG "}}, "badge_absent_action", "log", {}},
      {{{"credprov_badge_absent_action", "reboot"}},
       "badge_absent_action",
       std::nullopt,
       {"cp_settings: unknown credprov_badge_absent_action 'reboot' - keeping the current action"}},
      {{{"credprov_logon_method", "smartcard"}}, "offer_fido_action", true, {}},
      {{{"credprov_auto_connect_on_select", false}}, "auto_connect_on_select", false, {}},
  };
  for (const RosterCase& c : cases) {
    SCOPED_TRACE(c.cp.dump());
    Logged log;
    const CpSettingsPlan plan = build_plan(c.cp);
    // Asks whether the row expects an entry, not whether the entry is true, so rows that expect
    // false are compared as well.
    if (c.value) {
      // Must stop the test on failure: the plan is const, and operator[] on a const JSON object
      // requires the key to exist.
      ASSERT_TRUE(plan.roster_updates.contains(c.field));
      EXPECT_EQ(plan.roster_updates[c.field], *c.value);
    } else {
      // A rejected value plans no entry and restores no default either.
      EXPECT_FALSE(plan.roster_updates.contains(c.field));
    }
    EXPECT_EQ(log.messages(), c.logged);
  }
}

// Shows how the older group is merged with the provider group, entry by entry: some of its entries
// win, some only block a default, and one is replaced.
TEST(CpSettingsPlan, LegacyGroup) {
  // It switches the tiles on, never off, and alone reaches no registry value.
  CpSettingsPlan plan = build_plan(Json{{"credprov_enabled", false}}, Json{{"enabled", true}});
  // The older group's true wins over an explicit false in the provider group, and the registry
  // value follows the merged result.
  EXPECT_TRUE(plan.enabled());
  EXPECT_EQ(written(plan, "DurerBadgeHints"), 1);
  // Without a provider group no registry write is planned, even though the tiles are switched on
  // for the roster.
  plan = build_plan(std::nullopt, Json{{"enabled", true}, {"rssi_min", -60}});
  EXPECT_TRUE(plan.enabled());
  EXPECT_TRUE(plan.registry_writes.empty());

  // Its entries are kept, not restored to defaults.
  plan = build_plan(Json::object(), Json{{"rssi_min", -60}, {"credprov_max_tiles", 2}});
  // The older group's -60 stands where the default would have been -70.
  EXPECT_EQ(plan.roster_updates["rssi_min"], -60);
  // Naming the setting by its provider key in the older group is enough to hold back the default
  // of 5, yet it does not plan a max_tiles entry.
  EXPECT_FALSE(plan.roster_updates.contains("max_tiles"));
  // A field that neither group mentions still receives its default.
  EXPECT_EQ(plan.roster_updates["rssi_hysteresis_db"], 6);

  // Its offer_fido_action stops the derived one; auto_connect_on_select is replaced.
  plan = build_plan(Json{{"credprov_logon_method", "smartcard"}},
                    Json{{"offer_fido_action", false}, {"auto_connect_on_select", false}});
  // "smartcard" alone would plan true here, as the roster table shows; the older group's explicit
  // false is kept.
  EXPECT_EQ(plan.roster_updates["offer_fido_action"], false);
  // The older group's false is overwritten by the provider group's default of true.
  EXPECT_EQ(plan.roster_updates["auto_connect_on_select"], true);

  // A legacy group that is not an object counts as empty.
  plan = build_plan(std::nullopt, Json::array({1}));
  // The same number of entries as when both groups are absent.
  EXPECT_EQ(plan.roster_updates.size(), 3u);
}

// The default passed in is chosen to differ from the result wherever the value itself should
// decide, so a function that merely returned its default would fail.
TEST(CpSettingsPlan, AsBool) {
  Logged log;
  const Json yes = true, one = 7, zero = 0, text = "yes", frac = 0.5, null = nullptr;
  EXPECT_TRUE(_as_bool(&yes, false));
  EXPECT_TRUE(_as_bool(&one, false));
  EXPECT_FALSE(_as_bool(&zero, true));
  // A null pointer stands for an absent key. It and a JSON null both give the default without a
  // warning.
  EXPECT_TRUE(_as_bool(nullptr, true));
  EXPECT_FALSE(_as_bool(&null, false));
  // Checked before the unusable values are tried, which proves that the five calls above logged
  // nothing.
  EXPECT_TRUE(log.messages().empty());
  // Text is not interpreted: "yes" returns true only because the default is true, and the warning
  // below says so.
  EXPECT_TRUE(_as_bool(&text, true));
  EXPECT_FALSE(_as_bool(&frac, false));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"cp_settings: unusable bool 'yes' - keeping True",
                                                      "cp_settings: unusable bool 0.5 - keeping False"}));
}

}  // namespace
}  // namespace talvenor::logon::cp_settings_apply
