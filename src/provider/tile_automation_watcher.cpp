// Tile selection automation: the AutoConnect watcher thread and its timed
// steps (connect retry, ConnectAfterRelease, tile-art refresh, AutoFido,
// ceremony retry, BadgeDrop, BadgeRelease, AutoConnect).
#include <algorithm>
#include <utility>

#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/hook_call.h"
#include "provider/provider_dll.h"
#include "provider/tile_automation.h"

namespace talvenor::provider {

namespace {

// The connect request every automatic connect makes: default time-out, tap, no relink.
bool RequestConnect(const AgentRequestHooks& agent, const std::u16string& hint) {
  return AskHook(agent.request_connect, false, hint, 0u, true, false);
}

}  // namespace

// ---- the thread ---------------------------------------------------------------------------------

void TileAutomation::StartWatcher() {
  std::vector<core::NamedThread> ended;
  bool started = false;
  {
    // The latch, the generation and the thread change together under watch_mu_,
    // so a racing stop always takes the thread this start made, and no thread is
    // ever joined under the lock its watcher waits on.
    std::lock_guard lk(watch_mu_);
    if (started_.load()) return;
    // Earlier watchers end on their own once their generation is over.
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      if (!it->is_alive() && it->tid() != core::current_tid()) {
        ended.push_back(std::move(*it));
        it = lingering_.erase(it);
      } else {
        ++it;
      }
    }
    // A stop moves the thread out; this only keeps a stray one from being joined here.
    if (thread_.joinable()) lingering_.push_back(std::move(thread_));
    const std::uint64_t generation = generation_;
    try {
      thread_ = core::NamedThread(std::string(AUTO_WATCHER_THREAD_NAME), [this, generation] {
        RunLibraryThreadBody(AUTO_WATCHER_THREAD_NAME, [&] { WatcherBody(generation); });
      });
    } catch (const std::exception&) {
      thread_ = core::NamedThread();
    }
    started = thread_.joinable();
    started_ = started;
  }
  for (core::NamedThread& t : ended) t.join();
  if (!started) {
    Log("AutoConnect: could not start the watcher thread (err=%lu)", 1ul);
    return;
  }
  Log("AutoConnect: watching tile selection (settle %lu ms)", static_cast<unsigned long>(AUTO_SETTLE_MS));
}

void TileAutomation::StopWatcher() {
  core::NamedThread thread;
  {
    std::lock_guard lk(watch_mu_);
    if (!started_.load()) return;
    started_ = false;
    ++generation_;
    thread = std::move(thread_);
  }
  watch_cv_.notify_all();
  // Joined outside watch_mu_: the watcher takes it to see its generation end.
  if (thread.joinable()) {
    if (thread.tid() == core::current_tid() || !thread.join_for(AUTO_WATCHER_STOP_WAIT)) {
      std::lock_guard lk(watch_mu_);
      lingering_.push_back(std::move(thread));
    }
  }
  ClearAutoFido();
  {
    std::unique_lock lk(auto_mu_);
    pending_.clear();
    pending_since_ = 0;
    connect_retry_due_ = 0;
    attempts_ = 0;
    queued_click_.clear();
    click_deadline_ = 0;
    budget_hint_.clear();
    budget_spent_ = 0;
    retry_hint_.clear();
    retry_due_ = 0;
  }
  {
    std::unique_lock lk(sel_mu_);
    memo_hint_.clear();
    memo_tile_ = nullptr;
    deselected_hint_.clear();
    deselected_tick_ = 0;
  }
  Log("AutoConnect: watcher stopped");
}

std::uint64_t TileAutomation::WaitMs() const {
  std::uint64_t since = 0;
  {
    std::shared_lock lk(auto_mu_);
    since = pending_.empty() ? 0 : pending_since_;
  }
  if (since == 0) return AUTO_WATCH_TICK_MS;
  const std::uint64_t now = Now();
  const std::uint64_t due = since + AUTO_SETTLE_MS;
  const std::uint64_t left = due > now ? due - now : 0;
  return std::clamp<std::uint64_t>(left, 1, AUTO_WATCH_TICK_MS);
}

void TileAutomation::WatcherBody(std::uint64_t generation) {
  DllThreadScope keep_loaded;
  for (;;) {
    const std::uint64_t wait = WaitMs();
    {
      std::unique_lock lk(watch_mu_);
      if (watch_cv_.wait_for(lk, std::chrono::milliseconds(wait), [&] { return generation_ != generation; })) return;
    }
    Tick();
  }
}

void TileAutomation::Tick() {
  ConnectRetryCheck();
  ConnectAfterRelease();
  TileArtRefresh();
  AutoFido();
  CeremonyRetryCheck();
  BadgeDrop();
  BadgeRelease();
  AutoConnectStep();
}

// ---- AutoConnect ----------------------------------------------------------------------------------

