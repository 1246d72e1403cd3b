/*
 * Exercises the settings documents kept as registry values under a local key and a policy key:
 * reading, caching, damage reports, merging, writing and watching. The tests share a fixture with
 * a temporary registry, a fake clock and a log capture. The put helpers store a document and call
 * refresh(), so the next layers() reads it again, and damage(), strays(), apply() and state() are
 * checked against the result. The settings code keeps its cache outside the fixture, so it is
 * reset before and after a test. Watcher tests either call poll_once() directly or start the
 * thread, wait until it sleeps on the fake clock and then advance that clock.
 */
#include "settings/registry_settings.h"

#include "core/clock_fake.h"
#include "core/json.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "settings/local_overrides.h"
#include "platform/registry_fake.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

namespace talvenor::settings::registry_settings {
namespace {

using platform::HKLM;
using platform::RegistryValue;

Json J(const char* text) { return Json::parse(text); }

class RegistrySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings code and the local overrides hold state that outlives a fixture, so a document
    // left by one test would otherwise show up in the next. TearDown resets them again for code
    // that runs after this fixture.
    reset_for_tests();
    local_overrides::reset_for_tests();
    set_clock_for_tests(&clock_);
  }
  void TearDown() override {
    reset_for_tests();
    local_overrides::reset_for_tests();
    // clock_ is a member of the fixture and dies with it, so the settings code must let go of the
    // pointer here.
    set_clock_for_tests(nullptr);
  }

  // Creates the key first because a new hive has none. The refresh() matters since the fake clock
  // stands still: without it a cached read less than a minute old would hide the new value.
  void put(std::string_view key, const RegistryValue& value) {
    hive_->create_key(HKLM, key).set_value(VALUE_NAME, value);
    refresh();
  }
  void put_local(std::string_view text) { put(LOCAL_KEY, RegistryValue::sz(text)); }
  void put_policy(std::string_view text) { put(POLICY_KEY, RegistryValue::sz(text)); }
  std::vector<std::string> warnings() const { return cap_.handler().messages_at(core::logging::WARNING); }

  platform::TempRegistry hive_{true};
  core::FakeClock clock_;
  // Mutable so that the const helper warnings() can reach the handler.
  mutable core::logging::ScopedCapture cap_{"talvenor_durer"};
};

// ---------------------------------------------------------------- reading

TEST_F(RegistrySettingsTest, NoValuesMeansAbsentLayersAndNoLogLines) {
  // A layer with no value is still a record, not a null pointer: present is false, there is no
  // error and the overlay is an empty object, so callers can dereference both layers without a
  // check.
  const LayerPair pair = layers();
  for (const LayerPtr& layer : {pair.local, pair.policy}) {
    EXPECT_FALSE(layer->present);
    EXPECT_FALSE(layer->error);
    EXPECT_EQ(layer->overlay, Json::object());
    EXPECT_EQ(layer->raw_bytes, 0u);
  }
  EXPECT_EQ(pair.local->name, "local");
  EXPECT_EQ(pair.policy->key, POLICY_KEY);
  EXPECT_EQ(cap_.messages().size(), 0u);
  EXPECT_FALSE(damage("fw_policy"));
  EXPECT_FALSE(strays("durer_update_policy"));
  EXPECT_FALSE(active());
  // With nothing stated in either layer apply() gives its argument back as it was. A null base
  // stays null and does not become an empty object.
  EXPECT_EQ(apply(Json()), Json());
  const Json base = J(R"({"fw_policy": {"mode": "latest"}})");
  EXPECT_EQ(apply(base), base);
  const Json summary = state();
  EXPECT_FALSE(summary["active"].get<bool>());
  EXPECT_TRUE(summary["persistent"].get<bool>());
}

TEST_F(RegistrySettingsTest, FreshLayerDescription) {
  const Layer layer("local", std::string(LOCAL_KEY));
  // Compares the dumped text and not parsed JSON, so the order of the keys is pinned along with
  // their values.
  EXPECT_EQ(layer.describe().dump(),
            R"({"name":"local","key":"HKLM\\SOFTWARE\\Talvenor\\Durer","value":"EffectiveSettings","present":false,)"
            R"("overlay":{},"error":null,"complaints":[],"bytes":0,"sections":[],"claims_credential_provider":false,)"
            R"("damage":{},"strays":{}})");
}

