/*
 * Checks the LANG parser, the mapping to identifiers and the order of sources. The first two are
 * plain tables of input and expected result. The last builds its files step by step in a scratch
 * directory and asks the same layer after each change, so it also shows that nothing is remembered
 * between calls.
 */
#include "platform/system_locale.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/system_locale_fake.h"

namespace talvenor::platform::system_locale {
namespace {

TEST(SystemLocaleTest, LangAssignmentsAreFoundInLocaleFiles) {
  // Among the cases are a commented-out assignment, Windows line ends, both kinds of quotes, and
  // names that merely resemble LANG.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"LANG=sk_SK.UTF-8\n", "sk_SK.UTF-8"},
      {"# LANG=cs_CZ\nLANG=\"uk_UA.UTF-8\"\n", "uk_UA.UTF-8"},
      {"  LANG='cs_CZ.UTF-8'  \r\n", "cs_CZ.UTF-8"},
      {"export LANG=sk_SK\n", "sk_SK"},
      {"LANGUAGE=sk\nLC_ALL=sk_SK\n", std::nullopt},
      {"LANG=de_DE\nLANG=sk_SK\n", "sk_SK"},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(lang_from_file_text(text), want) << text;
}

TEST(SystemLocaleTest, LanguagesMapToWindowsIdentifiers) {
  // "skx_SK" guards against matching by prefix, and "SK" against depending on case.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"sk_SK.UTF-8", 0x041B}, {"SK", 0x041B},     {"cs_CZ", 0x0405}, {"cs", 0x0405},   {"uk_UA.UTF-8", 0x0422},
      {"uk@latin", 0x0422},    {"en_US", 0x0409}, {"de_DE", 0x0409}, {"C.UTF-8", 0x0409}, {"", 0x0409},
      {"skx_SK", 0x0409},
  };
  for (const auto& [lang, want] : cases) EXPECT_EQ(langid_from_lang(lang), want) << lang;
}

TEST(SystemLocaleTest, FirstFileWithLangWinsThenTheEnvironment) {
  const auto dir = std::filesystem::temp_directory_path() / ("talvenor-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LocaleSources src;
  src.default_locale = dir / "default-locale";
  src.locale_conf = dir / "locale.conf";
  std::optional<std::string> env = "cs_CZ.UTF-8";
  // The lambda refers to env itself, so resetting env below changes what the layer sees, although
  // the layer holds its own copy of src.
  src.getenv = [&](const char*) { return env; };
  LinuxSystemLocale layer(src);

  EXPECT_EQ(layer.default_ui_language(), LANGID_CZECH);  // no files: the environment
  env.reset();
  EXPECT_EQ(layer.default_ui_language(), LANGID_ENGLISH_US);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // layer reads it.
  std::ofstream(src.locale_conf) << "LANG=uk_UA.UTF-8\n";
  EXPECT_EQ(layer.default_ui_language(), LANGID_UKRAINIAN);
  std::ofstream(src.default_locale) << "# nothing set here\n";
  EXPECT_EQ(layer.default_ui_language(), LANGID_UKRAINIAN);  // a file without LANG is passed over
  // Opening for output empties the file first, so this line replaces the comment written before.
  // locale.conf still names Ukrainian, so Slovak proves that the default file comes first.
  std::ofstream(src.default_locale) << "LANG=sk_SK.UTF-8\n";
  EXPECT_EQ(layer.default_ui_language(), LANGID_SLOVAK);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::platform::system_locale
