// The Entra ID FIDO sign-in ceremony: one pass of Windows' sign-in library
// (platform/fido_signin_helper) from binding it to a serialized credential for
// the Negotiate package, with the nonce stage (the passkey's account), the
// check against the tile owner, the touch with its re-arm budget, and the
// Negotiate lookup (platform/lsa).
//
// One ceremony talks to the library at a time in the process: the
// AadCeremonySlot is taken first, and a new ceremony cancels a running one and
// waits up to 3000 ms for it to unwind. Every wait is a 1000 ms slice on the
// cancel event, so a cancel (tile, preemption, the badge leaving) takes effect
// within about a second. Progress goes to the tile through a ui callback,
// every step to the provider log and to the ceremony records
// (ceremony_records).
//
// Threads: AadFidoLogon blocks on the caller's thread (a tile's FIDO worker);
// the slot's operations are safe from any thread. The slot's lock is the
// records' StateLock (shared for queries, exclusive for changes) and is
// never held across a wait, a library call or a log write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/wait_event.h"
#include "platform/com.h"
#include "platform/fido_signin_helper.h"
#include "platform/lsa.h"
#include "provider/ceremony_records.h"

namespace talvenor::provider {

// ---- statuses the ceremony acts on --------------------------------------------------------

inline constexpr std::int32_t AAD_STATUS_NOT_READY = static_cast<std::int32_t>(0x80048571u);  // never a failure
inline constexpr std::int32_t AAD_STATUS_NO_KEY = static_cast<std::int32_t>(0x80048580u);
inline constexpr std::int32_t AAD_STATUS_OWNER_MISMATCH = static_cast<std::int32_t>(0x8004C001u);
inline constexpr std::int32_t AAD_STATUS_NOT_JOINED = static_cast<std::int32_t>(0xD00484B2u);
inline constexpr std::int32_t AAD_HR_BUSY = static_cast<std::int32_t>(0x800700AAu);       // ERROR_BUSY
inline constexpr std::int32_t AAD_HR_ABORTED = static_cast<std::int32_t>(0x800703E3u);    // ERROR_OPERATION_ABORTED
inline constexpr std::int32_t AAD_HR_CANCELLED = static_cast<std::int32_t>(0x800704C7u);  // ERROR_CANCELLED
inline constexpr std::int32_t AAD_SEC_E_INCOMPLETE_CREDENTIALS = static_cast<std::int32_t>(0x80090320u);
inline constexpr std::int32_t AAD_NTE_DEVICE_NOT_FOUND = static_cast<std::int32_t>(0x80090035u);

inline constexpr std::uint32_t AAD_WAIT_SLICE_MS = 1000;
inline constexpr std::uint32_t AAD_SLOT_HANDOVER_MS = 3000;
inline constexpr std::uint64_t AAD_BUSY_MARGIN_MS = 2000;
inline constexpr std::uint64_t AAD_PROMPT_DELAY_MS = 1800;
inline constexpr std::uint64_t AAD_ARM_YIELD_BELOW_MS = 4000;
inline constexpr std::uint64_t AAD_ARM_NO_ANSWER_FROM_MS = 20000;
inline constexpr std::uint32_t AAD_REARM_BACKOFF_MS = 1000;
inline constexpr std::size_t AAD_SID_MAX_BYTES = 68;
inline constexpr std::size_t AAD_SID_TEXT_CHARS = 183;
inline constexpr std::size_t AAD_TEXT_UNITS = 192;  // progress and failure texts, with the terminator
inline constexpr std::size_t AAD_CANCEL_REASON_CHARS = 31;

// ---- the result ----------------------------------------------------------------------------

// The outcome of one ceremony. The buffer is task memory owned by whoever
// holds the record that carries it; dropping it goes through
// WipeAadResultBuffer.
struct AadFidoResult {
  platform::HRESULT hr = platform::E_FAIL;
  std::int32_t auth_status = 0;
  std::uint32_t cb = 0;
  void* buffer = nullptr;
  std::uint32_t package_id = 0;
  bool package_ok = false;
  bool got_buffer = false;
  std::uint32_t sid_length = 0;
  std::uint8_t sid[AAD_SID_MAX_BYTES] = {};
  std::u16string sid_text;  // at most AAD_SID_TEXT_CHARS
  bool badge_left = false;
  bool never_answered = false;

