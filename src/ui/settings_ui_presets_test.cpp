/*
 * Checks the preset functions, and in the last test the vocabulary tables, against hand-built
 * state documents. A state holds only the layers a case needs, under the paths the functions read,
 * and is sometimes extended to see how one more layer changes the answer. Many results are
 * compared by schema label or by exact wording, so rewording a message or renaming a key shows up
 * here.
 */
#include "ui/settings_ui_presets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logging_fake.h"

namespace talvenor::ui::settings_ui {
namespace {

// Places an overlay at registry.local.overlay, the path preset_document reads as this machine's
// own layer.
Json with_local(Json overlay) { return Json{{"registry", {{"local", {{"overlay", std::move(overlay)}}}}}}; }

// Goes from the bottom up: a single switch value, the method of one section, then the choice for a
// whole state.
TEST(SettingsUiPresets, SwitchesAndSignInMethod) {
  // Only true, 1 and -3 are on. The float 1.0, the text "true" and an array holding 1 look like on
  // values but have the wrong type.
  struct S {
    Json v;
    bool on;
  } switches[] = {{true, true}, {false, false}, {1, true}, {0, false}, {-3, true}, {1.0, false},
                  {"true", false}, {nullptr, false}, {Json::array({1}), false}};
  for (const auto& s : switches) EXPECT_EQ(_as_switch(s.v), s.on) << s.v.dump();
  // The rows pin the precedence: "none" beats a switch that is on, "other" falls through to the
  // switch, and an array in place of a section reads as an empty one.
  struct M {
    Json section;
    std::string method;
  } methods[] = {
      {nullptr, "none"},
      {Json::array(), "none"},
      {Json::object(), "none"},
      {{{"credprov_logon_method", "none"}, {"credprov_aad_fido_logon", true}}, "none"},
      {{{"credprov_aad_fido_logon", true}}, "aad_fido"},
      {{{"credprov_logon_method", "other"}, {"credprov_aad_fido_logon", 1}}, "aad_fido"},
      {{{"credprov_aad_fido_logon", "true"}}, "none"},
      {{{"credprov_aad_fido_logon", 1.0}}, "none"},
      {{{"credprov_logon_method", "smartcard"}}, "smartcard"},
  };
  for (const auto& m : methods) EXPECT_EQ(logon_method(m.section), m.method) << m.section.dump();

  // Sets only the two join answers and no effective settings, so setup_method finds no method in
  // force and has to decide by them.
  auto joined = [](Json entra, Json domain) {
    return Json{{"system", {{"entra", {{"joined", std::move(entra)}}}, {"domain", {{"joined", std::move(domain)}}}}}};
  };
  EXPECT_EQ(setup_method(Json::object()), "smartcard");
  EXPECT_EQ(setup_method(joined(true, false)), "aad_fido");
  // A null domain answer is not the same as false: the machine might be in a domain, so smartcard
  // is kept.
  EXPECT_EQ(setup_method(joined(true, nullptr)), "smartcard");
  EXPECT_EQ(setup_method(joined(true, true)), "smartcard");
  Json chosen = joined(true, false);
  // By its join state this machine would get aad_fido; a method already in force comes first.
  chosen["effective"] = {{"credential_provider", {{"credprov_logon_method", "smartcard"}}}};
  EXPECT_EQ(setup_method(chosen), "smartcard");
  ASSERT_EQ(PRESETS().size(), 2u);
  EXPECT_EQ(PRESETS()[0].first, "smartcard");
  EXPECT_EQ(PRESETS()[1].second.label, PRESETS()[1].second.name);
}

TEST(SettingsUiPresets, PresetDocumentKeepsTheRestOfTheMachineLayer) {
  // With no machine layer the result is the preset alone, and leaving the second argument out
  // selects the smartcard one.
  const Json doc = preset_document(Json::object());
  EXPECT_EQ(doc, SMARTCARD_PRESET());
  // One section has the wrong type and must be replaced by the preset's map. The other is not in
  // the preset and must come through unchanged.
  const Json state = with_local({{"bridge_settings", "not a map"}, {"fw_policy", {{"mode", "hold"}}}});
  const Json before = state;
  const Json fido = preset_document(state, FIDO_PRESET());
  EXPECT_EQ(fido["bridge_settings"], FIDO_PRESET()["bridge_settings"]);
  EXPECT_EQ(fido["fw_policy"], (Json{{"mode", "hold"}}));
  EXPECT_EQ(state, before);  // the state itself is untouched
}

TEST(SettingsUiPresets, ChangesInPresetOrderAndOnlyWhatMoves) {
  Json state = with_local(Json::object());
  // credprov_enabled already has the preset's value, so the first row is the method that follows
  // it in the preset. The stored -60.0 against the preset's -60 checks that a float and an integer
  // compare as equal.
  state["effective"] = {{"credential_provider", {{"credprov_enabled", true}, {"credprov_rssi_min", -60.0}}},
                        {"bridge_settings", {{"rssi_connect_threshold", -70}}}};
  // The session holds the connect distance at another value: no change shows for it.
  state["overrides"] = {{"overrides", {{"bridge_settings", {{"rssi_connect_threshold", -70}}}}}};
  core::logging::ScopedCapture quiet("");
  const auto changes = preset_changes(state);
  std::vector<std::string> labels;
  for (const auto& c : changes) labels.push_back(c[0]);
  const Field* method = _schema_field("credential_provider", "credprov_logon_method");
  // Stops the test here if there are no rows, since changes[0] is read next.
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0], method->label);
  EXPECT_EQ(changes[0][1], "(not set)");
  EXPECT_EQ(changes[0][2], "Smartcard (PIV certificate)");
  // These words have to match the schema's labels, because a label that is not in the schema would
  // also count zero.
  for (const auto* unchanged : {"Tile distance", "Connect distance"})
    EXPECT_EQ(std::count(labels.begin(), labels.end(), unchanged), 0) << unchanged;
  // Credential-provider rows come before bridge rows.
  const auto first_bridge = std::find_if(changes.begin(), changes.end(), [](const auto& c) {
    return _schema_field("bridge_settings", "fido_bridge_enabled")->label == c[0];
  });
  // Traces each row, from the fido_bridge_enabled one to the end, back to its section by label. A
  // label the schema does not have fails the check.
  EXPECT_TRUE(std::all_of(first_bridge, changes.end(), [](const auto& c) {
    for (const auto& f : settings::settings_schema::FIELDS()) {
      if (f.label == c[0]) return f.section == "bridge_settings";
    }
    return false;
  }));
}

