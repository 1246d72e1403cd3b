/*
 * Checks the cleaning, merging and describing of settings layers, mostly through tables of JSON
 * text with the expected result beside it. Cleaning is compared on three points: the cleaned
 * document, the exact complaints, and an input left unchanged. The copying merge is tested
 * directly, then used as the yardstick for the in-place and shared-document merges, so a change to
 * the merge rule has to keep all three in step. Tests that care about warnings capture the logger
 * by name, and that name must match the one used in settings_merge.cpp.
 */
#include "settings/settings_merge.h"

#include "core/logging_fake.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talvenor::settings::settings_merge {
namespace {

// Json::parse throws on malformed text, so a typo in a table row ends the test with an exception
// instead of a quiet mismatch.
Json J(const char* text) { return Json::parse(text); }

// One row: the raw layer, what must remain of it, and the complaints in the order they are raised,
// without the source prefix.
struct CleanCase {
  const char* document;
  const char* cleaned;
  std::vector<std::string> complaints;
};

TEST(SettingsMerge, CleanDocumentTable) {
  // The rows move from whole-document failures to single sections. Those with nulls mark where
  // silence ends: a null key inside mqtt is dropped quietly, while mqtt itself being null, or a
  // null stray block such as zz, still shows up in a complaint. The bridge rows also cover
  // conversion, where "on" becomes true and "-70" becomes -70, and a refusal that takes a second
  // setting with it.
  const std::vector<CleanCase> cases = {
      {"null", "{}", {}},
      {"[1]", "{}", {"expected an object of sections, got list - ignoring the whole layer"}},
      {"3.5", "{}", {"expected an object of sections, got float - ignoring the whole layer"}},
      {R"({"badgelink_pairing": {"mode": "off"}, "fw_policy": {"mode": "hold"}, "bridge_settings": null})",
       R"({"fw_policy": {"mode": "hold"}, "badgelink_pairing": {"mode": "off"}})",
       {}},
      {R"({"credential_provider": "x"})", "{}", {"credential_provider must be an object, not str - ignoring it"}},
      {R"({"credential_provider": {"a": null, "b": null}})", "{}", {}},
      {R"({"zeta": 1, "alpha": {}, "credential_provider": {"anything": 1}})",
       R"({"credential_provider": {"anything": 1}})",
       {"unknown section(s) alpha, zeta - ignoring them. The sections are: bridge_settings, credential_provider, "
        "fw_policy, durer_update_policy, machine_settings, badgelink_pairing"}},
      {R"({"machine_settings": {"mqtt": {"settings_push": true, "host": "h", "jwt_token": null}}})",
       R"({"machine_settings": {"mqtt": {"settings_push": true}}})",
       {"machine_settings.mqtt: host cannot be set here (only event_ingestion, settings_push can) - ignoring them"}},
      {R"({"machine_settings": {"mqtt": {"host": null}}})", "{}", {}},
      {R"({"machine_settings": {"mqtt": null}})",
       "{}",
       {"machine_settings.mqtt must be an object, not NoneType - ignoring it"}},
      {R"({"machine_settings": {"zz": null, "aa": {"x": 1}, "mqtt": {"event_ingestion": false}}})",
       R"({"machine_settings": {"mqtt": {"event_ingestion": false}}})",
       {"machine_settings: block(s) aa, zz are not settable here - ignoring them"}},
      {R"({"badgelink_pairing": {"mdoe": "off", "max_days": 3}})",
       R"({"badgelink_pairing": {"max_days": 3}})",
       {"badgelink_pairing: mdoe - no such setting (check the spelling: logon_screen, max_days, mode, "
        "require_sealed, time_url) - ignoring it"}},
      {R"({"badgelink_pairing": {"b": 1, "a": 2, "c": null}})",
       "{}",
       {"badgelink_pairing: a, b - no such setting (check the spelling: logon_screen, max_days, mode, "
        "require_sealed, time_url) - ignoring them"}},
      {R"({"fw_policy": {"mdoe": "hold", "channel_url": "u", "target_version": null}})",
       R"({"fw_policy": {"channel_url": "u"}})",
       {"fw_policy: mdoe - no such setting (check the spelling: mode, target_version, channel_url) - ignoring it"}},
      {R"({"bridge_settings": {"fido_bridge_enabled": "on", "rssi_connect_threshold": "-70",
           "firmware_policy": {"mode": "x"}, "update_channel_url": "u", "unknwon": null, "harvest_rssi_floor": -80}})",
       R"({"bridge_settings": {"fido_bridge_enabled": true, "rssi_connect_threshold": -70,
           "firmware_policy": {"mode": "x"}, "update_channel_url": "u", "harvest_rssi_floor": -80}})",
       {}},
      {R"({"bridge_settings": {"rssi_connect_threshold": -120, "zz": 1, "aa": 2}})",
       "{}",
       {"bridge_settings.rssi_connect_threshold: -120 is outside -100..0 dBm (0 turns that gate off) - ignoring it",
        "bridge_settings: aa, zz - no such setting (check the spelling) - ignoring them"}},
      {R"({"bridge_settings": {"smartcard_bridge_enabled": "maybe", "fido_bridge_enabled": true}})",
       "{}",
       {"bridge_settings.smartcard_bridge_enabled: 'maybe' is not true or false - ignoring it",
        "bridge_settings.fido_bridge_enabled: not applied because smartcard_bridge_enabled was refused - the bridge "
        "keeps the mode it has - ignoring it"}},
  };
  for (const CleanCase& c : cases) {
    Complaints complaints;
    const Json document = J(c.document);
    // Kept to prove that cleaning builds a new document and does not edit the one it was given.
    const Json before = document;
    EXPECT_EQ(clean_document(document, "src", &complaints), J(c.cleaned)) << c.document;
    // Vectors compare element by element, so the order of complaints is pinned too: in the -120
    // row, the range refusal must come before the misspelt names.
    EXPECT_EQ(complaints, c.complaints) << c.document;
    EXPECT_EQ(document, before);
  }
}