TEST_F(RegistrySettingsTest, WrongValueTypesAreRefusedByName) {
  // The message uses the type's name where the code has one and falls back to the number
  // otherwise: type 5 (big-endian DWORD) and the unassigned 99 both come out as "a type N value".
  const std::pair<RegistryValue, std::string> cases[] = {
      {RegistryValue::dword(1), "is a REG_DWORD value; it must be a string (REG_SZ) holding JSON"},
      {RegistryValue::qword(1), "is a REG_QWORD value; it must be a string (REG_SZ) holding JSON"},
      {RegistryValue::binary("{}"), "is a REG_BINARY value; it must be a string (REG_SZ) holding JSON"},
      {RegistryValue::none(), "is a REG_NONE value; it must be a string (REG_SZ) holding JSON"},
      {RegistryValue::link("x"), "is a REG_LINK value; it must be a string (REG_SZ) holding JSON"},
      {RegistryValue::dword_big_endian(1), "is a type 5 value; it must be a string (REG_SZ) holding JSON"},
      {RegistryValue::raw(99, "x"), "is a type 99 value; it must be a string (REG_SZ) holding JSON"},
  };
  // Written once before the loop and checked in each round: a refused policy value must not
  // disturb the local layer.
  put_local(R"({"fw_policy": {"mode": "hold"}})");
  for (const auto& [value, error] : cases) {
    // Clearing here leaves just this round's lines, so the check below proves that a refused value
    // gives exactly one warning.
    cap_.clear();
    put(POLICY_KEY, value);
    const LayerPair pair = layers();
    EXPECT_TRUE(pair.policy->present);
    EXPECT_EQ(pair.policy->error, error);
    EXPECT_EQ(pair.policy->overlay, Json::object());
    EXPECT_EQ(pair.local->overlay, J(R"({"fw_policy": {"mode": "hold"}})"));
    EXPECT_EQ(warnings(), std::vector<std::string>{"settings in HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer\\"
                                                   "EffectiveSettings " + error});
  }
}

TEST_F(RegistrySettingsTest, StringValueKinds) {
  // Neither string is valid JSON alone. The overlay only comes out right if the parts of the
  // multi-string are joined into one document before parsing.
  put(LOCAL_KEY, RegistryValue::multi_sz({"{\"credential_provider\":", "{\"a\": 1}}"}));
  EXPECT_EQ(layers().local->overlay, J(R"({"credential_provider": {"a": 1}})"));
  // Expandable strings are taken literally: %SystemRoot% must survive in the overlay and not be
  // replaced by a path.
  put(LOCAL_KEY, RegistryValue::expand_sz(R"({"fw_policy": {"channel_url": "%SystemRoot%\\x"}})"));
  EXPECT_EQ(layers().local->overlay, J(R"({"fw_policy": {"channel_url": "%SystemRoot%\\x"}})"));
  // The explicit length keeps the embedded NUL and what follows it: 31 bytes of JSON, 1 NUL and 4
  // bytes of "junk" make 36. The read has to stop at the NUL, or the trailing text would make the
  // document invalid.
  put(LOCAL_KEY, RegistryValue::raw(platform::REG_SZ, std::string("{\"fw_policy\": {\"mode\": \"hold\"}}\0junk", 36)));
  EXPECT_EQ(layers().local->overlay, J(R"({"fw_policy": {"mode": "hold"}})"));
}

TEST_F(RegistrySettingsTest, TrimmingAndEmptyDocuments) {
  // Besides ASCII blanks, trimming removes byte order marks (EF BB BF), repeated or mixed with
  // other blanks, and the ideographic space U+3000 (E3 80 80). What remains is empty, which counts
  // as present with 0 bytes, no error and no log line, not as invalid JSON.
  for (const char* blank : {"   ", "\xEF\xBB\xBF\xEF\xBB\xBF", " \n\xEF\xBB\xBF\xE3\x80\x80", ""}) {
    cap_.clear();
    put_local(blank);
    const LayerPtr local = layers().local;
    EXPECT_TRUE(local->present);
    EXPECT_FALSE(local->error);
    EXPECT_EQ(local->raw_bytes, 0u);
    EXPECT_EQ(cap_.messages().size(), 0u);
  }
  put_local("\r\n\xEF\xBB\xBF  {\"fw_policy\": {\"mode\": \"hold\"}}\n\n");
  const LayerPtr local = layers().local;
  // raw_bytes is the length after trimming, here 31; the line breaks, the byte order mark and the
  // spaces around the object are not counted.
  EXPECT_EQ(local->raw_bytes, std::string("{\"fw_policy\": {\"mode\": \"hold\"}}").size());
  EXPECT_EQ(local->overlay, J(R"({"fw_policy": {"mode": "hold"}})"));
  EXPECT_TRUE(cap_.contains("settings from HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings: fw_policy[mode='hold']"));
}

TEST_F(RegistrySettingsTest, SizeLimitCountsUtf8BytesOfTheTrimmedText) {
  const std::string head = R"({"credential_provider": {"x": ")";
  const std::string tail = R"("}})";
  // Pads the string so the whole document is exactly at the limit: head is 31 bytes and tail 3, so
  // with a limit of 262144 the filler is 262110 letters. The limit itself is still accepted; one
  // more letter is refused.
  std::string exact = head + std::string(MAX_DOCUMENT_BYTES - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), MAX_DOCUMENT_BYTES);
  // The three extra blanks would push the text over the limit if it were measured before trimming.
  put_local("  " + exact + "\n");
  EXPECT_FALSE(layers().local->error);
  EXPECT_EQ(layers().local->raw_bytes, MAX_DOCUMENT_BYTES);

  exact.insert(head.size(), "a");
  put_local(exact);
  EXPECT_EQ(layers().local->error, "is larger than 262144 bytes; refusing to parse it");
  EXPECT_EQ(layers().local->raw_bytes, MAX_DOCUMENT_BYTES + 1);

  // 87382 euro signs are 262146 bytes, 2 over the limit, but far below it when counted as
  // characters. The text is not JSON either, so the size error shows that the length is checked
  // before parsing.
  std::string wide;
  for (int i = 0; i < 87382; ++i) wide += "\xE2\x82\xAC";  // 3 bytes each
  put_local(wide);
  EXPECT_EQ(layers().local->error, "is larger than 262144 bytes; refusing to parse it");
  EXPECT_EQ(layers().local->raw_bytes, 262146u);
}

