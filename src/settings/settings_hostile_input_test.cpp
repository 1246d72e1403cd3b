// Bad input of every shape: no module throws, cleaning keeps only what a
// layer may set, and the other layers lose nothing.
#include "settings/bridge_device_keys.h"
#include "core/logging.h"
#include "settings/registry_settings.h"
#include "settings/settings_export.h"
#include "settings/settings_merge.h"
#include "settings/update_rules.h"

#include "platform/registry_fake.h"

#include <gtest/gtest.h>

#include <random>

namespace talvenor::settings {
namespace {

// Random JSON built from the words the settings modules look for, plus
// texts with invalid UTF-8, quotes and line breaks.
class Generator {
 public:
  // The same seed replays the same documents, so a failing round can be repeated. That holds
  // within one standard library only: the mapping used by uniform_int_distribution is not
  // standardised.
  explicit Generator(unsigned seed) : rng_(seed) {}

  Json value(int depth) {
    // Cases 7 and up build containers and are drawn only while depth is above zero. At depth 0 the
    // choice ends at case 6, which guarantees that the recursion stops.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return static_cast<std::int64_t>(pick(400)) - 200;
      // Dividing by 7 gives values from about -714.3 to 714.1, most of them with fractions that
      // have no exact binary form.
      case 3: return (static_cast<double>(pick(10000)) - 5000.0) / 7.0;
      case 4: return word();
      // The three lowest signed 64-bit values, where a careless negation or subtraction overflows.
      case 5: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(pick(3));
      // The three highest unsigned values; none of them fits into a signed 64-bit integer.
      case 6: return static_cast<std::uint64_t>(UINT64_MAX - pick(3));
      case 7: {
        Json a = Json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Up to five members. A word drawn twice overwrites the earlier member, so the object may
        // turn out smaller.
        for (int i = pick(6); i > 0; --i) o[word()] = value(depth - 1);
        return o;
      }
    }
  }

 private:
  // Gives 0 to n - 1, both included; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string word() {
    // Used for keys and for text values alike, so a section name can turn up as a value and a
    // number-like text as a key. Beside real names there are a misspelt one, numbers written as
    // text, invalid UTF-8 and a line separator.
    static const char* words[] = {
        "bridge_settings", "credential_provider", "fw_policy", "durer_update_policy", "machine_settings",
        "badgelink_pairing", "mqtt", "settings_push", "event_ingestion", "jwt_token", "mode", "target_version",
        "channel_url", "fido_bridge_enabled", "smartcard_bridge_enabled", "smartcard_bridge_aux_enabled",
        "rssi_connect_threshold", "rssi_disconnect_threshold", "rssi_fastconnect_threshold", "firmware_policy",
        "update_channel_url", "max_days", "fw_polcy", "on", "-70", " 1e1 ", "nan", "x\xff\xfe", "it's \"q\"",
        "line\nbreak\r", "%<>&", "\xE2\x80\xA8", "caf\xC3\xA9", ""};
    return words[pick(static_cast<int>(std::size(words)))];
  }
  std::mt19937 rng_;
};

// Looks at direct members only; a null deeper down does not count.
bool no_null_members(const Json& object) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it->is_null()) return false;
  return true;
}

