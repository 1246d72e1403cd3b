// The small decisions a badge tile takes in its slots and sign-in paths,
// as pure functions over values the caller gathers: the status text after a
// failed logon, what a click on the command link does, whether a smart-card
// sign-in should ask the agent to refresh the badge's card, who owns a running
// FIDO ceremony, the command link's label, and how a tile is named in
// telemetry records.
//
// Texts the tile shows are tile-text numbers (`CpLoc`); the tile looks them up
// in the current language. No rule logs or locks; only the record builders
// allocate (they return JSON values).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "provider/cp_loc.h"
#include "platform/com.h"
#include "provider/cp_json.h"

namespace talvenor::provider {

// ---- logon outcome: the status text of ReportResult ----------------------

// NTSTATUS values the status rule compares.
using platform::NTSTATUS;
inline constexpr NTSTATUS STATUS_NO_LOGON_SERVERS = static_cast<NTSTATUS>(0xC000005Eu);
inline constexpr NTSTATUS STATUS_LOGON_FAILURE = static_cast<NTSTATUS>(0xC000006Du);
inline constexpr NTSTATUS STATUS_ACCOUNT_RESTRICTION = static_cast<NTSTATUS>(0xC000006Eu);
inline constexpr NTSTATUS STATUS_ACCOUNT_DISABLED = static_cast<NTSTATUS>(0xC0000072u);
inline constexpr NTSTATUS STATUS_SMARTCARD_SUBSYSTEM_FAILURE = static_cast<NTSTATUS>(0xC0000321u);
inline constexpr NTSTATUS STATUS_SMARTCARD_WRONG_PIN = static_cast<NTSTATUS>(0xC0000380u);
inline constexpr NTSTATUS STATUS_SMARTCARD_NO_KEY_CONTAINER = static_cast<NTSTATUS>(0xC0000384u);

// What the tile handed to Windows last.
enum class SignInKind : std::uint32_t {
  None = 0,
  Smartcard = 1,  // the provider's own smart-card sign-in
  Fido = 2,       // the provider's own FIDO sign-in
};
// A stored kind number; anything but 1 and 2 is neither.
SignInKind SignInKindOf(std::uint32_t raw) noexcept;

// The status text ReportResult shows, if any. `text` is a tile-text number.
struct StatusTextChoice {
  std::uint32_t text = 0;
  bool icon = false;     // CPSI_WARNING when set, CPSI_ERROR otherwise
  bool present = false;  // without it Windows' own text stays

  // One 64-bit value: text in bits 0-31, icon flag in 32-39, present flag in 40-47.
  std::uint64_t Pack() const noexcept;
  static StatusTextChoice Unpack(std::uint64_t packed) noexcept;

