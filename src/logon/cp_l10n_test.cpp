/*
 * Drives Localizer through its injected Deps: a temporary hive supplies the Language value and a
 * fake locale supplies the system language id, so the real machine's settings play no part. The
 * tests go from the choice of language, registry first and system second, through caching and
 * refresh to looking up and filling texts. Captured log lines are part of the checks, because some
 * outcomes differ only in whether a line is written.
 */
#include "logon/cp_l10n.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "platform/registry_fake.h"
#include "platform/system_locale_fake.h"

namespace talvenor::logon::cp_l10n {
namespace {

namespace lg = core::logging;
namespace sl = platform::system_locale;
using platform::RegistryValue;

// The Localizer from make() keeps a lambda over this object and a pointer to its locale, so the
// Rig must outlive it and stay in place. is_windows is copied, so it has to be set before make().
struct Rig {
  platform::TempRegistry hive;
  sl::FakeSystemLocale locale{sl::LANGID_ENGLISH_US};
  bool is_windows = true;
  std::unique_ptr<Localizer> make() {
    Localizer::Deps d;
    d.registry = [this] { return hive.shared(); };
    d.locale = &locale;
    d.is_windows = is_windows;
    return std::make_unique<Localizer>(d);
  }
  void set_language(const RegistryValue& v) { hive->create_key(platform::HKLM, _REG_PATH).set_value(_REG_VALUE, v); }
};

// Case, region suffix and surrounding blanks do not matter: " cs-CZ " gives cs. The number 27
// equals _LANG_SLOVAK, yet gives en on an English system, because a value that is not plain text
// is ignored. Empty text and blanks both fall back to the system's uk, but only the blanks are
// logged.
TEST(CpL10nTest, RegistryValueWinsWhenItNamesASupportedLanguage) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> value;
    std::uint16_t system;
    const char* want;
    bool info_line;  // the "unsupported" line
  } cases[] = {
      {"capitals", RegistryValue::sz("SK"), 0x0409, "sk", false},
      {"blanks around a region form", RegistryValue::sz(" cs-CZ "), 0x0409, "cs", false},
      {"underscore form", RegistryValue::sz("uk_UA"), 0x0409, "uk", false},
      {"a word", RegistryValue::sz("English"), 0x041B, "en", false},
      {"en wins over a Slovak system", RegistryValue::sz("en"), 0x041B, "en", false},
      {"unsupported", RegistryValue::sz("de"), 0x0405, "cs", true},
      {"one letter", RegistryValue::sz("s"), 0x0405, "cs", true},
      {"blanks only", RegistryValue::sz("   "), 0x0422, "uk", true},
      {"empty", RegistryValue::sz(""), 0x0422, "uk", false},
      {"expandable text", RegistryValue::expand_sz("sk"), 0x0409, "en", false},
      {"a number", RegistryValue::dword(27), 0x0409, "en", false},
      {"missing", std::nullopt, 0x041B, "sk", false},
      {"invalid UTF-8", RegistryValue::sz("\xff\xfe"), 0x0409, "en", true},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.value) rig.set_language(*c.value);
    rig.locale.set(c.system);
    lg::ScopedCapture cap("talvenor_durer.cp_l10n");
    EXPECT_EQ(rig.make()->effective_language(), c.want) << c.name;
    bool unsupported = false;
    for (const auto& m : cap.messages()) unsupported = unsupported || m.starts_with("cp_l10n: registry Language=");
    EXPECT_EQ(unsupported, c.info_line) << c.name;
  }
  // Nothing sets the fake locale here, so its initial English (US) id decides once de is rejected.
  // The exact list also pins the order of the two lines.
  Rig rig;
  rig.set_language(RegistryValue::sz("de"));
  lg::ScopedCapture cap("talvenor_durer.cp_l10n");
  rig.make()->effective_language();
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"cp_l10n: registry Language='de' unsupported - ignoring",
                                                      "cp_l10n: effective language = en"}));
}

TEST(CpL10nTest, SystemLanguageMapsByPrimaryLanguageId) {
  // The low ten bits are the primary language and the upper six the sublanguage: 0x081B and 0xFC1B
  // both reduce to 0x1B, Slovak. 0x0407 reduces to 0x07, which is none of the three mapped ids, so
  // it gives en.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x041B, "sk"}, {0x0405, "cs"}, {0x0422, "uk"}, {0x0409, "en"}, {0x0407, "en"}, {0x081B, "sk"}, {0xFC1B, "sk"},
  };
  for (const auto& [langid, want] : cases) {
    Rig rig;
    rig.locale.set(langid);
    EXPECT_EQ(rig.make()->_machine_default(), want) << langid;
  }
  Rig rig;
  rig.locale.set_failing(true);
  lg::ScopedCapture cap("talvenor_durer.cp_l10n");
  EXPECT_EQ(rig.make()->_machine_default(), "en");
  EXPECT_TRUE(cap.contains("cp_l10n: language probe failed"));
}

TEST(CpL10nTest, NotWindowsAnswersEnglishWithoutAskingTheSystem) {
  Rig rig;
  rig.is_windows = false;
  // The registry and the system both say Slovak, so an answer of en can come from neither.
  rig.set_language(RegistryValue::sz("sk"));
  rig.locale.set(0x041B);
  auto l = rig.make();
  EXPECT_EQ(l->_registry_override(), std::nullopt);
  EXPECT_EQ(l->effective_language(), "en");
  EXPECT_EQ(rig.locale.calls(), 0);
}

