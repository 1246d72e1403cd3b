/*
 * Pins the path from a badge's MAC to the name shown for it: the MAC is normalised and hashed into
 * slots, the slots pick an adjective and an animal, and the language decides the words and their
 * endings. Further tests fix which cached records count as filled in, where the cache file lives,
 * and how a display policy shortens or hides a person's name. Expected values are literals, so a
 * change to a word list or to the slot arithmetic shows up here as a renamed badge. Just the path
 * test touches process-wide state, the environment.
 */
#include "logon/names/cp_badge_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "logon/cp_l10n.h"

namespace talvenor::logon::cp_badge_names {
namespace {

// Slots from python3: d = hashlib.sha256(mac.replace("-", ":").upper()
// .encode("ascii", "ignore")).digest(); (d[4] % 16, bool(d[5] & 1), d[6] % 16).
TEST(CpBadgeNamesWords, NameSlotsMatchPythonSha256) {
  struct Case {
    const char* mac;
    NameSlots slots;
  } cases[] = {
      {"AA:BB:CC:DD:EE:FF", {1, true, 10}},
      {"aa-bb-cc-dd-ee-ff", {1, true, 10}},
      {"00:11:22:33:44:55", {1, false, 12}},
      {"AABBCCDDEEFF", {6, false, 4}},  // no separators: a name of its own
      {"\xc3\xbf", {8, false, 12}},     // ÿ upper-cases to Ÿ, dropped: digest of no bytes
      {"\xc3\x9f", {10, true, 9}},      // ß upper-cases to SS
      {"\xc3\x84-\xc3\xa4", {6, false, 15}},
      {"\xef\xac\x81:01", {13, false, 3}},  // the fi ligature upper-cases to FI
      {"02:00:00:00:00:39", {4, true, 13}},
      {"02:00:00:00:00:07", {5, false, 1}},
      {"02:00:00:00:00:6A", {6, true, 11}},
      {"02:00:00:00:00:2A", {0, false, 7}},
      {"02:00:00:00:00:1C", {9, true, 15}},
  };
  for (const auto& c : cases) {
    const auto slots = _name_slots(c.mac);
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(slots) << c.mac;
    EXPECT_EQ(*slots, c.slots) << c.mac;
  }
  // An empty MAC has no slots at all, unlike the "ÿ" case above, whose text is emptied only after
  // upper-casing and still hashes to {8, false, 12}.
  EXPECT_FALSE(_name_slots(""));
}

// The adjective must agree with the animal. Both first MACs have adjective slot 1, but {1, true,
// 10} gives Slovak "Statočná volavka" from the feminine list and {1, false, 12} gives "Statočný
// jastrab" from the masculine one.
TEST(CpBadgeNamesWords, GeneratedNamesInEveryLanguage) {
  struct Case {
    const char* mac;
    const char* lang;
    const char* name;
  } cases[] = {
      {"AA:BB:CC:DD:EE:FF", "en", "Brave heron"},
      {"AA:BB:CC:DD:EE:FF", "sk", "Statočná volavka"},
      {"AA:BB:CC:DD:EE:FF", "cs", "Statečná volavka"},
      {"AA:BB:CC:DD:EE:FF", "uk", "Хоробра чапля"},
      {"aa-bb-cc-dd-ee-ff", "sk", "Statočná volavka"},
      {"00:11:22:33:44:55", "en", "Brave hawk"},
      {"00:11:22:33:44:55", "sk", "Statočný jastrab"},
      {"00:11:22:33:44:55", "cs", "Statečný jestřáb"},
      {"00:11:22:33:44:55", "uk", "Хоробрий яструб"},
      // Czech "mlok" is masculine on the second list; Slovak follows the list.
      {"02:00:00:00:00:39", "cs", "Bystrý mlok"},
      {"02:00:00:00:00:39", "sk", "Bystrá salamandra"},
      {"02:00:00:00:00:39", "en", "Keen salamander"},
      // Ukrainian feminine animals on the first list, a masculine one on the second.
      {"02:00:00:00:00:07", "uk", "Вірна рись"},
      {"02:00:00:00:00:2A", "uk", "Швидка козиця"},
      {"02:00:00:00:00:6A", "uk", "Спокійний лебідь"},
      {"02:00:00:00:00:1C", "cs", "Stříbrný racek"},
      {"02:00:00:00:00:1C", "uk", "Срібна чайка"},
      // The code is compared exactly; anything else is English.
      {"AA:BB:CC:DD:EE:FF", "SK", "Brave heron"},
      {"AA:BB:CC:DD:EE:FF", "de", "Brave heron"},
      {"AA:BB:CC:DD:EE:FF", "", "Brave heron"},
      {"AA:BB:CC:DD:EE:FF", " sk", "Brave heron"},
      {"", "sk", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly_name_for(c.mac, std::string_view(c.lang)), c.name) << c.mac << " " << c.lang;
  }
}

TEST(CpBadgeNamesWords, FirstLetterUpperCasedAsUnicode) {
  // šikovný (slot 10) and швидкий (slot 0) start outside ASCII.
  EXPECT_EQ(_name_in({10, false, 0}, "sk"), "Šikovný sokol");
  // Same adjective and animal slots as the line before; the flag alone moves from the first list's
  // falcon to the second list's fox and turns the ending feminine.
  EXPECT_EQ(_name_in({10, true, 0}, "cs"), "Šikovná liška");
  EXPECT_EQ(_name_in({0, false, 0}, "uk"), "Швидкий сокіл");
  EXPECT_EQ(_name_in({12, true, 15}, "sk"), "Jasná čajka");
  EXPECT_EQ(_name_in({12, true, 15}, "en"), "Bright gull");
  // Czech has a masculine gull in this slot, so the adjective is "Jasný" although the flag selects
  // the second list; Slovak and Ukrainian keep the feminine form.
  EXPECT_EQ(_name_in({12, true, 15}, "cs"), "Jasný racek");
  EXPECT_EQ(_name_in({12, true, 15}, "uk"), "Ясна чайка");
  EXPECT_EQ(_name_in({0, false, 1}, "uk"), "Швидка рись");
}

TEST(CpBadgeNamesWords, AbsentLanguageIsTheLogonScreens) {
  const std::string lang = cp_l10n::effective_language();
  // Both sides depend on the language in effect, so the test holds whichever one that is.
  EXPECT_EQ(friendly_name_for("AA:BB:CC:DD:EE:FF"), friendly_name_for("AA:BB:CC:DD:EE:FF", lang));
}

TEST(CpBadgeNamesWords, TablesHoldDistinctWordsAndGenders) {
  std::set<std::string_view> sk(_ANIMALS_M.begin(), _ANIMALS_M.end());
  sk.insert(_ANIMALS_F.begin(), _ANIMALS_F.end());
  // With sixteen slots on each list, a word repeated within or across the lists would collapse in
  // the set and bring the count below 32.
  EXPECT_EQ(sk.size(), 32u);
  // Asserted first because the lines below index three entries. Slovak is not among them: its
  // words are in the two lists checked above.
  ASSERT_EQ(_WORDS_L10N.size(), 3u);
  EXPECT_EQ(_WORDS_L10N[0].code, "en");
  EXPECT_EQ(_WORDS_L10N[1].code, "cs");
  EXPECT_EQ(_WORDS_L10N[2].code, "uk");
  for (const auto& words : _WORDS_L10N) {
    for (const auto* list : {&words.first, &words.second}) {
      for (const Animal& a : *list) {
        EXPECT_FALSE(a.word.empty());
        // English adjectives do not change, so its animals carry no gender. The other languages
        // need one for each animal, because it can differ from the gender of the Slovak list.
        EXPECT_TRUE(words.code == "en" ? a.gender == '\0' : (a.gender == 'm' || a.gender == 'f'))
            << words.code << " " << a.word;
      }
    }
  }
  EXPECT_EQ(NAME_DISPLAY_POLICIES.size(), 4u);
  EXPECT_EQ(NAME_DISPLAY_POLICIES[0], "full");
}

// Nothing but dashes and case changes: spaces and dots stay, and no colons are added, so
// "aabbccddeeff" and "aa-bb-cc-dd-ee-ff" end up as different keys. The result can also be longer
// than the input, as "ß" becomes "SS".
TEST(CpBadgeNamesRecords, NormOnlyMapsDashesAndCase) {
  EXPECT_EQ(_norm("aa-bb-cc-dd-ee-ff"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(_norm("Aa:Bb:Cc:Dd:Ee:Ff"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(_norm(""), "");
  EXPECT_EQ(_norm("aabbccddeeff"), "AABBCCDDEEFF");
  EXPECT_EQ(_norm(" aa.bb "), " AA.BB ");
  EXPECT_EQ(_norm("\xc3\x9f-x"), "SS:X");
}

TEST(CpBadgeNamesRecords, ContentCredentialAndIdentityTests) {
  EXPECT_FALSE(_has_content(Json()));
  EXPECT_FALSE(_has_content(Json::object()));
  // Blank text, empty text, null and zero all count as nothing filled in.
  EXPECT_FALSE(_has_content(Json{{"display", " "}, {"subtitle", ""}, {"owner", nullptr}, {"sid", 0}}));
  EXPECT_TRUE(_has_content(Json{{"sid", "S-1-5"}}));
  // These two keys say something about the record and not about the person or badge, so they do
  // not make it filled in.
  EXPECT_FALSE(_has_content(Json{{"known", true}, {"resolved_at", 5}}));
  EXPECT_TRUE(_has_content(Json{{"badge_label", 7}}));  // any other value by its text
  EXPECT_FALSE(_has_content(Json{{"display", "\xe2\x80\x83"}}));  // Unicode white space

  const Json with_subtitle = {{"credential", {{"display", ""}, {"subtitle", " a "}}}};
  // Compared by address: the result points into the record passed in and is not a copy, so it must
  // not outlive that record.
  EXPECT_EQ(_credential_of(with_subtitle), &with_subtitle["credential"]);
  // A credential with only its kind and time is treated as absent, as is one that is not an
  // object.
  EXPECT_EQ(_credential_of(Json{{"credential", {{"kind", "piv"}, {"seen_at", 1.0}}}}), nullptr);
  EXPECT_EQ(_credential_of(Json{{"credential", "Jane"}}), nullptr);
  EXPECT_EQ(_credential_of(Json::array()), nullptr);

  // With the flag set, an identity key counts by being present, even when its text is empty;
  // without it, an empty value states nothing.
  EXPECT_TRUE(_states_identity(Json{{"display", ""}}, true));
  EXPECT_FALSE(_states_identity(Json{{"display", ""}}, false));
  EXPECT_FALSE(_states_identity(Json{{"known", true}}, true));
  EXPECT_FALSE(_states_identity(Json{{"name", "Jane"}}, true));
  EXPECT_FALSE(_states_identity(Json(), true));
}

TEST(CpBadgeNamesRecords, DefaultPathUsesEitherSpellingOfProgramData) {
  const char* up = std::getenv("PROGRAMDATA");
  const char* mixed = std::getenv("ProgramData");
  // Copied into strings because the setenv calls below may invalidate the pointers getenv
  // returned.
  const std::optional<std::string> saved_up = up ? std::optional<std::string>(up) : std::nullopt;
  const std::optional<std::string> saved_mixed = mixed ? std::optional<std::string>(mixed) : std::nullopt;
  ::setenv("PROGRAMDATA", "/srv/pd", 1);
  EXPECT_EQ(_default_path(), "/srv/pd/TalvenorDurer/cp_badge_names.json");
  ::setenv("PROGRAMDATA", "", 1);
  ::setenv("ProgramData", "/srv/mixed", 1);
  // An empty PROGRAMDATA is passed over just like an unset one, so the second spelling is used.
  EXPECT_EQ(_default_path(), "/srv/mixed/TalvenorDurer/cp_badge_names.json");
  ::unsetenv("PROGRAMDATA");
  ::unsetenv("ProgramData");
  EXPECT_EQ(_default_path(), "/var/lib/TalvenorDurer/cp_badge_names.json");
  // Both variables are unset by now, so one that was absent at the start needs no restoring.
  if (saved_up) ::setenv("PROGRAMDATA", saved_up->c_str(), 1);
  if (saved_mixed) ::setenv("ProgramData", saved_mixed->c_str(), 1);
}

TEST(CpBadgeNamesDisplay, AbbreviatePerson) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"First Middle Last", "First L."},
      {"first.last@example.com", "first l."},
      {"DOMAIN\\user", "DOMAIN u."},
      {"user_name", "user n."},
      {"solo", "solo"},
      {"@example.com", "@example.com"},
      {"  Jane   Doe  ", "Jane D."},
      {"", ""},
      {"   ", ""},
      {"Ján Šťastný", "Ján Š."},
      {"jan.\xc5\xa1tefan@x", "jan š."},
      {"a@b@c", "a"},
      {"._.@x", "._."},
  };
  for (const auto& c : cases) EXPECT_EQ(abbreviate_person(c.name), c.want) << c.name;
}

TEST(CpBadgeNamesDisplay, PolicyShapesTheThreeTileTexts) {
  const Json full = {{"display", "Jane Doe"},     {"subtitle", "jane@example.com"}, {"sid", "S-1-5-21-1"},
                     {"badge_label", "Badge 7"}, {"owner", "Jane Doe"},             {"from_credential", "piv"}};
  // No badge label here, so "badge_label" must leave the display empty and not fall back to the
  // person's name, while "first_initial" moves "Jane D." up from subtitle to display.
  const Json fallback = {{"display", "Jane Doe"}, {"subtitle", "jane@x"}, {"sid", ""}, {"owner", "Jane Doe"},
                         {"from_credential", "piv"}};
  // Without an owner the short form is taken from the display text, so "john.smith@x" becomes
  // "john s.".
  const Json unlabelled_no_owner = {{"display", "john.smith@x"}, {"subtitle", "s"}, {"sid", "S"}};
  struct Case {
    const char* policy;
    const Json* entry;
    // Exactly three keys are expected, so the owner and label fields must not pass through, even
    // under "full". The sid survives under every policy, and an empty or unknown policy acts as
    // "full".
    Json want;
  } cases[] = {
      {"full", &full, {{"display", "Jane Doe"}, {"subtitle", "jane@example.com"}, {"sid", "S-1-5-21-1"}}},
      {"", &full, {{"display", "Jane Doe"}, {"subtitle", "jane@example.com"}, {"sid", "S-1-5-21-1"}}},
      {"bogus", &full, {{"display", "Jane Doe"}, {"subtitle", "jane@example.com"}, {"sid", "S-1-5-21-1"}}},
      {"none", &full, {{"display", ""}, {"subtitle", ""}, {"sid", "S-1-5-21-1"}}},
      {" NONE ", &full, {{"display", ""}, {"subtitle", ""}, {"sid", "S-1-5-21-1"}}},
      {"badge_label", &full, {{"display", "Badge 7"}, {"subtitle", ""}, {"sid", "S-1-5-21-1"}}},
      {"badge_label", &fallback, {{"display", ""}, {"subtitle", ""}, {"sid", ""}}},
      {"first_initial", &full, {{"display", "Badge 7"}, {"subtitle", "Jane D."}, {"sid", "S-1-5-21-1"}}},
      {"  FIRST_INITIAL ", &fallback, {{"display", "Jane D."}, {"subtitle", ""}, {"sid", ""}}},
      {"first_initial", &unlabelled_no_owner, {{"display", "john s."}, {"subtitle", ""}, {"sid", "S"}}},
  };
  for (const auto& c : cases) {
    const Json got = apply_name_display(c.policy, *c.entry, "AA:BB");
    EXPECT_EQ(got, c.want) << c.policy;
    EXPECT_EQ(got.dump(), c.want.dump()) << "key order, policy " << c.policy;
  }
  // A null, an empty object or plain text comes back as it was, with no empty tile keys added,
  // even under "none".
  EXPECT_TRUE(apply_name_display("full", Json()).is_null());
  EXPECT_EQ(apply_name_display("none", Json::object()), Json::object());
  EXPECT_EQ(apply_name_display("none", Json("text")), Json("text"));
}

}  // namespace
}  // namespace talvenor::logon::cp_badge_names