  friend bool operator==(const StatusTextChoice&, const StatusTextChoice&) = default;
};

// The icon ReportResult hands LogonUI with the choice: CPSI_WARNING or
// CPSI_ERROR with a text, CPSI_NONE without.
platform::CREDENTIAL_PROVIDER_STATUS_ICON StatusIconOf(const StatusTextChoice& choice) noexcept;

StatusTextChoice ChooseStatusText(NTSTATUS ntstatus, NTSTATUS substatus, SignInKind kind) noexcept;

// ---- smart-card sign-in: should the agent refresh the badge's card --------

// Statuses are the smart-card crypto provider's (platform/smartcard_csp.h).
struct CardScanOutcome {
  std::uint32_t scan_result = 0;        // status of the container scan
  std::uint32_t containers_found = 0;   // key containers the scan saw
  std::uint32_t certificate_step = 0;   // where reading the certificate stopped (1-4: on the card)
  std::uint32_t certificate_error = 0;  // status of that step
};

// True when Windows found no certificate where the badge should have one, so
// the sign-in asks the agent to refresh the badge's card.
bool WindowsFindsNoCertificate(const CardScanOutcome& scan) noexcept;

// ---- command link ---------------------------------------------------------

struct CommandLinkInputs {
  bool action_is_fido = false;         // the tile's action is "fido"
  bool roster_entry_known = false;     // the agent's roster has the badge
  bool badge_on_served_slot = false;   // the badge is on the served bridge slot
  bool release_pending = false;        // a release of this badge is pending
  bool released_since_roster = false;  // released since the last roster update
};

enum class LinkAction : std::uint32_t {
  Proceed = 0,       // as usual
  ConnectFirst = 1,  // ask the agent to connect the badge; its result starts the sign-in
  AwaitRelease = 2,  // connect once the pending release answers
};

LinkAction CommandLinkAction(const CommandLinkInputs& in) noexcept;

// Sign-in phases: the smart-card discovery's, else the FIDO ceremony's
// (1 session_open, 2 assertion_requested, 3 uv_prompt, 4 user_verified,
// 5 credential_ready, 6 session_busy).
enum class SignInPhaseClass : std::uint32_t {
  None = 0,    // the link keeps its normal label and action
  Cancel = 1,  // phases 1, 2, 6
  Retry = 2,   // phases 3, 4, 5
};
SignInPhaseClass PhaseClass(std::int32_t phase) noexcept;

// Tile-text numbers of the link labels of a running sign-in.
inline constexpr std::uint32_t kLinkTextCancel = CP_TEXT_LINK_CANCEL;
inline constexpr std::uint32_t kLinkTextTryAgain = CP_TEXT_LINK_TRY_AGAIN;
// The label's tile-text number; nothing for class None (the normal label).
std::optional<std::uint32_t> CommandLinkLabelText(SignInPhaseClass cls) noexcept;

// ---- ceremony ownership, cancellation, failure marks ----------------------

// Whether this tile owns the FIDO ceremony: while one runs, whether it runs
// for this tile's badge; otherwise whether this tile armed it.
bool TileOwnsCeremony(bool ceremony_running, bool ceremony_badge_is_tiles, bool tile_armed_ceremony) noexcept;

// Whether leaving the tile cancels the FIDO ceremony.
bool CancelOnDeselect(bool ceremony_started_here, bool tile_owns_ceremony) noexcept;

// The result of a sign-in the user or the provider stopped.
inline constexpr platform::HRESULT HRESULT_OPERATION_ABORTED =
    platform::HRESULT_FROM_WIN32(platform::ERROR_OPERATION_ABORTED);
// How long a tile shows itself as recently failed.
inline constexpr std::uint64_t kTileFailureMarkMs = 10000;

// Whether a finished sign-in marks the tile as recently failed: always when
// forced, else unless the sign-in was aborted.
bool MarkTileFailure(platform::HRESULT result, bool forced) noexcept;

// Whether the user turned to another badge during this sign-in: the agent's
// connect record names a badge other than this tile's, requested at or after
// the start of this sign-in.
bool OtherBadgeConnectSince(std::u16string_view record_badge, std::uint64_t record_requested_tick,
                            std::u16string_view tile_badge, std::uint64_t sign_in_start_tick) noexcept;

// ---- telemetry records ---------------------------------------------------

// What a tile was made for, as far as its kind name goes.
struct CredentialFacts {
  bool made_for_hint = false;    // an agent hint's tile
  std::u16string_view user_sid;  // the user SID the tile signs in; a vault user's tile has one
};

// "hint", "vault" (a legacy bridge vault user's tile) or "placeholder".
std::string_view CredentialKindName(const CredentialFacts& credential) noexcept;

// The "tile" descriptor of a record: {"kind": kind name, or "other" when
// empty}, plus "hint_id" (UTF-8) only for kind "hint" with a non-empty id.
CpJson TileRecord(std::string_view kind_name, std::u16string_view hint_id);

// The text as a JSON string, or null when it is empty.
CpJson NonEmptyOrNull(std::string_view utf8);
CpJson NonEmptyOrNull(std::u16string_view wide);

}  // namespace talvenor::provider