// A hive that denies access is treated like a missing value: the system's 0x0405 gives cs, and the
// exact list shows that no line reports the denial.
TEST(CpL10nTest, UnreadableHiveCountsAsNotSetSilently) {
  platform::Registry::Options o;
  o.vfs = platform::access_denied_vfs();
  auto denied = std::make_shared<platform::Registry>(std::filesystem::temp_directory_path() / "talvenor-l10n-x.db", o);
  sl::FakeSystemLocale locale(0x0405);
  Localizer::Deps d;
  d.registry = [denied] { return denied; };
  d.locale = &locale;
  Localizer l(d);
  lg::ScopedCapture cap("talvenor_durer.cp_l10n");
  EXPECT_EQ(l.effective_language(), "cs");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"cp_l10n: effective language = cs"});
}

TEST(CpL10nTest, LanguageIsCachedUntilARefresh) {
  Rig rig;
  rig.set_language(RegistryValue::sz("sk"));
  auto l = rig.make();
  lg::ScopedCapture cap("talvenor_durer.cp_l10n");
  EXPECT_EQ(l->effective_language(), "sk");
  rig.set_language(RegistryValue::sz("uk"));
  EXPECT_EQ(l->effective_language(), "sk");
  EXPECT_EQ(cap.messages().size(), 1u);  // no probe, no line
  // The refresh is what picks up the changed value; a second one computes again and logs again
  // although the language stays uk.
  EXPECT_EQ(l->effective_language(true), "uk");
  EXPECT_EQ(l->effective_language(true), "uk");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"cp_l10n: effective language = sk",
                                                      "cp_l10n: effective language = uk",
                                                      "cp_l10n: effective language = uk"}));
  EXPECT_EQ(rig.locale.calls(), 0);  // the registry decided every time
}

// An empty argument object leaves {reason} standing without a log line, while a non-empty one that
// lacks reason leaves it standing and logs bad arguments. A surplus argument is ignored, and the
// number 42 is filled in as text.
TEST(CpL10nTest, TextsFollowTheLanguageAndFillNamedArguments) {
  Rig rig;
  auto l = rig.make();
  lg::ScopedCapture cap("talvenor_durer.cp_l10n");
  struct Case {
    const char* key;
    Json fmt;
    const char* want;
    bool debug_line;
  } cases[] = {
      {"connect_failed", Json::object(), "Connect failed: {reason}", false},
      {"connect_failed", {{"code", "x"}}, "Connect failed: {reason}", true},
      {"connect_failed", {{"reason", "radio off"}}, "Connect failed: radio off", false},
      {"pair_code", {{"code", "123 456"}}, "Enter 123 456 on your Badge to pair it with this PC", false},
      {"pair_code", {{"code", 42}}, "Enter 42 on your Badge to pair it with this PC", false},
      {"badge_connected", {{"unused", 1}}, "Badge connected", false},
      {"connecting", Json::object(), "Connecting\u2026", false},
  };
  for (const auto& c : cases) {
    cap.clear();
    EXPECT_EQ(l->t(c.key, c.fmt), c.want) << c.key << " " << c.fmt.dump();
    EXPECT_EQ(cap.contains(std::string("cp_l10n: bad format args for '") + c.key + "'"), c.debug_line) << c.key;
  }
  cap.clear();
  EXPECT_EQ(l->t("no_such_key", {{"code", 1}}), "no_such_key");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"cp_l10n: unknown string key 'no_such_key'"});

  rig.set_language(RegistryValue::sz("sk"));
  // English is already cached from the cases above, so the new registry value takes effect only
  // through this refresh.
  l->effective_language(true);
  EXPECT_EQ(l->t("bridge_busy"), "Čítačka je zaneprázdnená iným zariadením");
  EXPECT_EQ(l->t("pair_code", {{"code", "ABC DEF"}}), "Zadajte ABC DEF na svojom Badge a spárujte ho s týmto PC");
}

TEST(CpL10nTest, UnknownKeyComputesNoLanguage) {
  Rig rig;
  auto l = rig.make();
  lg::ScopedCapture cap("talvenor_durer.cp_l10n");
  l->t("nope");
  EXPECT_FALSE(cap.contains("effective language"));
  EXPECT_EQ(rig.locale.calls(), 0);
}

TEST(CpL10nTest, NamedFormattingRules) {
  const Json args = {{"a", "x"}, {"n", 7}, {"f", 1.5}, {"b", true}};
  EXPECT_EQ(format_named("{a}-{n}-{f}-{b}", args), "x-7-1.5-True");
  // Read from the left, {{a}} becomes the literal {a}, then {a} becomes x and the remaining }}
  // becomes one brace.
  EXPECT_EQ(format_named("{{a}} {a}}}", args), "{a} x}");
  for (const char* bad : {"{missing}", "{", "}", "{a", "{}", "{0}", "{a:>3}", "{a!r}"}) {
    EXPECT_THROW(format_named(bad, args), std::invalid_argument) << bad;
  }
}

TEST(CpL10nTest, EveryTextExistsInEveryLanguage) {
  for (const Entry& e : _STRINGS) {
    for (std::string_view text : e.texts) EXPECT_FALSE(text.empty()) << e.key;
  }
  // This also pins the entry at index 7, so reordering the table can break the check.
  EXPECT_EQ(_STRINGS[7].texts[0], "Connecting\xE2\x80\xA6");  // one U+2026, not three full stops
}

}  // namespace
}  // namespace talvenor::logon::cp_l10n