  bool ok() const { return hr >= 0 && buffer != nullptr && cb > 0 && package_ok; }
};

// Zeroes the buffer's cb bytes, frees it and empties buffer and cb.
void WipeAadResultBuffer(AadFidoResult& result) noexcept;

// ---- registry switches (read afresh at each call) -----------------------------------------

int CpReadLogonMethod() noexcept;             // 0 none, 1 Entra ID FIDO, 2 smart card
bool CpReadAadFidoAutoStart() noexcept;       // false only when present and 0
std::uint32_t CpReadAadFidoOwnerCheck() noexcept;  // 0 off, 1 observe (default), 2 enforce
inline bool CpAadFidoLogonEnabled() noexcept { return CpReadLogonMethod() == 1; }
inline bool CpSmartcardLogonEnabled() noexcept { return CpReadLogonMethod() == 2; }

// Whether the PC is joined to Microsoft Entra ID: 0 joined, 1 not joined (the
// JoinInfo key absent or without subkeys), 2 unknown (the hive failed).
int ReadEntraJoinState() noexcept;

// ---- pieces of the touch stage (pure; exposed for tests) -----------------------------------

// Phase number of a phase name (session_open 1 … session_busy 6; others 0).
int AadPhaseNumber(std::string_view name) noexcept;

// What ended an arm: 0 transport yield, 1 touch window lapsed, 2 no answer.
int ClassifyArmEnd(std::int32_t status, std::uint64_t elapsed_ms) noexcept;
bool IsArmEndStatus(std::int32_t status) noexcept;

struct RearmBudget {
  int total = 4;
  int backoff = 2;
  int no_answer = 1;
  bool never_answered = false;
  // 0 re-arm now, 1 re-arm after the back-off, 2 give up, 3 give up (never answered).
  int Answer(int kind) noexcept;
};

struct ArmTracker {
  bool rearmed = false;
  bool saw_signal = false;
  bool status_changed = false;
  std::int32_t status_at_rearm = 0;
  // Whether `status` (seen after a wait that did or did not fire) ends the current arm.
  bool Ends(bool fired, std::int32_t status) noexcept;
  void Rearm(std::int32_t status) noexcept;
};

// ---- the process-wide slot ------------------------------------------------------------------

class AadCeremonySlot {
 public:
  // Waits on one event up to ms; true when it was set.
  using IdleWait = std::function<bool(core::WaitEvent& event, std::uint32_t ms)>;
  using LogSink = std::function<void(const char* line)>;

  // `lock` (null: one of its own) guards every field; `tick_ms` (empty:
  // CpTickMs) stamps failures; `log` (empty: CpLog).
  AadCeremonySlot(std::shared_mutex* lock = nullptr, std::function<std::uint64_t()> tick_ms = {}, LogSink log = {});
  AadCeremonySlot(const AadCeremonySlot&) = delete;
  AadCeremonySlot& operator=(const AadCeremonySlot&) = delete;

  // Takes the slot for `hint`, cancelling a running ceremony first and
  // waiting for it (up to 3000 ms through `wait`; empty: a real wait). The
  // cancel event to unwind on, or null when refused.
  core::WaitEvent* Acquire(std::u16string_view hint, const IdleWait& wait);
  void Release();
  void SetPhase(int phase);

  void Cancel();
  void SetCancelReason(std::string_view reason);
  bool BadgeLeft(std::u16string_view hint);

  bool InFlight() const;
  bool OwnedBy(std::u16string_view hint) const;
  bool HasOwner() const;
  int PhaseFor(std::u16string_view hint) const;
  // The running ceremony's marks (read by its owner as it unwinds).
  bool BadgeLeftMarked() const;
  std::string CancelReason() const;