void TileAutomation::AutoConnectStep() {
  const std::uint64_t now = Now();
  {
    std::unique_lock lk(auto_mu_);
    if (connect_retry_due_ != 0 && now >= connect_retry_due_) {
      connect_retry_due_ = 0;
      if (!last_target_.empty()) {
        pending_ = last_target_;
        pending_since_ = now > AUTO_SETTLE_MS ? now - AUTO_SETTLE_MS : 1;
        last_connect_tick_ = 0;
      }
    }
  }
  if (Connect().pending) return;
  auto h = Hooks();
  std::u16string taken;
  if (KnobAutoConnect()) {
    {
      std::unique_lock lk(auto_mu_);
      if (!pending_.empty() && pending_since_ != 0 && now - pending_since_ >= AUTO_SETTLE_MS) {
        const bool debounced = pending_ == last_target_ && last_connect_tick_ != 0 &&
                               now - last_connect_tick_ < AUTO_SAME_TARGET_DEBOUNCE_MS;
        if (!debounced) {
          if (pending_ != last_target_) {
            attempts_ = 0;
            gave_up_ = false;
          }
          ++attempts_;
          last_target_ = pending_;
          last_connect_tick_ = now;
          taken = pending_;
        }
        pending_since_ = 0;
      }
    }
    if (taken.empty()) return;
    Log("AutoConnect: tile %ls stayed selected - connecting it", taken.c_str());
    RequestConnect(h->agent, taken);
    return;
  }
  {
    std::unique_lock lk(auto_mu_);
    if (pending_.empty() || pending_since_ == 0) return;
    pending_since_ = 0;
    taken = pending_;
  }
  Log("AutoConnect: not connecting %ls - AutoConnectOnSelect is off (the Connect link still works); intent dropped "
      "without spending a connect attempt",
      taken.c_str());
}

void TileAutomation::ConnectRetryCheck() {
  const ConnectRecord record = Connect();
  if (!record.result_known || record.hint_id.empty()) return;
  const std::u16string& hint = record.hint_id;
  if (record.ok) {
    std::unique_lock lk(auto_mu_);
    if (hint == last_target_) attempts_ = 0;
    return;
  }
  if (record.is_disconnect || !ConnectErrorRetryable(record.error_code)) {
    {
      std::unique_lock lk(auto_mu_);
      if (not_retryable_reported_ == record.started) return;
      not_retryable_reported_ = record.started;
    }
    if (record.is_disconnect) {
      Log("AutoConnect: the failed action was a disconnect - not retrying it as a connect");
    } else {
      Log("AutoConnect: connect failed with code %lu - not retryable", static_cast<unsigned long>(record.error_code));
    }
    return;
  }
  if (!TileStillSelected(hint)) return;
  const std::uint64_t now = Now();
  bool armed = false;
  bool give_up = false;
  std::uint32_t attempts = 0;
  {
    std::unique_lock lk(auto_mu_);
    const bool target = hint == last_target_;
    attempts = attempts_;
    if (target && attempts_ < AUTO_CONNECT_ATTEMPTS && pending_since_ == 0 && connect_retry_due_ == 0) {
      connect_retry_due_ = now + attempts_ * AUTO_CONNECT_RETRY_STEP_MS;
      if (connect_retry_due_ == 0) connect_retry_due_ = 1;
      armed = true;
    } else if (target && attempts_ >= AUTO_CONNECT_ATTEMPTS && !gave_up_) {
      gave_up_ = true;
      give_up = true;
    }
  }
  auto h = Hooks();
  if (give_up) {
    Log("AutoConnect: giving up after %lu attempts (code %lu) - the Connect link is still there",
        static_cast<unsigned long>(attempts), static_cast<unsigned long>(record.error_code));
    CallHook(h->tile.sign_in_blocked, std::string_view("connect_gave_up"), hint, 1u, record.error_code);
  }
  if (armed) {
    Log("AutoConnect: connect failed (code %lu), tile still selected - retry %lu of %lu armed",
        static_cast<unsigned long>(record.error_code), static_cast<unsigned long>(attempts + 1),
        static_cast<unsigned long>(AUTO_CONNECT_ATTEMPTS));
    CallHook(h->tile.note_ceremony_trigger, hint, std::string_view("connect_retry"), std::string_view("provider"), 0u, 0u,
         std::u16string());
    std::u16string text(CpText(CP_TEXT_CONNECT_FAILED_RETRYING));
    for (char c : " (" + std::to_string(attempts + 1) + "/" + std::to_string(AUTO_CONNECT_ATTEMPTS) + ")") {
      text.push_back(static_cast<char16_t>(c));
    }
    const std::uint64_t hold = std::max<std::uint64_t>(attempts * AUTO_CONNECT_RETRY_STEP_MS, AUTO_CONNECT_RETRY_STEP_MS);
    CallHook(h->live.show_status, hint, text, hold);
  }
}

