/*
 * Looks up short user-interface texts by key in a fixed four-language table and fills in named
 * placeholders. The language comes from a registry override if one is usable, otherwise from the
 * system's UI language, otherwise English. That choice is made on first use and kept under a lock,
 * so later lookups skip the probes until a caller asks for a refresh. Failed probes and bad format
 * arguments are logged and answered with a fallback, so a caller still gets some text to show. The
 * free functions at the end forward to one shared instance.
 */
#include "logon/cp_l10n.h"

#include <stdexcept>

#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::logon::cp_l10n {

namespace py = core::pytext;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger("talvenor_durer.cp_l10n");
  return log;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // Steps over one lead byte and then its continuation bytes (10xxxxxx), so a multi-byte character
  // is never cut in half. With n = 2, "Př" followed by more text yields 3 bytes. Text shorter than
  // n comes back whole.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

// Texts are matched to languages by position: texts[i] belongs to _SUPPORTED[i], so reordering
// either one alone would show the wrong language. Slot 0 is English and doubles as the fallback
// for an empty translation. Placeholder names such as {code} must be the same in every
// translation, because callers pass one set of arguments for all of them.
const std::array<Entry, 25> _STRINGS = {{
    {"action_fido", {"Login with Badge", "Prihlásiť sa cez Badge", "Přihlásit se přes Badge",
                     "Увійти за допомогою Badge"}},
    {"action_disconnect", {"Disconnect Badge", "Odpojiť Badge", "Odpojit Badge", "Від'єднати Badge"}},
    {"action_connect", {"Connect this Badge", "Pripojiť tento Badge", "Připojit tento Badge",
                        "Під'єднати цей Badge"}},
    {"action_move_slot", {"Move this Badge to the active slot", "Presunúť Badge na aktívny slot",
                          "Přesunout Badge na aktivní slot", "Перемістити Badge в активний слот"}},
    {"hint_pick_seckey", {"Now choose Security key to sign in", "Teraz vyberte Bezpečnostný kľúč na prihlásenie",
                          "Nyní vyberte Bezpečnostní klíč pro přihlášení",
                          "Тепер виберіть «Ключ безпеки», щоб увійти"}},
    {"tile_not_registered", {"Not registered", "Neregistrovaný", "Neregistrovaný", "Не зареєстровано"}},
    {"tile_usb", {"Connected by USB", "Pripojený cez USB", "Připojen přes USB", "Під'єднано через USB"}},
    {"connecting", {"Connecting…", "Pripája sa…", "Připojuje se…", "Під'єднання…"}},
    {"disconnecting", {"Disconnecting…", "Odpája sa…", "Odpojuje se…", "Від'єднання…"}},
    {"badge_connected", {"Badge connected", "Badge pripojený", "Badge připojen", "Badge під'єднано"}},
    {"badge_disconnected", {"Badge disconnected", "Badge odpojený", "Badge odpojen", "Badge від'єднано"}},
    {"disconnect_failed", {"Could not disconnect the Badge", "Badge sa nepodarilo odpojiť",
                           "Badge se nepodařilo odpojit", "Не вдалося від'єднати Badge"}},
    {"badge_out_of_range", {"That Badge is no longer in range", "Tento Badge už nie je v dosahu",
                            "Tento Badge už není v dosahu", "Цей Badge уже поза зоною досяжності"}},
    {"bridge_busy", {"Bridge is busy with another Badge", "Čítačka je zaneprázdnená iným zariadením",
                     "Čtečka je zaneprázdněna jiným zařízením", "Зчитувач зайнятий іншим пристроєм"}},
    {"no_bridge", {"No Talvenor bridge on this computer", "V tomto počítači nie je čítačka Talvenor",
                   "V tomto počítači není čtečka Talvenor", "На цьому комп'ютері немає зчитувача Talvenor"}},
    {"cancelled", {"Cancelled", "Zrušené", "Zrušeno", "Скасовано"}},
    {"internal_error", {"Internal error", "Interná chyba", "Interní chyba", "Внутрішня помилка"}},
    {"connect_timeout", {"The Badge did not answer in time", "Badge neodpovedal včas", "Badge neodpověděl včas",
                         "Badge не відповів вчасно"}},
    {"connect_failed", {"Connect failed: {reason}", "Pripojenie zlyhalo: {reason}", "Připojení selhalo: {reason}",
                        "Не вдалося під'єднатися: {reason}"}},
    {"secure_link_failed", {"The Badge's secure link could not be set up",
                            "Zabezpečené spojenie s Badge sa nepodarilo vytvoriť",
                            "Zabezpečené spojení s Badge se nepodařilo vytvořit",
                            "Не вдалося встановити захищене з'єднання з Badge"}},
    {"badge_not_allowed", {"This Badge needs a firmware update to sign in here",
                           "Tento Badge potrebuje aktualizáciu firmvéru na prihlásenie",
                           "Tento Badge potřebuje aktualizaci firmwaru k přihlášení",
                           "Цей Badge потребує оновлення прошивки для входу"}},
    {"badge_retired", {"Your organisation has retired this Badge", "Vaša organizácia tento Badge vyradila",
                       "Vaše organizace tento Badge vyřadila", "Ваша організація вивела цей Badge з використання"}},
    {"pairing_in_settings", {"This Badge is pairing in the settings window",
                             "Tento Badge sa práve páruje v okne nastavení",
                             "Tento Badge se právě páruje v okně nastavení",
                             "Цей Badge зараз сполучається у вікні налаштувань"}},
    {"pair_code", {"Enter {code} on your Badge to pair it with this PC",
                   "Zadajte {code} na svojom Badge a spárujte ho s týmto PC",
                   "Zadejte {code} na svém Badge a spárujte ho s tímto PC",
                   "Введіть {code} на своєму Badge, щоб сполучити його з цим ПК"}},
    {"no_badge_selected", {"no Badge selected", "nie je vybraný žiadny Badge", "není vybrán žádný Badge",
                           "не вибрано жодного Badge"}},
}};