  void MarkFailure(std::u16string_view hint);
  bool FailedRecently(std::u16string_view hint, std::uint64_t window_ms) const;
  void ClearFailure(std::u16string_view hint);

 private:
  std::uint64_t Now() const;
  void Log(const char* format, ...) const;

  std::shared_mutex own_lock_;
  std::shared_mutex& lock_;  // guards the fields below (the events guard themselves)
  std::function<std::uint64_t()> tick_ms_;
  LogSink log_;
  bool in_flight_ = false;
  std::u16string owner_hint_;
  int phase_ = 0;
  bool badge_left_ = false;
  std::string cancel_reason_;
  core::WaitEvent cancel_{core::WaitEvent::Reset::manual, false};
  core::WaitEvent idle_{core::WaitEvent::Reset::manual, true};
  std::u16string failed_hint_;
  std::uint64_t failed_at_ = 0;
};

// The process's slot (sharing the ceremony records' StateLock).
AadCeremonySlot& TheAadCeremonySlot();

void CpCancelAadCeremony();
void CpSetAadCancelReason(std::string_view reason);
bool CpAadBadgeLeft(std::u16string_view hint);
bool CpAadCeremonyInFlight();
bool CpAadCeremonyOwnedBy(std::u16string_view hint);
bool CpAadCeremonyHasOwner();
int CpAadCeremonyPhaseFor(std::u16string_view hint);
void CpMarkAadFailure(std::u16string_view hint);
bool CpAadFailedRecently(std::u16string_view hint, std::uint64_t window_ms);
void CpClearAadFailure(std::u16string_view hint);

// ---- the ceremony --------------------------------------------------------------------------

// Receives every progress text (UTF-16, null-terminated).
using AadUiCallback = void (*)(void* context, const char16_t* text);

class AadFidoCeremony {
 public:
  // What the ceremony reaches; an empty member takes the default beside it.
  struct Port {
    std::function<platform::fido_signin::Binding()> bind;  // BindSigninHelper
    platform::lsa::Lsa* lsa = nullptr;                       // system_lsa
    std::function<std::uint64_t()> tick_ms;                  // CpTickMs
    // Waits until `first` (0) or `second` (1, may be null) is set, or ms
    // pass (-1). Default: a real wait.
    std::function<int(core::WaitEvent& first, core::WaitEvent* second, std::uint32_t ms)> wait;
    CeremonyRecords* records = nullptr;  // TheCeremonyRecords (records, context, correlation ids)
    AadCeremonySlot* slot = nullptr;     // TheAadCeremonySlot
    std::function<std::uint32_t()> owner_check_mode;  // CpReadAadFidoOwnerCheck
    std::function<void(const char* line)> log;  // CpLog
  };

  AadFidoCeremony();
  explicit AadFidoCeremony(Port port);

  // One ceremony (blocking). `timeout_ms` bounds it from the first open
  // session; `owner_sid` and `hint` may be null or empty.
  AadFidoResult Run(std::uint32_t timeout_ms, AadUiCallback ui_callback, void* ui_context,
                    const char16_t* owner_sid, const char16_t* hint);

 private:
  struct Run_;
  Port port_;
};

// One ceremony on the process's slot, library and records.
AadFidoResult AadFidoLogon(std::uint32_t timeout_ms, AadUiCallback ui_callback, void* ui_context,
                           const char16_t* owner_sid, const char16_t* hint);

// The tile's text for a failed result, formatted into `buffer` (capacity in
// UTF-16 units, terminator included; truncated). `join_state` (empty:
// ReadEntraJoinState) is asked only for status 0xD00484B2. Nothing for a
// null buffer or zero capacity.
void AadFailureText(const AadFidoResult& result, char16_t* buffer, std::size_t capacity,
                    const std::function<int()>& join_state = {});
// The text number AadFailureText chooses.
int AadFailureTextId(const AadFidoResult& result, const std::function<int()>& join_state = {});

}  // namespace talvenor::provider