TEST_F(RegistrySettingsTest, DocumentsThatAreNotJsonOrNotObjects) {
  put_local("{nope");
  LayerPtr local = layers().local;
  ASSERT_TRUE(local->error);
  EXPECT_EQ(local->error->rfind("is not valid JSON: ", 0), 0u) << *local->error;
  EXPECT_EQ(local->raw_bytes, 5u);

  // 200000 bytes pass the size limit, so it is the parser that has to turn down nesting 100000
  // deep. It must do so with an ordinary error and not by exhausting the stack.
  put_local(std::string(100000, '[') + std::string(100000, ']'));
  local = layers().local;
  ASSERT_TRUE(local->error);
  EXPECT_EQ(local->error->rfind("is not valid JSON: ", 0), 0u);

  cap_.clear();
  // A literal null is treated as a document that states nothing, without error, complaint or log
  // line. An array, below, is also valid JSON but draws a complaint and has its whole content
  // ignored.
  put_local("null");
  local = layers().local;
  EXPECT_FALSE(local->error);
  EXPECT_TRUE(local->complaints.empty());
  EXPECT_EQ(local->raw_bytes, 4u);
  EXPECT_EQ(cap_.messages().size(), 0u);

  put_local("[1, 2]");
  local = layers().local;
  EXPECT_FALSE(local->error);
  EXPECT_EQ(local->complaints, std::vector<std::string>{"expected an object of sections, got list - ignoring the whole layer"});
  EXPECT_EQ(local->overlay, Json::object());
}