// Supports only plain named fields plus the escapes "{{" and "}}"; anything else throws
// std::invalid_argument, which t() turns into the unformatted text. For example, "Enter {code}"
// with code = 123456 gives "Enter 123456". Scanning by bytes works on UTF-8 because brace values
// never occur inside a multi-byte character.
std::string format_named(std::string_view text, const Json& fmt) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    const auto close = text.find('}', i + 1);
    if (close == std::string_view::npos) throw std::invalid_argument("Single '{' encountered in format string");
    const std::string name(text.substr(i + 1, close - i - 1));
    // A non-object argument has no names to search, so it is treated like a missing field.
    const auto it = fmt.is_object() ? fmt.find(name) : fmt.end();
    // Format specs, conversions, attributes and indexes are refused, so "{code:>6}" throws even
    // when code is supplied.
    if (name.empty() || name.find_first_of("{:!.[") != std::string::npos || it == fmt.end()) {
      throw std::invalid_argument("no argument for field " + py::repr_str(name));
    }
    out += py::str(py::PyValue(*it));
    // Resumes after the closing brace. The inserted value went straight to the output, so braces
    // inside it are not expanded again.
    i = close;
  }
  return out;
}

Localizer::Localizer() : Localizer(Deps{}) {}

Localizer::Localizer(Deps deps) : deps_(std::move(deps)) {}

