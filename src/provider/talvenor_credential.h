// CTalvenorCredential: one badge tile on the logon screen.
//
// A hint tile shows one badge the agent offers (display name, subtitle,
// avatar, an action link and a status line); a placeholder tile shows a
// status text, or a user of the legacy bridge ("vault" tile, it has a SID).
// LogonUI drives every tile through the ICredentialProviderCredential2 slots
// on its own thread; the provider's workers, the pipe client and the tile's
// own threads (a FIDO worker per attempt, one smart-card thread, the probe
// animation) change what it shows.
//
// Sources by concern:
//   talvenor_credential.cpp            construction, initialisation, fields, queries, Advise
//   talvenor_credential_selection.cpp  SetSelected, SetDeselected, CommandLinkClicked, AutoStartSignIn
//   talvenor_credential_serialization.cpp  GetSerialization, ReportResult, the bridge serialization
//   talvenor_credential_art.cpp        GetBitmapValue, avatar, tile art, the probe card and thread
//   talvenor_credential_events.cpp     the tile's telemetry records
//   talvenor_credential_hooks.cpp      the library's wiring of CredentialHooks, the enumeration's tile hooks
//   talvenor_credential_fido*.cpp      the FIDO worker (StartFidoCeremony, ReportAadUiText)
//   talvenor_credential_smartcard*.cpp the smart-card sign-in on a tile and the discovery phase slot
//
// Everything outside the tile is reached through CredentialHooks (one
// process-wide set, or the set a test gives the tile); an empty member takes
// the absent path noted beside it.
//
// Locks: the tile's lock (recursive) guards the strings, field states, the
// events pointer and the art bitmaps; LogonUI's SetFieldString/SetFieldState/
// SetFieldBitmap are called with it held (as LogonUI expects of a tile).
// Hooks (provider services, pipe client, telemetry) are called with it
// released. Generations, the settle delay, the running flags and the
// reference count are atomics.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/threads.h"
#include "platform/com.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "provider/durer_pipe_client.h"
#include "provider/secure_buffer.h"
#include "provider/smartcard_discovery.h"
#include "provider/talvenor_provider.h"
#include "provider/tile_art.h"
#include "provider/tile_automation.h"

