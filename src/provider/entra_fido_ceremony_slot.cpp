// The FIDO ceremony's process-wide slot, its switches and its failure text.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/registry.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/entra_fido_ceremony.h"

namespace talvenor::provider {

void WipeAadResultBuffer(AadFidoResult& result) noexcept {
  if (result.buffer != nullptr) {
    platform::SecureZeroMemory(result.buffer, result.cb);
    platform::CoTaskMemFree(result.buffer);
  }
  result.buffer = nullptr;
  result.cb = 0;
}

// ---- switches ----------------------------------------------------------------------

int CpReadLogonMethod() noexcept { return static_cast<int>(CpKnobDecode::Method()); }
bool CpReadAadFidoAutoStart() noexcept { return CpKnob::AadFidoAutoStart(); }
std::uint32_t CpReadAadFidoOwnerCheck() noexcept { return CpKnob::AadFidoOwnerCheck(); }

int ReadEntraJoinState() noexcept {
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    if (!hive) return 2;
    const std::vector<std::string> subkeys =
        hive->subkeys(platform::HKLM, "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo");
    return subkeys.empty() ? 1 : 0;
  } catch (const platform::RegistryNotFound&) {
    return 1;
  } catch (...) {
    return 2;
  }
}

// ---- touch stage pieces ------------------------------------------------------------------

int AadPhaseNumber(std::string_view name) noexcept {
  if (name == "session_open") return 1;
  if (name == "assertion_requested") return 2;
  if (name == "uv_prompt") return 3;
  if (name == "user_verified") return 4;
  if (name == "credential_ready") return 5;
  if (name == "session_busy") return 6;
  return 0;
}

bool IsArmEndStatus(std::int32_t status) noexcept {
  return status == AAD_HR_CANCELLED || status == AAD_SEC_E_INCOMPLETE_CREDENTIALS;
}

int ClassifyArmEnd(std::int32_t status, std::uint64_t elapsed_ms) noexcept {
  if (elapsed_ms < AAD_ARM_YIELD_BELOW_MS) return 0;
  if (elapsed_ms >= AAD_ARM_NO_ANSWER_FROM_MS) return 2;
  return status == AAD_SEC_E_INCOMPLETE_CREDENTIALS ? 0 : 1;
}

int RearmBudget::Answer(int kind) noexcept {
  if (kind == 2) never_answered = true;
  const int exhausted = never_answered ? 3 : 2;
  if (total <= 0) return exhausted;
  if (kind == 0) {
    if (backoff <= 0) return exhausted;
    --backoff;
    --total;
    return 1;
  }
  if (kind == 2) {
    if (no_answer <= 0) return exhausted;
    --no_answer;
    --total;
    return 1;
  }
  --total;
  return 0;
}

bool ArmTracker::Ends(bool fired, std::int32_t status) noexcept {
  if (fired) saw_signal = true;
  if (status != status_at_rearm) status_changed = true;
  return IsArmEndStatus(status) && (!rearmed || saw_signal || status_changed);
}

void ArmTracker::Rearm(std::int32_t status) noexcept {
  rearmed = true;
  saw_signal = false;
  status_changed = false;
  status_at_rearm = status;
}

// ---- the slot ------------------------------------------------------------------------------

AadCeremonySlot::AadCeremonySlot(std::shared_mutex* lock, std::function<std::uint64_t()> tick_ms, LogSink log)
    : lock_(lock != nullptr ? *lock : own_lock_), tick_ms_(std::move(tick_ms)), log_(std::move(log)) {}

std::uint64_t AadCeremonySlot::Now() const { return tick_ms_ ? tick_ms_() : CpTickMs(); }

void AadCeremonySlot::Log(const char* format, ...) const {
  char line[CP_LOG_LINE_BYTES];
  va_list args;
  va_start(args, format);
  CpFormatV(line, sizeof line, format, args);
  va_end(args);
  if (log_) log_(line);
  else CpLog("%s", line);
}

