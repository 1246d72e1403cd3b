// Tile selection automation: the process-wide glue between the badge tiles,
// the agent requests of the pipe client and the hint intake.
//
// - Selection tracking tells the user's selections from LogonUI's own
//   re-selections ("mechanical": the first after an enumeration, the same
//   tile again, or within 250 ms of the enumeration or of a mechanical one).
// - AutoConnect connects the badge of a tile the user selected and kept
//   selected for 150 ms, retries a failed connect (3 connects, 1200 ms steps)
//   and never connects the same tile twice within 8000 ms.
// - CeremonyRetry runs a failed sign-in again within CeremonyRetryAttempts.
// - AutoFido starts the sign-in on a badge that arrived connected, nominating
//   its tile when LogonUI has not selected it.
// - BadgeRelease disconnects a badge 1500 ms after its tile was left for
//   another provider; UserCancel stops a sign-in and disconnects; BadgeDrop
//   ends a sign-in whose badge left the served slot; ConnectAfterRelease runs
//   a click that waited for a release.
// - Parked results hold a finished credential until its tile collects it;
//   an uncollected one is wiped and freed.
// One watcher thread ("cp-autoconnect", 50 ms tick) drives the timed steps.
//
// Locks: the automation lock and the selection lock (reader/writer), always
// taken in that order when both are held (only ClearAutoFido nests them);
// each parked result has its own lock. No lock of this module is held while
// a hook (pipe client, provider, tile, ceremony, telemetry) runs.
//
// The tiles, ceremonies and card reads belong to the tile module; until it
// is wired the TileSideHooks are empty and take their absent path: no tile,
// no ceremony, no card read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/threads.h"
#include "platform/com.h"
#include "provider/cp_json.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

// ---- constants -------------------------------------------------------------------------

inline constexpr std::uint64_t AUTO_SETTLE_MS = 150;
inline constexpr std::uint64_t AUTO_WATCH_TICK_MS = 50;
inline constexpr std::uint64_t AUTO_SAME_TARGET_DEBOUNCE_MS = 8000;
inline constexpr std::uint32_t AUTO_CONNECT_ATTEMPTS = 3;
inline constexpr std::uint64_t AUTO_CONNECT_RETRY_STEP_MS = 1200;
inline constexpr std::uint64_t AUTO_SELECTION_GRACE_MS = 750;
inline constexpr std::uint64_t AUTO_MECHANICAL_WINDOW_MS = 250;
inline constexpr std::uint64_t AUTO_RELEASE_DELAY_MS = 1500;
inline constexpr std::uint64_t AUTO_RELEASED_MEMORY_MS = 299999;
inline constexpr std::uint64_t AUTO_CLICK_WAIT_MS = 16000;
inline constexpr std::uint64_t AUTO_FIDO_GIVE_UP_MS = 9000;
inline constexpr std::uint64_t AUTO_FIDO_REATTEMPT_MS = 50;
inline constexpr std::uint64_t AUTO_OFF_SLOT_GRACE_MS = 1500;
inline constexpr std::uint64_t AUTO_SUBMISSION_WINDOW_MS = 20000;
inline constexpr std::uint64_t AUTO_CEREMONY_CORRELATION_MS = 120000;
inline constexpr std::chrono::milliseconds AUTO_WATCHER_STOP_WAIT{3000};
inline constexpr std::string_view AUTO_WATCHER_THREAD_NAME = "cp-autoconnect";

// HRESULT / auth status values of the retry rule.
inline constexpr std::uint32_t AUTO_HR_OPERATION_ABORTED = 0x800703E3u;
inline constexpr std::uint32_t AUTO_STATUS_CANCELLED = 0x800704C7u;
inline constexpr std::uint32_t AUTO_STATUS_BUSY = 0x800700AAu;
inline constexpr std::uint32_t AUTO_STATUS_DEVICE_NOT_FOUND = 0x80090035u;
inline constexpr std::uint32_t AUTO_STATUS_INCOMPLETE_CREDENTIALS = 0x80090320u;

// ---- pure rules ------------------------------------------------------------------------------