namespace talvenor::provider {

class CTalvenorCredential;
struct EnumerationTileHooks;

using platform::FAILED;
using platform::SUCCEEDED;

// ---- constants ---------------------------------------------------------------------------

inline constexpr DWORD CRED_FIELD_COUNT = CP_OWN_FIELD_COUNT;
inline constexpr std::size_t CRED_HINT_ID_CHARS = 127;  // SnapshotHint's hint id
inline constexpr std::size_t CRED_ACTION_CHARS = 47;    // SnapshotHint's action
inline constexpr std::size_t CRED_SID_CHARS = 183;
inline constexpr std::size_t CRED_LOG_KEY_BYTES = 159;  // tile key in selection log lines
inline constexpr std::size_t CRED_BRIDGE_NAME_CHARS = 255;
inline constexpr std::uint64_t CRED_CEREMONY_CORR_MS = 120000;
inline constexpr std::uint64_t CRED_FAILED_RECENTLY_MS = 10000;
inline constexpr std::uint32_t CRED_BRIDGE_AUTH_TIMEOUT_MS = 60000;
inline constexpr std::uint32_t CRED_AUTO_SETTLE_MS = 100;
inline constexpr std::uint64_t CRED_PROBE_STOP_WAIT_MS = 3000;
inline constexpr std::uint32_t CRED_PROBE_IDLE_WAIT_MS = 1000;
inline constexpr std::int32_t CRED_AVATAR_MIN_PX = 128;
inline constexpr std::int32_t CRED_AVATAR_MAX_PX = 512;
inline constexpr std::int32_t CRED_AVATAR_BASE_PX = 192;
inline constexpr std::uint32_t CRED_DEFAULT_DPI = 96;
inline constexpr std::int32_t CRED_RESOURCE_WIDTH = 135;   // bitmap resource 101
inline constexpr std::int32_t CRED_RESOURCE_HEIGHT = 133;
inline constexpr std::int32_t CRED_ART_STYLE_INITIAL = 4;

// The provider class every returned credential names.
inline constexpr std::u16string_view CRED_BADGE_DEFAULT_DISPLAY = u"Talvenor badge";
inline constexpr std::u16string_view CRED_TEXT_CONNECT_FIRST = u"Click \"Connect this badge\" first.";
inline constexpr std::u16string_view CRED_TEXT_NOT_ENROLLED = u"Talvenor badge not connected or not enrolled.";
inline constexpr std::u16string_view CRED_BRIDGE_REQUEST = u"talvenor.local.login";

// Tile kind names (telemetry, call trace).
inline constexpr std::string_view CRED_KIND_HINT = "hint";
inline constexpr std::string_view CRED_KIND_VAULT = "vault";
inline constexpr std::string_view CRED_KIND_PLACEHOLDER = "placeholder";

// Kind of the last credential handed over.
inline constexpr int CRED_KIND_NONE = 0;
inline constexpr int CRED_KIND_SMARTCARD = 1;
inline constexpr int CRED_KIND_FIDO = 2;

// AutoStartSignIn's answers.
inline constexpr int CRED_AUTOSTART_STARTED = 0;
inline constexpr int CRED_AUTOSTART_FAILED = 1;
inline constexpr int CRED_AUTOSTART_DEFERRED = 2;
inline constexpr int CRED_AUTOSTART_NOT_APPLICABLE = 3;

// ---- records ------------------------------------------------------------------------------

// A value copy of a hint tile's hint id and action (empty for a placeholder).
struct HintSnapshot {
  bool is_hint = false;
  std::u16string hint_id;  // at most CRED_HINT_ID_CHARS
  std::u16string action;   // at most CRED_ACTION_CHARS
};

// Who signs in with the last credential handed over: {tile key, UPN, common
// name, container, SID}.
struct SignInIdentity {
  std::u16string key;
  std::u16string upn;
  std::u16string cn;
  std::u16string container;
  std::u16string sid;
};

// A claimed FIDO sign-in result. The buffer is task memory the claimant owns.
struct TileAadResult {
  platform::HRESULT hr = platform::E_FAIL;
  std::uint32_t auth_status = 0;
  ULONG package = 0;
  bool package_found = false;
  ULONG size = 0;
  BYTE* buffer = nullptr;
  std::u16string sid;
  bool Ok() const { return hr >= 0 && buffer != nullptr && size != 0 && package_found; }
};
// Wipes and frees the buffer (the claimant's duty when it does not hand it on).
void FreeTileAadResult(TileAadResult& result) noexcept;

struct TileProbeKnobs {
  bool enabled = false;
  std::int32_t size = 128;     // 16..4096
  std::uint32_t period_ms = 0; // 0: no thread; else at least 100
};

// The legacy bridge's answer to an authentication request.
struct LegacyAuthOutcome {
  bool ok = false;
  std::u16string domain;
  std::u16string user;
  SecretWide password;  // wiped by the tile once packed
  std::u16string error;
};

// ---- hooks -------------------------------------------------------------------------------

struct CredentialHooks {
  // Clock, log and debugger output.
  std::function<std::uint64_t()> tick_ms;              // absent: CpTickMs
  std::function<void(const std::string& line)> log;    // absent: dropped
  std::function<void(std::u16string_view text)> debug; // OutputDebugStringW; absent: dropped

  // Telemetry.
  std::function<bool(int tier)> event_enabled;  // absent: false (nothing is built)
  std::function<void(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint,
                     CpJson data)>
      emit;                                                                        // absent: dropped
  std::function<void(std::string_view trigger, std::u16string_view corr)> request_dump;  // absent: none
  std::function<std::int32_t()> object_new;                                       // absent: 0
  std::function<void(std::int32_t id, const char* kind, std::u16string_view hint)> object_describe;
  std::function<void(std::int32_t id)> object_released;
  std::function<void(std::uint16_t call, std::int32_t object, std::int32_t arg)> call_record;