TEST_F(RegistrySettingsTest, HiveFailuresAreRecordedNotThrown) {
  // A hive that cannot be opened: its path is a folder.
  const std::filesystem::path folder = hive_.folder() / "not-a-hive";
  std::filesystem::create_directories(folder);
  platform::set_default_registry(std::make_shared<platform::Registry>(folder));
  const LayerPair pair = layers(true);
  // The working registry goes back before the first ASSERT, because a failing ASSERT leaves the
  // test at once and would skip the restore. The records in pair stay usable after the swap.
  platform::set_default_registry(hive_.shared());
  ASSERT_TRUE(pair.local->error);
  EXPECT_EQ(pair.local->error->rfind("could not be read (", 0), 0u);
  EXPECT_FALSE(pair.local->present);
  EXPECT_TRUE(pair.local->damage.empty());  // a failed read leaves no damage
  // One warning for the local layer and one for the policy layer, as both reads fail.
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(RegistrySettingsTest, AccessDeniedReadIsNotPresentWithAnError) {
  // Stores a real value first, so present being false below comes from the refused read and not
  // from a missing value.
  put_local("{}");
  // The hive refuses us as its file permissions would (root included).
  auto denied = std::make_shared<platform::Registry>(
      hive_.path(), platform::Registry::Options{.vfs = platform::access_denied_vfs()});
  platform::set_default_registry(denied);
  const LayerPair pair = layers(true);
  platform::set_default_registry(hive_.shared());
  EXPECT_FALSE(pair.local->present);
  ASSERT_TRUE(pair.local->error);
  EXPECT_EQ(pair.local->error->rfind("could not be read (", 0), 0u);
  EXPECT_NE(pair.local->error->find("Permission denied"), std::string::npos) << *pair.local->error;
}

// ---------------------------------------------------------------- cache

TEST_F(RegistrySettingsTest, CacheServesOneReadPerMinuteUnlessForced) {
  put_local(R"({"fw_policy": {"mode": "hold"}})");
  const LayerPair first = layers();
  // Writes straight to the hive and not through put_local(), whose refresh() would expire the
  // cache this test is about.
  hive_->set_value(HKLM, LOCAL_KEY, VALUE_NAME, RegistryValue::sz(R"({"fw_policy": {"mode": "latest"}})"));
  clock_.advance(std::chrono::seconds(59));
  // Layer pointers are compared, not contents: the same pointer means the cached record was
  // served. At 59 seconds it still is, although the hive already holds "latest".
  EXPECT_EQ(layers().local, first.local);
  const LayerPair forced = layers(true);
  EXPECT_NE(forced.local, first.local);
  EXPECT_EQ(forced.local->overlay, J(R"({"fw_policy": {"mode": "latest"}})"));
  EXPECT_EQ(first.local->overlay, J(R"({"fw_policy": {"mode": "hold"}})"));  // records stay valid
  // Exactly 60 seconds after the forced read the cache has expired. The document did not change in
  // between, so the differing pointer shows a new read and not new content.
  clock_.advance(std::chrono::seconds(60));
  EXPECT_NE(layers().local, forced.local);
  const LayerPair again = layers();
  refresh();
  EXPECT_NE(layers().local, again.local);
}

TEST_F(RegistrySettingsTest, PolicyThatStatesTheWholeSectionHidesLocalStrays) {
  put_local(R"({"durer_update_policy": {"mode": "hold", "mdoe": 1}})");
  // A null does not count as stating a key, so channel_url is still open to the local section and
  // its stray 'mdoe' is still reported. Once the policy gives values for all three keys, nothing
  // in the local section can take effect and the stray is dropped.
  put_policy(R"({"durer_update_policy": {"mode": "latest", "target_version": "1", "channel_url": null}})");
  EXPECT_TRUE(layers().local->strays.contains("durer_update_policy"));
  put_policy(R"({"durer_update_policy": {"mode": "latest", "target_version": "1", "channel_url": "c"}})");
  EXPECT_FALSE(layers().local->strays.contains("durer_update_policy"));
  EXPECT_FALSE(strays("durer_update_policy"));
}

// ---------------------------------------------------------------- damage

TEST_F(RegistrySettingsTest, DamageTable) {
  const std::string local_label = "this machine's settings document (HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings) ";
  // fw and durer hold the text expected after local_label for the two update sections; nullopt
  // means that no damage is reported.
  struct Row {
    const char* document;
    std::optional<std::string> fw;
    std::optional<std::string> durer;
  };
  // A misspelling is only looked for when the section itself is missing: with "fw_policy": null
  // present, 'fw_polcy' is passed over. Of the two candidates 'fw_olicy' and 'fw_polic' the second
  // is named although it comes later in the document. 'firmware_policy' and 'FW_POLICY' are not
  // reported as misspellings.
  const Row rows[] = {
      {"[1]", "is not an object of sections, so all of it is ignored",
       "is not an object of sections, so all of it is ignored"},
      {R"({"fw_policy": "x"})", "states fw_policy as str, not an object, so it is ignored", std::nullopt},
      {R"({"fw_policy": 1.5, "durer_update_policy": [1]})", "states fw_policy as float, not an object, so it is ignored",
       "states durer_update_policy as list, not an object, so it is ignored"},
      {R"({"fw_policy": true})", "states fw_policy as bool, not an object, so it is ignored", std::nullopt},
      {R"({"fw_policy": null, "fw_polcy": {}})", std::nullopt, std::nullopt},
      {R"({"fw_policies": {}})", "names 'fw_policies', which looks like a misspelt fw_policy", std::nullopt},
      {R"({"firmware_policy": {}, "FW_POLICY": {}})", std::nullopt, std::nullopt},
      {R"({"fw_olicy": {}, "fw_polic": {}})", "names 'fw_polic', which looks like a misspelt fw_policy", std::nullopt},
      {R"({"update_policy": {}})", std::nullopt, "names 'update_policy', which looks like a misspelt durer_update_policy"},
      {R"({"bridge_settings": {}, "fw_policy": {"mode": "hold"}})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    put_local(r.document);
    EXPECT_EQ(damage("fw_policy"), r.fw ? std::optional(local_label + *r.fw) : std::nullopt) << r.document;
    EXPECT_EQ(damage("durer_update_policy"), r.durer ? std::optional(local_label + *r.durer) : std::nullopt)
        << r.document;
  }
  // Text that does not parse says nothing about single sections, so both update sections get the
  // same damage message. There are no strays, since there are no keys to look at.
  put_local("{bad");
  const std::optional<std::string> bad = damage("durer_update_policy");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind(local_label + "is not valid JSON: ", 0), 0u);
  EXPECT_EQ(damage("fw_policy"), bad);
  EXPECT_FALSE(strays("fw_policy"));
  EXPECT_EQ(layers().local->damage.begin().key(), "durer_update_policy");  // insertion order
}

TEST_F(RegistrySettingsTest, StraysAndWhichLayerIsReported) {
  put_local(R"({"fw_policy": {"mode": "hold", "mdoe": "latest"}})");
  EXPECT_EQ(strays("fw_policy"),
            "this machine's settings document (HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings) names 'mdoe' in "
            "fw_policy, which is not one of its keys (mode, target_version, channel_url)");
  EXPECT_FALSE(damage("fw_policy"));
  // An unusable policy document is damage for fw_policy even though the local document states that
  // section properly. The text names the Group Policy document, so the reader knows which one to
  // mend.
  put_policy("[]");
  EXPECT_EQ(damage("fw_policy"),
            "the Group Policy settings document (HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer\\EffectiveSettings) is not "
            "an object of sections, so all of it is ignored");
}

// ---------------------------------------------------------------- layer queries

TEST_F(RegistrySettingsTest, ApplyActiveStateAndDocumentStates) {
  put_local(R"({"fw_policy": {"mode": "hold", "channel_url": "l"}, "credential_provider": {"a": 1}})");
  put_policy(R"({"fw_policy": {"mode": "latest"}})");
  EXPECT_TRUE(active());
  // Merging goes key by key inside a section. target_version "9" comes from the base, channel_url
  // "l" from the local layer, and mode is "latest" because policy beats the local "hold".
  // "version" belongs to neither document and passes through, and credential_provider is added.
  EXPECT_EQ(apply(J(R"({"fw_policy": {"target_version": "9"}, "version": 1})")),
            J(R"({"fw_policy": {"target_version": "9", "mode": "latest", "channel_url": "l"}, "version": 1,
                  "credential_provider": {"a": 1}})"));
  // The same merge without a base: only what the documents themselves state. A section that none
  // of them mentions gives null, not an empty object.
  EXPECT_EQ(document_states("fw_policy"), J(R"({"mode": "latest", "channel_url": "l"})"));
  EXPECT_EQ(document_states("durer_update_policy"), Json());

  const Json summary = state();
  EXPECT_EQ(summary.begin().key(), "local");
  // The sections are not listed in document order: the local document names fw_policy first.
  EXPECT_EQ(summary["local"]["sections"], J(R"(["credential_provider", "fw_policy"])"));
  EXPECT_TRUE(summary["local"]["claims_credential_provider"].get<bool>());
  EXPECT_EQ(summary["policy"]["key"], "HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer");
  EXPECT_TRUE(summary["active"].get<bool>());

  // Local overrides count as stated too: neither registry document mentions durer_update_policy,
  // yet it now has a value.
  local_overrides::set_overrides(J(R"({"durer_update_policy": {"mode": "hold"}})"));
  EXPECT_EQ(document_states("durer_update_policy"), J(R"({"mode": "hold"})"));
}

TEST_F(RegistrySettingsTest, SharedDocumentApplyMatchesJsonApply) {
  put_local(R"({"bridge_settings": {"rssi_connect_threshold": -70}})");
  const Json base = J(R"({"bridge_settings": {"fido_bridge_enabled": true}, "badgelink_pairing": {"mode": "off"}})");
  const auto doc = settings_merge::SettingsDocument::from_json(base);
  const auto merged = apply(std::optional(doc));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->to_json(), apply(base));
  // A section the overlay does not touch is the same shared object as in the input, not a copy.
  // With an empty overlay, below, that holds for bridge_settings as well.
  EXPECT_EQ(merged->find_shared("badgelink_pairing"), doc.find_shared("badgelink_pairing"));
  put_local("{}");
  EXPECT_EQ(apply(std::optional(doc))->find_shared("bridge_settings"), doc.find_shared("bridge_settings"));
}