// Whether a selection is LogonUI's own.
struct SelectionClassifier {
  std::uint64_t enumeration_tick = 0;
  bool enumeration_seen = false;
  bool selected_since_enumeration = false;
  bool selection_seen = false;
  std::uint64_t last_selection_tick = 0;
  bool last_verdict = false;
  std::u16string last_hint;
  std::int64_t since_enumeration_ms = -1;

  // Classifies a selection of `hint` at `now` and remembers it.
  bool Classify(const std::u16string& hint, std::uint64_t now);
};

// AutoConnectPolicy: a hint that offers a connect is connected only when
// enabled, chosen by the user and not just released.
inline bool AutoConnectPolicy(bool enabled, bool mechanical, bool just_released) {
  return enabled && !mechanical && !just_released;
}

// Agent error codes a failed connect may be retried after (0: expired
// without a result; 101, 102, 104, 105, 110).
bool ConnectErrorRetryable(std::uint32_t error_code);

namespace CeremonyRetryPolicy {
// Whether a failed sign-in with this auth status and HRESULT may run again.
bool Retryable(std::uint32_t auth_status, std::uint32_t hr);
bool ShouldArmRetry(bool auto_start, bool retryable, bool user_chose, bool on_tile, std::uint32_t budget,
                    std::uint32_t spent);
// Milliseconds before attempt spent + 1: 1500 per failure, 3000 when busy.
std::uint32_t DelayMs(bool busy, std::uint32_t spent);
}  // namespace CeremonyRetryPolicy

// ---- results and parked credentials --------------------------------------------------------

struct AutoConnectDecision {
  std::string_view decision = "not_applicable";  // "started", "skipped", "not_applicable"
  std::string_view reason;                       // empty: none
};

struct CeremonyRetryArmResult {
  bool armed = false;
  std::uint32_t attempt = 0;
  std::uint32_t of = 0;
  std::uint32_t delay_ms = 0;
};

// A finished sign-in's result: the serialization whose buffer is task memory
// owned by the record, and what the tile needs to judge and report it. The
// sign-in that parks it copies these from its result record; the defaults
// describe a plain finished credential.
struct CpParkedCredential {
  platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs{};
  platform::HRESULT hr = 0;        // the result's hr
  std::uint32_t auth_status = 0;   // FIDO: the ceremony's auth status
  bool package_found = true;       // FIDO: the logon package was found
  std::u16string sid;              // FIDO: the account's SID text
  std::u16string upn;              // smart card: the certificate's UPN
  std::u16string common_name;      // smart card: the certificate's display name
  std::u16string container;        // smart card: the key container
  std::u16string reason;           // smart card: why there is no credential
  bool HasBuffer() const { return cs.rgbSerialization != nullptr; }
};
using CpAadResult = CpParkedCredential;
using CpSmartcardResult = CpParkedCredential;

// Wipes and frees the buffer (CoTaskMemFree) and empties the record.
void CpWipeParkedCredential(CpParkedCredential& result) noexcept;

// ---- hooks -------------------------------------------------------------------------------------

// The tile module's side (tiles, ceremonies, card reads). Empty: absent.
struct TileSideHooks {
  // A FIDO ceremony runs (any tile). Absent: none.
  std::function<bool()> ceremony_in_flight;
  // A ceremony runs on this hint. Absent: none.
  std::function<bool(const std::u16string& hint)> ceremony_on;
  // The running ceremony's phase on this hint. Absent: 0.
  std::function<int(const std::u16string& hint)> ceremony_phase;
  // Sets the end reason and cancels the ceremony on this hint.
  std::function<void(const std::u16string& hint, std::string_view end_reason)> cancel_ceremony;
  // Ends the ceremony because its badge left the bridge; true when it ended.
  std::function<bool(const std::u16string& hint)> end_ceremony_badge_left;
  // The hint's smart-card phase; the smart-card sign-in is cancelled. Absent: 0.
  std::function<int(const std::u16string& hint)> card_phase_and_cancel;
  // Notes what started the next sign-in (hint, trigger, by, attempt, of, correlation).
  std::function<void(const std::u16string& hint, std::string_view trigger, std::string_view by, std::uint32_t attempt,
                     std::uint32_t of, const std::u16string& corr)>
      note_ceremony_trigger;
  // The hint's ceremony correlation of the last `within_ms`. Absent: empty.
  std::function<std::u16string(const std::u16string& hint, std::uint64_t within_ms)> ceremony_correlation;
  // The sign-in-blocked record (reason, hint, repeats, code).
  std::function<void(std::string_view reason, const std::u16string& hint, std::uint32_t repeats, std::uint32_t code)>
      sign_in_blocked;
  // The tile module's secure release of a smart-card result. Absent: wipe and free.
  std::function<void(CpSmartcardResult& result)> release_smartcard_result;
};