TEST(SettingsMerge, ComplaintsAreLoggedWithTheSource) {
  core::logging::ScopedCapture cap("talvenor_durer.settings_merge");
  // A null document stands for an absent layer, so it must give an empty object and log nothing.
  EXPECT_EQ(clean_document(Json(), "quiet"), Json::object());
  EXPECT_EQ(cap.messages().size(), 0u);
  // Called without a complaints vector, which shows that logging does not depend on one. The
  // expected line has the source in front, unlike the collected texts in the table above.
  clean_document(J("[]"), "HKLM\\X");
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{"HKLM\\X: expected an object of sections, got list - ignoring the whole layer"});
}

TEST(SettingsMerge, MergeOver) {
  const Json base = J(R"({"credential_provider": {"a": 1, "b": 2}, "version": 3})");
  const Json overlay = J(R"({"credential_provider": {"b": 3, "c": 4}})");
  const Json merged = merge_over(base, overlay);
  // dump() writes members in stored order, so this pins positions as well as values: b is replaced
  // where it stood, c is added after it, and version, which the overlay does not name, stays last.
  EXPECT_EQ(merged.dump(), R"({"credential_provider":{"a":1,"b":3,"c":4},"version":3})");
  // The copying overload must leave its base as it was.
  EXPECT_EQ(base, J(R"({"credential_provider": {"a": 1, "b": 2}, "version": 3})"));
  EXPECT_EQ(merge_over(base, Json::object()), base);
  // A temporary base selects the rvalue overload. With both sides empty, the null comes back as
  // null and does not turn into {}.
  EXPECT_EQ(merge_over(Json(), Json::object()), Json());
  // Over a null base the mqtt block is taken without a check for a held one, and the empty
  // fw_policy leaves no trace.
  EXPECT_EQ(merge_over(Json(), J(R"({"machine_settings": {"mqtt": {"settings_push": true}}, "fw_policy": {}})")),
            J(R"({"machine_settings": {"mqtt": {"settings_push": true}}})"));
  // A setting whose value is an object is replaced whole.
  EXPECT_EQ(merge_over(J(R"({"bridge_settings": {"firmware_policy": {"mode": "hold", "x": 1}}})"),
                       J(R"({"bridge_settings": {"firmware_policy": {"mode": "latest"}}})")),
            J(R"({"bridge_settings": {"firmware_policy": {"mode": "latest"}}})"));
}

