// Provider knobs: the registry values the credential provider reads under
// HKLM SOFTWARE\Talvenor\CredentialProvider3, the settings watcher
// ("cp-watcher") and the developer triggers.
//
// Every knob is read at its point of use and never cached: open the key, read
// the one value, close. A value counts only when it can be read and has the
// expected type (REG_DWORD unless noted); a missing key or value, a wrong
// type, a wrong length or an unreadable hive all give the knob's default.
// The readers never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dpapi.h"
#include "provider/cp_json.h"

namespace talvenor::provider {

// The provider's settings key (HKLM) and the parent the watcher falls back to.
inline constexpr std::string_view CP_SETTINGS_SUBKEY = "SOFTWARE\\Talvenor\\CredentialProvider3";
inline constexpr std::string_view CP_SETTINGS_PARENT = "SOFTWARE\\Talvenor";
// Windows' own per-provider switch: this key's "Disabled" DWORD.
inline constexpr std::string_view CP_WINDOWS_PROVIDER_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
    "{F19DCE2C-E00C-482C-8E56-F851A40513BB}";

inline constexpr std::size_t CP_LANGUAGE_MAX_CHARS = 14;
inline constexpr std::size_t CP_SMARTCARD_PIN_MAX_CHARS = 63;

// ---- Raw reads under the reading rule (HKLM, any key) -----------------------------

// The DWORD value, or nullopt (absent, other type, not 4 bytes, unreadable).
std::optional<std::uint32_t> CpRegDword(std::string_view key, std::string_view name) noexcept;
// A REG_QWORD of exactly 8 bytes, or nullopt.
std::optional<std::uint64_t> CpRegQword(std::string_view key, std::string_view name) noexcept;
// A REG_SZ of at most `max_chars` UTF-16 units (as UTF-8), or nullopt.
std::optional<std::string> CpRegString(std::string_view key, std::string_view name, std::size_t max_chars) noexcept;

// ---- Decoding -----------------------------------------------------------------------

// Which sign-in engine a badge tile drives.
enum class CpLogonMethod : std::uint32_t { None = 0, EntraFido = 1, PivSmartcard = 2 };

namespace CpKnobDecode {
// `raw` is the stored DWORD, nullopt when it does not count.
inline bool Flag(std::optional<std::uint32_t> raw, bool def) { return raw ? *raw != 0 : def; }
// LogonMethod 0..2 as is; absent or above 2 defers to AadFidoLogon (on only
// when exactly 1).
CpLogonMethod Method(std::optional<std::uint32_t> logon_method, std::optional<std::uint32_t> aad_fido_logon);
std::uint32_t OwnerCheck(std::optional<std::uint32_t> raw);         // 1; 0, 1, 2 for 2 and up
std::uint32_t RetryAttempts(std::optional<std::uint32_t> raw);      // 3; at most 5
std::uint32_t TypingHoldMs(std::optional<std::uint32_t> raw);       // 0; at most 10000
std::uint32_t TileArt(std::optional<std::uint32_t> raw);            // 0; at most 2
std::uint32_t TileArtStepMs(std::optional<std::uint32_t> raw);      // 500; at most 1000
std::uint32_t HandoverHideMs(std::optional<std::uint32_t> raw);     // 60000; 0 gives 60000
std::uint32_t TileProbeSize(std::optional<std::uint32_t> raw);      // 128; 16..4096
std::uint32_t TileProbeAnimMs(std::optional<std::uint32_t> raw);    // 0; 1..99 raised to 100

// Reads LogonMethod and AadFidoLogon in one opening of the key.
CpLogonMethod Method() noexcept;
inline bool MethodIsEntraFido() noexcept { return Method() == CpLogonMethod::EntraFido; }
inline bool MethodIsPivSmartcard() noexcept { return Method() == CpLogonMethod::PivSmartcard; }
}  // namespace CpKnobDecode

// ---- One reader per knob, named after its value ------------------------------------------

namespace CpKnob {
bool DurerBadgeHints() noexcept;            // off
bool AadFidoLogon() noexcept;               // off; on only when exactly 1
bool AadFidoAutoStart() noexcept;           // on
std::uint32_t AadFidoOwnerCheck() noexcept; // 1 (0 off, 1 observe, 2 enforce)
bool AutoFidoOnRosterConnect() noexcept;    // on
bool AutoConnectOnSelect() noexcept;        // on
std::uint32_t CeremonyRetryAttempts() noexcept;
bool ReleaseBadgeOnForeignTile() noexcept;  // off
std::uint32_t HintRebuildMinIntervalMs() noexcept;  // 15000; 0 disables the floor
std::uint32_t TypingHoldMs() noexcept;
std::uint32_t TileArt() noexcept;
std::uint32_t TileArtStepMs() noexcept;
// The stored REG_SZ (at most 14 characters); nullopt means the system UI
// language (SystemUiLanguage) applies.
std::optional<std::u16string> Language() noexcept;
// The system's default UI language identifier (0x0409 when it cannot be had).
std::uint16_t SystemUiLanguage() noexcept;
bool DurerFidoWrap() noexcept;              // off
bool DevFidoTrigger() noexcept;             // off; on only when exactly 1
inline constexpr std::uint32_t FidoHandoverStrategy() noexcept { return 0; }  // never read
std::uint32_t FidoHandoverHideMs() noexcept;
// The end tick of an open hand-over window (REG_QWORD, 8 bytes); nullopt: none.
std::optional<std::uint64_t> FidoHandoverUntilTick() noexcept;
// Deletes FidoHandoverUntilTick (once the window is found closed); false when
// it could not be deleted (absent counts as deleted).
bool DeleteFidoHandoverUntilTick() noexcept;
bool TileProbe() noexcept;                  // off
std::uint32_t TileProbeSize() noexcept;
std::uint32_t TileProbeAnimMs() noexcept;
// The configured smart-card PIN as UTF-8 (at most 63 characters), wiped when
// dropped. A sealed REG_BINARY (platform/dpapi) is preferred; a clear REG_SZ
// is accepted with one warning per process. Never logged (only its length).
std::optional<platform::dpapi::SecretBytes> SmartcardPin() noexcept;
}  // namespace CpKnob

// True when Windows' own switch disables this provider (Disabled DWORD != 0).
bool CpProviderDisabledByWindows() noexcept;

// ---- Knob snapshot ----------------------------------------------------------------------------

// Ordered (name, value) pairs of the current configuration, read afresh.
using CpKnobPairs = std::vector<CpJson::Member>;
CpKnobPairs KnobSnapshot();
// The pairs as one JSON object, in their order.
CpJson KnobSnapshotObject(const CpKnobPairs& pairs);

// ---- Settings watcher ("cp-watcher") --------------------------------------------------------

// What the watcher calls (set by the provider object before it starts the
// watcher). Empty members are skipped.
struct CpWatcherHooks {
  // The key changed: the telemetry step (settings_changed). Errors are
  // swallowed by the watcher.
  std::function<void()> settings_changed;
  // DurerBadgeHints flipped: start (true) or stop (false) the agent hint
  // client, then re-enumerate the live provider's tiles.
  std::function<void(bool enabled)> hints_enabled_changed;
};
void CpSetWatcherHooks(CpWatcherHooks hooks);

// Starts the process-wide watcher once (later calls return at once).
void CpSettingsWatcherStart();
// Stops it (waits up to 5000 ms); nothing when it is not running.
void CpSettingsWatcherStop();
// Whether the latch is set (tests and the unload check).
bool CpSettingsWatcherRunning();

// ---- Developer triggers ------------------------------------------------------------------------

// Events the trigger thread waits on (named events in the pipe folder).
inline constexpr std::string_view CP_DEV_ARM_EVENT = "Global\\TalvenorCpDevArmFido";
inline constexpr std::string_view CP_DEV_CLICK_EVENT = "Global\\TalvenorCpDevClick";
inline constexpr std::string_view CP_DEV_EVENT_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::size_t CP_DEV_CLICK_MAX_CHARS = 159;

enum class CpDevClickOutcome { NoProvider, NoTile, Clicked };

struct CpDevTriggerHooks {
  // The click event named a hint: click that hint's tile's command link.
  std::function<CpDevClickOutcome(const std::u16string& hint_id)> click;
  // The arm event: run the Start FIDO login path.
  std::function<void()> arm;
};
void CpSetDevTriggerHooks(CpDevTriggerHooks hooks);

// Starts the trigger thread once per process when DevFidoTrigger is 1.
void CpDevTriggerArm();
// Whether this process armed the trigger.
bool CpDevTriggerArmed() noexcept;
// Name of the click event of this process's session ("..._<n>", or the bare
// name when the session cannot be found).
std::string CpDevClickEventName();
// <program data>/TalvenorDurer/dev_click.txt.
std::string CpDevClickFilePath();
// The hint id of the click file's first line (at most 159 characters,
// white space stripped); empty when none.
std::u16string CpReadDevClickFile();

// DevCardCacheFault count-down: true when this smart-card discovery is to
// fail (only in a process whose trigger is armed).
bool CpDevCardCacheFaultStep() noexcept;

// Stops the watcher and the trigger thread, joins every thread of this module
// that outlived its stop and clears the latches (library unload and tests).
// The trigger thread is otherwise never stopped.
void CpKnobThreadsShutdown();
// Threads of this module still running (DllCanUnloadNow answers S_FALSE
// while any is).
std::size_t CpKnobThreadsAlive();

}  // namespace talvenor::provider