  // The pipe client. Absent: no client (nothing sent, nothing known).
  std::function<ConnectRecord()> connect_state;
  std::function<bool(const std::u16string& hint, std::uint32_t timeout_ms, bool start_sign_in, bool relink)>
      request_connect;
  std::function<bool(const std::u16string& hint)> request_disconnect;
  std::function<void()> cancel_connect;
  std::function<bool()> hints_received;
  // {login ready, tick the hint list arrived}.
  std::function<std::pair<bool, std::uint64_t>(const std::u16string& hint)> roster_login_ready;
  std::function<void(const std::u16string& hint, std::string_view kind, const std::u16string& upn,
                     const std::u16string& cn, const std::u16string& container, const std::u16string& sid)>
      report_badge_identity;

  // Selection, cancel and logon-window bookkeeping (tile automation).
  std::function<void(const std::u16string& key, const void* tile)> note_selected;
  std::function<bool()> selection_mechanical;          // absent: false
  std::function<std::int64_t()> since_enumeration_ms;  // absent: -1 (unknown)
  std::function<void(const std::u16string& key, const void* tile)> note_deselected;
  std::function<AutoConnectDecision(const std::u16string& hint, bool want, bool mechanical, bool record)>
      auto_connect_on_selection;                       // absent: not applicable
  std::function<void(const std::u16string& hint, bool badge_connected)> drop_pending_selection;
  std::function<void(const std::u16string& hint)> ceremony_retry_restart;
  std::function<void(const std::u16string& hint)> queue_connect_after_release;
  std::function<void()> note_logon_submitted;
  std::function<void()> take_logon_submitted;
  std::function<bool()> logon_being_judged;            // absent: false
  std::function<void(const std::u16string& hint)> user_cancel;
  std::function<void(const std::u16string& key)> arm_login;  // empty key disarms
  std::function<std::u16string()> armed_login_key;     // absent: none
  std::function<bool(const std::u16string& hint)> auto_logon_nominated;  // absent: false
  std::function<bool(const std::u16string& key, TileAadResult* out)> claim_aad;  // absent: nothing parked
  std::function<bool(const std::u16string& key, SmartcardLogonResult* out)> claim_smartcard;  // absent: nothing

  // Ceremony records.
  std::function<void(const std::u16string& hint, const char* kind, const char* by, bool preempted)>
      note_sign_in_trigger;
  std::function<std::pair<std::u16string, std::uint64_t>(const std::u16string& hint, std::uint64_t max_age_ms)>
      current_ceremony_corr;  // absent: none

  // Knobs, read at each use. Absent: their defaults.
  std::function<CpLogonMethod()> logon_method;   // none
  std::function<bool()> aad_fido_auto_start;     // on
  std::function<bool()> auto_connect_on_select;  // on
  std::function<std::uint32_t()> tile_art;       // 0
  std::function<TileProbeKnobs()> tile_probe;    // off
  std::function<std::uint64_t()> probe_stop_wait_ms;  // 3000

  // The FIDO ceremony slot. Absent: no ceremony.
  std::function<int(const std::u16string& hint)> aad_phase_for;
  std::function<bool(const std::u16string& hint)> aad_owned_by;
  std::function<bool()> aad_in_flight;
  std::function<void(const char* reason)> cancel_aad;  // sets the cancel reason, then cancels
  std::function<bool(const std::u16string& hint, std::uint64_t within_ms)> aad_failed_recently;
  std::function<void(const std::u16string& hint)> clear_aad_failure;

  // The smart-card phase slot and the removal-policy trigger. Absent: phase 0, nothing.
  std::function<int(const std::u16string& key)> discovery_phase_of;
  std::function<void(const std::u16string& key)> clear_discovery_phase;
  std::function<int()> trigger_removal_policy;