// Follows one smartcard preset through different higher layers and checks the rows, the flags and
// the sentence that come out.
TEST(SettingsUiPresets, ReachAndWhatKeepsAPreset) {
  core::logging::ScopedCapture quiet("");
  // No layer holds anything, and the answer is still an empty map and not null.
  EXPECT_EQ(predicted_effective(Json::object(), Json::object()), Json::object());
  EXPECT_TRUE(preset_not_reached(Json::object()).empty());
  const Preset& smartcard = PRESETS()[0].second;
  const Reach plain(Json::object(), smartcard);
  EXPECT_FALSE(plain.kept());
  // With nothing kept there are no deciding keys, which leads to the general wording.
  EXPECT_EQ(plain.keepers, "A setting above this machine's own");

  Json state = Json::object();
  // Policy reverses the method, the superseded switch and both bridge interfaces, so four values
  // of the smartcard preset are not reached.
  state["registry"] = {{"policy", {{"overlay", {{"credential_provider", {{"credprov_logon_method", "aad_fido"},
                                                                         {"credprov_aad_fido_logon", true}}},
                                                {"bridge_settings", {{"fido_bridge_enabled", true},
                                                                     {"smartcard_bridge_enabled", false}}}}}}}};
  // Group Policy is the only layer above the machine in this state, so every row has to name it.
  const auto rows = preset_not_reached(state);
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_EQ(r[3], "Group Policy") << r[0];
  // The superseded switch is reported since the methods differ.
  const Field* sw = _schema_field("credential_provider", "credprov_aad_fido_logon");
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r[0] == sw->label; }));
  // While the methods agree, the superseded switch alone is not reported.
  Json agree = Json::object();
  // Only the superseded switch is forced. The smartcard word saved on the machine still decides,
  // so both sides give the same method.
  agree["registry"] = {{"policy", {{"overlay", {{"credential_provider", {{"credprov_aad_fido_logon", true}}}}}}}};
  const auto agreeing = preset_not_reached(agree);
  EXPECT_FALSE(std::any_of(agreeing.begin(), agreeing.end(), [&](const auto& r) { return r[0] == sw->label; }));
  const Reach kept(state, smartcard);
  // Policy does not touch credprov_enabled, so the preset's own true comes through and the method
  // is reported by name and not as off.
  EXPECT_TRUE(kept.method_kept && kept.mode_kept && kept.enabled);
  // Entra FIDO with the FIDO interface fits together, even though it is not what the preset asked
  // for.
  EXPECT_FALSE(kept.broken);
  EXPECT_EQ(kept.summary(), "Group Policy keeps the sign-in method at Entra FIDO and the bridge in FIDO mode");

  // The session keeps the same key too: both keepers, Group Policy first;
  // the session's own value takes the row's words.
  state["overrides"] = {{"overrides", {{"credential_provider", {{"credprov_logon_method", "aad_fido"}}}}}};
  // Both layers differ from the preset's smartcard, so both are named, although only the session's
  // value is in force.
  EXPECT_EQ(Reach(state, smartcard).keepers, "Group Policy and 'Apply until restart'");
  const auto again = preset_not_reached(state);
  const Field* method = _schema_field("credential_provider", "credprov_logon_method");
  // Only the method row is looked at, since that is the one key the session states.
  for (const auto& r : again) {
    if (r[0] == method->label) {
      EXPECT_EQ(r[3], "'Apply until restart'");
    }
  }
  // A layer that sets a deciding key to the preset's own value keeps nothing.
  Json same = Json::object();
  // Policy states the method but with the preset's own word, so it does not stand in the preset's
  // way.
  same["registry"] = {{"policy", {{"overlay", {{"credential_provider", {{"credprov_logon_method", "smartcard"}}}}}}}};
  EXPECT_EQ(_keepers(same, smartcard, {_METHOD_KEYS.begin(), _METHOD_KEYS.end()}), "A setting above this machine's own");

  // Badge sign-in switched off above the machine.
  Json off = Json::object();
  // The method word still matches the preset; the switch alone makes it kept. The bridge mode is
  // reached, so the sentence has one part.
  off["overrides"] = {{"overrides", {{"credential_provider", {{"credprov_enabled", false}}}}}};
  const Reach disabled(off, smartcard);
  EXPECT_TRUE(disabled.method_kept);
  EXPECT_FALSE(disabled.broken);
  EXPECT_EQ(disabled.summary(), "'Apply until restart' keeps badge sign-in off");

  // An enabled Entra FIDO method with both interfaces on is broken.
  Json both = Json::object();
  // The FIDO preset turns the smart card reader off in the machine layer and policy turns it on
  // again. With both interfaces on, the mode is not fido, which the aad_fido method needs.
  both["registry"] = {{"policy", {{"overlay", {{"bridge_settings", {{"smartcard_bridge_enabled", true}}}}}}}};
  EXPECT_TRUE(Reach(both, PRESETS()[1].second).broken);
  EXPECT_EQ(_upper_first("smart card"), "Smart card");
  EXPECT_EQ(_upper_first(""), "");
  // ß is two bytes in UTF-8 and becomes two letters, while the x after it stays as it was.
  EXPECT_EQ(_upper_first("ßx"), "SSx");
}