TEST(SettingsMerge, MachineSettingsOverlayOnlyBlocksTheBaseHolds) {
  core::logging::ScopedCapture cap("talvenor_durer.settings_merge");
  const Json overlay = J(R"({"machine_settings": {"mqtt": {"settings_push": true}}})");
  // Unlike a null base, an empty object is a base that lacks mqtt. The block is refused with a
  // warning, yet the section itself still appears, as {}.
  EXPECT_EQ(merge_over(Json::object(), overlay), J(R"({"machine_settings": {}})"));
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{"settings merge: machine_settings.mqtt is not present in the settings this "
                                     "agent holds - not overlaying it"});
  // Here mqtt is held, so settings_push changes from false to true while host and the neighbouring
  // non-object member stay.
  const Json base = J(R"({"machine_settings": {"mqtt": {"host": "h", "settings_push": false}, "other": 1}})");
  EXPECT_EQ(merge_over(base, overlay),
            J(R"({"machine_settings": {"mqtt": {"host": "h", "settings_push": true}, "other": 1}})"));
}

// Laying an overlay over a document in place gives the copy's result, key
// order and warnings.
TEST(SettingsMerge, InPlaceMergeMatchesTheCopy) {
  // The rows cover a replaced and an added key, sections missing from the base, a section that is
  // not a map, and an empty overlay section. The fourth warns twice, since "other" is held but is
  // not an object and "absent" is not held at all. In the fifth, 5 becomes {} before mqtt is
  // refused. The last two take the early returns, for a null base and an empty overlay.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"credential_provider": {"a": 1, "b": 2}, "version": 3})", R"({"credential_provider": {"b": 3, "c": 4}})"},
      {R"({"version": 3})", R"({"fw_policy": {"mode": "hold"}, "credential_provider": {"a": 1}})"},
      {R"({"credential_provider": "not a map", "fw_policy": {"mode": "latest"}})",
       R"({"credential_provider": {"a": 1}, "fw_policy": {}})"},
      {R"({"machine_settings": {"mqtt": {"host": "h"}, "other": 1}})",
       R"({"machine_settings": {"mqtt": {"settings_push": true}, "other": {"x": 1}, "absent": {"y": 2}}})"},
      {R"({"machine_settings": 5})", R"({"machine_settings": {"mqtt": {"settings_push": true}}})"},
      {"null", R"({"credential_provider": {"a": 1}})"},
      {R"({"a": 1})", "{}"},
  };
  for (const auto& [base_text, overlay_text] : cases) {
    const Json base = J(base_text), overlay = J(overlay_text);
    Json copied, in_place;
    std::vector<std::string> copied_warnings, in_place_warnings;
    {
      // Each merge has its own capture in its own block, so the two lists of warnings can be
      // compared without mixing.
      core::logging::ScopedCapture cap("talvenor_durer.settings_merge");
      copied = merge_over(base, overlay);
      copied_warnings = cap.handler().messages_at(core::logging::WARNING);
    }
    {
      core::logging::ScopedCapture cap("talvenor_durer.settings_merge");
      // A separate copy is given up to the merge because base is const, and moving from a const
      // object would select the copying overload again.
      Json held = base;
      in_place = merge_over(std::move(held), overlay);
      in_place_warnings = cap.handler().messages_at(core::logging::WARNING);
    }
    // Compared as text so that a difference in key order fails as well.
    EXPECT_EQ(in_place.dump(), copied.dump()) << base_text << " + " << overlay_text;
    EXPECT_EQ(in_place_warnings, copied_warnings) << base_text << " + " << overlay_text;
  }
}