// The provider's operations on its live tiles. Empty: no live provider.
struct LiveTileHooks {
  // Codes: 0 started, 1 not started, 2 not now / no tile, 3 not applicable.
  std::function<int(const std::u16string& hint, bool tap)> start_aad_fido_for_hint;
  std::function<void()> request_re_enumeration;
  std::function<void()> on_fido_login_armed;
  std::function<void(const std::u16string& hint, const std::u16string& text, std::uint64_t hold_ms)> show_status;
  std::function<bool(const std::u16string& hint)> hint_enumerated;
  std::function<void(std::uint32_t mode, std::uint32_t step_ms)> tile_art_broadcast;
};

// The agent requests (the pipe client). Empty: no client (nothing sent).
struct AgentRequestHooks {
  std::function<ConnectRecord()> connect_state;
  std::function<bool(const std::u16string& hint, std::uint32_t timeout_ms, bool tap, bool relink)> request_connect;
  std::function<bool(const std::u16string& hint)> request_disconnect;
  std::function<void()> cancel_connect;
};

// Knobs, read at each use. Empty: their defaults.
struct AutomationKnobHooks {
  std::function<bool()> auto_connect_on_select;         // on
  std::function<bool()> aad_fido_auto_start;            // on
  std::function<std::uint32_t()> ceremony_retry_attempts;  // 3
  std::function<bool()> release_badge_on_foreign_tile;  // off
  std::function<std::uint32_t()> tile_art;              // 0
  std::function<std::uint32_t()> tile_art_step_ms;      // 500
  std::function<bool()> method_is_piv;                  // off
};

struct TileAutomationHooks {
  std::function<std::uint64_t()> tick_ms;  // monotonic ms; absent: CpTickMs
  std::function<void(const std::string& line)> log;  // absent: dropped
  // A telemetry record (tier, kind, correlation, hint, data). Absent: dropped.
  std::function<void(int tier, std::string_view kind, const std::u16string& corr, const std::u16string& hint,
                     CpJson data)>
      event;
  AgentRequestHooks agent;
  AutomationKnobHooks knobs;
  LiveTileHooks live;
  TileSideHooks tile;
};

// The library's wiring: the provider log, CpTickMs, the knobs, the pipe
// client, the live provider; the tile side empty.
TileAutomationHooks DefaultTileAutomationHooks();

// Fills the pipe client's tile-automation hooks (and the held-back roster
// note of the enumeration) with the process-wide automation, for the
// client's own hook wiring.
void AddTileAutomationPipeHooks(DurerPipeHooks& hooks);

// ---- the automation ----------------------------------------------------------------------------

class TileAutomation {
 public:
  explicit TileAutomation(TileAutomationHooks hooks);
  // Stops the watcher (joins it).
  ~TileAutomation();
  TileAutomation(const TileAutomation&) = delete;
  TileAutomation& operator=(const TileAutomation&) = delete;

  void SetHooks(TileAutomationHooks hooks);

  // Selection tracking.
  void NoteSelection(const std::u16string& hint, const void* tile);
  void NoteDeselection(const std::u16string& hint, const void* tile);
  void NoteEnumeration();
  std::u16string CurrentSelection() const;
  bool SelectionWasMechanical() const;
  std::int64_t SelectionSinceEnumerationMs() const;
  bool TileStillSelected(const std::u16string& hint) const;
  bool UserOnOtherBadgeTile(const std::u16string& hint) const;

  // AutoConnect and the user's choice.
  AutoConnectDecision AutoConnectOnSelect(const std::u16string& hint, bool offers_connect, bool mechanical, bool record);
  void NoteUserChoseTile(const std::u16string& hint);
  bool UserChoseTile(const std::u16string& hint) const;