// ---------------------------------------------------------------- writing

TEST_F(RegistrySettingsTest, OneLineTable) {
  // Expected texts from python3: json.dumps(v, sort_keys=True, separators=(",", ":")) with "%", "<", ">"
  // then written as \u0025, \u003c, \u003e.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"(null)", "null"},
      {R"({"b": 1, "a": 2})", "{\"a\":2,\"b\":1}"},
      {R"({"z": {"y": [3, 2.5, {"d": null, "c": true}]}, "a": false})",
       "{\"a\":false,\"z\":{\"y\":[3,2.5,{\"c\":true,\"d\":null}]}}"},
      {R"({"t": "%<>"})", "{\"t\":\"\\u0025\\u003c\\u003e\"}"},
      {R"({"t": "caf\u00e9 \ud83d\ude00 \u007f \u0001 / \\ \""})",
       "{\"t\":\"caf\\u00e9 \\ud83d\\ude00 \\u007f \\u0001 / \\\\ \\\"\"}"},
      {R"({"f": [1.0, 10.0, 1e16, 1e-05, 0.0001, 123456789012345678, -0.0, 1.5e300, 1e15]})",
       "{\"f\":[1.0,10.0,1e+16,1e-05,0.0001,123456789012345678,-0.0,1.5e+300,1000000000000000.0]}"},
      {R"({"k\u00e9y": "v", "K": 1, "a%b": "<tag>"})",
       "{\"K\":1,\"a\\u0025b\":\"\\u003ctag\\u003e\",\"k\\u00e9y\":\"v\"}"},
      {R"({"tabs": "\t\b\f\n\r"})", "{\"tabs\":\"\\t\\b\\f\\n\\r\"}"},
  };
  for (const auto& [input, expected] : cases) {
    const auto parsed = core::json::try_parse(input);
    ASSERT_TRUE(parsed) << input;
    EXPECT_EQ(one_line(*parsed), expected) << input;
  }
  // Null exports as an empty object, and the unknown section "x" is left out of the export.
  EXPECT_EQ(document_for_export(Json()), "{}");
  EXPECT_EQ(document_for_export(J(R"({"fw_policy": {"mode": "hold"}, "x": 1})")), R"({"fw_policy":{"mode":"hold"}})");
}

