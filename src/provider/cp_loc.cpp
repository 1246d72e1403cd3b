#include "provider/cp_loc.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "provider/cp_knobs.h"
#include "provider/cp_log.h"

namespace talvenor::provider {
namespace {

// One row per language, indexed by text number. Product words (Badge, Bridge,
// Talvenor) stay untranslated.
constexpr const char16_t* kTexts[CP_LANG_COUNT][CP_TEXT_COUNT] = {
    {
        u"Starting Badge sign-in...",
        u"Another sign-in is finishing - waiting for it...",
        u"Contacting your organization...",
        u"Scan your finger or enter the PIN on your Badge",
        u"Badge verified - signing you in...",
        u"No answer from the Badge - asking it again",
        u"Sign-in failed - retrying",
        u"Could not connect - retrying",
        u"Badge sign-in cancelled.",
        u"The Badge is busy with another sign-in. Wait a moment and try again.",
        u"No Badge touch was detected. Try again and touch the Badge.",
        u"The Badge did not answer. Check the Badge and try again.",
        u"Could not reach your organization. Check the network and try again.",
        u"The Badge dropped out of the sign-in. Reconnect it and try again.",
        u"This Badge holds no sign-in key for an account on this PC.",
        u"This Badge is assigned to a different account. Sign in with your own Badge.",
        u"This PC is not joined to Microsoft Entra ID, so Badge sign-in is not available here. Use another sign-in "
        u"option and contact your IT administrator.",
        u"Badge sign-in did not complete. Touch the Badge and try again.",
        u"Connecting\u2026",
        u"Disconnecting\u2026",
        u"Badge connected",
        u"Could not connect to the Badge",
        u"The Badge did not answer - try Connect again",
        u"Badge disconnected",
        u"Could not disconnect the Badge",
        u"The Badge did not answer - it may still be connected",
        u"Cancel",
        u"Try again",
        u"Login",
        u"Authenticating...",
        u"Touch the fingerprint sensor on your Talvenor Authenticator...",
        u"Connect the Talvenor Bridge",
        u"No Bridge detected on this computer",
        u"Hold your Badge to the Bridge",
        u"Searching for nearby Badges\u2026",
        u"The Bridge is starting up\u2026",
        u"Talvenor service is starting\u2026",
        u"Please wait a moment",
        u"Reading certificates\u2026",
        u"Connect your Talvenor Badge",
        u"Incorrect password or user name.",
        u"The Badge did not unlock its certificate. Hold it to the Bridge and try again; if this keeps happening its "
        u"PIN may be blocked.",
        u"The Badge's PIN was refused. If this keeps happening the Badge's PIN is blocked and has to be reset.",
        u"No logon servers are available right now. Check the network and try again.",
        u"Windows could not use the Badge as a smart card.",
        u"The requested key container does not exist on the smart card.",
        u"The account is disabled.",
        u"Another Badge took the reader. Try again.",
        u"The account this Badge signs in to is disabled or no longer exists. Ask your administrator to check the "
        u"account or to register the Badge again.",
        u"Talvenor service is updating\u2026",
        u"This takes a minute or two",
        u"Talvenor service is stopping\u2026",
        u"Talvenor service is not responding",
        u"Talvenor service is not running",
        u"Talvenor service is disabled",
        u"Talvenor service is not installed",
        u"Badge sign-in is unavailable - use another sign-in option",
    },
    {
        u"Spúšťa sa prihlásenie cez Badge...",
        u"Dokončuje sa iné prihlásenie - čaká sa naň...",
        u"Kontaktuje sa vaša organizácia...",
        u"Naskenujte prst alebo zadajte PIN na svojom Badge",
        u"Badge overený - prihlasujeme vás...",
        u"Badge neodpovedá - pýtame sa ho znova",
        u"Prihlásenie zlyhalo - skúša sa znova",
        u"Nepodarilo sa pripojiť - skúša sa znova",
        u"Prihlásenie bolo zrušené.",
        u"Badge je zaneprázdnený iným prihlásením. Chvíľu počkajte a skúste to znova.",
        u"Nezistil sa žiadny dotyk Badge. Skúste to znova a dotknite sa Badge.",
        u"Badge neodpovedal. Skontrolujte Badge a skúste to znova.",
        u"Nepodarilo sa spojiť s vašou organizáciou. Skontrolujte sieť a skúste to znova.",
        u"Badge vypadol z prihlasovania. Znova ho pripojte a skúste to znova.",
        u"Tento Badge neobsahuje prihlasovací kľúč pre žiadny účet na tomto počítači.",
        u"Tento Badge je priradený inému účtu. Prihláste sa vlastným Badge.",
        u"Tento počítač nie je pripojený k Microsoft Entra ID, preto tu prihlásenie cez Badge nie je dostupné. "
        u"Použite iný spôsob prihlásenia a obráťte sa na správcu IT.",
        u"Prihlásenie cez Badge sa nedokončilo. Dotknite sa Badge a skúste to znova.",
        u"Pripája sa\u2026",
        u"Odpája sa\u2026",
        u"Badge pripojený",
        u"Nepodarilo sa pripojiť k Badge",
        u"Badge neodpovedal - skúste znova Pripojiť",
        u"Badge odpojený",
        u"Badge sa nepodarilo odpojiť",
        u"Badge neodpovedal - môže byť stále pripojený",
        u"Zrušiť",
        u"Skúsiť znova",
        u"Prihlásiť",
        u"Overuje sa...",
        u"Dotknite sa snímača odtlačkov prstov na svojom Talvenor Authenticator...",
        u"Pripojte Talvenor Bridge",
        u"Na tomto počítači sa nenašiel žiadny Bridge",
        u"Priložte svoj Badge k Bridge",
        u"Hľadajú sa Badge v okolí\u2026",
        u"Bridge sa spúšťa\u2026",
        u"Služba Talvenor sa spúšťa\u2026",
        u"Chvíľu počkajte",
        u"Čítajú sa certifikáty\u2026",
        u"Pripojte svoj Talvenor Badge",
        u"Nesprávne heslo alebo meno používateľa.",
        u"Badge neodomkol svoj certifikát. Priložte ho k Bridge a skúste to znova; ak sa to opakuje, jeho PIN môže "
        u"byť zablokovaný.",
        u"PIN Badge bol odmietnutý. Ak sa to opakuje, PIN Badge je zablokovaný a treba ho obnoviť.",
        u"Momentálne nie sú dostupné žiadne prihlasovacie servery. Skontrolujte sieť a skúste to znova.",
        u"Windows nemohol použiť Badge ako čipovú kartu.",
        u"Požadovaný kontajner kľúčov na čipovej karte neexistuje.",
        u"Účet je zakázaný.",
        u"Čítačku obsadil iný Badge. Skúste to znova.",
        u"Účet, do ktorého sa tento Badge prihlasuje, je zakázaný alebo už neexistuje. Požiadajte správcu, aby účet "
        u"skontroloval alebo Badge znova zaregistroval.",
        u"Služba Talvenor sa aktualizuje\u2026",
        u"Potrvá to minútu alebo dve",
        u"Služba Talvenor sa zastavuje\u2026",
        u"Služba Talvenor neodpovedá",
        u"Služba Talvenor nie je spustená",
        u"Služba Talvenor je zakázaná",
        u"Služba Talvenor nie je nainštalovaná",
        u"Prihlásenie cez Badge nie je dostupné - použite iný spôsob prihlásenia",
    },
    {
        u"Spouští se přihlášení přes Badge...",
        u"Dokončuje se jiné přihlášení - čeká se na něj...",
        u"Kontaktuje se vaše organizace...",
        u"Naskenujte prst nebo zadejte PIN na svém Badge",
        u"Badge ověřen - přihlašujeme vás...",
        u"Badge neodpovídá - ptáme se ho znovu",
        u"Přihlášení selhalo - zkouší se znovu",
        u"Nepodařilo se připojit - zkouší se znovu",
        u"Přihlášení bylo zrušeno.",
        u"Badge je zaneprázdněn jiným přihlášením. Chvíli počkejte a zkuste to znovu.",
        u"Nebyl zjištěn žádný dotyk Badge. Zkuste to znovu a dotkněte se Badge.",
        u"Badge neodpověděl. Zkontrolujte Badge a zkuste to znovu.",
        u"Nepodařilo se spojit s vaší organizací. Zkontrolujte síť a zkuste to znovu.",
        u"Badge vypadl z přihlašování. Znovu ho připojte a zkuste to znovu.",
        u"Tento Badge neobsahuje přihlašovací klíč pro žádný účet na tomto počítači.",
        u"Tento Badge je přiřazen jinému účtu. Přihlaste se vlastním Badge.",
        u"Tento počítač není připojen k Microsoft Entra ID, proto zde přihlášení přes Badge není dostupné. "
        u"Použijte jiný způsob přihlášení a obraťte se na správce IT.",
        u"Přihlášení přes Badge nebylo dokončeno. Dotkněte se Badge a zkuste to znovu.",
        u"Připojuje se\u2026",
        u"Odpojuje se\u2026",
        u"Badge připojen",
        u"Nepodařilo se připojit k Badge",
        u"Badge neodpověděl - zkuste znovu Připojit",
        u"Badge odpojen",
        u"Badge se nepodařilo odpojit",
        u"Badge neodpověděl - může být stále připojen",
        u"Zrušit",
        u"Zkusit znovu",
        u"Přihlásit",
        u"Ověřování...",
        u"Dotkněte se snímače otisků prstů na svém Talvenor Authenticator...",
        u"Připojte Talvenor Bridge",
        u"Na tomto počítači nebyl nalezen žádný Bridge",
        u"Přiložte svůj Badge k Bridge",
        u"Hledají se Badge v okolí\u2026",
        u"Bridge se spouští\u2026",
        u"Služba Talvenor se spouští\u2026",
        u"Chvíli počkejte",
        u"Čtou se certifikáty\u2026",
        u"Připojte svůj Talvenor Badge",
        u"Nesprávné heslo nebo uživatelské jméno.",
        u"Badge neodemkl svůj certifikát. Přiložte ho k Bridge a zkuste to znovu; pokud se to opakuje, může být "
        u"jeho PIN zablokován.",
        u"PIN Badge byl odmítnut. Pokud se to opakuje, PIN Badge je zablokován a je třeba ho obnovit.",
        u"Momentálně nejsou dostupné žádné přihlašovací servery. Zkontrolujte síť a zkuste to znovu.",
        u"Windows nemohl použít Badge jako čipovou kartu.",
        u"Požadovaný kontejner klíčů na čipové kartě neexistuje.",
        u"Účet je zakázán.",
        u"Čtečku obsadil jiný Badge. Zkuste to znovu.",
        u"Účet, ke kterému se tento Badge přihlašuje, je zakázán nebo již neexistuje. Požádejte správce, aby účet "
        u"zkontroloval nebo Badge znovu zaregistroval.",
        u"Služba Talvenor se aktualizuje\u2026",
        u"Potrvá to minutu nebo dvě",
        u"Služba Talvenor se zastavuje\u2026",
        u"Služba Talvenor neodpovídá",
        u"Služba Talvenor není spuštěna",
        u"Služba Talvenor je zakázána",
        u"Služba Talvenor není nainstalována",
        u"Přihlášení přes Badge není dostupné - použijte jiný způsob přihlášení",
    },
    {
        u"Запуск входу через Badge...",
        u"Завершується інший вхід - очікування...",
        u"Зв'язок з вашою організацією...",
        u"Відскануйте палець або введіть PIN на своєму Badge",
        u"Badge підтверджено - виконується вхід...",
        u"Badge не відповідає - повторний запит",
        u"Не вдалося увійти - повторна спроба",
        u"Не вдалося під'єднатися - повторна спроба",
        u"Вхід через Badge скасовано.",
        u"Badge зайнятий іншим входом. Зачекайте трохи й спробуйте ще раз.",
        u"Дотику до Badge не виявлено. Спробуйте ще раз і торкніться Badge.",
        u"Badge не відповів. Перевірте Badge і спробуйте ще раз.",
        u"Не вдалося зв'язатися з вашою організацією. Перевірте мережу й спробуйте ще раз.",
        u"Badge вийшов із процесу входу. Під'єднайте його знову й спробуйте ще раз.",
        u"Цей Badge не містить ключа входу для жодного облікового запису на цьому ПК.",
        u"Цей Badge призначено іншому обліковому запису. Увійдіть за допомогою власного Badge.",
        u"Цей ПК не приєднано до Microsoft Entra ID, тому вхід через Badge тут недоступний. Скористайтеся іншим "
        u"способом входу та зверніться до ІТ-адміністратора.",
        u"Вхід через Badge не завершено. Торкніться Badge і спробуйте ще раз.",
        u"Під'єднання\u2026",
        u"Від'єднання\u2026",
        u"Badge під'єднано",
        u"Не вдалося під'єднатися до Badge",
        u"Badge не відповів - спробуйте під'єднати ще раз",
        u"Badge від'єднано",
        u"Не вдалося від'єднати Badge",
        u"Badge не відповів - можливо, він досі під'єднаний",
        u"Скасувати",
        u"Спробувати ще раз",
        u"Увійти",
        u"Автентифікація...",
        u"Торкніться сканера відбитків пальців на своєму Talvenor Authenticator...",
        u"Під'єднайте Talvenor Bridge",
        u"На цьому комп'ютері не виявлено Bridge",
        u"Прикладіть свій Badge до Bridge",
        u"Пошук Badge поблизу\u2026",
        u"Bridge запускається\u2026",
        u"Служба Talvenor запускається\u2026",
        u"Зачекайте хвилинку",
        u"Читання сертифікатів\u2026",
        u"Під'єднайте свій Talvenor Badge",
        u"Неправильний пароль або ім'я користувача.",
        u"Badge не розблокував свій сертифікат. Прикладіть його до Bridge і спробуйте ще раз; якщо це "
        u"повторюється, його PIN може бути заблоковано.",
        u"PIN Badge відхилено. Якщо це повторюється, PIN Badge заблоковано і його потрібно скинути.",
        u"Зараз немає доступних серверів входу. Перевірте мережу й спробуйте ще раз.",
        u"Windows не вдалося використати Badge як смарт-картку.",
        u"Потрібного контейнера ключів на смарт-картці не існує.",
        u"Обліковий запис вимкнено.",
        u"Зчитувач зайняв інший Badge. Спробуйте ще раз.",
        u"Обліковий запис, до якого входить цей Badge, вимкнено або він більше не існує. Попросіть адміністратора "
        u"перевірити обліковий запис або зареєструвати Badge знову.",
        u"Служба Talvenor оновлюється\u2026",
        u"Це займе хвилину-дві",
        u"Служба Talvenor зупиняється\u2026",
        u"Служба Talvenor не відповідає",
        u"Служба Talvenor не запущена",
        u"Служба Talvenor вимкнена",
        u"Служба Talvenor не встановлена",
        u"Вхід через Badge недоступний - скористайтеся іншим способом входу",
    },
};

std::atomic<int> g_language{-1};

std::mutex g_source_mu;  // guards g_system_source
std::function<std::uint16_t()> g_system_source;

std::uint16_t SystemLanguage() {
  std::function<std::uint16_t()> source;
  {
    std::lock_guard lock(g_source_mu);
    source = g_system_source;
  }
  if (source) {
    try {
      return source();
    } catch (...) {
      return 0x0409;
    }
  }
  return CpKnob::SystemUiLanguage();
}

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

const char16_t* CpTextIn(int language, int text) noexcept {
  if (text < 0 || text >= CP_TEXT_COUNT || language < 0 || language >= CP_LANG_COUNT) return u"";
  return kTexts[language][text];
}

const char16_t* CpText(int text) noexcept {
  if (text < 0 || text >= CP_TEXT_COUNT) return u"";
  int language = g_language.load();
  if (language < 0) {
    int expected = -1;
    // A language the agent set in the meantime wins.
    g_language.compare_exchange_strong(expected, CpLoc());
    language = g_language.load();
  }
  if (language < 0 || language >= CP_LANG_COUNT) language = CP_LANG_EN;
  return kTexts[language][text];
}

int CpLoc() noexcept {
  const std::optional<std::u16string> value = CpKnob::Language();
  if (value) {
    const int parsed = CpLocParseLanguage(*value);
    if (parsed >= 0) {
      CpLog("CpLoc: language from registry override = %d", parsed);
      return parsed;
    }
  }
  const int system = CpLocFromLangId(SystemLanguage());
  CpLog("CpLoc: language from system default = %d", system);
  return system;
}

void CpLocSetDurerLanguage(std::u16string_view language) noexcept {
  const int parsed = CpLocParseLanguage(language);
  if (parsed < 0) return;
  const int previous = g_language.exchange(parsed);
  if (previous != parsed) CpLog("CpLoc: language set by the agent -> %d", parsed);
}

void CpLocReset() noexcept { g_language.store(-1); }

int CpLocCurrent() noexcept { return g_language.load(); }

int CpLocParseLanguage(std::u16string_view text) noexcept {
  if (text.size() < 2) return -1;
  const char16_t a = AsciiLower(text[0]);
  const char16_t b = AsciiLower(text[1]);
  if (a == u's' && b == u'k') return CP_LANG_SK;
  if (a == u'c' && b == u's') return CP_LANG_CS;
  if (a == u'u' && b == u'k') return CP_LANG_UK;
  if (a == u'e' && b == u'n') return CP_LANG_EN;
  return -1;
}

int CpLocFromLangId(std::uint16_t langid) noexcept {
  switch (langid & 0x3FF) {
    case 0x05:
      return CP_LANG_CS;
    case 0x1B:
      return CP_LANG_SK;
    case 0x22:
      return CP_LANG_UK;
    default:
      return CP_LANG_EN;
  }
}

void CpLocSetSystemLanguageSource(std::function<std::uint16_t()> source) {
  std::lock_guard lock(g_source_mu);
  g_system_source = std::move(source);
}

}  // namespace talvenor::provider