core::WaitEvent* AadCeremonySlot::Acquire(std::u16string_view hint, const IdleWait& wait) {
  bool busy = false;
  {
    std::unique_lock lock(lock_);
    if (in_flight_) {
      cancel_.set();
      busy = true;
    }
  }
  if (busy) {
    Log("AadFidoLogon: a ceremony is still in flight - cancelling it first");
    const bool idle = wait ? wait(idle_, AAD_SLOT_HANDOVER_MS)
                           : idle_.wait_for(std::chrono::milliseconds(AAD_SLOT_HANDOVER_MS));
    if (!idle) {
      Log("AadFidoLogon: the previous ceremony did not stop within %lu ms", AAD_SLOT_HANDOVER_MS);
      return nullptr;
    }
  }
  std::unique_lock lock(lock_);
  if (in_flight_) return nullptr;
  in_flight_ = true;
  phase_ = 1;
  owner_hint_ = TruncateUnits(hint, CEREMONY_HINT_CHARS);
  if (!owner_hint_.empty() && failed_hint_ == owner_hint_) failed_hint_.clear();
  badge_left_ = false;
  cancel_reason_.clear();
  cancel_.reset();
  idle_.reset();
  return &cancel_;
}

void AadCeremonySlot::Release() {
  std::unique_lock lock(lock_);
  in_flight_ = false;
  phase_ = 0;
  owner_hint_.clear();
  idle_.set();
}

void AadCeremonySlot::SetPhase(int phase) {
  std::unique_lock lock(lock_);
  if (in_flight_) phase_ = phase;
}

void AadCeremonySlot::Cancel() {
  bool was = false;
  {
    std::unique_lock lock(lock_);
    if (in_flight_) {
      cancel_.set();
      was = true;
    }
  }
  if (was) Log("AadFidoLogon: cancel requested - the ceremony will unwind");
}

void AadCeremonySlot::SetCancelReason(std::string_view reason) {
  if (reason.empty()) return;
  std::unique_lock lock(lock_);
  if (in_flight_) cancel_reason_ = std::string(reason.substr(0, AAD_CANCEL_REASON_CHARS));
}

bool AadCeremonySlot::BadgeLeft(std::u16string_view hint) {
  bool did = false;
  {
    std::unique_lock lock(lock_);
    if (in_flight_ && !owner_hint_.empty() && owner_hint_ == hint && !cancel_.is_set()) {
      badge_left_ = true;
      cancel_.set();
      did = true;
    }
  }
  if (did) {
    const std::u16string h(hint);
    Log("AadFidoLogon: the badge left the bridge - ending the sign-in on %ls", h.c_str());
  }
  return did;
}

bool AadCeremonySlot::InFlight() const {
  std::shared_lock lock(lock_);
  return in_flight_;
}

bool AadCeremonySlot::OwnedBy(std::u16string_view hint) const {
  if (hint.empty()) return false;
  std::shared_lock lock(lock_);
  return in_flight_ && !owner_hint_.empty() && owner_hint_ == hint;
}

bool AadCeremonySlot::HasOwner() const {
  std::shared_lock lock(lock_);
  return in_flight_ && !owner_hint_.empty();
}

int AadCeremonySlot::PhaseFor(std::u16string_view hint) const {
  if (hint.empty()) return 0;
  std::shared_lock lock(lock_);
  return in_flight_ && !owner_hint_.empty() && owner_hint_ == hint ? phase_ : 0;
}

bool AadCeremonySlot::BadgeLeftMarked() const {
  std::shared_lock lock(lock_);
  return badge_left_;
}

std::string AadCeremonySlot::CancelReason() const {
  std::shared_lock lock(lock_);
  return cancel_reason_;
}

void AadCeremonySlot::MarkFailure(std::u16string_view hint) {
  if (hint.empty()) return;
  const std::uint64_t now = Now();
  std::unique_lock lock(lock_);
  failed_hint_ = TruncateUnits(hint, CEREMONY_HINT_CHARS);
  failed_at_ = now;
}

bool AadCeremonySlot::FailedRecently(std::u16string_view hint, std::uint64_t window_ms) const {
  if (hint.empty()) return false;
  const std::uint64_t now = Now();
  std::shared_lock lock(lock_);
  return !failed_hint_.empty() && failed_hint_ == TruncateUnits(hint, CEREMONY_HINT_CHARS) && now - failed_at_ < window_ms;
}

void AadCeremonySlot::ClearFailure(std::u16string_view hint) {
  if (hint.empty()) return;
  std::unique_lock lock(lock_);
  if (failed_hint_ == TruncateUnits(hint, CEREMONY_HINT_CHARS)) failed_hint_.clear();
}