TEST_F(RegistrySettingsTest, MisspeltUpdatePolicy) {
  // Only the keys inside an update section that is an object are checked, so a document or section
  // of the wrong shape yields no message here.
  EXPECT_FALSE(misspelt_update_policy(J("[1]")));
  EXPECT_FALSE(misspelt_update_policy(J(R"({"fw_policy": "x"})")));
  // durer_update_policy is reported before fw_policy, and the stray keys within a section are
  // sorted: 'a', 'b' although the document has b first. Two strays switch the wording to the
  // plural.
  EXPECT_EQ(misspelt_update_policy(J(R"({"fw_policy": {"mdoe": 1}, "durer_update_policy": {"b": 1, "a": 2}})")),
            "Nothing was changed: the document names 'a', 'b' in durer_update_policy, which are not among its keys "
            "(mode, target_version, channel_url); and names 'mdoe' in fw_policy, which is not one of its keys (mode, "
            "target_version, channel_url). Fix the spelling first.");
}

TEST_F(RegistrySettingsTest, WriteLocalStoresTheOneLineTextAndExpiresTheCache) {
  // Fills the cache with the empty layer. The fake clock does not move afterwards, so the last
  // check can only see the new document if write_local() expired the cache.
  EXPECT_EQ(layers().local->overlay, Json::object());
  const WriteResult r = write_local(J(R"({"fw_policy": {"mode": "hold"}, "bridge_settings": {"fido_bridge_enabled": "on"}})"),
                                    "alice");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Saved on this machine.");
  // What is stored is the cleaned document, not the caller's: "on" has become true and the
  // sections are sorted.
  EXPECT_EQ(hive_->get_value(HKLM, LOCAL_KEY, VALUE_NAME),
            RegistryValue::sz(R"({"bridge_settings":{"fido_bridge_enabled":true},"fw_policy":{"mode":"hold"}})"));
  EXPECT_TRUE(cap_.contains("MACHINE SETTINGS WRITTEN to HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings by alice - "
                            "these persist across an agent restart and beat QDM: "
                            "bridge_settings[fido_bridge_enabled=True]; fw_policy[mode='hold']"));
  EXPECT_EQ(layers().local->overlay, J(R"({"bridge_settings": {"fido_bridge_enabled": true}, "fw_policy": {"mode": "hold"}})"));
}