  // The sign-ins on a tile (the FIDO worker and the smart-card thread).
  // Absent: nothing starts (false).
  std::function<bool(CTalvenorCredential& tile, bool preempt)> start_fido;
  std::function<bool(CTalvenorCredential& tile)> start_smartcard;
  // The smart-card status report; absent: the tile's status line.
  std::function<void(CTalvenorCredential& tile, const std::u16string& text)> report_smartcard_status;

  // Handover and the legacy bridge.
  std::function<void()> remember_fido_provider;
  std::function<LegacyAuthOutcome(const std::u16string& sid, std::u16string_view request, std::uint32_t timeout_ms,
                                  const std::function<void(std::int32_t code, const std::u16string& text)>& progress)>
      legacy_authenticate;  // absent: "Bridge Service not available"
  std::function<platform::HRESULT(ULONG* package)> negotiate_package;  // absent: E_NOTIMPL
  // CredProtect of a password for the scenario into task memory. Absent:
  // ProtectPasswordIfNeeded with the system's protection (none on Linux).
  std::function<platform::HRESULT(platform::PCWSTR password, platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                  platform::PWSTR* out)>
      protect_password;

  // Screen. Absent: 96 dpi.
  std::function<std::uint32_t()> system_dpi;
};

// The library's wiring: provider log, CpTickMs, telemetry, pipe client, tile
// automation, ceremony records, knobs, hand-over, legacy bridge, Negotiate
// lookup, and the sign-in members (FIDO ceremony slot, smart-card phase slot,
// the two sign-ins) of TileSignInHooks.
std::shared_ptr<const CredentialHooks> DefaultCredentialHooks();
// The process-wide hooks new tiles take (DefaultCredentialHooks until replaced).
std::shared_ptr<const CredentialHooks> CurrentCredentialHooks();
void SetCredentialHooks(std::shared_ptr<const CredentialHooks> hooks);
// Replaces only the sign-in members (FIDO slot, phase slot, removal trigger,
// start_fido, start_smartcard, report_smartcard_status) of the process-wide hooks.
void SetCredentialSignInHooks(const CredentialHooks& sign_in);

// ---- the tile ---------------------------------------------------------------------------

class CTalvenorCredential final : public platform::ICredentialProviderCredential2 {
 public:
  // Reference count 1; null hooks: CurrentCredentialHooks().
  explicit CTalvenorCredential(std::shared_ptr<const CredentialHooks> hooks = nullptr);
  CTalvenorCredential(const CTalvenorCredential&) = delete;
  CTalvenorCredential& operator=(const CTalvenorCredential&) = delete;