  // CeremonyRetry.
  CeremonyRetryArmResult CeremonyRetryArm(const std::u16string& hint, std::uint32_t auth_status, std::uint32_t hr,
                                          bool never_answered);
  void CeremonyRetryReset(const std::u16string& hint);
  void ForgetBadgeRetry(const std::u16string& hint);

  // Releases and cancels.
  void NoteReleaseOnDeselect(const std::u16string& hint, bool badge_on_tile);
  bool ReleasedRecently(const std::u16string& hint) const;
  bool UserCancelledRecently() const;
  void UserCancel(const std::u16string& hint);
  void CardReadReturned(const std::u16string& hint);
  void QueueClickAfterRelease(const std::u16string& hint);
  void NoteOffSlot(const std::u16string& hint);
  void NoteOnSlot(const std::u16string& hint);

  // AutoFido and the armed FIDO logon.
  void ArmAutoFido(const std::u16string& hint, bool tap);
  void ClearAutoFido();
  bool IsNominatedOrIntent(const std::u16string& hint) const;
  std::u16string NominatedTile() const;
  void ArmFidoLogin(const std::u16string& hint);
  bool FidoLoginArmed() const;
  std::u16string ArmedFidoLoginTile() const;
  bool IsArmedFidoLoginTile(const std::u16string& hint) const;

  // Parked results.
  void PublishAadResult(const std::u16string& hint, const CpAadResult& result);
  bool ClaimAadResult(const std::u16string& hint, CpAadResult* out);
  void DiscardAadResult();
  void PublishSmartcardResult(const std::u16string& hint, const CpSmartcardResult& result);
  bool ClaimSmartcardResult(const std::u16string& hint, CpSmartcardResult* out);
  void DiscardSmartcardResult();

  // Submission mark.
  void NoteSubmissionStart();
  void NoteSubmissionEnd();
  bool SubmissionInProgress() const;

  // The watcher: started once (latch), stopped with a 3000 ms bound.
  void StartWatcher();
  void StopWatcher();
  bool WatcherRunning() const { return started_.load(); }
  // One pass of the watcher's timed steps (the thread's body; tests call it).
  void Tick();
  // How long the watcher waits before its next pass.
  std::uint64_t WaitMs() const;

 private:
  std::shared_ptr<const TileAutomationHooks> Hooks() const;
  std::uint64_t Now() const;
  void Log(const char* format, ...) const;
  void Emit(int tier, std::string_view kind, const std::u16string& corr, const std::u16string& hint,
            CpJson data) const;
  ConnectRecord Connect() const;
  bool KnobAutoConnect() const;
  bool KnobAutoStart() const;
  void WatcherBody(std::uint64_t generation);

  void ConnectRetryCheck();
  void ConnectAfterRelease();
  void TileArtRefresh();
  void AutoFido();
  void CeremonyRetryCheck();
  void BadgeDrop();
  void BadgeRelease();
  void AutoConnectStep();

  mutable std::mutex hooks_mu_;  // guards hooks_ (swapped whole)
  std::shared_ptr<const TileAutomationHooks> hooks_;

  // ---- selection state (selection lock) ----
  mutable std::shared_mutex sel_mu_;
  std::u16string current_selection_;
  bool mechanical_ = false;
  SelectionClassifier classifier_;
  std::u16string memo_hint_;
  const void* memo_tile_ = nullptr;
  std::u16string deselected_hint_;
  std::uint64_t deselected_tick_ = 0;
  std::u16string armed_fido_;
  std::u16string nominated_;
  std::atomic<bool> nominated_latch_{false};

  // ---- automation state (automation lock) ----
  mutable std::shared_mutex auto_mu_;
  std::u16string pending_;
  std::uint64_t pending_since_ = 0;
  std::u16string last_target_;
  std::uint64_t last_connect_tick_ = 0;
  std::uint32_t attempts_ = 0;
  bool gave_up_ = false;
  std::uint64_t connect_retry_due_ = 0;
  std::uint64_t not_retryable_reported_ = 0;  // start tick of the connect last reported
  std::u16string chosen_;
  std::u16string budget_hint_;
  std::uint32_t budget_spent_ = 0;
  std::u16string retry_hint_;
  std::uint64_t retry_due_ = 0;
  std::u16string released_;
  std::uint64_t release_tick_ = 0;
  std::uint64_t cancel_tick_ = 0;
  std::u16string pending_release_;
  std::uint64_t release_due_ = 0;
  std::u16string disconnect_after_read_;
  std::u16string queued_click_;
  std::uint64_t click_deadline_ = 0;
  std::u16string off_slot_;
  std::uint64_t off_slot_tick_ = 0;
  std::u16string intent_;
  bool intent_tap_ = false;
  std::uint64_t intent_give_up_ = 0;
  std::uint64_t intent_next_ = 0;

