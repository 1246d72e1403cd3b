/*
 * Checks the table of texts and the order in which its language is chosen. The plain tests read
 * the table, the language parser and the LANGID mapping directly, while the CpLocTest cases drive
 * the whole choice through a fake registry, a replaceable system language and a scratch log
 * folder. The chosen language is process-wide state, so those cases start and end with CpLocReset.
 * Log lines serve as evidence of which source answered and how often.
 */
#include "provider/cp_loc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/registry_fake.h"
#include "platform/system_locale.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/cp_log_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using platform::HKLM;
using platform::RegistryValue;
namespace sl = platform::system_locale;

// Starts every case with no language chosen and a log of its own. A test may change system_langid_
// at any point, because the installed source reads the member when it is called, not when it is
// installed.
class CpLocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer from getenv may be invalidated by the setenv that follows, so the value is
    // copied first. The optional stays empty when the variable was not set, and TearDown then
    // unsets it instead of leaving an empty one.
    if (const char* old = std::getenv("PROGRAMDATA")) saved_programdata_ = old;
    ::setenv("PROGRAMDATA", logs_.path().c_str(), 1);
    // The key exists but has no Language value, so a lookup falls through to the system source
    // unless the test writes one.
    reg_.hive().create_key(HKLM, CP_SETTINGS_SUBKEY);
    CpLocSetSystemLanguageSource([this] { return system_langid_; });
    CpLocReset();
  }
  void TearDown() override {
    // The installed source captures this fixture and must be replaced before the object is
    // destroyed, or a later lookup would read a dead member.
    CpLocSetSystemLanguageSource(nullptr);
    CpLocReset();
    if (saved_programdata_) ::setenv("PROGRAMDATA", saved_programdata_->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
  }
  void SetLanguageValue(const RegistryValue& v) { reg_.hive().set_value(HKLM, CP_SETTINGS_SUBKEY, "Language", v); }
  std::string Log() { return ReadCpLog(logs_.path()); }
  int LogCount(const std::string& needle) { return CountIn(Log(), needle); }

  std::uint16_t system_langid_ = sl::LANGID_ENGLISH_US;
  testing::TempDir logs_{"cp-loc"};
  platform::TempRegistry reg_{true};
  std::optional<std::string> saved_programdata_;
};

TEST(CpLocTable, NumbersOutsideTheTableGiveTheEmptyText) {
  EXPECT_EQ(std::u16string(CpText(57)), u"");
  EXPECT_EQ(std::u16string(CpText(-1)), u"");
  EXPECT_EQ(std::u16string(CpTextIn(4, 0)), u"");
  EXPECT_EQ(std::u16string(CpTextIn(-1, 0)), u"");
  EXPECT_EQ(std::u16string(CpTextIn(0, 57)), u"");
}

TEST(CpLocTable, EveryRowIsCompleteAndKeepsTheEnglishShape) {
  const std::u16string dots = u"...";
  const std::u16string ellipsis = u"\u2026";
  for (int lang = 0; lang < CP_LANG_COUNT; ++lang) {
    for (int n = 0; n < CP_TEXT_COUNT; ++n) {
      const std::u16string text = CpTextIn(lang, n);
      const std::u16string english = CpTextIn(CP_LANG_EN, n);
      SCOPED_TRACE(::testing::Message() << "language " << lang << " text " << n);
      ASSERT_FALSE(text.empty());
      // A translation equal to the English text counts as missing, so a new row that reads the
      // same in two languages would fail here.
      if (lang != CP_LANG_EN) {
        EXPECT_NE(text, english) << "untranslated";
      }
      // Three dots and the single ellipsis character are compared separately, so swapping one for
      // the other in a translation is caught. Text 8 is still checked here, as it is skipped only
      // afterwards.
      EXPECT_EQ(text.ends_with(dots), english.ends_with(dots));
      EXPECT_EQ(text.ends_with(ellipsis), english.ends_with(ellipsis));
      EXPECT_EQ(text.ends_with(u"."), english.ends_with(u"."));
      // Product words stay untranslated (the fixed Slovak and Czech wording
      // of text 8 leaves "Badge" out).
      if (n == CP_TEXT_SIGN_IN_CANCELLED) continue;
      for (const std::u16string word : {u"Badge", u"Bridge", u"Talvenor", u"PIN", u"Entra ID"}) {
        if (english.find(word) != std::u16string::npos) {
          EXPECT_NE(text.find(word), std::u16string::npos);
        }
      }
    }
  }
  // The loop above only compares with English; these lists pin which ending the English rows
  // themselves use.
  for (int n : {0, 1, 2}) EXPECT_TRUE(std::u16string(CpTextIn(CP_LANG_EN, n)).ends_with(u"..."));
  for (int n : {18, 19, 34, 35, 36, 38, 49, 51}) {
    EXPECT_TRUE(std::u16string(CpTextIn(CP_LANG_EN, n)).ends_with(u"\u2026")) << n;
  }
}