TEST_F(RegistrySettingsTest, WriteLocalRefusalsAndClears) {
  // One misspelt key refuses the whole write, the valid mode included. The hive is left untouched,
  // so not even the key gets created.
  WriteResult r = write_local(J(R"({"fw_policy": {"mode": "hold", "mdoe": 1}})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Nothing was changed: the document names 'mdoe' in fw_policy, which is not one of its keys "
                       "(mode, target_version, channel_url). Fix the spelling first.");
  EXPECT_FALSE(hive_->key_exists(HKLM, LOCAL_KEY));

  // A non-empty object of which nothing can be stored is refused. It must not be mistaken for the
  // empty document, which clears the saved settings.
  r = write_local(J(R"({"nonsense": 1})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "None of that could be stored, so nothing was changed: unknown section(s) nonsense - ignoring "
                       "them. The sections are: bridge_settings, credential_provider, fw_policy, durer_update_policy, "
                       "machine_settings, badgelink_pairing");

  // Null means clear. It succeeds with nothing saved, and unlike the refusals above it leaves the
  // key in place afterwards.
  r = write_local(Json(), "bob");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Cleared this machine's saved settings.");
  EXPECT_TRUE(hive_->key_exists(HKLM, LOCAL_KEY));
  EXPECT_TRUE(cap_.contains("MACHINE SETTINGS CLEARED from HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings by bob"));

  // Here one section is known, so the write goes ahead and the dropped one is mentioned in the
  // message.
  r = write_local(J(R"({"fw_policy": {"mode": "hold"}, "extra": {}})"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Saved on this machine. Some of it was not stored: unknown section(s) extra - ignoring them. "
                       "The sections are: bridge_settings, credential_provider, fw_policy, durer_update_policy, "
                       "machine_settings, badgelink_pairing");
  r = write_local(Json::object());
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(hive_->find_value(HKLM, LOCAL_KEY, VALUE_NAME));
  EXPECT_EQ(write_local(J("[1]")).message, "Cleared this machine's saved settings. Some of it was not stored: "
                                           "expected an object of sections, got list - ignoring the whole layer");
}

TEST_F(RegistrySettingsTest, WriteLocalOnAReadOnlyHiveIsAccessDenied) {
  put_local(R"({"fw_policy": {"mode": "latest"}})");
  // Kept to compare by pointer below: a failed write must not expire the cache, so the very same
  // record has to come back.
  const LayerPtr before = layers().local;
  platform::Registry::Options ro;
  ro.read_only = true;
  platform::set_default_registry(std::make_shared<platform::Registry>(hive_.path(), ro));
  const WriteResult r = write_local(J(R"({"fw_policy": {"mode": "hold"}})"));
  const WriteResult cleared = write_local(Json());
  platform::set_default_registry(hive_.shared());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Access denied writing HKLM. This window has to run as an administrator to change machine settings.");
  EXPECT_FALSE(cleared.ok);
  EXPECT_EQ(layers().local, before);  // no refresh
  EXPECT_EQ(hive_->get_value(HKLM, LOCAL_KEY, VALUE_NAME).as_string(), R"({"fw_policy": {"mode": "latest"}})");
}

// ---------------------------------------------------------------- watcher

// Counts callback calls and lets a test wait for them.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::vector<std::string> reasons;
  void add(std::string_view reason) {
    std::lock_guard g(mu);
    ++count;
    reasons.emplace_back(reason);
    cv.notify_all();
  }
  // Uses real time, unlike the fake clock elsewhere, so a callback that never comes fails the test
  // after 10 seconds and does not hang it. The count only grows, so a call made before the wait
  // began is still seen.
  bool wait_for_count(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

// Counts live watcher threads by the name they register under, which lets the tests see a thread
// end without having a handle to it.
std::size_t watch_threads() {
  std::size_t n = 0;
  for (const auto& t : core::registered_threads())
    if (t.name == "registry_settings_watch") ++n;
  return n;
}

TEST_F(RegistrySettingsTest, WatcherIntervalAndStartLine) {
  EXPECT_EQ(Watcher().interval(), 60.0);
  // Intervals below 5 seconds, negative ones included, are raised to 5.
  EXPECT_EQ(Watcher(nullptr, 1).interval(), 5.0);
  EXPECT_EQ(Watcher(nullptr, -3).interval(), 5.0);
  Watcher w(nullptr, 7.5, clock_);
  EXPECT_FALSE(w.is_healthy());
  EXPECT_TRUE(w.start());
  // A second start() reports success without adding a thread; the count of 1 below confirms it.
  EXPECT_TRUE(w.start());
  EXPECT_TRUE(w.is_healthy());
  // The 7.5 second interval is shown rounded, as 8s.
  EXPECT_TRUE(cap_.contains("watching HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer and HKLM\\SOFTWARE\\Talvenor\\Durer "
                            "for a settings document every 8s"));
  // Returns once the new thread sleeps on the fake clock, so it is certain to be running before
  // threads are counted.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(watch_threads(), 1u);
  w.stop();
  EXPECT_FALSE(w.is_healthy());
}

TEST_F(RegistrySettingsTest, PollOnceSeesOnlyChangesOfTheCleanedDocuments) {
  Calls calls;
  put_local(R"({"fw_policy": {"mode": "hold"}, "junk": 1})");
  Watcher w([&](std::string_view reason) { calls.add(reason); }, 60, clock_);
  EXPECT_TRUE(w.poll_once());  // nothing seen yet
  EXPECT_FALSE(w.poll_once());
  // Differs from the first document in layout, in the unknown section "junk" and in a null
  // target_version. All of that disappears in cleaning, which leaves {"mode": "hold"} again, so no
  // change is reported.
  put_local("  {\"junk\": 2,\n \"fw_policy\": {\"mode\": \"hold\", \"target_version\": null}}");
  EXPECT_FALSE(w.poll_once());
  EXPECT_EQ(write_local(J(R"({"fw_policy": {"mode": "latest"}})")).ok, true);
  cap_.clear();
  EXPECT_TRUE(w.poll_once());
  // One call for the first poll and one for the write; the polls that returned false made none.
  EXPECT_EQ(calls.count, 2);
  EXPECT_EQ(calls.reasons.back(), "registry settings changed");
  EXPECT_EQ(warnings(), std::vector<std::string>{"registry settings changed - local:fw_policy[mode='latest'] policy:(none)"});
  EXPECT_FALSE(w.poll_once());
}

TEST_F(RegistrySettingsTest, FailingCallbackIsRetriedUntilItSucceeds) {
  int calls = 0;
  bool fail = true;
  Watcher w(
      [&](std::string_view) {
        ++calls;
        if (fail) throw std::runtime_error("consumer down");
      },
      60, clock_);
  w.poll_once();
  EXPECT_EQ(calls, 1);
  // Nothing changed in the registry, yet the poll returns true and calls again: documents only
  // count as seen once the callback has returned normally.
  EXPECT_TRUE(w.poll_once());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(cap_.contains("converging onto the new registry settings failed - will retry on the next poll"));
  EXPECT_TRUE(cap_.contains("consumer down"));
  fail = false;
  EXPECT_TRUE(w.poll_once());
  EXPECT_FALSE(w.poll_once());
  EXPECT_EQ(calls, 3);

  // Without a callback nothing can fail, so the first poll is enough to record the documents as
  // seen.
  Watcher quiet(nullptr, 60, clock_);
  EXPECT_TRUE(quiet.poll_once());
  EXPECT_FALSE(quiet.poll_once());
}

TEST_F(RegistrySettingsTest, ConcurrentPollsShareTheSeenDocuments) {
  std::atomic<int> calls{0};
  Watcher w([&](std::string_view) { ++calls; }, 60, clock_);
  w.poll_once();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The braces build {"credential_provider": {"n": i}}, so each round stores a different
        // document. Only thread 0 writes; the other three just poll.
        if (t == 0) write_local(Json{{"credential_provider", {{"n", i}}}}, "t");
        w.poll_once();
      }
    });
  for (auto& th : threads) th.join();
  // Only a lower bound is certain: the first poll above and at least one of the writes. Several
  // writes may fall between two polls and be seen as one change.
  EXPECT_GE(calls.load(), 2);
  w.poll_once();  // settles a poll that recorded an older read last
  const int before = calls.load();
  EXPECT_FALSE(w.poll_once());
  EXPECT_EQ(calls.load(), before);
}

TEST_F(RegistrySettingsTest, WatcherThreadPollsEveryIntervalAndStopsFromItsCallback) {
  Calls calls;
  // The callback needs the watcher's address before the watcher exists. self is set before
  // start(), so the thread never sees it null.
  Watcher* self = nullptr;
  Watcher w(
      [&](std::string_view reason) {
        calls.add(reason);
        self->stop();  // from the watcher's own thread: returns at once
      },
      60, clock_);
  self = &w;
  ASSERT_TRUE(w.start());
  // The thread has to be asleep on the clock before time moves; otherwise its wait would begin at
  // the later time and 60 seconds in all would not wake it.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  put_local(R"({"credential_provider": {"a": 1}})");
  clock_.advance(std::chrono::seconds(59));
  // The thread sleeps a full interval before its first poll: nothing at 59 seconds, a call at 60.
  EXPECT_EQ(calls.count, 0);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(calls.wait_for_count(1));
  // The thread ends some time after the callback, so this looks again for up to about 10 seconds
  // of real time (5000 times 2 ms).
  for (int i = 0; i < 5000 && watch_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(watch_threads(), 0u);
  EXPECT_FALSE(w.is_healthy());
}

TEST_F(RegistrySettingsTest, StartAfterATimedOutStopLeavesOnePollingThread) {
  // The callback uses these by reference, so they are declared before the watcher and outlive it.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = false;
  Calls calls;
  Watcher w(
      [&](std::string_view reason) {
        calls.add(reason);
        std::unique_lock l(gate_mu);
        gate_cv.wait(l, [&] { return release; });
      },
      60, clock_, std::chrono::milliseconds(20));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  put_local(R"({"credential_provider": {"a": 1}})");
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(calls.wait_for_count(1));  // the old thread is inside its callback
  w.stop();                              // gives up waiting after 20 ms
  ASSERT_TRUE(w.start());                // a new thread with its own stop signal
  // The old thread is held in its callback and does not wait on the clock, so the single waiter
  // has to be the new thread.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(watch_threads(), 2u);
  {
    std::lock_guard l(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  for (int i = 0; i < 5000 && watch_threads() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(watch_threads(), 1u);  // the old thread saw its own stop and ended
  EXPECT_TRUE(w.is_healthy());
  w.stop();
}

// A callback that never comes back must not hold up the watcher's owner for
// longer than the stop wait, and the thread, once it does come back, must
// not touch the watcher it outlived.
TEST_F(RegistrySettingsTest, DestroyingAWatcherWithAStuckCallbackWaitsOnlyBoundedly) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = false;
  Calls calls;
  auto w = std::make_unique<Watcher>(
      [&](std::string_view reason) {
        calls.add(reason);
        std::unique_lock l(gate_mu);
        gate_cv.wait(l, [&] { return release; });
      },
      60, clock_, std::chrono::milliseconds(20));
  ASSERT_TRUE(w->start());
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  put_local(R"({"credential_provider": {"a": 1}})");
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(calls.wait_for_count(1));
  // Runs in another thread so that a destructor that hangs shows up as a timeout here and this
  // thread still gets to open the gate. The 5 seconds are generous next to the 20 ms stop wait.
  auto destroyed = std::async(std::launch::async, [&] { w.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  {
    std::lock_guard l(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  destroyed.get();
  // The gate variables live on this stack and the callback refers to them, so the thread has to
  // finish before the test returns.
  for (int i = 0; i < 5000 && watch_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(watch_threads(), 0u) << "the thread ended after its poll";
  EXPECT_EQ(calls.count, 1);
}

TEST_F(RegistrySettingsTest, AWatcherDestroyedFromItsOwnCallbackLeavesNothingBehind) {
  Calls calls;
  std::unique_ptr<Watcher> owner;
  owner = std::make_unique<Watcher>(
      [&](std::string_view reason) {
        // The destructor runs on the watcher's own thread, which cannot join itself. The next line
        // still reads the lambda's captures, so the running poll has to keep the callback alive
        // independently of the Watcher.
        owner.reset();  // the poll goes on after this returns
        calls.add(reason);
      },
      60, clock_);
  ASSERT_TRUE(owner->start());
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  put_local(R"({"credential_provider": {"a": 1}})");
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(calls.wait_for_count(1));
  for (int i = 0; i < 5000 && watch_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(watch_threads(), 0u);
}

}  // namespace
}  // namespace talvenor::settings::registry_settings