TEST(SettingsMerge, SharedDocumentMergeSharesUntouchedSections) {
  const Json base = J(R"({"bridge_settings": {"fido_bridge_enabled": true}, "credential_provider": {"a": 1},
                          "machine_settings": {"mqtt": {"host": "h"}}})");
  const SettingsDocument doc = SettingsDocument::from_json(base);
  const Json overlay = J(R"({"credential_provider": {"b": 2}, "machine_settings": {"mqtt": {"settings_push": true}}})");
  const std::optional<SettingsDocument> merged = merge_over(std::optional<SettingsDocument>(doc), overlay);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->to_json(), merge_over(base, overlay));
  // Compares pointers, not contents: the untouched section must be the very same object, while the
  // one the overlay changed must be a new one.
  EXPECT_EQ(merged->find_shared("bridge_settings"), doc.find_shared("bridge_settings"));
  EXPECT_NE(merged->find_shared("credential_provider"), doc.find_shared("credential_provider"));
  // The merged document started as a copy sharing these sections, so this shows that nothing was
  // written through the shared pointers.
  EXPECT_EQ(doc.to_json(), base);
  EXPECT_EQ(merge_over(std::optional<SettingsDocument>(), overlay)->to_json(), merge_over(Json(), overlay));
  // An absent base with an empty overlay stays absent; it does not become an empty document.
  EXPECT_FALSE(merge_over(std::optional<SettingsDocument>(), Json::object()));
  // Equality ignores member order and follows Python's numbers, so 1 equals 1.0 and true equals 1.
  EXPECT_TRUE(doc.equals(J(R"({"machine_settings": {"mqtt": {"host": "h"}}, "credential_provider": {"a": 1.0},
                               "bridge_settings": {"fido_bridge_enabled": 1}})")));
  // Has one of the three members, so the size check alone rejects it.
  EXPECT_FALSE(doc.equals(J(R"({"machine_settings": {"mqtt": {"host": "h"}}})")));
}

TEST(SettingsMerge, ClaimsCredentialProvider) {
  EXPECT_FALSE(claims_credential_provider(Json::object()));
  EXPECT_FALSE(claims_credential_provider(J(R"({"fw_policy": {"mode": "hold"}})")));
  EXPECT_FALSE(claims_credential_provider(J(R"({"credential_provider": {}})")));
  // The value false still counts as a setting; only an empty or missing section makes no claim.
  EXPECT_TRUE(claims_credential_provider(J(R"({"credential_provider": {"x": false}})")));
}

// Expected lines: Python's "%r" of each value (generated once with python3).
TEST(SettingsMerge, DescribeTable) {
  // The second row gives an empty string, not "(none)", because the overlay has a member, just
  // none that SECTIONS knows. In the long row o.k is opened one level and its own object is
  // printed whole. In the last row x has nothing inside to print, which leaves bridge_settings[]
  // with empty brackets, and the sections follow SECTIONS order instead of the input's.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "(none)"},
      {R"({"zzz": {"a": 1}})", ""},
      {R"({"bridge_settings": {"rssi_connect_threshold": -70, "fido_bridge_enabled": true}, "machine_settings": {"mqtt": {"settings_push": true}}})",
       "bridge_settings[fido_bridge_enabled=True, rssi_connect_threshold=-70]; machine_settings[mqtt.settings_push=True]"},
      {R"({"credential_provider": {"b": 1, "a": "x"}, "machine_settings": {"mqtt": {"settings_push": true}}})",
       "credential_provider[a='x', b=1]; machine_settings[mqtt.settings_push=True]"},
      {R"({"credential_provider": {"q": "it's", "d": "say \"hi\" it's", "e": "tab\there", "u": "\u00e9\u0007\u200b", "l": [1, 2.5, null, "s"], "o": {"k": {"n": [true]}}, "f": 1e16, "g": 1e-05}})",
       "credential_provider[d='say \"hi\" it\\'s', e='tab\\there', f=1e+16, g=1e-05, l=[1, 2.5, None, 's'], "
       "o.k={'n': [True]}, q=\"it's\", u='\xc3\xa9\\x07\\u200b']"},
      {R"({"fw_policy": {"mode": "hold"}, "zzz": {"a": 1}, "bridge_settings": {"x": {}}})",
       "bridge_settings[]; fw_policy[mode='hold']"},
  };
  for (const auto& [overlay, line] : cases) EXPECT_EQ(describe(J(overlay)), line) << overlay;
}

}  // namespace
}  // namespace talvenor::settings::settings_merge