  // ---- IUnknown ----
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // ---- ICredentialProviderCredential, slot order ----
  HRESULT Advise(platform::ICredentialProviderCredentialEvents* events) override;
  HRESULT UnAdvise() override;
  HRESULT SetSelected(BOOL* auto_logon) override;
  HRESULT SetDeselected() override;
  HRESULT GetFieldState(DWORD field, platform::CREDENTIAL_PROVIDER_FIELD_STATE* state,
                        platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
  HRESULT GetStringValue(DWORD field, platform::LPWSTR* out) override;
  HRESULT GetBitmapValue(DWORD field, platform::HBITMAP* out) override;
  HRESULT GetCheckboxValue(DWORD field, BOOL* checked, platform::LPWSTR* label) override;
  HRESULT GetSubmitButtonValue(DWORD field, DWORD* adjacent) override;
  HRESULT GetComboBoxValueCount(DWORD field, DWORD* items, DWORD* selected) override;
  HRESULT GetComboBoxValueAt(DWORD field, DWORD item, platform::LPWSTR* out) override;
  HRESULT SetStringValue(DWORD field, platform::LPCWSTR text) override;
  HRESULT SetCheckboxValue(DWORD field, BOOL checked) override;
  HRESULT SetComboBoxSelectedValue(DWORD field, DWORD item) override;
  HRESULT CommandLinkClicked(DWORD field) override;
  HRESULT GetSerialization(platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                           platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                           platform::LPWSTR* status_text,
                           platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) override;
  HRESULT ReportResult(platform::NTSTATUS status, platform::NTSTATUS substatus, platform::LPWSTR* status_text,
                       platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) override;
  // ---- ICredentialProviderCredential2 ----
  HRESULT GetUserSid(platform::LPWSTR* sid) override;

  // ---- initialisation (the provider, before LogonUI sees the tile) ----
  HRESULT Initialize(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                     const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptors,
                     const FIELD_STATE_PAIR* states, const char16_t* name, const char16_t* second,
                     const char16_t* container, const char16_t* sid);
  HRESULT InitializeHint(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                         const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptors,
                         const FIELD_STATE_PAIR* states, const char16_t* hint_id, const char16_t* display,
                         const char16_t* subtitle, const char16_t* action_label, const char16_t* action,
                         std::uint32_t avatar_seed, const char16_t* sid);
  void UpdateFromHint(const char16_t* hint_id, const char16_t* display, const char16_t* subtitle,
                      const char16_t* action_label, const char16_t* action, std::uint32_t avatar_seed,
                      const char16_t* sid);

  // ---- tile operations of the other tile parts ----
  HintSnapshot SnapshotHint() const;
  std::u16string TileKey() const;
  // Caller holds Lock(). False when nothing changed.
  bool SetFieldText(DWORD field, const char16_t* text);
  void ShowStatus(const char16_t* text, std::uint64_t hold_ms);
  // Shows `text` in the status line (making it visible in the selected tile),
  // then refreshes the link: what the ceremonies' status reports do.
  void ShowStatusLine(const std::u16string& text);
  void RefreshStatus();
  void RefreshLink();
  // 0 started, 1 failed, 2 deferred (not selected), 3 not applicable.
  int AutoStartSignIn(bool requested_by_user);
  // GetSerialization of a placeholder tile that holds a SID (a legacy bridge user).
  HRESULT GetSerializationBridge(platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                 platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                 platform::LPWSTR* status_text,
                                 platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon);

  // ---- tile art and probe ----
  void UpdateTileArt(std::uint32_t mode, std::uint32_t dwell_ms, std::uint32_t period_ms, std::uint64_t now);
  TileArtInputs ArtInputs() const;
  std::int32_t AvatarSize() const;
  std::uint32_t SystemDpi() const;
  void StartTileProbe();
  void StopTileProbe();
  TileProbeKnobs ReadTileProbeKnobs() const;

  // ---- facts ----
  bool IsHintTile() const { return hint_tile_; }
  bool IsSelected() const { return selected_.load(); }
  bool IsAdvised() const;
  std::string_view KindName() const;
  std::uint64_t SerialNumber() const { return serial_; }
  std::int32_t TraceId() const { return trace_id_; }
  platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO UsageScenario() const { return scenario_; }
  std::u16string HintSid() const;
  std::u16string Sid() const;
  bool ProbeThreadRunning() const;
  std::uint32_t ProbeFrames() const { return probe_frame_.load(); }
  const CredentialHooks& Hooks() const { return *hooks_; }
  std::uint64_t Now() const;
  void Log(const char* format, ...) const;

  // The tile's lock (recursive, as LogonUI may call back into the tile).
  std::recursive_mutex& Lock() const { return lock_; }

  // ---- the FIDO worker (talvenor_credential_fido*.cpp) ----
  // True when a worker was started.
  bool StartFidoCeremony(bool preempt);
  // The smart-card sign-in (talvenor_credential_smartcard*.cpp).
  bool StartSmartcardLogon();
  void ReportSmartcardStatus(const char16_t* text);

  // ---- the sign-in threads' hold on the tile ----
  // A sign-in thread's reference: while only these hold the tile, LogonUI has
  // let it go, and the tile's cancel is set.
  void AddSignInRef();
  void ReleaseSignInRef();
  // Set once, when the last reference other than the sign-in threads' goes.
  bool SignInCancelled() const { return sign_in_cancelled_.load(); }
  // Waits up to `ms` (real time) for the cancel; true when it is set.
  bool WaitSignInCancel(std::uint32_t ms);

  // Atomics the sign-ins share with the tile (read and written without the lock).
  std::atomic<std::int32_t> running_fido_generation_{0};
  std::atomic<std::int32_t> fido_generation_counter_{0};
  std::atomic<std::uint64_t> fido_start_tick_{0};
  std::atomic<std::int32_t> settle_delay_ms_{0};
  std::atomic<std::uint64_t> status_hold_until_{0};
  std::atomic<std::int32_t> smartcard_running_{0};

 private:
  ~CTalvenorCredential();

  void Debug(std::u16string_view name) const;
  // LogonUI let go with a sign-in running: sets the cancel and cancels the
  // FIDO ceremony while it is this tile's (talvenor_credential_fido.cpp).
  void CancelSignIns();
  void CancelFidoForRelease();
  void Record(std::uint16_t call, std::int32_t arg) const;
  HRESULT CopyDescriptorsAndStates(const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptors,
                                   const FIELD_STATE_PAIR* states);
  HRESULT SetString(DWORD field, const char16_t* text);
  // Under the lock: makes the status line visible in the selected tile.
  void ShowStatusFieldLocked();
  int SignInPhaseOf(const std::u16string& hint) const;
  platform::ICredentialProviderCredentialEvents* EventsRefLocked() const;
  void DeleteArtBitmapsLocked();
  void ProbeThreadBody();
  platform::HBITMAP DrawAvatarForTile(std::int32_t size) const;

  // Telemetry records.
  void EmitTileSelected(std::string_view by, const AutoConnectDecision& outcome) const;
  void EmitTileDeselected(bool during_ceremony, bool released_badge) const;
  void EmitCommandLink(const std::u16string& action) const;
  void EmitSerialization(std::string_view result, std::string_view reason, std::optional<std::int32_t> hr,
                         std::u16string_view corr) const;
  void EmitLogonResult(platform::NTSTATUS status, platform::NTSTATUS substatus, std::u16string_view corr,
                       std::optional<std::uint64_t> age_ms) const;
  void EmitCeremonyPhase(std::string_view phase, std::u16string_view corr, std::u16string_view hint,
                         std::uint64_t t_ms, std::optional<std::int32_t> hr) const;

  // Low 32 bits: every reference; high 32 bits: those of the sign-in threads,
  // changed together so a release sees both as they were.
  std::atomic<std::uint64_t> refs_{1};
  std::mutex cancel_mu_;  // pairs with cancel_cv_ for sign_in_cancelled_
  std::condition_variable cancel_cv_;
  std::atomic<bool> sign_in_cancelled_{false};
  std::int32_t trace_id_ = 0;
  std::uint64_t serial_ = 0;
  std::shared_ptr<const CredentialHooks> hooks_;
  platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario_ = platform::CPUS_INVALID;
  platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR descriptors_[CRED_FIELD_COUNT] = {};
  FIELD_STATE_PAIR states_[CRED_FIELD_COUNT] = {};
  platform::PWSTR strings_[CRED_FIELD_COUNT] = {};
  platform::ICredentialProviderCredentialEvents* events_ = nullptr;
  std::u16string container_;
  std::u16string sid_;
  bool hint_tile_ = false;
  std::u16string hint_id_;
  std::u16string hint_sid_;
  std::u16string action_;        // "connect" when the hint gives none
  std::optional<std::u16string> action_label_;
  int last_kind_ = CRED_KIND_NONE;
  SignInIdentity identity_;
  std::atomic<bool> selected_{false};

  // Art (written by UpdateTileArt only; the bitmaps under the lock).
  std::atomic<std::uint32_t> avatar_seed_{0};
  // Read by GetBitmapValue on LogonUI's thread, written by the art refresh.
  std::atomic<std::int32_t> art_state_{0};
  std::atomic<std::uint32_t> repeat_count_{0};
  std::atomic<std::int32_t> art_style_{CRED_ART_STYLE_INITIAL};
  std::int32_t last_art_state_ = 0;
  bool art_shown_ = false;
  std::uint64_t last_art_tick_ = 0;
  std::uint32_t last_art_seed_ = 0;
  TileArtPacer sequencer_;
  platform::HBITMAP art_ring_[2] = {};
  int art_index_ = 0;

  // Probe thread: a stop flag with its condition, the thread and its frame counter.
  mutable std::mutex probe_mu_;  // guards probe_stop_, probe_thread_; pairs with probe_cv_
  std::condition_variable probe_cv_;
  bool probe_stop_ = false;
  std::unique_ptr<core::NamedThread> probe_thread_;
  std::atomic<std::uint32_t> probe_frame_{0};
  platform::HBITMAP probe_ring_[2] = {};
  int probe_index_ = 0;

  mutable std::recursive_mutex lock_;
  bool initialised_ = false;
};

// ---- art helpers -------------------------------------------------------------------------

struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb8&) const = default;
};
Rgb8 HsvToRgb(double hue_degrees, double saturation, double value);
// dpi/96 x 192 rounded half up, within 128..512.
std::int32_t AvatarSizeForDpi(std::uint32_t dpi);
// The avatar with the art state drawn over it; null when the DIB cannot be made.
platform::HBITMAP DrawAvatar(std::uint32_t seed, std::int32_t size, std::int32_t art_state, std::uint32_t repeat,
                             std::uint32_t mode, std::int32_t style);