TEST(SettingsUiPresets, ExportProblems) {
  EXPECT_TRUE(export_problems(Json::object()).empty());
  // A null bridge leaves the section out, so the mode check has nothing to compare.
  auto doc = [](Json cp, Json bridge = nullptr) {
    Json d = Json{{"credential_provider", std::move(cp)}};
    if (!bridge.is_null()) d["bridge_settings"] = std::move(bridge);
    return d;
  };
  const std::string disagree = "and 'Entra FIDO logon (superseded)' disagree";
  // An empty list means no advice. The text "true" counts as off and so disagrees with aad_fido,
  // while 1 agrees with it. A null credprov_enabled ends the mode check, and credprov_enabled
  // alone selects "none", which needs no bridge mode.
  struct C {
    Json document;
    std::vector<std::string> starts;
  } cases[] = {
      {doc({{"credprov_logon_method", "smartcard"}, {"credprov_aad_fido_logon", true}}),
       {"The sign-in method (smartcard) " + disagree}},
      {doc({{"credprov_logon_method", "aad_fido"}, {"credprov_aad_fido_logon", false}}),
       {"The sign-in method (aad_fido) " + disagree}},
      {doc({{"credprov_logon_method", "aad_fido"}, {"credprov_aad_fido_logon", "true"}}),
       {"The sign-in method (aad_fido) " + disagree}},
      {doc({{"credprov_logon_method", "aad_fido"}, {"credprov_aad_fido_logon", 1}}), {}},
      {doc({{"credprov_logon_method", "aad_fido"}}), {}},
      {doc({{"credprov_logon_method", "none"}, {"credprov_aad_fido_logon", true}}),
       {"The sign-in method (none) " + disagree}},
      {doc({{"credprov_logon_method", "odd"}, {"credprov_aad_fido_logon", true}}), {}},
      {doc({{"credprov_logon_method", "aad_fido"}}, {{"fido_bridge_enabled", false}, {"smartcard_bridge_enabled", true}}),
       {"It signs in with Entra FIDO but puts the bridge in smart card mode: no badge could sign in on the machines it "
        "reaches."}},
      {doc({{"credprov_logon_method", "smartcard"}}, {{"smartcard_bridge_enabled", false}}),
       {"It signs in with smartcard but puts the bridge in no-interface mode"}},
      {doc({{"credprov_logon_method", "smartcard"}}, {{"rssi_connect_threshold", -40}}), {}},
      {doc({{"credprov_logon_method", "smartcard"}, {"credprov_enabled", false}}, {{"smartcard_bridge_enabled", false}}),
       {}},
      {doc({{"credprov_logon_method", "smartcard"}, {"credprov_enabled", nullptr}}, {{"smartcard_bridge_enabled", false}}),
       {}},
      {doc({{"credprov_enabled", true}}, {{"smartcard_bridge_enabled", false}}), {}},
  };
  for (const auto& c : cases) {
    const auto got = export_problems(c.document);
    // Asserted before the loop so that the index into starts stays in range and an extra message
    // fails the case.
    ASSERT_EQ(got.size(), c.starts.size()) << c.document.dump();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.starts[i], 0), 0u) << got[i];
  }
  // The connect distance has the same -40 here as in the document and is still expected in the
  // list, because values are not compared.
  const Json state = {{"registry", {{"policy", {{"overlay", {{"credential_provider", {{"credprov_enabled", true}}},
                                                             {"bridge_settings", {{"rssi_connect_threshold", -40}}},
                                                             {"fw_policy", {{"mode", "hold"}}},
                                                             {"durer_update_policy", {{"mode", "hold"}}},
                                                             {"machine_settings", {{"mqtt", {{"x", 1}}}}}}}}}}}};
  // credprov_enabled stands in two sections, but policy states it in only one, so it is named
  // once. mode is shared in two sections and named twice. mqtt matches although the maps below it
  // differ.
  const Json document = {{"credential_provider", {{"credprov_enabled", true}}},
                         {"bridge_settings", {{"rssi_connect_threshold", -40}, {"credprov_enabled", 1}}},
                         {"fw_policy", {{"mode", "latest"}}},
                         {"durer_update_policy", {{"mode", "latest"}}},
                         {"machine_settings", {{"mqtt", {{"y", 2}}}}}};
  const auto got = export_problems(document, state);
  // The document names no method and so needs no bridge mode, which leaves only the policy advice.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "Group Policy on THIS machine also sets credprov_enabled, mode, mode, mqtt, rssi_connect_threshold - "
                    "check that the values above are the ones the other machines should get.");
}