  // ---- parked results ----
  mutable std::mutex aad_mu_;
  CpAadResult aad_;
  std::u16string aad_hint_;
  bool aad_parked_ = false;
  mutable std::mutex sc_mu_;
  CpSmartcardResult sc_;
  std::u16string sc_hint_;
  bool sc_parked_ = false;

  std::atomic<std::uint64_t> submission_mark_{0};
  std::atomic<std::uint32_t> last_tile_art_{0};

  // ---- watcher ----
  std::atomic<bool> started_{false};  // written under watch_mu_ only; read without it
  std::mutex watch_mu_;  // guards started_'s changes, generation_, thread_, lingering_; pairs with watch_cv_
  std::condition_variable watch_cv_;
  std::uint64_t generation_ = 0;  // a watcher runs while the generation it started in lasts
  core::NamedThread thread_;
  // Watchers that outlived their stop's bound (or were stopped from their own
  // step): joined once ended, at the next start, or at destruction.
  std::vector<core::NamedThread> lingering_;
};

// The process-wide automation (DefaultTileAutomationHooks), made on first use
// and kept for the life of the process.
TileAutomation& TheTileAutomation();

// ---- the operations under their names, on the process-wide automation ----------------------

void CpNoteSelection(const std::u16string& hint, const void* tile);
void CpNoteDeselection(const std::u16string& hint, const void* tile);
void CpNoteEnumeration();
std::u16string CpCurrentSelection();
bool CpSelectionWasMechanical();
std::int64_t CpSelectionSinceEnumerationMs();
bool CpTileStillSelected(const std::u16string& hint);
bool CpUserOnOtherBadgeTile(const std::u16string& hint);
AutoConnectDecision CpAutoConnectOnSelect(const std::u16string& hint, bool offers_connect, bool mechanical,
                                          bool record);
void CpNoteUserChoseTile(const std::u16string& hint);
bool CpUserChoseTile(const std::u16string& hint);
CeremonyRetryArmResult CpCeremonyRetryArm(const std::u16string& hint, std::uint32_t auth_status, std::uint32_t hr,
                                          bool never_answered);
void CpCeremonyRetryReset(const std::u16string& hint);
void CpForgetBadgeRetry(const std::u16string& hint);
void CpNoteReleaseOnDeselect(const std::u16string& hint, bool badge_on_tile);
bool CpReleasedRecently(const std::u16string& hint);
bool CpUserCancelledRecently();
void UserCancel(const std::u16string& hint);
void CpCardReadReturned(const std::u16string& hint);
void CpQueueClickAfterRelease(const std::u16string& hint);
void CpNoteOffSlot(const std::u16string& hint);
void CpNoteOnSlot(const std::u16string& hint);
void CpArmAutoFido(const std::u16string& hint, bool tap);
void CpClearAutoFido();
bool CpIsNominatedOrIntent(const std::u16string& hint);
std::u16string CpNominatedTile();
void CpArmFidoLogin(const std::u16string& hint);
bool CpFidoLoginArmed();
std::u16string CpArmedFidoLoginTile();
bool CpIsArmedFidoLoginTile(const std::u16string& hint);
void CpPublishAadResult(const std::u16string& hint, const CpAadResult& result);
bool CpClaimAadResult(const std::u16string& hint, CpAadResult* out);
void CpDiscardAadResult();
void CpPublishSmartcardResult(const std::u16string& hint, const CpSmartcardResult& result);
bool CpClaimSmartcardResult(const std::u16string& hint, CpSmartcardResult* out);
void CpDiscardSmartcardResult();
void CpNoteSubmissionStart();
void CpNoteSubmissionEnd();
bool CpSubmissionInProgress();
void CpAutoConnectWatcherStart();
void CpAutoConnectWatcherStop();

}  // namespace talvenor::provider
