// The language of the logon screen's texts, and the texts.
//
// The effective language is the agent key's "Language" value when it names a
// supported language, else the system UI language mapped onto the four
// supported ones; it is worked out once and kept until a caller asks for a
// refresh. t() looks a text up in that language, falls back to English and
// fills named placeholders ({name}; {{ and }} stand for braces).
//
// Callable from any thread. While the lock is held only the hive, the
// system-locale layer and the logger are called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/registry.h"
#include "platform/system_locale.h"

namespace talvenor::logon::cp_l10n {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view _REG_PATH = "SOFTWARE\\Talvenor\\Durer";
inline constexpr std::string_view _REG_VALUE = "Language";
inline constexpr std::uint16_t _LANG_SLOVAK = 0x1B;
inline constexpr std::uint16_t _LANG_CZECH = 0x05;
inline constexpr std::uint16_t _LANG_UKRAINIAN = 0x22;
inline constexpr std::array<std::string_view, 4> _SUPPORTED = {"en", "sk", "cs", "uk"};

// One text in the four languages, in _SUPPORTED order.
struct Entry {
  std::string_view key;
  std::array<std::string_view, 4> texts;
};
// The 25 texts.
extern const std::array<Entry, 25> _STRINGS;

class Localizer {
 public:
  struct Deps {
    // The hive holding the agent key (default: the process-wide hive).
    std::function<std::shared_ptr<platform::Registry>()> registry;
    platform::system_locale::SystemLocale* locale = nullptr;  // null: the system's
    // False: both probes answer at once without asking the system.
    bool is_windows = true;
  };

  Localizer();
  explicit Localizer(Deps deps);

  // One of _SUPPORTED; computed when nothing is cached or on refresh.
  std::string effective_language(bool refresh = false);
  // The text of `key` in the effective language, `fmt` (an object of named
  // arguments) filled in; the key itself for an unknown key.
  std::string t(std::string_view key, const Json& fmt = Json::object());

  std::optional<std::string> _registry_override();
  std::string _machine_default();

 private:
  Deps deps_;
  std::mutex lock_;  // guards cached_ and serialises its computation
  std::optional<std::string> cached_;
};

// The process-wide localizer.
Localizer& localizer();
std::string effective_language(bool refresh = false);
std::string t(std::string_view key, const Json& fmt = Json::object());

// Fills {name} placeholders from `fmt`; {{ and }} are braces. Throws
// std::invalid_argument for a name without an argument, an unmatched brace
// or any other field form.
std::string format_named(std::string_view text, const Json& fmt);

}  // namespace talvenor::logon::cp_l10n
