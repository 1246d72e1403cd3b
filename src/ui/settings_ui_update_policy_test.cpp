/*
 * Checks the update-policy model on small hand-built state documents, from finding a channel in an
 * address to the wording of sources and hold reasons. Most tests run a table of cases and print
 * the input on a mismatch. The layers helper builds the machine, Group Policy and session
 * documents, while `effective` and `qdm` are added by the tests that need them. Hold reasons are
 * taken from rules::half_stated itself, which ties the phrases matched in plain_hold_reason to the
 * text the rules really produce.
 */
#include "ui/settings_ui_update_policy.h"

#include <gtest/gtest.h>

#include "settings/update_rules.h"

namespace talvenor::ui::settings_ui {
namespace {
namespace rules = settings::update_rules;

// A null argument leaves its layer out of the state altogether; any other value, even one of the
// wrong shape, is stored as given so that tests can feed it in.
Json layers(Json machine, Json policy = nullptr, Json session = nullptr) {
  Json state = Json::object();
  if (!machine.is_null()) state["registry"]["local"]["overlay"] = std::move(machine);
  if (!policy.is_null()) state["registry"]["policy"]["overlay"] = std::move(policy);
  if (!session.is_null()) state["overrides"]["overrides"] = std::move(session);
  return state;
}

// The rows cover case, trailing and doubled slashes, a later channel winning over an earlier one,
// a bare word without slashes, and a piece that only begins with a channel name.
TEST(SettingsUiUpdatePolicy, ChannelOfAddress) {
  struct Case {
    Json url;
    std::string channel;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {false, ""},
      {"https://h.example/Durer/", ""},
      {"https://h.example/Durer/beta", "BETA"},
      {"https://h.example/Durer/beta/", "BETA"},
      {"https://h.example/STABLE/x/alpha//", "ALPHA"},
      {"dev", "DEV"},
      {"https://h.example/Durer/betas/", ""},
      {"https://h.example/\xc5\xbftable/", "STABLE"},  // Python's upper() of the long s is S
  };
  for (const auto& c : cases) EXPECT_EQ(_channel_of(c.url), c.channel) << c.url.dump();
}

TEST(SettingsUiUpdatePolicy, EffectiveModeByKindAndStrictness) {
  // Each policy is judged four ways. The agent's default is "latest" and the firmware's is "hold",
  // so a policy that cannot be followed falls to a different mode for each. Strictness shows only
  // in the agent's columns, as the firmware already holds in those rows. "pilot" is a known mode
  // and stays at the default even when strict, unlike "beta".
  struct Case {
    Json policy;
    const char* durer;
    const char* durer_strict;
    const char* fw;
    const char* fw_strict;
  } cases[] = {
      {nullptr, "latest", "latest", "hold", "hold"},
      {{{"mode", "hold"}}, "hold", "hold", "hold", "hold"},
      {{{"mode", "latest"}}, "latest", "latest", "latest", "latest"},
      {{{"mode", "pinned"}}, "latest", "hold", "hold", "hold"},
      {{{"mode", "pinned"}, {"target_version", "1.2.3"}}, "pinned", "pinned", "pinned", "pinned"},
      {{{"mode", "pilot"}}, "latest", "latest", "hold", "hold"},
      {{{"target_version", "1.2.3"}}, "latest", "hold", "hold", "hold"},
      {{{"mode", "beta"}}, "latest", "hold", "hold", "hold"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_update_mode(c.policy, "durer"), c.durer) << c.policy.dump();
    EXPECT_EQ(effective_update_mode(c.policy, "durer", true), c.durer_strict) << c.policy.dump();
    EXPECT_EQ(effective_update_mode(c.policy, "fw"), c.fw) << c.policy.dump();
    EXPECT_EQ(effective_update_mode(c.policy, "fw", true), c.fw_strict) << c.policy.dump();
  }
  // The firmware's kind is "fw" here; "bridge" is the word the release catalog uses and is
  // refused.
  EXPECT_THROW(effective_update_mode(nullptr, "bridge"), std::out_of_range);
}

TEST(SettingsUiUpdatePolicy, DocumentsStateMergesMachineThenPolicyThenSession) {
  const std::string s(rules::DURER);
  EXPECT_TRUE(_documents_state(Json::object(), s).is_null());
  // The machine document supplies three keys, the Group Policy section is text and is skipped, and
  // the session replaces the mode. The null under "odd" survives, since merging copies nulls.
  const Json state = layers({{s, {{"mode", "pinned"}, {"target_version", "1.2.3"}, {"odd", nullptr}}}},
                            {{s, "not a section"}}, {{s, {{"mode", "hold"}}}});
  EXPECT_EQ(_documents_state(state, s), (Json{{"mode", "hold"}, {"target_version", "1.2.3"}, {"odd", nullptr}}));
  // A document that is not a map is skipped; the console never counts.
  Json skipped = layers(Json::array({1}), {{s, {{"channel_url", "x"}}}});
  // The console's mode must not show up in the result, which holds only what the three documents
  // state.
  skipped["qdm"] = {{s, {{"mode", "latest"}}}};
  EXPECT_EQ(_documents_state(skipped, s), (Json{{"channel_url", "x"}}));
  Json console_only = {{"qdm", {{s, {{"mode", "latest"}}}}}};
  EXPECT_TRUE(_documents_state(console_only, s).is_null());
  // Text in place of `registry` throws where a wrong overlay was skipped, because `registry` is a
  // step on the path and not its last part.
  EXPECT_THROW(_documents_state(Json{{"registry", "text"}}, s), std::invalid_argument);
}

TEST(SettingsUiUpdatePolicy, LayerReasonsPreferGroupPolicy) {
  const std::string s(rules::FIRMWARE);
  Json state;
  // Both layers report damage but only the machine document has strays, so one state shows both
  // the preference for Group Policy and the fall back to the next layer.
  state["registry"]["policy"]["damage"][s] = "is not an object of sections, so all of it is ignored";
  state["registry"]["local"]["damage"][s] = "is damaged";
  state["registry"]["local"]["strays"][s] = "names 'x'";
  EXPECT_EQ(_update_damage(state, s),
            "the Group Policy settings document is not an object of sections, so all of it is ignored");
  EXPECT_EQ(_update_strays(state, s), "this machine's settings document names 'x'");
  // An emptied reason must count as none and let the machine's own reason through.
  state["registry"]["policy"]["damage"][s] = "";
  EXPECT_EQ(_update_damage(state, s), "this machine's settings document is damaged");
  EXPECT_FALSE(_update_damage(state, rules::DURER));
  EXPECT_FALSE(_layer_reason(Json::object(), s, "damage"));
}

TEST(SettingsUiUpdatePolicy, DecisionOfBothSections) {
  // With nothing stated, the two sections differ: the agent follows the latest build and the
  // firmware holds, neither with a reason.
  const auto none = update_decision(Json::object(), rules::DURER);
  EXPECT_EQ(none.mode, "latest");
  EXPECT_FALSE(none.why);
  EXPECT_EQ(none.policy, Json::object());
  const auto fw_none = update_decision(Json::object(), rules::FIRMWARE);
  EXPECT_EQ(fw_none.mode, "hold");
  EXPECT_FALSE(fw_none.why);

  // fw_policy is not empty here, so the older "latest" under bridge_settings is ignored and the
  // pin without a version ends in a hold. There is no reason because only `effective` carries the
  // policy and no settings document states it.
  Json state = {{"effective",
                 {{"durer_update_policy", {{"mode", "pilot"}}},
                  {"fw_policy", {{"mode", "pinned"}}},
                  {"bridge_settings", {{"firmware_policy", {{"mode", "latest"}}}}}}}};
  EXPECT_EQ(update_decision(state, rules::DURER).mode, "latest");
  const auto fw = update_decision(state, rules::FIRMWARE);
  EXPECT_EQ(fw.mode, "hold");
  EXPECT_FALSE(fw.why);

  // The older bridge_settings entries stand in when fw_policy is empty.
  state["effective"]["fw_policy"] = Json::object();
  // The mode now comes from the older firmware_policy and the channel address from
  // update_channel_url, joined into one policy.
  state["effective"]["bridge_settings"]["update_channel_url"] = "https://h.example/Firmware/BETA/";
  const auto legacy = update_decision(state, rules::FIRMWARE);
  EXPECT_EQ(legacy.mode, "latest");
  EXPECT_EQ(legacy.policy["channel_url"], "https://h.example/Firmware/BETA/");

  // A stated half policy holds with its reason; a non-map agent section is empty.
  Json stated = layers({{"durer_update_policy", {{"mode", "pinned"}}}});
  // The same half policy stands both in force and in the machine document; the second is what
  // turns the agent's "latest" into a hold with a reason.
  stated["effective"] = {{"durer_update_policy", {{"mode", "pinned"}}}};
  const auto held = update_decision(stated, rules::DURER);
  EXPECT_EQ(held.mode, "hold");
  EXPECT_EQ(held.why, rules::half_stated(rules::DURER, Json{{"mode", "pinned"}}, Json{{"mode", "pinned"}}));
  // A wrong shape one level down, at the section, is read as empty, while a wrong `effective`
  // throws.
  EXPECT_EQ(update_decision(Json{{"effective", {{"durer_update_policy", "x"}}}}, rules::DURER).policy, Json::object());
  EXPECT_THROW(update_decision(Json{{"effective", Json::array({1})}}, rules::DURER), std::invalid_argument);
  // The message names the entry where the path breaks: registry.local, registry, or the state
  // itself.
  for (const auto& [bad, named] : {std::pair{Json{{"registry", {{"local", "x"}}}}, "the state entry registry.local is not a map"},
                                   std::pair{Json{{"registry", 5}}, "the state entry registry is not a map"},
                                   std::pair{Json("text"), "the state is not a map"}}) {
    try {
      (void)update_decision(bad, rules::FIRMWARE);
      // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
      ADD_FAILURE() << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), named);
    }
  }
}

