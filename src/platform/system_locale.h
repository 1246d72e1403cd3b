// The system's default user-interface language: our layer for
// GetSystemDefaultUILanguage.
//
// Linux: LANG from /etc/default/locale, else /etc/locale.conf, else the
// environment, mapped onto the Windows language identifiers of the languages
// the system translates to: sk -> 0x041B, cs -> 0x0405, uk -> 0x0422, and
// everything else (no LANG included) -> 0x0409, English (United States).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::platform::system_locale {

inline constexpr std::uint16_t LANGID_ENGLISH_US = 0x0409;
inline constexpr std::uint16_t LANGID_SLOVAK = 0x041B;
inline constexpr std::uint16_t LANGID_CZECH = 0x0405;
inline constexpr std::uint16_t LANGID_UKRAINIAN = 0x0422;

// The language cannot be asked at all.
class SystemLocaleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SystemLocale {
 public:
  virtual ~SystemLocale() = default;
  // The language identifier (LANGID). Throws SystemLocaleError.
  virtual std::uint16_t default_ui_language() = 0;
};

// ---- Pure helpers -----------------------------------------------------------

// The value of LANG in a shell-style assignment file ("LANG=sk_SK.UTF-8",
// quotes allowed, comments skipped; the last assignment wins); none without
// one.
std::optional<std::string> lang_from_file_text(std::string_view text);
// The identifier of a locale name by its language part ("sk_SK.UTF-8" -> sk).
std::uint16_t langid_from_lang(std::string_view lang);

// ---- The Linux layer ----------------------------------------------------------

struct LocaleSources {
  std::filesystem::path default_locale = "/etc/default/locale";
  std::filesystem::path locale_conf = "/etc/locale.conf";
  // An environment variable's value (default: getenv).
  std::function<std::optional<std::string>(const char*)> getenv;
};

class LinuxSystemLocale final : public SystemLocale {
 public:
  explicit LinuxSystemLocale(LocaleSources sources = {});
  std::uint16_t default_ui_language() override;

 private:
  LocaleSources sources_;
};

// The process-wide layer (stateless: every call reads afresh).
SystemLocale& system_locale();

}  // namespace talvenor::platform::system_locale