// The probe's test card; null when the DIB cannot be made.
platform::HBITMAP DrawProbeCard(std::int32_t size, std::uint32_t frame);
// Writes one pixel of a size x size card; outside coordinates are ignored.
void PutPixel(std::uint32_t* pixels, std::int32_t size, std::int32_t x, std::int32_t y, Rgb8 colour);
// The library's picture of tiles without an avatar (135 x 133).
platform::HBITMAP LoadTileBitmapResource();

// ---- creation and the enumeration's tile hooks ----------------------------------------------

// A hint tile made from a hint with the provider's descriptors and states;
// one counted reference in *out. A failed initialisation releases the tile.
HRESULT CreateHintCredential(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const DurerHint& hint,
                             CTalvenorCredential** out);
// A placeholder (or legacy-user) tile from two lines, a container and a SID.
HRESULT CreatePlaceholderCredential(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                    const std::u16string& name, const std::u16string& second,
                                    const std::u16string& container, const std::u16string& sid,
                                    CTalvenorCredential** out);
// The tile when `tile` is one of ours, else null.
CTalvenorCredential* AsTalvenorCredential(platform::ICredentialProviderCredential* tile);
// The enumeration's tile hooks over this class (for SetEnumerationTileHooks).
EnumerationTileHooks CredentialEnumerationTileHooks();

// Whether two texts are equal without regard to ASCII case (hint actions).
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) noexcept;

// Tiles created so far in this process (serial numbers start at 1).
std::uint64_t CredentialSerialCount();

// ---- the smart-card phase slot and trigger (talvenor_credential_smartcard*.cpp) ------------

void SetDiscoveryPhase(const std::u16string& key, int phase);
int DiscoveryPhaseOf(const std::u16string& key);
void ClearDiscoveryPhase(const std::u16string* key);
void MarkDiscoveryCancelled(const std::u16string& key);
bool TakeDiscoveryCancelled(const std::u16string& key);
int TriggerRemovalPolicy();

// ---- the FIDO worker's text report (talvenor_credential_fido*.cpp) --------------------------

void ReportAadUiText(CTalvenorCredential* tile, const char16_t* text);

}  // namespace talvenor::provider