// Checks layout and links between tables that are built in code, where a slip would not stop the
// build.
TEST(SettingsUiVocabulary, ComputedTables) {
  const std::string& usage = _USAGE();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Leaves start just past the last line break, so text without a closing break makes the next
  // check fail.
  for (std::size_t nl; (nl = usage.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(usage.substr(start, nl - start));
  EXPECT_EQ(start, usage.size());  // one final line break, nothing after it
  // The indexes below go up to 36, so the count has to hold before they are used.
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_NE(lines[33].find("(default 300)"), std::string::npos);
  EXPECT_NE(lines[36].find(" 194,"), std::string::npos);
  // Descriptions start at the 21st column, except on line 24.
  for (std::size_t i : {2u, 3u, 4u, 12u, 13u, 18u, 19u, 20u, 22u, 25u, 26u, 29u, 33u}) {
    ASSERT_GT(lines[i].size(), 21u) << i;
    // Index 19 is the 20th column and must be a space; index 20 is the 21st and must hold text.
    EXPECT_TRUE(lines[i][19] == ' ' && lines[i][20] != ' ') << lines[i];
  }
  // Two spaces at indexes 20 and 21 put this description at index 22, the 23rd column.
  EXPECT_EQ(lines[23].find("  everything"), 20u);
  // Compares addresses: both names must refer to one table and not to two equal copies.
  EXPECT_EQ(&UPDATE_CHANNELS, &HINT_CHANNELS);
  // The loop reads both tables by the same index, so their lengths must match first. Only the
  // "default" row may be worded differently.
  ASSERT_EQ(_MIXED_SOURCE_WORDS.size(), UPDATE_SOURCE_WORDS.size());
  for (std::size_t i = 0; i < UPDATE_SOURCE_WORDS.size(); ++i) {
    EXPECT_EQ(_MIXED_SOURCE_WORDS[i].first, UPDATE_SOURCE_WORDS[i].first);
    if (UPDATE_SOURCE_WORDS[i].first != "default") {
      EXPECT_EQ(_MIXED_SOURCE_WORDS[i].second, UPDATE_SOURCE_WORDS[i].second);
    }
  }
  EXPECT_EQ(lookup(_MIXED_SOURCE_WORDS, "default"), "left at the default");
  EXPECT_EQ(CP3_CLSID(), "{F19DCE2C-E00C-482C-8E56-F851A40513BB}");
  // The preset texts tell the user to fix the lines marked FIX, so this status word has to stay
  // the same as theirs.
  EXPECT_EQ(lookup(STATUS_TEXT, BAD), "FIX");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
