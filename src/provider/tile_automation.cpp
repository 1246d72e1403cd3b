// Tile selection automation: selection tracking, AutoConnect on selection,
// CeremonyRetry, releases and cancels, AutoFido, parked results. The
// watcher's timed steps are in tile_automation_watcher.cpp.
#include "provider/tile_automation.h"

#include <cstdarg>
#include <utility>

#include "provider/cp_log.h"
#include "provider/hook_call.h"

namespace talvenor::provider {

using platform::CoTaskMemFree;
using platform::SecureZeroMemory;

// ---- pure rules ------------------------------------------------------------------------------

bool SelectionClassifier::Classify(const std::u16string& hint, std::uint64_t now) {
  // Decides whether a selection was made by the system ("mechanical") or by a person. It is
  // evaluated before the fields below are overwritten, since it compares the new selection with
  // the previous one. The first selection after an enumeration counts as mechanical however late
  // it comes.
  const bool first_since_enumeration = enumeration_seen && !selected_since_enumeration;
  const bool same_tile = selection_seen && hint == last_hint;
  const bool right_after_enumeration = enumeration_seen && now - enumeration_tick < AUTO_MECHANICAL_WINDOW_MS;
  // A mechanical verdict is passed on: each selection within the window of the one before inherits
  // it, and as last_selection_tick moves along, a quick chain stays mechanical well beyond a
  // single window. It ends with a pause or with a previous verdict of false.
  const bool after_mechanical =
      selection_seen && last_verdict && now - last_selection_tick < AUTO_MECHANICAL_WINDOW_MS;
  const bool mechanical = first_since_enumeration || same_tile || right_after_enumeration || after_mechanical;
  last_verdict = mechanical;
  // -1 stands for "no enumeration seen yet", which keeps it apart from 0 ms.
  since_enumeration_ms = enumeration_seen ? static_cast<std::int64_t>(now - enumeration_tick) : -1;
  last_selection_tick = now;
  last_hint = hint;
  selection_seen = true;
  selected_since_enumeration = true;
  return mechanical;
}

bool ConnectErrorRetryable(std::uint32_t error_code) {
  switch (error_code) {
    // Codes not listed here, unknown ones included, count as final, so a new transient code has to
    // be added to this list to be retried.
    case 0:
    case 101:
    case 102:
    case 104:
    case 105:
    case 110:
      return true;
    default:
      return false;
  }
}

namespace CeremonyRetryPolicy {

bool Retryable(std::uint32_t auth_status, std::uint32_t hr) {
  // Checked first, so an aborted operation is final even if auth_status alone would allow a retry.
  if (hr == AUTO_HR_OPERATION_ABORTED) return false;
  switch (auth_status) {
    case AUTO_STATUS_CANCELLED:
    case AUTO_STATUS_BUSY:
    case AUTO_STATUS_DEVICE_NOT_FOUND:
    case AUTO_STATUS_INCOMPLETE_CREDENTIALS:
      return true;
    // These stay final even when hr says busy. An unlisted status falls to the default, where hr
    // decides: with hr equal to AUTO_STATUS_BUSY it is retried, with anything else it is not.
    case 0x80048580u:
    case 0x8004C001u:
    case 0xD00484B2u:
      return false;
    default:
      return hr == AUTO_STATUS_BUSY;
  }
}

bool ShouldArmRetry(bool auto_start, bool retryable, bool user_chose, bool on_tile, std::uint32_t budget,
                    std::uint32_t spent) {
  // spent already includes the failure just seen. With a budget of 3, spent 1 and 2 arm a retry
  // and 3 does not; a budget of 0 turns retries off.
  return auto_start && retryable && user_chose && on_tile && budget > 0 && spent < budget;
}

// Grows linearly: after the first and second failure 1500 and 3000 ms, or 3000 and 6000 ms when
// busy.
std::uint32_t DelayMs(bool busy, std::uint32_t spent) { return (busy ? 3000u : 1500u) * spent; }

}  // namespace CeremonyRetryPolicy

void CpWipeParkedCredential(CpParkedCredential& result) noexcept {
  if (result.cs.rgbSerialization != nullptr) {
    // The bytes hold a credential, so they are cleared before the memory goes back.
    // SecureZeroMemory is used because a plain memset right before a free may be optimised away.
    SecureZeroMemory(result.cs.rgbSerialization, result.cs.cbSerialization);
    CoTaskMemFree(result.cs.rgbSerialization);
  }
  // Resetting pointer and size makes a second call on the same object do nothing, so callers may
  // wipe an empty slot.
  result = CpParkedCredential{};
}

// ---- plumbing ----------------------------------------------------------------------------------

namespace {

// A tick of 0 means "not set" and counts as expired. A difference of exactly span has not expired
// yet.
bool Expired(std::uint64_t since, std::uint64_t now, std::uint64_t span) { return since == 0 || now - since > span; }

}  // namespace

TileAutomation::TileAutomation(TileAutomationHooks hooks)
    : hooks_(std::make_shared<const TileAutomationHooks>(std::move(hooks))) {}

TileAutomation::~TileAutomation() {
  // The watcher is stopped before anything it could use is torn down.
  StopWatcher();
  std::vector<core::NamedThread> lingering;
  {
    std::lock_guard lk(watch_mu_);
    lingering.swap(lingering_);
  }
  // Joined outside the lock: a stopped watcher still takes it once to see its stop.
  for (core::NamedThread& t : lingering) t.join();
  // Destruction requires that no other caller still uses the object, so the parked results are
  // wiped without taking their locks.
  CpWipeParkedCredential(aad_);
  CpWipeParkedCredential(sc_);
}

void TileAutomation::SetHooks(TileAutomationHooks hooks) {
  // The new table is built before the lock, which then covers just the pointer swap. A call
  // already running on the old table keeps it alive through its own shared_ptr and finishes with
  // the old hooks.
  auto next = std::make_shared<const TileAutomationHooks>(std::move(hooks));
  std::lock_guard lk(hooks_mu_);
  hooks_ = std::move(next);
}

std::shared_ptr<const TileAutomationHooks> TileAutomation::Hooks() const {
  std::lock_guard lk(hooks_mu_);
  // Handed out as a shared copy, so hooks are called without hooks_mu_ held. A method that takes
  // one copy at its start uses the same table throughout, even if SetHooks comes in between.
  return hooks_;
}

std::uint64_t TileAutomation::Now() const {
  auto h = Hooks();
  return h->tick_ms ? h->tick_ms() : CpTickMs();
}

void TileAutomation::Log(const char* format, ...) const {
  auto h = Hooks();
  // Leaves before any formatting when nobody listens.
  if (!h->log) return;
  char line[CP_LOG_LINE_BYTES];
  va_list args;
  va_start(args, format);
  // Callers pass char16_t strings for %ls, where the standard printf family expects wchar_t, so
  // vsnprintf cannot simply take the place of CpFormatV.
  CpFormatV(line, sizeof line, format, args);
  va_end(args);
  CallHook(h->log, std::string(line));
}

void TileAutomation::Emit(int tier, std::string_view kind, const std::u16string& corr, const std::u16string& hint,
                          CpJson data) const {
  auto h = Hooks();
  CallHook(h->event, tier, kind, corr, hint, std::move(data));
}

ConnectRecord TileAutomation::Connect() const { return AskHook(Hooks()->agent.connect_state, ConnectRecord{}); }

bool TileAutomation::KnobAutoConnect() const { return AskHook(Hooks()->knobs.auto_connect_on_select, true); }
bool TileAutomation::KnobAutoStart() const {
  // Needs both settings: with auto-connect off, the sign-in does not start by itself either.
  return AskHook(Hooks()->knobs.aad_fido_auto_start, true) && KnobAutoConnect();
}

// ---- selection tracking -------------------------------------------------------------------------

void TileAutomation::NoteSelection(const std::u16string& hint, const void* tile) {
  const std::uint64_t now = Now();
  {
    std::unique_lock lk(sel_mu_);
    // A non-empty hint is one of our tiles. It is classified and remembered together with its tile
    // object, and any earlier deselection is forgotten.
    if (!hint.empty()) {
      mechanical_ = classifier_.Classify(hint, now);
      memo_hint_ = hint;
      memo_tile_ = tile;
      deselected_hint_.clear();
      deselected_tick_ = 0;
    } else {
      // An empty hint means the selection went elsewhere. Forgetting the deselection as well ends
      // the grace period in TileStillSelected at once. mechanical_ keeps the verdict of the last
      // tile of ours.
      memo_hint_.clear();
      memo_tile_ = nullptr;
      deselected_hint_.clear();
      deselected_tick_ = 0;
    }
    // Changed here and not in NoteDeselection, so it still names the last selection after that
    // tile was deselected.
    current_selection_ = hint;
  }
  if (hint.empty()) return;
  bool was_pending = false;
  {
    // sel_mu_ has been released by now. ClearAutoFido takes auto_mu_ first and sel_mu_ second, so
    // holding them here the other way round could deadlock.
    std::unique_lock lk(auto_mu_);
    was_pending = !pending_release_.empty();
    // Coming back to a tile of ours, whichever it is, calls off the release that
    // NoteReleaseOnDeselect scheduled.
    pending_release_.clear();
    release_due_ = 0;
  }
  if (was_pending) Log("BadgeRelease: cancelled - a tile of ours is selected again");
}

void TileAutomation::NoteDeselection(const std::u16string& hint, const void* tile) {
  const std::uint64_t now = Now();
  std::unique_lock lk(sel_mu_);
  // Hint and tile object must both match. If a new object for the same badge was selected first,
  // the late deselection of the old object is ignored and the new selection stays.
  if (memo_hint_ == hint && memo_tile_ == tile && !memo_hint_.empty()) {
    memo_hint_.clear();
    memo_tile_ = nullptr;
    deselected_hint_ = hint;
    deselected_tick_ = now;
  }
}

void TileAutomation::NoteEnumeration() {
  const std::uint64_t now = Now();
  std::unique_lock lk(sel_mu_);
  // Starts a new round for the classifier: the next selection of a tile of ours counts as
  // mechanical, whatever its hint. The classifier's fields are guarded by sel_mu_ here as in
  // NoteSelection.
  classifier_.enumeration_tick = now;
  classifier_.enumeration_seen = true;
  classifier_.selected_since_enumeration = false;
}

std::u16string TileAutomation::CurrentSelection() const {
  std::shared_lock lk(sel_mu_);
  return current_selection_;
}

bool TileAutomation::SelectionWasMechanical() const {
  std::shared_lock lk(sel_mu_);
  return mechanical_;
}

std::int64_t TileAutomation::SelectionSinceEnumerationMs() const {
  std::shared_lock lk(sel_mu_);
  // This is the age stored when the last selection was classified, not the time since the
  // enumeration as of now. It is -1 if there was no selection yet or no enumeration before it.
  return classifier_.selection_seen ? classifier_.since_enumeration_ms : -1;
}

bool TileAutomation::TileStillSelected(const std::u16string& hint) const {
  if (hint.empty()) return false;
  const std::uint64_t now = Now();
  std::shared_lock lk(sel_mu_);
  // Selected now, or deselected less than the grace period ago, so a short deselect and reselect
  // does not look as if the user had left.
  if (memo_hint_ == hint) return true;
  return deselected_hint_ == hint && deselected_tick_ != 0 && now - deselected_tick_ < AUTO_SELECTION_GRACE_MS;
}

bool TileAutomation::UserOnOtherBadgeTile(const std::u16string& hint) const {
  std::u16string current;
  {
    std::shared_lock lk(sel_mu_);
    // A selection the system made does not show where the user is, so it does not count.
    if (current_selection_.empty() || current_selection_ == hint || mechanical_) return false;
    current = current_selection_;
  }
  // The hint was copied out so that the hook runs without sel_mu_ and may call back into the
  // selection queries.
  return AskHook(Hooks()->live.hint_enumerated, false, current);
}

// ---- AutoConnect on selection -----------------------------------------------------------------

AutoConnectDecision TileAutomation::AutoConnectOnSelect(const std::u16string& hint, bool offers_connect,
                                                        bool mechanical, bool record) {
  AutoConnectDecision result;
  // Has to come before ReleasedRecently: a choice by the user clears the memory of the last
  // release, so an earlier release does not hold back a tile picked on purpose.
  if (!mechanical) NoteUserChoseTile(hint);
  const bool enabled = KnobAutoConnect();
  const bool just_released = ReleasedRecently(hint);
  const bool applies = !hint.empty() && offers_connect;
  if (applies && !AutoConnectPolicy(enabled, mechanical, just_released)) {
    if (enabled) {
      Log("AutoConnect: not connecting on a selection %s - %s", mechanical ? "LogonUI made itself" : "of this tile",
          !mechanical && just_released ? "the badge was just released" : "nobody chose it");
    }
    result.decision = "skipped";
    // If several reasons apply, the setting is reported first, then the mechanical selection, then
    // the release.
    result.reason = !enabled ? "disabled" : (mechanical ? "mechanical_selection" : "badge_released");
    if (record) {
      CpJson data = CpJson::Object();
      data.Set("decision", CpJson::String("skip"));
      data.Set("reason", CpJson::String(std::string(result.reason)));
      data.Set("since_enumeration_ms", CpJson());
      Emit(2, "auto_connect", u"", hint, std::move(data));
    }
    return result;
  }
  // Reached with auto-connect off for a tile that does not apply; the pending connect is left as
  // it is.
  if (!enabled) return result;
  if (applies) {
    result.decision = "started";
    if (record) {
      CpJson data = CpJson::Object();
      data.Set("decision", CpJson::String("connect"));
      data.Set("reason", CpJson::String("user_selected"));
      data.Set("since_enumeration_ms", CpJson());
      Emit(2, "auto_connect", u"", hint, std::move(data));
    }
  }
  const std::uint64_t now = Now();
  std::unique_lock lk(auto_mu_);
  // A tile that offers no connect, or an empty hint, drops the pending connect instead of leaving
  // the previous tile's in place.
  if (!applies) {
    pending_.clear();
    pending_since_ = 0;
  } else if (hint != pending_) {
    // Another tile replaces the pending one and starts its clock afresh.
    pending_ = hint;
    pending_since_ = now;
  } else if (pending_since_ == 0 && connect_retry_due_ == 0 && attempts_ < AUTO_CONNECT_ATTEMPTS) {
    // The same tile again: the clock restarts only if it had stopped, no retry is due and attempts
    // are left. Repeated selections therefore neither prolong a running wait nor get round the
    // attempt limit.
    pending_since_ = now;
  }
  return result;
}

void TileAutomation::NoteUserChoseTile(const std::u16string& hint) {
  if (hint.empty()) return;
  {
    std::unique_lock lk(auto_mu_);
    const bool changed = chosen_ != hint;
    chosen_ = hint;
    // The retry budget goes with the badge. Choosing another one starts at 0, while choosing the
    // same one again does not refill it; that takes CeremonyRetryReset.
    if (budget_hint_ != hint) {
      budget_hint_ = hint;
      budget_spent_ = 0;
    }
    // An armed retry belongs to the previous choice and is dropped with it. If the same tile is
    // chosen again, its retry stays armed.
    if (changed) {
      retry_hint_.clear();
      retry_due_ = 0;
    }
    // Any choice by the user ends the after-effects of a release or cancel, whichever tile that
    // was for. CardReadReturned relies on this to notice that the user has moved on.
    released_.clear();
    release_tick_ = 0;
    cancel_tick_ = 0;
  }
  std::u16string other;
  {
    std::lock_guard lk(sc_mu_);
    // Only the hint is copied under the lock, because DiscardSmartcardResult takes sc_mu_ itself.
    if (sc_parked_ && sc_hint_ != hint) other = sc_hint_;
  }
  if (other.empty()) return;
  Log("CpNoteUserChoseTile: the user chose %ls while tile %ls's smartcard credential was waiting for LogonUI - "
      "discarding it, the reader is about to move",
      hint.c_str(), other.c_str());
  DiscardSmartcardResult();
  // The logon armed for that tile goes as well, as its credential has just been discarded.
  if (IsArmedFidoLoginTile(other)) ArmFidoLogin(u"");
}

bool TileAutomation::UserChoseTile(const std::u16string& hint) const {
  std::shared_lock lk(auto_mu_);
  // The test for empty matters: before any choice chosen_ is empty too and would match an empty
  // hint.
  return !hint.empty() && chosen_ == hint;
}

// ---- CeremonyRetry ------------------------------------------------------------------------------

CeremonyRetryArmResult TileAutomation::CeremonyRetryArm(const std::u16string& hint, std::uint32_t auth_status,
                                                        std::uint32_t hr, bool never_answered) {
  CeremonyRetryArmResult out;
  if (hint.empty()) return out;
  auto h = Hooks();
  const std::uint32_t budget = AskHook(h->knobs.ceremony_retry_attempts, 3u);
  // If the ceremony was never answered there is no retry, whatever the codes say.
  const bool retryable = !never_answered && CeremonyRetryPolicy::Retryable(auth_status, hr);
  // These queries take auto_mu_ and sel_mu_ themselves, so they have to run before the lock below.
  const bool user_chose = UserChoseTile(hint);
  const bool on_tile = TileStillSelected(hint);
  const bool auto_start = KnobAutoStart();
  std::uint32_t spent = 0;
  {
    std::unique_lock lk(auto_mu_);
    if (budget_hint_ != hint) {
      budget_hint_ = hint;
      budget_spent_ = 0;
    }
    // Counted before the decision, and only for failures that can be retried. With the budget at
    // 3, the first failure gives spent = 1 and arms attempt 2 of 3 after 1500 ms, the second arms
    // attempt 3 after 3000 ms, and the third gives up.
    if (retryable) ++budget_spent_;
    spent = budget_spent_;
  }
  const bool busy = auth_status == AUTO_STATUS_BUSY || hr == AUTO_STATUS_BUSY;
  if (!CeremonyRetryPolicy::ShouldArmRetry(auto_start, retryable, user_chose, on_tile, budget, spent)) {
    Log("CeremonyRetry: not retrying (authStatus=0x%08lx hr=0x%08lx retryable=%d neverAnswered=%d userChose=%d "
        "onTile=%d autoStart=%d spent=%u/%u)",
        auth_status, hr, retryable ? 1 : 0, never_answered ? 1 : 0, user_chose ? 1 : 0, on_tile ? 1 : 0,
        auto_start ? 1 : 0, spent, budget);
    return out;
  }
  out.armed = true;
  out.attempt = spent + 1;
  out.of = budget;
  out.delay_ms = CeremonyRetryPolicy::DelayMs(busy, spent);
  // Taken from the ceremony that just failed, so the retry is reported under the same correlation.
  const std::u16string corr = AskHook(h->tile.ceremony_correlation, std::u16string(), hint, AUTO_CEREMONY_CORRELATION_MS);
  CallHook(h->tile.note_ceremony_trigger, hint, std::string_view("retry"), std::string_view("provider"), out.attempt,
       out.of, corr);
  CpJson data = CpJson::Object();
  data.Set("attempt", CpJson::Number(out.attempt));
  data.Set("of", CpJson::Number(out.of));
  data.Set("hr", CpJson::Number(hr));
  data.Set("reason", CpJson::String(busy ? "busy" : "transient"));
  Emit(2, "retry", corr, hint, std::move(data));
  const std::uint64_t now = Now();
  {
    std::unique_lock lk(auto_mu_);
    retry_hint_ = hint;
    retry_due_ = now + out.delay_ms;
    // 0 means "no retry due", so a sum that happens to be 0 is moved to 1.
    if (retry_due_ == 0) retry_due_ = 1;
  }
  Log("CeremonyRetry: sign-in failed (authStatus=0x%08lx hr=0x%08lx) - attempt %u of %u armed in %u ms", auth_status,
      hr, out.attempt, out.of, out.delay_ms);
  return out;
}

void TileAutomation::CeremonyRetryReset(const std::u16string& hint) {
  NoteUserChoseTile(hint);
  {
    std::unique_lock lk(auto_mu_);
    // NoteUserChoseTile resets the budget just for a change of badge, so for the same badge it has
    // to be done here.
    budget_hint_ = hint;
    budget_spent_ = 0;
  }
  Log("CeremonyRetry: the action link was clicked - the retry budget for this badge starts again");
}

void TileAutomation::ForgetBadgeRetry(const std::u16string& hint) {
  std::unique_lock lk(auto_mu_);
  // Budget and armed retry are compared separately, because they can belong to different badges.
  if (budget_hint_ == hint) {
    budget_hint_.clear();
    budget_spent_ = 0;
  }
  if (retry_hint_ == hint) {
    retry_hint_.clear();
    retry_due_ = 0;
  }
}

// ---- releases and cancels -----------------------------------------------------------------------

void TileAutomation::NoteReleaseOnDeselect(const std::u16string& hint, bool badge_on_tile) {
  const bool release = !hint.empty() && badge_on_tile && AskHook(Hooks()->knobs.release_badge_on_foreign_tile, false);
  const std::uint64_t now = Now();
  std::unique_lock lk(auto_mu_);
  // A connect still waiting for this tile is dropped even if the badge is not going to be
  // released.
  if (pending_ == hint) {
    pending_.clear();
    pending_since_ = 0;
  }
  if (release) {
    // The release is only scheduled; selecting a tile of ours before release_due_ cancels it in
    // NoteSelection.
    pending_release_ = hint;
    release_due_ = now + AUTO_RELEASE_DELAY_MS;
  }
}

bool TileAutomation::ReleasedRecently(const std::u16string& hint) const {
  const std::uint64_t now = Now();
  std::shared_lock lk(auto_mu_);
  // Bound to one badge, unlike UserCancelledRecently below, which covers a cancel on any tile.
  return !hint.empty() && released_ == hint && !Expired(release_tick_, now, AUTO_RELEASED_MEMORY_MS);
}

bool TileAutomation::UserCancelledRecently() const {
  const std::uint64_t now = Now();
  std::shared_lock lk(auto_mu_);
  return !Expired(cancel_tick_, now, AUTO_RELEASED_MEMORY_MS);
}

void TileAutomation::UserCancel(const std::u16string& hint) {
  if (hint.empty()) return;
  auto h = Hooks();
  Log("UserCancel: stopping the sign-in on %ls and disconnecting the badge", hint.c_str());
  // The running work is stopped first, then the results it may have parked are dropped, then
  // whatever could start it again. The badge is disconnected last.
  if (AskHook(h->tile.ceremony_on, false, hint)) {
    Log("UserCancel: cancelling the FIDO ceremony");
    CallHook(h->tile.cancel_ceremony, hint, std::string_view("user_cancel"));
  }
  const int card_phase = AskHook(h->tile.card_phase_and_cancel, 0, hint);
  {
    // Whose result it is gets checked under the lock, but the discard runs after it, as it locks
    // sc_mu_ itself. Another tile's credential is left alone.
    bool mine = false;
    {
      std::lock_guard lk(sc_mu_);
      mine = sc_parked_ && sc_hint_ == hint;
    }
    if (mine) DiscardSmartcardResult();
  }
  {
    bool mine = false;
    {
      std::lock_guard lk(aad_mu_);
      mine = aad_parked_ && aad_hint_ == hint;
    }
    if (mine) DiscardAadResult();
  }
  if (IsArmedFidoLoginTile(hint)) ArmFidoLogin(u"");
  {
    std::unique_lock lk(auto_mu_);
    if (intent_ == hint) {
      intent_.clear();
      intent_give_up_ = intent_next_ = 0;
    }
  }
  ForgetBadgeRetry(hint);
  const ConnectRecord record = Connect();
  // A pending connect for another badge is not this user's cancel and goes on.
  if (record.pending && record.hint_id == hint) CallHook(h->agent.cancel_connect);
  const std::uint64_t now = Now();
  const bool card_being_read = card_phase == 1 || card_phase == 2;
  {
    std::unique_lock lk(auto_mu_);
    // Stored in one go with disconnect_after_read_, since CardReadReturned compares the two to see
    // whether the cancel still stands.
    released_ = hint;
    release_tick_ = now;
    cancel_tick_ = now;
    if (card_being_read) disconnect_after_read_ = hint;
  }
  CpJson data = CpJson::Object();
  data.Set("reason", CpJson::String("user_cancel"));
  Emit(2, "badge_released", u"", hint, std::move(data));
  // In card phases 1 and 2 the disconnect is put off until CardReadReturned, so that it does not
  // cut into the read.
  if (card_being_read) {
    Log("UserCancel: the card is being read - the badge is disconnected when that read returns");
  } else {
    CallHook(h->agent.request_disconnect, hint);
  }
}

void TileAutomation::CardReadReturned(const std::u16string& hint) {
  bool still_released = false;
  {
    std::unique_lock lk(auto_mu_);
    // Nothing happens unless a cancel left a disconnect open for this very badge. The mark is
    // cleared at once, so one cancel leads to at most one late disconnect.
    if (hint.empty() || disconnect_after_read_ != hint) return;
    disconnect_after_read_.clear();
    still_released = released_ == hint;
  }
  const ConnectRecord record = Connect();
  // released_ is emptied when the user chooses a tile, and a pending connect for any badge counts
  // as new activity too. Disconnecting then would work against what the user just asked for.
  if (!still_released || record.pending) {
    Log("UserCancel: the card read has returned, but the user has acted since the cancel - not disconnecting %ls",
        hint.c_str());
    return;
  }
  Log("UserCancel: the card read has returned - disconnecting %ls now", hint.c_str());
  CallHook(Hooks()->agent.request_disconnect, hint);
}

void TileAutomation::QueueClickAfterRelease(const std::u16string& hint) {
  const std::uint64_t now = Now();
  std::unique_lock lk(auto_mu_);
  // There is one slot: a later click replaces the earlier one and gets a new deadline.
  queued_click_ = hint;
  click_deadline_ = now + AUTO_CLICK_WAIT_MS;
}

void TileAutomation::NoteOffSlot(const std::u16string& hint) {
  const std::uint64_t now = Now();
  std::unique_lock lk(auto_mu_);
  // A repeated report keeps the first tick, so the time off the slot is measured from when it
  // began.
  if (off_slot_ == hint) return;
  off_slot_ = hint;
  off_slot_tick_ = now;
}

void TileAutomation::NoteOnSlot(const std::u16string& hint) {
  std::unique_lock lk(auto_mu_);
  // A report for another badge does not end the wait for this one.
  if (off_slot_ != hint) return;
  off_slot_.clear();
  off_slot_tick_ = 0;
}

// ---- AutoFido and the armed FIDO logon -----------------------------------------------------------

void TileAutomation::ArmAutoFido(const std::u16string& hint, bool tap) {
  if (hint.empty()) return;
  const std::uint64_t now = Now();
  std::unique_lock lk(auto_mu_);
  intent_ = hint;
  intent_tap_ = tap;
  intent_give_up_ = now + AUTO_FIDO_GIVE_UP_MS;
  // The first try is due at once, and intent_give_up_ sets the end for all tries together.
  intent_next_ = now;
}

void TileAutomation::ClearAutoFido() {
  // Holds auto_mu_ while taking sel_mu_, so that intent and nomination vanish together. Other code
  // that needs both locks must take them in this order.
  std::unique_lock a(auto_mu_);
  intent_.clear();
  intent_tap_ = false;
  intent_give_up_ = intent_next_ = 0;
  std::unique_lock s(sel_mu_);
  nominated_.clear();
  nominated_latch_ = false;
}

bool TileAutomation::IsNominatedOrIntent(const std::u16string& hint) const {
  if (hint.empty()) return false;
  {
    std::shared_lock lk(auto_mu_);
    // The two locks are taken one after the other, so this answer is not a single snapshot of both
    // fields.
    if (intent_ == hint) return true;
  }
  std::shared_lock lk(sel_mu_);
  return nominated_ == hint;
}

std::u16string TileAutomation::NominatedTile() const {
  std::shared_lock lk(sel_mu_);
  return nominated_;
}

void TileAutomation::ArmFidoLogin(const std::u16string& hint) {
  {
    std::unique_lock lk(sel_mu_);
    armed_fido_ = hint;
  }
  // An empty hint disarms, and then the hook below is not called.
  if (hint.empty()) {
    Log("CpArmFidoLogin: disarmed");
    return;
  }
  Log("CpArmFidoLogin: armed - asking LogonUI to re-read the credential count");
  // Called after sel_mu_ is released, so the hook may ask FidoLoginArmed or ArmedFidoLoginTile,
  // which lock it again, and will find the new value.
  CallHook(Hooks()->live.on_fido_login_armed);
}

bool TileAutomation::FidoLoginArmed() const {
  std::shared_lock lk(sel_mu_);
  return !armed_fido_.empty();
}

std::u16string TileAutomation::ArmedFidoLoginTile() const {
  std::shared_lock lk(sel_mu_);
  return armed_fido_;
}

bool TileAutomation::IsArmedFidoLoginTile(const std::u16string& hint) const {
  std::shared_lock lk(sel_mu_);
  return !hint.empty() && armed_fido_ == hint;
}

// ---- parked results -----------------------------------------------------------------------------

void TileAutomation::PublishAadResult(const std::u16string& hint, const CpAadResult& result) {
  std::u16string replaced_hint;
  bool replaced = false;
  {
    std::lock_guard lk(aad_mu_);
    if (aad_parked_) {
      Log("CpPublishAadResult: freeing a %lu-byte credential that was never claimed",
          static_cast<unsigned long>(aad_.cs.cbSerialization));
      // There is a single slot, so an unclaimed credential is wiped and freed before it is
      // overwritten; otherwise it would leak with its secret still in memory.
      CpWipeParkedCredential(aad_);
      replaced_hint = aad_hint_;
      replaced = true;
    }
    aad_ = result;
    aad_hint_ = hint;
    aad_parked_ = true;
  }
  // Names the tile that lost its credential, not the new one: if B publishes while A's is
  // unclaimed, A is reported. The hook runs outside the lock.
  if (replaced) CallHook(Hooks()->tile.sign_in_blocked, std::string_view("credential_discarded"), replaced_hint, 1u, 0u);
  Log("CpPublishAadResult: credential parked for tile %ls (%lu bytes)", hint.c_str(),
      static_cast<unsigned long>(result.cs.cbSerialization));
}

bool TileAutomation::ClaimAadResult(const std::u16string& hint, CpAadResult* out) {
  if (out == nullptr) return false;
  {
    std::lock_guard lk(aad_mu_);
    // Only the tile it was parked for gets the credential, and only once. The exchange on the next
    // line empties the slot, so a later discard cannot free what the claimer now holds.
    if (!aad_parked_ || aad_hint_ != hint) return false;
    *out = std::exchange(aad_, CpAadResult{});
    aad_hint_.clear();
    aad_parked_ = false;
  }
  Log("CpClaimAadResult: tile %ls collected its credential", hint.c_str());
  return true;
}

void TileAutomation::DiscardAadResult() {
  std::u16string hint;
  bool had_buffer = false;
  {
    std::lock_guard lk(aad_mu_);
    // Asked before the wipe, which resets the struct. Discarding an empty slot therefore reports
    // nothing.
    had_buffer = aad_.HasBuffer();
    CpWipeParkedCredential(aad_);
    hint = std::exchange(aad_hint_, u"");
    aad_parked_ = false;
  }
  if (had_buffer) CallHook(Hooks()->tile.sign_in_blocked, std::string_view("credential_discarded"), hint, 1u, 0u);
}

namespace {
void ReleaseSmartcard(const TileSideHooks& tile, CpSmartcardResult& result) {
  if (tile.release_smartcard_result) {
    // An exception from the hook is swallowed so that the wipe below still runs. A hook that frees
    // the buffer itself must clear it in result, or it would be freed a second time.
    try {
      tile.release_smartcard_result(result);
    } catch (...) {
    }
  }
  // Whatever the tile module left behind is wiped and freed here.
  CpWipeParkedCredential(result);
}
}  // namespace

void TileAutomation::PublishSmartcardResult(const std::u16string& hint, const CpSmartcardResult& result) {
  CpSmartcardResult old;
  {
    std::lock_guard lk(sc_mu_);
    // The old credential is moved out under the lock and released after it, because
    // ReleaseSmartcard calls a hook, which might come back for sc_mu_.
    if (sc_parked_ && sc_.HasBuffer()) old = std::exchange(sc_, CpSmartcardResult{});
    sc_ = result;
    sc_hint_ = hint;
    sc_parked_ = true;
  }
  if (old.HasBuffer()) {
    Log("CpPublishSmartcardResult: freeing a %lu-byte credential that was never claimed",
        static_cast<unsigned long>(old.cs.cbSerialization));
    ReleaseSmartcard(Hooks()->tile, old);
  }
  Log("CpPublishSmartcardResult: credential parked for tile %ls (%lu bytes)", hint.c_str(),
      static_cast<unsigned long>(result.cs.cbSerialization));
}

bool TileAutomation::ClaimSmartcardResult(const std::u16string& hint, CpSmartcardResult* out) {
  if (out == nullptr) return false;
  {
    std::lock_guard lk(sc_mu_);
    // Same rule as for the other slot: the hint must match, and a successful claim empties the
    // slot and hands the buffer to the caller.
    if (!sc_parked_ || sc_hint_ != hint) return false;
    *out = std::exchange(sc_, CpSmartcardResult{});
    sc_hint_.clear();
    sc_parked_ = false;
  }
  Log("CpClaimSmartcardResult: tile %ls collected its credential", hint.c_str());
  return true;
}

void TileAutomation::DiscardSmartcardResult() {
  CpSmartcardResult old;
  {
    std::lock_guard lk(sc_mu_);
    old = std::exchange(sc_, CpSmartcardResult{});
    sc_hint_.clear();
    sc_parked_ = false;
  }
  // An empty slot does not bother the hook.
  if (old.HasBuffer()) ReleaseSmartcard(Hooks()->tile, old);
}

// ---- submission mark ----------------------------------------------------------------------------

void TileAutomation::NoteSubmissionStart() {
  const std::uint64_t now = Now();
  // 0 means "no submission", so a clock reading of 0 is stored as 1.
  submission_mark_ = now == 0 ? 1 : now;
}
void TileAutomation::NoteSubmissionEnd() { submission_mark_ = 0; }
bool TileAutomation::SubmissionInProgress() const {
  const std::uint64_t mark = submission_mark_.load();
  // The mark is read once, so an end arriving in between cannot turn the subtraction into one from
  // 0. After the window it lapses by itself, even if NoteSubmissionEnd is never called.
  return mark != 0 && Now() - mark < AUTO_SUBMISSION_WINDOW_MS;
}

// ---- process-wide -------------------------------------------------------------------------------

TileAutomation& TheTileAutomation() {
  // Kept for the life of the process: background threads and late callers
  // never find it gone.
  static TileAutomation* automation = new TileAutomation(DefaultTileAutomationHooks());
  return *automation;
}

// The functions from here on forward to the one process-wide instance, so their callers share the
// same selection, retry and parked state. The first call creates it with the default hooks.
void CpNoteSelection(const std::u16string& hint, const void* tile) { TheTileAutomation().NoteSelection(hint, tile); }
void CpNoteDeselection(const std::u16string& hint, const void* tile) {
  TheTileAutomation().NoteDeselection(hint, tile);
}
void CpNoteEnumeration() { TheTileAutomation().NoteEnumeration(); }
std::u16string CpCurrentSelection() { return TheTileAutomation().CurrentSelection(); }
bool CpSelectionWasMechanical() { return TheTileAutomation().SelectionWasMechanical(); }
std::int64_t CpSelectionSinceEnumerationMs() { return TheTileAutomation().SelectionSinceEnumerationMs(); }
bool CpTileStillSelected(const std::u16string& hint) { return TheTileAutomation().TileStillSelected(hint); }
bool CpUserOnOtherBadgeTile(const std::u16string& hint) { return TheTileAutomation().UserOnOtherBadgeTile(hint); }
AutoConnectDecision CpAutoConnectOnSelect(const std::u16string& hint, bool offers_connect, bool mechanical,
                                          bool record) {
  return TheTileAutomation().AutoConnectOnSelect(hint, offers_connect, mechanical, record);
}
void CpNoteUserChoseTile(const std::u16string& hint) { TheTileAutomation().NoteUserChoseTile(hint); }
bool CpUserChoseTile(const std::u16string& hint) { return TheTileAutomation().UserChoseTile(hint); }
CeremonyRetryArmResult CpCeremonyRetryArm(const std::u16string& hint, std::uint32_t auth_status, std::uint32_t hr,
                                          bool never_answered) {
  return TheTileAutomation().CeremonyRetryArm(hint, auth_status, hr, never_answered);
}
void CpCeremonyRetryReset(const std::u16string& hint) { TheTileAutomation().CeremonyRetryReset(hint); }
void CpForgetBadgeRetry(const std::u16string& hint) { TheTileAutomation().ForgetBadgeRetry(hint); }
void CpNoteReleaseOnDeselect(const std::u16string& hint, bool badge_on_tile) {
  TheTileAutomation().NoteReleaseOnDeselect(hint, badge_on_tile);
}
bool CpReleasedRecently(const std::u16string& hint) { return TheTileAutomation().ReleasedRecently(hint); }
bool CpUserCancelledRecently() { return TheTileAutomation().UserCancelledRecently(); }
void UserCancel(const std::u16string& hint) { TheTileAutomation().UserCancel(hint); }
void CpCardReadReturned(const std::u16string& hint) { TheTileAutomation().CardReadReturned(hint); }
void CpQueueClickAfterRelease(const std::u16string& hint) { TheTileAutomation().QueueClickAfterRelease(hint); }
void CpNoteOffSlot(const std::u16string& hint) { TheTileAutomation().NoteOffSlot(hint); }
void CpNoteOnSlot(const std::u16string& hint) { TheTileAutomation().NoteOnSlot(hint); }
void CpArmAutoFido(const std::u16string& hint, bool tap) { TheTileAutomation().ArmAutoFido(hint, tap); }
void CpClearAutoFido() { TheTileAutomation().ClearAutoFido(); }
bool CpIsNominatedOrIntent(const std::u16string& hint) { return TheTileAutomation().IsNominatedOrIntent(hint); }
std::u16string CpNominatedTile() { return TheTileAutomation().NominatedTile(); }
void CpArmFidoLogin(const std::u16string& hint) { TheTileAutomation().ArmFidoLogin(hint); }
bool CpFidoLoginArmed() { return TheTileAutomation().FidoLoginArmed(); }
std::u16string CpArmedFidoLoginTile() { return TheTileAutomation().ArmedFidoLoginTile(); }
bool CpIsArmedFidoLoginTile(const std::u16string& hint) { return TheTileAutomation().IsArmedFidoLoginTile(hint); }
void CpPublishAadResult(const std::u16string& hint, const CpAadResult& result) {
  TheTileAutomation().PublishAadResult(hint, result);
}
bool CpClaimAadResult(const std::u16string& hint, CpAadResult* out) {
  return TheTileAutomation().ClaimAadResult(hint, out);
}
void CpDiscardAadResult() { TheTileAutomation().DiscardAadResult(); }
void CpPublishSmartcardResult(const std::u16string& hint, const CpSmartcardResult& result) {
  TheTileAutomation().PublishSmartcardResult(hint, result);
}
bool CpClaimSmartcardResult(const std::u16string& hint, CpSmartcardResult* out) {
  return TheTileAutomation().ClaimSmartcardResult(hint, out);
}
void CpDiscardSmartcardResult() { TheTileAutomation().DiscardSmartcardResult(); }
// Start and end share a single mark and do not nest: one end clears it, however many starts came
// before.
void CpNoteSubmissionStart() { TheTileAutomation().NoteSubmissionStart(); }
void CpNoteSubmissionEnd() { TheTileAutomation().NoteSubmissionEnd(); }
bool CpSubmissionInProgress() { return TheTileAutomation().SubmissionInProgress(); }
void CpAutoConnectWatcherStart() { TheTileAutomation().StartWatcher(); }
void CpAutoConnectWatcherStop() { TheTileAutomation().StopWatcher(); }

}  // namespace talvenor::provider