TEST(SettingsHostileInput, RandomDocumentsNeverThrowAndCleanToSettableShapes) {
  core::logging::get_logger("talvenor_durer").set_level(core::logging::CRITICAL);  // thousands of complaints
  Generator gen(20240613);
  for (int round = 0; round < 3000; ++round) {
    // Both documents come from the same generator, so adding or removing a draw anywhere in the
    // loop changes what all later rounds see.
    const Json document = gen.value(5);
    const Json base = gen.value(4);
    settings_merge::Complaints complaints;
    Json cleaned;
    ASSERT_NO_THROW(cleaned = settings_merge::clean_document(document, "fuzz", &complaints)) << round;
    ASSERT_TRUE(cleaned.is_object());
    std::size_t last = 0;
    for (auto it = cleaned.begin(); it != cleaned.end(); ++it) {
      const auto pos = std::find(settings_merge::SECTIONS.begin(), settings_merge::SECTIONS.end(), it.key());
      ASSERT_NE(pos, settings_merge::SECTIONS.end()) << it.key();
      const std::size_t index = static_cast<std::size_t>(pos - settings_merge::SECTIONS.begin());
      // Sections must come out in the order of SECTIONS without repeats: indexes 0, 2, 3 pass,
      // while 2, 1 fails at the second. The first member is exempt because last starts at 0, which
      // is itself a valid index.
      EXPECT_TRUE(it == cleaned.begin() || index > last);
      last = index;
      // A section left with nothing in it must be dropped rather than kept as {}.
      ASSERT_TRUE(it->is_object() && !it->empty());
      EXPECT_TRUE(no_null_members(*it));
    }
    // This section is held to a narrower rule than its siblings: mqtt is the sole block that may
    // survive, and inside it just the two switches named below.
    if (const Json* ms = core::json::member(cleaned, "machine_settings")) {
      for (auto b = ms->begin(); b != ms->end(); ++b) {
        EXPECT_EQ(b.key(), "mqtt");
        for (auto k = b->begin(); k != b->end(); ++k)
          EXPECT_TRUE(k.key() == "settings_push" || k.key() == "event_ingestion") << k.key();
      }
    }
    // Cleaning what was cleaned changes nothing and complains about nothing.
    settings_merge::Complaints again;
    EXPECT_EQ(settings_merge::clean_document(cleaned, "fuzz", &again), cleaned);
    EXPECT_TRUE(again.empty());

    Json merged;
    // The base is raw random JSON and need not be an object, whereas the overlay has been cleaned.
    // The comparison that follows therefore applies to object bases only.
    ASSERT_NO_THROW(merged = settings_merge::merge_over(base, cleaned));
    if (base.is_object()) {  // members of the base the overlay does not name stay as they were
      for (auto it = base.begin(); it != base.end(); ++it) {
        if (!cleaned.contains(it.key())) {
          EXPECT_EQ(merged[it.key()], *it);
        }
      }
    }
    ASSERT_NO_THROW(settings_merge::describe(cleaned));
    ASSERT_NO_THROW(settings_merge::describe(document));
    // The raw document is passed on purpose. By default the JSON library throws when it dumps
    // invalid UTF-8, so these writers have to deal with such texts themselves.
    ASSERT_NO_THROW(registry_settings::one_line(document));
    ASSERT_NO_THROW(settings_export::readable_json(document));
    ASSERT_NO_THROW(settings_export::render("reg", document));
    // The lookup by member comes first because operator[] on a const document requires the key to
    // exist. Without that section the whole document is passed, whatever its type.
    ASSERT_NO_THROW(bridge_device_keys::normalize_device_settings(core::json::member(document, "bridge_settings") ? document["bridge_settings"]
                                                                                           : document));
    for (std::string_view section : update_rules::SECTIONS) {
      // The stated settings are either an object or null, so other types from the generator are
      // replaced before decide sees them.
      const Json stated = base.is_object() ? base : Json();
      ASSERT_NO_THROW(update_rules::decide(section, document, stated, "damaged", std::nullopt));
      ASSERT_NO_THROW(update_rules::firmware_policy_in_force(document));
      ASSERT_NO_THROW(registry_settings::misspelt_update_policy(document));
    }
  }
  core::logging::get_logger("talvenor_durer").set_level(core::logging::NOTSET);
}

TEST(SettingsHostileInput, RegistryDocumentWithInvalidUtf8IsReadNotThrown) {
  platform::TempRegistry hive(true);
  registry_settings::reset_for_tests();
  // The value is well-formed JSON in its structure; only two bytes inside a string are not UTF-8.
  // It must therefore load without an error, and its section must survive.
  hive->create_key(platform::HKLM, registry_settings::LOCAL_KEY)
      .set_value(registry_settings::VALUE_NAME,
                 platform::RegistryValue::sz("{\"credential_provider\": {\"name\": \"bad \xff\xfe bytes\"}}"));
  const auto pair = registry_settings::layers(true);
  EXPECT_FALSE(pair.local->error);
  ASSERT_TRUE(pair.local->overlay.contains("credential_provider"));
  EXPECT_NO_THROW(registry_settings::one_line(pair.local->overlay));
  // The replace handler puts U+FFFD in place of invalid bytes. With the default handler dump
  // itself would throw on them, and the test would fail for a reason that has nothing to do with
  // describe.
  EXPECT_NO_THROW(pair.local->describe().dump(-1, ' ', false, Json::error_handler_t::replace));
  registry_settings::reset_for_tests();
}

}  // namespace
}  // namespace talvenor::settings
