/*
 * Checks row building and the value helpers on states put together from small JSON documents.
 * state_of wraps the layer documents in the nesting that build_rows reads, cp puts values under
 * the credential_provider section, and row_of picks the row under test out of the result. Fields
 * come from the schema table, so many expected texts depend on its defaults, units and presets and
 * must change with them. Where the table or build_rows cannot supply a case, a Row or Field is
 * made by hand.
 */
#include "ui/settings_ui_rows.h"

#include <gtest/gtest.h>

#include "core/pytext.h"
#include "settings/settings_schema.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui::settings_ui {
namespace {

// The result refers into `rows`. On a temporary from build_rows it is good only within the same
// full expression, which is how the dotted-key checks use it.
const Row& row_of(const std::vector<Row>& rows, std::string_view section, std::string_view key) {
  for (const auto& r : rows) {
    if (r.field->section == section && r.field->key == key) return r;
  }
  throw std::runtime_error("no row " + std::string(key));
}

// A state with the four layers; each argument is a settings document.
Json state_of(Json qdm, Json machine, Json policy, Json session, Json effective = Json::object()) {
  // A layer passed as {} arrives as null under its key; _state_part turns that into an empty map,
  // so the layer states nothing.
  return Json{{"qdm", std::move(qdm)},
              {"effective", std::move(effective)},
              {"registry", {{"local", {{"overlay", std::move(machine)}}}, {"policy", {{"overlay", std::move(policy)}}}}},
              {"overrides", {{"overrides", std::move(session)}}}};
}

Json cp(Json values) { return Json{{"credential_provider", std::move(values)}}; }

TEST(SettingsUiRows, DigStatesAndPlant) {
  const Json doc = Json::parse(R"({"s": {"a": null, "b": 1, "m": {"x.y": 2, "z": null}, "n": 3}, "t": []})");
  EXPECT_EQ(_dig(doc, "s", "b"), Json(1));
  EXPECT_EQ(_dig(doc, "s", "a"), Json(nullptr));
  // _dig gives null for a missing key as well; only _states tells the stored null apart.
  EXPECT_TRUE(_states(doc, "s", "a"));
  EXPECT_FALSE(_states(doc, "s", "missing"));
  EXPECT_EQ(_dig(doc, "s", "m.x.y"), Json(2));  // the first dot splits, the rest is one key
  EXPECT_TRUE(_states(doc, "s", "m.z"));
  EXPECT_FALSE(_states(doc, "s", "n.q"));  // "n" is no map
  // Here the section itself is a list, so the walk ends before the key is considered.
  EXPECT_FALSE(_states(doc, "t", "a"));
  EXPECT_EQ(_dig(Json::array(), "s", "b"), Json(nullptr));
  Json out = Json::object();
  // The first call creates both maps; the second has to reuse them, or settings_push would be
  // lost.
  _plant(out, "machine_settings", "mqtt.settings_push", true);
  _plant(out, "machine_settings", "mqtt.other", 1);
  _plant(out, "bridge_settings", "rssi_connect_threshold", -40);
  // Comparing the dump also fixes the key order: entries appear in the order they were planted,
  // not sorted.
  EXPECT_EQ(out.dump(), R"({"machine_settings":{"mqtt":{"settings_push":true,"other":1}},)"
                        R"("bridge_settings":{"rssi_connect_threshold":-40}})");
  Json bad = Json::parse(R"({"machine_settings": {"mqtt": 5}})");
  // Only a missing or null entry may be replaced by a map; 5 is neither, so it is refused and not
  // overwritten.
  EXPECT_THROW(_plant(bad, "machine_settings", "mqtt.settings_push", true), std::invalid_argument);
}

TEST(SettingsUiRows, EmptyStateGivesDefaultsForEveryField) {
  const auto rows = build_rows(Json::object());
  ASSERT_EQ(rows.size(), settings::settings_schema::FIELDS().size());
  for (const auto& r : rows) {
    EXPECT_EQ(r.source, "default");
    // `effective` is copied from the state and not worked out from the default, so it is null here
    // too.
    EXPECT_TRUE(r.qdm.is_null() && r.effective.is_null() && r.machine_value.is_null());
    EXPECT_FALSE(r.ticked() || r.shadowed() || r.overridden || r.machine_persisted);
    EXPECT_EQ(r.inherited, r.field->default_value);
    EXPECT_EQ(r.pill(), (Pill{"Default", "unknown"}));
    EXPECT_EQ(r.policy_note(), "");
    EXPECT_EQ(r.origin_text(), r.field->section == "badgelink_pairing" ? "default" : "QDM: (not set)");
  }
}

// The first two cases differ only in the layer that holds the null. In qdm it leaves the row at
// its default; in machine it makes the row ticked with machine as its source.
TEST(SettingsUiRows, LayerTable) {
  const std::string k = "credprov_rssi_min";
  struct C {
    const char* name;
    Json qdm, machine, policy, session;
    std::string source;
    bool ticked, shadowed;
    // Never machine or session: in "qdm and machine" the machine's -55 wins, yet a reset leads to
    // qdm's -50.
    std::string inherited_source;
    std::string reset_target;
  } cases[] = {
      {"null in qdm does not state", cp({{k, nullptr}}), {}, {}, {}, "default", false, false, "default",
       "the default, -70 dBm"},
      {"null in machine does state", {}, cp({{k, nullptr}}), {}, {}, "machine", true, false, "default",
       "the default, -70 dBm"},
      {"qdm and machine: machine wins", cp({{k, -50}}), cp({{k, -55}}), {}, {}, "machine", true, false, "qdm",
       "-50 dBm, from QDM"},
      {"policy over machine", {}, cp({{k, -55}}), cp({{k, -65}}), {}, "policy", true, true, "policy",
       "-65 dBm, from Group Policy"},
      {"session over policy over qdm", cp({{k, -50}}), {}, cp({{k, -65}}), cp({{k, -45}}), "session", true, false,
       "policy", "-65 dBm, from Group Policy"},
      {"qdm plus session", cp({{k, -50}}), {}, {}, cp({{k, -45}}), "session", true, false, "qdm",
       "-50 dBm, from QDM"},
  };
  for (const auto& c : cases) {
    const auto rows = build_rows(state_of(c.qdm, c.machine, c.policy, c.session));
    const Row& r = row_of(rows, "credential_provider", k);
    EXPECT_EQ(r.source, c.source) << c.name;
    EXPECT_EQ(r.ticked(), c.ticked) << c.name;
    EXPECT_EQ(r.shadowed(), c.shadowed) << c.name;
    EXPECT_EQ(r.inherited_source, c.inherited_source) << c.name;
    EXPECT_EQ(r.reset_target(), c.reset_target) << c.name;
  }
  // Three different values show which one each text quotes: the shadowed note takes the machine's
  // -55, the origin text qdm's -50, and neither the winning -65.
  const auto rows = build_rows(state_of(cp({{k, -50}}), cp({{k, -55}}), cp({{k, -65}}), {}));
  const Row& r = row_of(rows, "credential_provider", k);
  EXPECT_EQ(r.shadowed_note(), "This PC also has -55 dBm saved. It is not used while Group Policy sets this; Remove "
                               "deletes it.");
  // rfind from position 0 can match only at the start, so this checks the opening sentence and
  // leaves the rest free to change.
  EXPECT_EQ(r.policy_note().rfind("Set by Group Policy.", 0), 0u);
  EXPECT_EQ(r.pill(), (Pill{"Group Policy", "warn"}));
  EXPECT_EQ(r.origin_text(), "from Group Policy (QDM: -50 dBm)");
}

TEST(SettingsUiRows, AutomaticFieldsDottedKeysAndPairingOrigin) {
  const auto rows = build_rows(state_of({}, cp({{"credprov_logon_method", "smartcard"}}), {}, {}));
  const Row& method = row_of(rows, "credential_provider", "credprov_logon_method");
  // This field has its own automatic text, which replaces "the default, ..." altogether. It
  // describes the state after a reset, so the stored "smartcard" does not appear.
  EXPECT_EQ(method.reset_target(), "Automatic - follows the old Entra FIDO switch");
  EXPECT_EQ(method.source, "machine");

  // Below the overlay a wrong type is not an error: 5 cannot be stepped into, so the key counts as
  // not stated and the row stays at its default.
  const Json not_a_map = Json{{"machine_settings", {{"mqtt", 5}}}};
  const Json without_key = Json{{"machine_settings", {{"mqtt", {{"other", 1}}}}}};
  const Json with_key = Json{{"machine_settings", {{"mqtt", {{"settings_push", true}}}}}};
  EXPECT_EQ(row_of(build_rows(state_of({}, not_a_map, {}, {})), "machine_settings", "mqtt.settings_push").source,
            "default");
  EXPECT_EQ(row_of(build_rows(state_of({}, without_key, {}, {})), "machine_settings", "mqtt.settings_push").source,
            "default");
  // The same document serves as qdm and session, so the session wins while the QDM part of the
  // text still has a value to show.
  const auto pushed = build_rows(state_of(with_key, {}, {}, with_key));
  const Row& push = row_of(pushed, "machine_settings", "mqtt.settings_push");
  EXPECT_EQ(push.source, "session");
  EXPECT_EQ(push.origin_text(), "from this session (QDM: on)");

  const Json pairing = Json{{"badgelink_pairing", {{"max_days", 30}}}};
  const auto paired = build_rows(state_of({}, pairing, {}, {}));
  const Row& days = row_of(paired, "badgelink_pairing", "max_days");
  // Rows of the pairing section leave out the "(QDM: ...)" part that other rows add.
  EXPECT_EQ(days.origin_text(), "from this machine");
}

TEST(SettingsUiRows, MissingAndMalformedStateParts) {
  // Null, false and an empty map all count as missing parts, so none of them reaches the type
  // check.
  EXPECT_NO_THROW(build_rows(Json{{"registry", {{"local", nullptr}}}}));
  EXPECT_NO_THROW(build_rows(Json{{"registry", Json::object()}, {"overrides", false}}));
  EXPECT_NO_THROW(build_rows(Json{{"qdm", Json::array({1})}}));  // a layer of the wrong type states nothing
  // The empty list at the root throws although empty parts further down do not, because build_rows
  // tests the root's type first. The others hold something non-empty where a map has to be.
  for (const Json& bad : {Json::array(), Json{{"registry", Json::array({1})}}, Json{{"overrides", "x"}},
                          Json{{"registry", {{"local", 3}}}}, Json{{"registry", {{"policy", "p"}}}}}) {
    EXPECT_THROW(build_rows(bad), std::invalid_argument) << bad.dump();
  }
  // Made by hand because build_rows sets only the five known layer words; unlisted ones are shown
  // as they stand.
  Row odd(&settings::settings_schema::FIELDS()[0], nullptr, nullptr, "elsewhere", false, false, 1, "nowhere");
  EXPECT_EQ(odd.pill(), (Pill{"elsewhere", "unknown"}));
  EXPECT_EQ(odd.source_text(), "elsewhere");
  // The value's text depends on whichever field comes first in the table, so only the ending is
  // checked.
  EXPECT_NE(odd.reset_target().find(", from nowhere"), std::string::npos);
}

TEST(SettingsUiRows, NamedValuesOfTheFieldEditor) {
  const Field* connect = _schema_field("bridge_settings", "rssi_connect_threshold");
  ASSERT_TRUE(connect && connect->presets);
  // Copies of the schema field with other units and presets, to compare dBm, dB and no unit under
  // the same calls.
  Field margin = *connect;
  margin.unit = "dB";
  margin.presets = settings::settings_schema::Choices{{0, "No margin"}, {6, "Small margin"}};
  Field bare = margin;
  bare.unit = "";
  EXPECT_EQ(preset_label(*connect, 0, "Off - no distance check"), "Off - no distance check (0)");
  EXPECT_EQ(preset_label(*connect, 0.0, "Off"), "Off (0)");
  EXPECT_EQ(preset_label(*connect, -40, "Close - next to the PC"), "Close - next to the PC (-40 dBm)");
  EXPECT_EQ(preset_label(margin, 0, "No margin"), "No margin (0 dB)");
  EXPECT_EQ(preset_label(bare, 6, "Small margin"), "Small margin (6)");
  // The preset's name comes from the table and is not spelled out; the checks cover only the value
  // part and the way back to "-40".
  const std::string close = preset_shown(*connect, -40);
  EXPECT_EQ(close, preset_shown(*connect, -40.0));
  EXPECT_NE(close.find("(-40 dBm)"), std::string::npos);
  EXPECT_EQ(preset_shown(*connect, -55), "-55 dBm");
  EXPECT_EQ(preset_shown(bare, 7), "7");
  EXPECT_EQ(preset_shown(*connect, nullptr), "");
  Field ones = bare;
  ones.presets = settings::settings_schema::Choices{{1, "One"}};
  EXPECT_EQ(preset_shown(ones, true), "True");  // a boolean never takes a name

  EXPECT_EQ(preset_raw(*connect, "  " + close + " "), "-40");
  // In capitals the label no longer matches, and since it ends in ")" no unit is cut either, so
  // the text comes back unchanged.
  EXPECT_EQ(preset_raw(*connect, core::pytext::upper(close)), core::pytext::upper(close));
  EXPECT_EQ(preset_raw(*connect, "-55dbm"), "-55");
  EXPECT_EQ(preset_raw(*connect, " -55 DBM "), "-55");
  EXPECT_EQ(preset_raw(*connect, "dBm"), "");
  EXPECT_EQ(preset_raw(*connect, nullptr), "");

  const auto& fields = settings::settings_schema::FIELDS();
  const Field* advanced = nullptr;
  const Field* plain = nullptr;
  for (const auto& f : fields) {
    if (f.advanced && !advanced) advanced = &f;
    if (!f.advanced && !plain) plain = &f;
  }
  ASSERT_TRUE(advanced && plain);
  const std::vector<Row> rows = {
      Row(advanced, nullptr, nullptr, "policy", false, false), Row(advanced, nullptr, nullptr, "session", false, false),
      Row(advanced, nullptr, nullptr, "default", false, true), Row(advanced, nullptr, nullptr, "qdm", false, false),
      Row(plain, nullptr, nullptr, "policy", true, true)};
  // The policy row, the session row and the one saved on the machine count. The qdm row is not
  // ticked, and the last row is not advanced.
  EXPECT_EQ(advanced_set_count(rows), 3);
  EXPECT_EQ(advanced_set_count({}), 0);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