// Returns a supported two-letter code, or nullopt to let the machine default decide. Must not
// throw, since effective_language() calls it without a handler of its own.
std::optional<std::string> Localizer::_registry_override() {
  if (!deps_.is_windows) return std::nullopt;
  try {
    std::optional<platform::RegistryValue> value;
    // The inner handler keeps an unreadable registry quiet, while the outer one logs any other
    // exception at debug level.
    try {
      auto hive = deps_.registry ? deps_.registry() : platform::default_registry();
      if (!hive) return std::nullopt;
      value = hive->find_value(platform::HKLM, _REG_PATH, _REG_VALUE);
    } catch (const platform::RegistryError&) {
      return std::nullopt;  // unreadable counts as not set, silently
    }
    if (!value || value->type != platform::REG_SZ) return std::nullopt;
    const std::string val = value->as_string();
    if (val.empty()) return std::nullopt;
    // Invalid bytes are replaced before the text is cut by characters, and trimming comes before
    // the cut so that leading spaces don't use up the two characters. " SK-sk " becomes "sk". Only
    // the prefix counts, so the rest of the value is ignored.
    const std::string code =
        first_chars(py::lower(py::strip(py::replace_invalid_utf8(val))), 2);
    for (std::string_view s : _SUPPORTED) {
      if (code == s) return code;
    }
    logger().info("cp_l10n: registry Language=%r unsupported - ignoring", val);
    return std::nullopt;
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "cp_l10n: registry probe failed");
    return std::nullopt;
  }
}

std::string Localizer::_machine_default() {
  if (!deps_.is_windows) return "en";
  try {
    auto& locale = deps_.locale ? *deps_.locale : platform::system_locale::system_locale();
    // The low 10 bits of a Windows language identifier hold the primary language and the upper
    // bits the regional variant. 0x041B & 0x3FF gives 0x1B, Slovak, whatever the region.
    const std::uint16_t primary = locale.default_ui_language() & 0x3FF;
    if (primary == _LANG_SLOVAK) return "sk";
    if (primary == _LANG_CZECH) return "cs";
    if (primary == _LANG_UKRAINIAN) return "uk";
    return "en";
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "cp_l10n: language probe failed");
    return "en";
  }
}

std::string Localizer::effective_language(bool refresh) {
  // Held across the probes as well, so concurrent first callers run them once and the rest wait
  // for the result. The probe methods must not call back into this one while the lock is held.
  std::lock_guard lock(lock_);
  if (!cached_ || refresh) {
    std::optional<std::string> code = _registry_override();
    // The machine default is consulted only when the override yields nothing. The result is cached
    // even if it came from a failed probe, and stays until a call with refresh set.
    cached_ = code ? *code : _machine_default();
    logger().info("cp_l10n: effective language = %s", *cached_);
  }
  return *cached_;
}

std::string Localizer::t(std::string_view key, const Json& fmt) {
  const Entry* entry = nullptr;
  for (const Entry& e : _STRINGS) {
    if (e.key == key) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    logger().warning("cp_l10n: unknown string key %r", key);
    // An unknown key is shown as itself, which keeps the caller working and makes the missing
    // entry visible.
    return std::string(key);
  }
  const std::string lang = effective_language();
  // Starts from English, so an unmatched language or an empty translation leaves that text in
  // place.
  std::string_view text = entry->texts[0];
  for (std::size_t i = 0; i < _SUPPORTED.size(); ++i) {
    if (_SUPPORTED[i] == lang && !entry->texts[i].empty()) text = entry->texts[i];
  }
  // Without arguments the text is returned untouched: placeholders stay literal and doubled braces
  // are not collapsed.
  if (fmt.is_null() || fmt.empty()) return std::string(text);
  try {
    return format_named(text, fmt);
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "cp_l10n: bad format args for %r", key);
    return std::string(text);
  }
}

Localizer& localizer() {
  // Built on the first call, with initialisation that C++ guarantees to be thread-safe. All users
  // of the free functions share its cached language, so a refresh through one affects the others.
  static Localizer instance;
  return instance;
}

std::string effective_language(bool refresh) { return localizer().effective_language(refresh); }

std::string t(std::string_view key, const Json& fmt) { return localizer().t(key, fmt); }

}  // namespace talvenor::logon::cp_l10n