TEST(CpLocTable, FixedRowsInEveryLanguage) {
  struct Row {
    int n;
    const char16_t* sk;
    const char16_t* cs;
    const char16_t* uk;
  };
  const Row rows[] = {
      {8, u"Prihlásenie bolo zrušené.", u"Přihlášení bylo zrušeno.", u"Вхід через Badge скасовано."},
      {18, u"Pripája sa…", u"Připojuje se…", u"Під'єднання…"},
      {26, u"Zrušiť", u"Zrušit", u"Скасувати"},
      {27, u"Skúsiť znova", u"Zkusit znovu", u"Спробувати ще раз"},
      {28, u"Prihlásiť", u"Přihlásit", u"Увійти"},
      {56, u"Prihlásenie cez Badge nie je dostupné - použite iný spôsob prihlásenia",
       u"Přihlášení přes Badge není dostupné - použijte jiný způsob přihlášení",
       u"Вхід через Badge недоступний - скористайтеся іншим способом входу"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(std::u16string(CpTextIn(CP_LANG_SK, r.n)), r.sk) << r.n;
    EXPECT_EQ(std::u16string(CpTextIn(CP_LANG_CS, r.n)), r.cs) << r.n;
    EXPECT_EQ(std::u16string(CpTextIn(CP_LANG_UK, r.n)), r.uk) << r.n;
  }
  EXPECT_EQ(std::u16string(CpTextIn(CP_LANG_EN, CP_TEXT_CONNECTING)), u"Connecting\u2026");
  EXPECT_EQ(std::u16string(CpTextIn(CP_LANG_EN, CP_TEXT_SIGN_IN_UNAVAILABLE)),
            u"Badge sign-in is unavailable - use another sign-in option");
}

TEST(CpLocParse, FirstTwoCharactersAnyCase) {
  // "cz" is a country code and not the language code "cs", so it fails. "skx" passes because
  // nothing after the second character is looked at, and " sk" fails because leading blanks are
  // not trimmed.
  const std::pair<const char16_t*, int> cases[] = {
      {u"", -1},     {u"e", -1},      {u"en", 0},     {u"EN", 0},   {u"sk", 1}, {u"SK", 1},  {u"sk-SK", 1},
      {u"cs", 2},    {u"cS-cz", 2},   {u"uk", 3},     {u"uk-UA", 3}, {u"de", -1}, {u"cz", -1}, {u"s", -1},
      {u"skx", 1},   {u" sk", -1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CpLocParseLanguage(text), want) << WideToUtf8(text);
}

// The low ten bits of a LANGID are the primary language: 0x0405 and 0x0C05 both leave 0x05 and
// differ only in the sublanguage above them.
TEST(CpLocParse, PrimaryLanguageOfALangId) {
  EXPECT_EQ(CpLocFromLangId(0x0405), 2);  // Czech
  EXPECT_EQ(CpLocFromLangId(0x041B), 1);  // Slovak
  EXPECT_EQ(CpLocFromLangId(0x0422), 3);  // Ukrainian
  EXPECT_EQ(CpLocFromLangId(0x0407), 0);  // German
  EXPECT_EQ(CpLocFromLangId(0x0409), 0);
  EXPECT_EQ(CpLocFromLangId(0x0C05), 2);  // sublanguage bits ignored
  EXPECT_EQ(CpLocFromLangId(0), 0);
}

TEST_F(CpLocTest, SystemDefaultWithoutARegistryValue) {
  system_langid_ = sl::LANGID_CZECH;
  EXPECT_EQ(std::u16string(CpText(CP_TEXT_LINK_CANCEL)), u"Zrušit");
  EXPECT_EQ(LogCount("CpLoc: language from system default = 2"), 1);
  // Chosen once: a later change of the system is not seen until a reset.
  system_langid_ = 0x0407;
  EXPECT_EQ(std::u16string(CpText(CP_TEXT_LINK_CANCEL)), u"Zrušit");
  CpLocReset();
  EXPECT_EQ(std::u16string(CpText(CP_TEXT_LINK_CANCEL)), u"Cancel");  // German Windows: English
  EXPECT_EQ(LogCount("CpLoc: language from system default = 0"), 1);
}

// Ukrainian is the system language because no override in the list asks for it: a result of 3 can
// only mean that the value was ignored.
TEST_F(CpLocTest, RegistryOverrideAndWhatItIgnores) {
  system_langid_ = sl::LANGID_UKRAINIAN;
  struct Case {
    RegistryValue value;
    int want;
  };
  const Case cases[] = {
      {RegistryValue::sz("SK"), 1},
      {RegistryValue::sz("cs-CZ"), 2},
      {RegistryValue::sz("de"), 3},                  // unknown: system default
      {RegistryValue::sz("e"), 3},
      {RegistryValue::sz("sk-fourteen-ch"), 1},      // 14 characters + terminator = 30 bytes
      {RegistryValue::sz("sk-fifteen-char"), 3},     // 32 bytes: ignored
      {RegistryValue::expand_sz("sk"), 3},           // another type
      {RegistryValue::dword(1), 3},
  };
  // The reset before each call makes both CpLoc and the lookup inside CpText decide from the
  // current registry value.
  for (const Case& c : cases) {
    SetLanguageValue(c.value);
    CpLocReset();
    EXPECT_EQ(CpLoc(), c.want);
    CpLocReset();
    EXPECT_EQ(std::u16string(CpText(CP_TEXT_LOGIN)), std::u16string(CpTextIn(c.want, CP_TEXT_LOGIN)));
  }
  EXPECT_GE(LogCount("CpLoc: language from registry override = 1"), 1);
}

TEST_F(CpLocTest, AgentLanguageWinsUntilTheNextScenario) {
  SetLanguageValue(RegistryValue::sz("sk"));
  EXPECT_EQ(std::u16string(CpText(CP_TEXT_LOGIN)), u"Prihlásiť");
  CpLocSetDurerLanguage(u"uk");
  EXPECT_EQ(std::u16string(CpText(CP_TEXT_LOGIN)), u"Увійти");
  CpLocSetDurerLanguage(u"uk");
  // The second identical call adds no log line, so the count stays at 1.
  EXPECT_EQ(LogCount("CpLoc: language set by the agent -> 3"), 1);
  CpLocSetDurerLanguage(u"xx");  // does not parse: unchanged
  CpLocSetDurerLanguage(u"");
  EXPECT_EQ(CpLocCurrent(), 3);
  CpLocReset();  // SetUsageScenario
  EXPECT_EQ(CpLocCurrent(), -1);
  EXPECT_EQ(std::u16string(CpText(CP_TEXT_LOGIN)), u"Prihlásiť");
}

// Calling the setter from inside the source reproduces the race on one thread: the lookup started
// at -1, the agent stores 2, and the Slovak answer that arrives afterwards must not replace it.
TEST_F(CpLocTest, AgentLanguageSetDuringTheFirstLookupIsKept) {
  // The agent speaks while the first lookup is still asking the system.
  CpLocSetSystemLanguageSource([] {
    CpLocSetDurerLanguage(u"cs");
    return sl::LANGID_SLOVAK;
  });
  EXPECT_EQ(std::u16string(CpText(CP_TEXT_LOGIN)), u"Přihlásit");
  EXPECT_EQ(CpLocCurrent(), 2);
}

}  // namespace
}  // namespace talvenor::provider