// Options are filled by position: kind, strict, running. The same pinned policy without a version
// appears three times to show the plain text, the agent's fallback to "latest", and the strict
// hold at a running version.
TEST(SettingsUiUpdatePolicy, DescribePolicy) {
  const Json pinned_blank = {{"mode", "pinned"}};
  const Json beta = {{"mode", "beta"}};
  struct Case {
    Json policy;
    DescribeOptions options;
    std::string text;
  } cases[] = {
      {pinned_blank, {}, "pinned to (no version)"},
      {pinned_blank, {"durer"}, "follows the latest STABLE build (pinned, but no version is named)"},
      {pinned_blank, {"durer", true, "2.1.0"}, "held at 2.1.0 (no automatic updates) (pinned, but no version is named)"},
      {beta, {"fw"}, "held (no automatic updates) ('beta' is not a mode it knows)"},
      {beta, {}, "beta"},
      {{{"mode", "pilot"}}, {"durer"}, "follows the latest STABLE build"},
      {{{"mode", "pinned"}, {"target_version", "1.0.5"}}, {"fw"}, "pinned to 1.0.5"},
      {{{"mode", "latest"}, {"channel_url", "https://h.example/Durer/ALPHA/"}}, {}, "follows the latest ALPHA build"},
      {nullptr, {}, "follows the latest STABLE build"},
      {{{"mode", 7}}, {"fw"}, "held (no automatic updates) (7 is not a mode it knows)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_update_policy(c.policy, "latest", "STABLE", c.options), c.text) << c.policy.dump();
  }
  // With neither an address nor a default channel, the channel word is left out and no double
  // blank remains.
  EXPECT_EQ(describe_update_policy(nullptr, "latest", ""), "follows the latest build");
  EXPECT_EQ(describe_update_policy(nullptr, "hold", ""), "held (no automatic updates)");
}

TEST(SettingsUiUpdatePolicy, FirmwarePolicyUndoesAHandFlash) {
  // The policy is placed in `effective` only, so the decision rests on the policy in force without
  // any stated document.
  const auto with_fw = [](Json policy) { return Json{{"effective", {{"fw_policy", std::move(policy)}}}}; };
  const Json pinned = with_fw({{"mode", "pinned"}, {"target_version", "1.4.0"}});
  EXPECT_EQ(firmware_policy_undoes(pinned, "1.3.9", "1.4.0"),
            "This machine's bridge firmware is pinned to 1.4.0, so the update monitor flashes the bridge back to "
            "1.4.0 at its next check. Change or remove the pin first.");
  // Flashing the pinned version or a newer one gives no warning, whatever version is running.
  EXPECT_FALSE(firmware_policy_undoes(pinned, "1.4.0", "1.3.0"));
  EXPECT_FALSE(firmware_policy_undoes(pinned, "1.5.0", "1.3.0"));
  const std::string up =
      " build, so the update monitor may flash the bridge up again at its next check. Hold or pin updates first.";
  const Json beta = with_fw({{"mode", "latest"}, {"channel_url", "https://h.example/Firmware/BETA/"}});
  EXPECT_EQ(firmware_policy_undoes(beta, "1.3.0", "1.4.0"),
            "This machine's bridge firmware follows the latest BETA" + up);
  // No address is set, so the warning falls back to naming STABLE.
  EXPECT_EQ(firmware_policy_undoes(with_fw({{"mode", "latest"}}), "1.3.0", "1.4.0"),
            "This machine's bridge firmware follows the latest STABLE" + up);
  // Flashing the running version again is no downgrade, so following the latest build gives no
  // warning.
  EXPECT_FALSE(firmware_policy_undoes(beta, "1.4.0", "1.4.0"));
  EXPECT_FALSE(firmware_policy_undoes(beta, "1.5.0", "1.4.0"));
  // A hold never flashes by itself, so even a very old version stays where it was put.
  EXPECT_FALSE(firmware_policy_undoes(with_fw({{"mode", "hold"}}), "0.1.0", "1.4.0"));
}

TEST(SettingsUiUpdatePolicy, AndListAndPolicyPart) {
  EXPECT_EQ(_and_list({}), "");
  EXPECT_EQ(_and_list({"mode"}), "mode");
  EXPECT_EQ(_and_list({"mode", "channel"}), "mode and channel");
  EXPECT_EQ(_and_list({"mode", "version", "channel"}), "mode, version and channel");
  // One document holds a null, an unknown key and a real value; only the last may come through.
  const Json doc = {{"fw_policy", {{"channel_url", nullptr}, {"extra", 1}, {"mode", "hold"}}}};
  EXPECT_EQ(_policy_part(doc, "fw_policy"), (Json{{"mode", "hold"}}));
  EXPECT_EQ(_policy_part(Json::array({doc}), "fw_policy"), Json::object());
  EXPECT_EQ(_policy_part(Json{{"fw_policy", "text"}}, "fw_policy"), Json::object());
  // Key order is the policy keys' order; empty texts and false stay.
  const Json part = _policy_part(Json{{"s", {{"channel_url", ""}, {"target_version", false}, {"mode", "x"}}}}, "s");
  // The dump is compared so that order counts: the input starts with channel_url, the output with
  // mode.
  EXPECT_EQ(part.dump(), R"({"mode":"x","target_version":false,"channel_url":""})");
  // The document is passed as the second argument, the Group Policy layer, the only one this
  // function reads.
  EXPECT_EQ(update_group_policy_part(layers(nullptr, doc), "fw_policy"), (Json{{"mode", "hold"}}));
}

TEST(SettingsUiUpdatePolicy, KeySourcesAndPolicySource) {
  const std::string s(rules::DURER);
  const KeySources defaults = {{"mode", "default"}, {"target_version", "default"}, {"channel_url", "default"}};
  EXPECT_EQ(update_key_sources(Json::object(), s), defaults);
  EXPECT_EQ(update_policy_source(Json::object(), s), "default");

  // Mode is set in two layers and the session wins, channel_url comes from Group Policy, and the
  // machine's null version leaves that key at its default.
  Json state = layers({{s, {{"target_version", nullptr}}}}, {{s, {{"mode", "latest"}, {"channel_url", "u"}}}},
                      {{s, {{"mode", "hold"}}}});
  EXPECT_EQ(update_key_sources(state, s),
            (KeySources{{"mode", "session"}, {"target_version", "default"}, {"channel_url", "policy"}}));
  // Changing the null to an empty text is enough to make the machine the source of the version.
  state["registry"]["local"]["overlay"][s]["target_version"] = "";
  EXPECT_EQ(update_key_sources(state, s)[1].second, "machine");
  // A single answer is given for the whole section, so the strongest layer with a known key is
  // named even though other keys come from elsewhere.
  EXPECT_EQ(update_policy_source(state, s), "session");

  // The console's firmware policy through the older bridge_settings entries.
  const Json legacy = {{"qdm",
                        {{"bridge_settings",
                          {{"firmware_policy", {{"mode", "latest"}}}, {"update_channel_url", "https://h/Firmware/"}}}}}};
  // Both older entries count as the console's: firmware_policy gives the mode and
  // update_channel_url the channel, while the version stays at its default.
  EXPECT_EQ(update_key_sources(legacy, rules::FIRMWARE),
            (KeySources{{"mode", "qdm"}, {"target_version", "default"}, {"channel_url", "qdm"}}));
  EXPECT_EQ(update_policy_source(legacy, rules::FIRMWARE), "qdm");

  // A stray key counts for the console's source, not the layers above it.
  const Json stray = {{"qdm", {{s, {{"extra", 1}}}}}};
  EXPECT_EQ(update_policy_source(stray, s), "qdm");
  // Key by key the stray is filtered out, so no key is credited to the console even though the
  // section as a whole is.
  EXPECT_EQ(update_key_sources(stray, s), defaults);
  Json machine_stray = layers({{s, {{"extra", 1}}}});
  // The same stray in the machine document names no source at all, unlike in the console's
  // section.
  EXPECT_EQ(update_policy_source(machine_stray, s), "default");

  EXPECT_EQ(_qdm_update_policy(Json{{"qdm", Json::array()}}, s), Json::object());
  // A console document with only the firmware's section has nothing for the agent, so the result
  // is an empty map.
  EXPECT_EQ(_qdm_update_policy(Json{{"qdm", {{"fw_policy", {{"mode", "x"}}}}}}, s), Json::object());
  EXPECT_EQ(_qdm_update_policy(stray, s), (Json{{"extra", 1}}));
}

TEST(SettingsUiUpdatePolicy, RelevantKeysAndSourceWords) {
  using Keys = std::vector<std::string_view>;
  // A reason brings in all three keys even for a hold; the next two lines show that an empty
  // reason counts the same as none.
  EXPECT_EQ(_relevant_update_keys("hold", "why"), (Keys{"mode", "target_version", "channel_url"}));
  EXPECT_EQ(_relevant_update_keys("hold", ""), (Keys{"mode"}));
  EXPECT_EQ(_relevant_update_keys("hold", std::nullopt), (Keys{"mode"}));
  EXPECT_EQ(_relevant_update_keys("latest", std::nullopt), (Keys{"mode", "channel_url"}));
  EXPECT_EQ(_relevant_update_keys("pinned", std::nullopt), (Keys{"mode", "target_version", "channel_url"}));

  const Keys all = {"mode", "target_version", "channel_url"};
  struct Case {
    KeySources sources;
    std::string words;
  } cases[] = {
      {{}, "default"},
      {{{"mode", "policy"}, {"target_version", "default"}, {"channel_url", "policy"}}, "set by Group Policy"},
      {{{"mode", "policy"}, {"target_version", "policy"}, {"channel_url", "machine"}},
       "mode and version set by Group Policy, channel set on this PC"},
      {{{"mode", "qdm"}, {"target_version", "session"}, {"channel_url", "default"}},
       "version set in this window until the agent restarts, mode set by QDM"},
  };
  // The rows go from no sources, through one layer with a default left out, to mixed layers. The
  // last one has the version before the mode because the session comes ahead of the console in the
  // layer order.
  for (const auto& c : cases) EXPECT_EQ(update_source_words(c.sources, all), c.words);
}

TEST(SettingsUiUpdatePolicy, PlainHoldReasons) {
  const Json pinned = {{"mode", "pinned"}};
  // The reasons come from the rules and are not typed in here, so a change of their wording breaks
  // this test and not just the text users see.
  const auto no_version = rules::half_stated(rules::DURER, pinned, pinned);
  const auto beta = rules::half_stated(rules::DURER, Json{{"mode", "beta"}}, Json{{"mode", "beta"}});
  const auto no_mode =
      rules::half_stated(rules::DURER, Json{{"target_version", "1.0.0"}}, Json{{"mode", "latest"}});
  // A missing reason would be read as an empty text below and give a misleading mismatch, so the
  // test stops here first.
  ASSERT_TRUE(no_version && beta && no_mode);
  struct Case {
    Text why;
    bool typed;
    std::string text;
  } cases[] = {
      {std::nullopt, false, ""},
      {no_version, false, "the policy says stay on one version but names no version"},
      {no_version, true, "no version is typed in"},
      {beta, false, "the policy's mode 'beta' is not one the agent knows"},
      {no_mode, true, "the policy names a version to stay on but does not say to stay on it"},
      {"this machine's settings document is damaged", false, "this machine's settings document is damaged"},
      {"has the mode x which is not one of", false, "the policy's mode x which is not one of is not one the agent knows"},
  };
  // The last row is written by hand without the comma before "which", to show that the rest of the
  // reason is then taken as the mode.
  for (const auto& c : cases) EXPECT_EQ(plain_hold_reason(c.why, c.typed), c.text) << c.why.value_or("(none)");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