// ---- ConnectAfterRelease -------------------------------------------------------------------------

void TileAutomation::ConnectAfterRelease() {
  std::u16string hint;
  std::uint64_t deadline = 0;
  {
    std::shared_lock lk(auto_mu_);
    if (queued_click_.empty()) return;
    hint = queued_click_;
    deadline = click_deadline_;
  }
  const ConnectRecord record = Connect();
  const std::uint64_t now = Now();
  const bool past = now > deadline;
  const bool release_of_hint = record.is_disconnect && record.hint_id == hint;
  if (record.pending && release_of_hint && !past) return;
  {
    std::unique_lock lk(auto_mu_);
    if (queued_click_ == hint) {
      queued_click_.clear();
      click_deadline_ = 0;
    }
  }
  if (record.pending && release_of_hint) {
    Log("ConnectAfterRelease: the release of %ls never answered - dropping the queued click", hint.c_str());
    return;
  }
  if (!release_of_hint) {
    Log("ConnectAfterRelease: the connect slot has moved on since the click on %ls - dropping it", hint.c_str());
    return;
  }
  if (!TileStillSelected(hint)) {
    Log("ConnectAfterRelease: the user has left %ls's tile - dropping the queued click", hint.c_str());
    return;
  }
  Log("ConnectAfterRelease: the release of %ls answered (ok=%d) - connecting it for the click that waited",
      hint.c_str(), record.ok ? 1 : 0);
  auto h = Hooks();
  CallHook(h->tile.note_ceremony_trigger, hint, std::string_view("connect_click"), std::string_view("user"), 1u, 0u,
       std::u16string());
  RequestConnect(h->agent, hint);
}

// ---- tile art -------------------------------------------------------------------------------------

void TileAutomation::TileArtRefresh() {
  auto h = Hooks();
  const std::uint32_t mode = AskHook(h->knobs.tile_art, 0u);
  const std::uint32_t last = last_tile_art_.exchange(mode);
  if (mode == 0 && last == 0) return;
  const std::uint32_t step = mode != 0 ? AskHook(h->knobs.tile_art_step_ms, 500u) : 0;
  CallHook(h->live.tile_art_broadcast, mode, step);
}

// ---- AutoFido -------------------------------------------------------------------------------------

void TileAutomation::AutoFido() {
  std::u16string hint;
  bool tap = false;
  std::uint64_t give_up = 0;
  std::uint64_t next = 0;
  {
    std::shared_lock lk(auto_mu_);
    if (intent_.empty()) return;
    hint = intent_;
    tap = intent_tap_;
    give_up = intent_give_up_;
    next = intent_next_;
  }
  auto h = Hooks();
  const std::uint64_t now = Now();
  const bool due = now >= next;
  const bool expired = give_up < now;
  if (AskHook(h->knobs.method_is_piv, false) && !tap) {
    Log("AutoFido: smartcard mode - the bridge connected this badge, nobody asked; not starting a sign-in (PIV has no "
        "touch to confirm it)");
    ClearAutoFido();
    return;
  }
  if (!KnobAutoConnect()) {
    Log("AutoFido: AutoConnectOnSelect is off - dropping the auto-start intent, nothing has confirmed which badge "
        "holds handle 0 (the Login with Badge link still works)");
    ClearAutoFido();
    return;
  }
  if (expired) {
    Log("AutoFido: gave up starting the sign-in within %lu ms - the Login with Badge button is still there",
        static_cast<unsigned long>(AUTO_FIDO_GIVE_UP_MS));
    ClearAutoFido();
    return;
  }
  if (!due) return;
  auto retry_later = [&] {
    std::unique_lock lk(auto_mu_);
    if (intent_ == hint) intent_next_ = now + AUTO_FIDO_REATTEMPT_MS;
  };
  if (CurrentSelection() == hint) {
    const int code = AskHook(h->live.start_aad_fido_for_hint, 2, hint, tap);
    if (code == 0) {
      Log("AutoFido: sign-in started");
      ClearAutoFido();
    } else if (code == 1 || code == 3) {
      ClearAutoFido();
    } else {
      retry_later();
    }
    return;
  }
  if (UserOnOtherBadgeTile(hint)) {
    Log("AutoFido: user is on another badge tile - not overriding their selection");
  } else if (!nominated_latch_.exchange(true)) {
    {
      std::unique_lock lk(sel_mu_);
      nominated_ = hint;
    }
    CallHook(h->live.request_re_enumeration);
    Log("AutoFido: badge connected but its tile is not selected - nominating it so LogonUI selects it (no click "
        "needed)");
  }
  retry_later();
}

// ---- ceremony retry -------------------------------------------------------------------------------

