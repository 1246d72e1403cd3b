// Tile texts by language: every text the provider shows on the logon screen
// is a number 0..56 looked up in one constant table of four languages
// (English, Slovak, Czech, Ukrainian).
//
// The language is chosen once and kept until the next usage scenario: the
// agent's hint-list language wins (CpLocSetDurerLanguage); before the agent
// has spoken the first lookup asks the registry override (Language REG_SZ of
// the provider key), then the system's default UI language
// (platform/system_locale). The current language is one atomic integer, -1
// while not chosen; the first lookup fills it by compare-and-exchange so it
// never overwrites a language the agent set meanwhile.
//
// Threads: any. The table is read-only; texts are pointers into it that live
// as long as the library (callers copy them before handing them to LogonUI).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace talvenor::provider {

inline constexpr int CP_TEXT_COUNT = 57;
inline constexpr int CP_LANG_COUNT = 4;

enum CpLang : int { CP_LANG_EN = 0, CP_LANG_SK = 1, CP_LANG_CS = 2, CP_LANG_UK = 3 };

// Text numbers, named after their English wording.
enum CpTextId : int {
  CP_TEXT_STARTING_SIGN_IN = 0,          // "Starting Badge sign-in..."
  CP_TEXT_WAITING_FOR_OTHER_SIGN_IN = 1,
  CP_TEXT_CONTACTING_ORGANIZATION = 2,
  CP_TEXT_SCAN_FINGER_OR_PIN = 3,
  CP_TEXT_BADGE_VERIFIED = 4,
  CP_TEXT_NO_ANSWER_ASKING_AGAIN = 5,
  CP_TEXT_SIGN_IN_FAILED_RETRYING = 6,
  CP_TEXT_CONNECT_FAILED_RETRYING = 7,
  CP_TEXT_SIGN_IN_CANCELLED = 8,
  CP_TEXT_BADGE_BUSY = 9,
  CP_TEXT_NO_TOUCH = 10,
  CP_TEXT_BADGE_DID_NOT_ANSWER = 11,
  CP_TEXT_ORGANIZATION_UNREACHABLE = 12,
  CP_TEXT_BADGE_DROPPED_OUT = 13,
  CP_TEXT_NO_KEY_FOR_ACCOUNT = 14,
  CP_TEXT_OTHER_ACCOUNTS_BADGE = 15,
  CP_TEXT_NOT_ENTRA_JOINED = 16,
  CP_TEXT_SIGN_IN_DID_NOT_COMPLETE = 17,
  CP_TEXT_CONNECTING = 18,               // "Connecting…"
  CP_TEXT_DISCONNECTING = 19,
  CP_TEXT_BADGE_CONNECTED = 20,
  CP_TEXT_CONNECT_FAILED = 21,
  CP_TEXT_CONNECT_NO_ANSWER = 22,
  CP_TEXT_BADGE_DISCONNECTED = 23,
  CP_TEXT_DISCONNECT_FAILED = 24,
  CP_TEXT_DISCONNECT_NO_ANSWER = 25,
  CP_TEXT_LINK_CANCEL = 26,
  CP_TEXT_LINK_TRY_AGAIN = 27,
  CP_TEXT_LOGIN = 28,
  CP_TEXT_AUTHENTICATING = 29,
  CP_TEXT_TOUCH_FINGERPRINT_SENSOR = 30,
  CP_TEXT_CONNECT_BRIDGE = 31,
  CP_TEXT_NO_BRIDGE = 32,
  CP_TEXT_HOLD_BADGE_TO_BRIDGE = 33,
  CP_TEXT_SEARCHING_BADGES = 34,
  CP_TEXT_BRIDGE_STARTING = 35,
  CP_TEXT_SERVICE_STARTING = 36,
  CP_TEXT_PLEASE_WAIT = 37,
  CP_TEXT_READING_CERTIFICATES = 38,
  CP_TEXT_CONNECT_YOUR_BADGE = 39,
  CP_TEXT_BAD_PASSWORD = 40,
  CP_TEXT_CERTIFICATE_LOCKED = 41,
  CP_TEXT_PIN_REFUSED = 42,
  CP_TEXT_NO_LOGON_SERVERS = 43,
  CP_TEXT_NOT_A_SMART_CARD = 44,
  CP_TEXT_NO_KEY_CONTAINER = 45,
  CP_TEXT_ACCOUNT_DISABLED = 46,
  CP_TEXT_READER_TAKEN = 47,
  CP_TEXT_ACCOUNT_GONE = 48,
  CP_TEXT_SERVICE_UPDATING = 49,
  CP_TEXT_MINUTE_OR_TWO = 50,
  CP_TEXT_SERVICE_STOPPING = 51,
  CP_TEXT_SERVICE_NOT_RESPONDING = 52,
  CP_TEXT_SERVICE_NOT_RUNNING = 53,
  CP_TEXT_SERVICE_DISABLED = 54,
  CP_TEXT_SERVICE_NOT_INSTALLED = 55,
  CP_TEXT_SIGN_IN_UNAVAILABLE = 56,
};

// The text in the current language (choosing it first when none is chosen);
// "" for a number outside 0..56. Never null.
const char16_t* CpText(int text) noexcept;
// The text of one row; "" for a number or language out of range (tests and
// tools that show every language).
const char16_t* CpTextIn(int language, int text) noexcept;

// The language without the agent: registry override, else system default.
// Logs where it came from.
int CpLoc() noexcept;
// The "language" of a hint list's "policy" (pipe client). A text that does
// not parse leaves the language as it is.
void CpLocSetDurerLanguage(std::u16string_view language) noexcept;
// Forgets the current language (SetUsageScenario).
void CpLocReset() noexcept;
// The current language, -1 while not chosen.
int CpLocCurrent() noexcept;

// "sk", "cs", "uk", "en" by their first two characters, any case; -1 for a
// text shorter than two characters or another language.
int CpLocParseLanguage(std::u16string_view text) noexcept;
// Windows LANGID: primary language 0x05 Czech, 0x1B Slovak, 0x22 Ukrainian,
// every other 0 (English).
int CpLocFromLangId(std::uint16_t langid) noexcept;

// Replaces where the system's UI language comes from (tests); an empty
// function restores platform/system_locale.
void CpLocSetSystemLanguageSource(std::function<std::uint16_t()> source);

}  // namespace talvenor::provider