AadCeremonySlot& TheAadCeremonySlot() {
  static auto* slot = new AadCeremonySlot(&TheCeremonyRecords().StateLock());  // lives until the process ends
  return *slot;
}

void CpCancelAadCeremony() { TheAadCeremonySlot().Cancel(); }
void CpSetAadCancelReason(std::string_view reason) { TheAadCeremonySlot().SetCancelReason(reason); }
bool CpAadBadgeLeft(std::u16string_view hint) { return TheAadCeremonySlot().BadgeLeft(hint); }
bool CpAadCeremonyInFlight() { return TheAadCeremonySlot().InFlight(); }
bool CpAadCeremonyOwnedBy(std::u16string_view hint) { return TheAadCeremonySlot().OwnedBy(hint); }
bool CpAadCeremonyHasOwner() { return TheAadCeremonySlot().HasOwner(); }
int CpAadCeremonyPhaseFor(std::u16string_view hint) { return TheAadCeremonySlot().PhaseFor(hint); }
void CpMarkAadFailure(std::u16string_view hint) { TheAadCeremonySlot().MarkFailure(hint); }
bool CpAadFailedRecently(std::u16string_view hint, std::uint64_t window_ms) {
  return TheAadCeremonySlot().FailedRecently(hint, window_ms);
}
void CpClearAadFailure(std::u16string_view hint) { TheAadCeremonySlot().ClearFailure(hint); }

// ---- failure text ------------------------------------------------------------------------

int AadFailureTextId(const AadFidoResult& result, const std::function<int()>& join_state) {
  if (result.hr == AAD_HR_ABORTED) return result.badge_left ? CP_TEXT_BADGE_DROPPED_OUT : CP_TEXT_SIGN_IN_CANCELLED;
  if (result.never_answered) return CP_TEXT_BADGE_DID_NOT_ANSWER;
  switch (result.auth_status) {
    case AAD_STATUS_NO_KEY:
      return CP_TEXT_NO_KEY_FOR_ACCOUNT;
    case AAD_STATUS_OWNER_MISMATCH:
      return CP_TEXT_OTHER_ACCOUNTS_BADGE;
    case AAD_HR_BUSY:
      return CP_TEXT_BADGE_BUSY;
    case AAD_HR_CANCELLED:
      return CP_TEXT_NO_TOUCH;
    case AAD_NTE_DEVICE_NOT_FOUND:
    case AAD_SEC_E_INCOMPLETE_CREDENTIALS:
      return CP_TEXT_BADGE_DROPPED_OUT;
    case AAD_STATUS_NOT_JOINED:
      if ((join_state ? join_state() : ReadEntraJoinState()) == 1) return CP_TEXT_NOT_ENTRA_JOINED;
      break;
    default:
      break;
  }
  return result.hr == AAD_HR_BUSY ? CP_TEXT_BADGE_BUSY : CP_TEXT_SIGN_IN_DID_NOT_COMPLETE;
}

void AadFailureText(const AadFidoResult& result, char16_t* buffer, std::size_t capacity,
                    const std::function<int()>& join_state) {
  if (buffer == nullptr || capacity == 0) return;
  std::u16string text = CpText(AadFailureTextId(result, join_state));
  if (result.hr != AAD_HR_ABORTED) {
    char tail[64];
    const auto status = static_cast<unsigned long>(static_cast<std::uint32_t>(result.auth_status));
    const auto hr = static_cast<unsigned long>(static_cast<std::uint32_t>(result.hr));
    if (result.auth_status != 0 && result.auth_status != result.hr) {
      std::snprintf(tail, sizeof tail, " (0x%08lX / hr 0x%08lX)", status, hr);
    } else {
      std::snprintf(tail, sizeof tail, " (0x%08lX)", result.auth_status != 0 ? status : hr);
    }
    for (const char* p = tail; *p != '\0'; ++p) text.push_back(static_cast<char16_t>(*p));
  }
  const std::u16string cut = TruncateUnits(text, capacity - 1);
  std::memcpy(buffer, cut.data(), cut.size() * sizeof(char16_t));
  buffer[cut.size()] = u'\0';
}

}  // namespace talvenor::provider