void TileAutomation::CeremonyRetryCheck() {
  const std::uint64_t now = Now();
  std::u16string hint;
  {
    std::shared_lock lk(auto_mu_);
    if (retry_hint_.empty() || retry_due_ == 0 || now < retry_due_) return;
    hint = retry_hint_;
  }
  auto h = Hooks();
  const bool on_tile = TileStillSelected(hint);
  const bool user_chose = UserChoseTile(hint);
  const bool auto_start = KnobAutoStart();
  const bool running = AskHook(h->tile.ceremony_in_flight, false);
  if (!running && auto_start && user_chose && on_tile) {
    {
      std::unique_lock lk(auto_mu_);
      retry_hint_.clear();
      retry_due_ = 0;
      pending_ = hint;
      pending_since_ = now > AUTO_SETTLE_MS ? now - AUTO_SETTLE_MS : 1;
      last_target_ = hint;
      last_connect_tick_ = 0;
      attempts_ = 0;
      connect_retry_due_ = 0;
      gave_up_ = false;
    }
    Log("CeremonyRetry: re-running the connect + sign-in for the selected tile");
    return;
  }
  Log("CeremonyRetry: dropping the armed retry (onTile=%d userChose=%d autoStart=%d alreadyRunning=%d)",
      on_tile ? 1 : 0, user_chose ? 1 : 0, auto_start ? 1 : 0, running ? 1 : 0);
  std::unique_lock lk(auto_mu_);
  if (retry_hint_ == hint) {
    retry_hint_.clear();
    retry_due_ = 0;
  }
}

// ---- BadgeDrop ------------------------------------------------------------------------------------

void TileAutomation::BadgeDrop() {
  std::u16string hint;
  std::uint64_t since = 0;
  {
    std::shared_lock lk(auto_mu_);
    if (off_slot_.empty()) return;
    hint = off_slot_;
    since = off_slot_tick_;
  }
  auto h = Hooks();
  const std::uint64_t now = Now();
  const std::uint64_t off = now - since;
  auto clear_memo = [&] {
    std::unique_lock lk(auto_mu_);
    if (off_slot_ == hint && off_slot_tick_ == since) {
      off_slot_.clear();
      off_slot_tick_ = 0;
    }
  };
  if (!AskHook(h->tile.ceremony_on, false, hint)) {
    if (off >= AUTO_OFF_SLOT_GRACE_MS) clear_memo();
    return;
  }
  const int phase = AskHook(h->tile.ceremony_phase, 0, hint);
  if (phase == 4 || phase == 5 || off < AUTO_OFF_SLOT_GRACE_MS) return;
  const ConnectRecord record = Connect();
  if (record.pending && record.hint_id == hint) return;
  clear_memo();
  if (!AskHook(h->tile.end_ceremony_badge_left, false, hint)) return;
  Log("BadgeDrop: %ls left the served slot %llu ms ago during phase %d - sign-in ended, not retried", hint.c_str(),
      static_cast<unsigned long long>(off), phase);
  const std::u16string corr = AskHook(h->tile.ceremony_correlation, std::u16string(), hint, AUTO_CEREMONY_CORRELATION_MS);
  CpJson data = CpJson::Object();
  data.Set("off_slot_ms", CpJson::Number(static_cast<double>(off)));
  data.Set("phase", CpJson::Number(phase));
  Emit(2, "badge_link_lost", corr, hint, std::move(data));
}

// ---- BadgeRelease ---------------------------------------------------------------------------------

void TileAutomation::BadgeRelease() {
  const std::uint64_t now = Now();
  std::u16string hint;
  {
    std::unique_lock lk(auto_mu_);
    if (pending_release_.empty() || now < release_due_) return;
    hint = std::exchange(pending_release_, u"");
    release_due_ = 0;
  }
  if (FidoLoginArmed()) {
    Log("BadgeRelease: not releasing - a sign-in is being submitted");
    return;
  }
  auto h = Hooks();
  if (AskHook(h->tile.ceremony_on, false, hint)) {
    Log("BadgeRelease: cancelling the ceremony still running on this badge");
    CallHook(h->tile.cancel_ceremony, hint, std::string_view("user_deselect"));
  }
  ForgetBadgeRetry(hint);
  const ConnectRecord record = Connect();
  if (record.pending && record.hint_id == hint) CallHook(h->agent.cancel_connect);
  {
    std::unique_lock lk(auto_mu_);
    released_ = hint;
    release_tick_ = now == 0 ? 1 : now;
  }
  Log("BadgeRelease: the screen moved to another provider - disconnecting %ls", hint.c_str());
  CpJson data = CpJson::Object();
  data.Set("reason", CpJson::String("foreign_tile"));
  Emit(2, "badge_released", u"", hint, std::move(data));
  CallHook(h->agent.request_disconnect, hint);
}

}  // namespace talvenor::provider
