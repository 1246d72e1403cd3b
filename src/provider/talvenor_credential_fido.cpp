// The tile's FIDO worker: starting an attempt (with preemption), the worker
// thread, and the progress texts it shows on the tile.
#include "provider/talvenor_credential_fido.h"

#include <mutex>

#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_credential_smartcard.h"

namespace talvenor::provider {

namespace {

std::mutex g_worker_hooks_mu;  // guards g_worker_hooks
std::shared_ptr<const FidoWorkerHooks> g_worker_hooks;
std::atomic<long> g_workers{0};

std::shared_ptr<const FidoWorkerHooks> DefaultWorkerHooks() {
  auto h = std::make_shared<FidoWorkerHooks>();
  h->ceremony = [](std::uint32_t timeout_ms, AadUiCallback ui, void* context, const char16_t* owner_sid,
                   const char16_t* hint) { return AadFidoLogon(timeout_ms, ui, context, owner_sid, hint); };
  h->park = [](const std::u16string& key, const CpAadResult& parked) { CpPublishAadResult(key, parked); };
  h->arm = [](const std::u16string& key) { CpArmFidoLogin(key); };
  h->retry_forget = [](const std::u16string& hint) { CpForgetBadgeRetry(hint); };
  h->retry = [](const std::u16string& hint, std::uint32_t auth_status, std::uint32_t hr, bool never_answered) {
    return CpCeremonyRetryArm(hint, auth_status, hr, never_answered);
  };
  h->mark_failure = [](const std::u16string& hint) { CpMarkAadFailure(hint); };
  h->owned_by = [](const std::u16string& hint) { return CpAadCeremonyOwnedBy(hint); };
  h->has_owner = [] { return CpAadCeremonyHasOwner(); };
  h->cancel = [](const char* reason) {
    CpSetAadCancelReason(reason != nullptr ? reason : "");
    CpCancelAadCeremony();
  };
  h->failure_text = [](const AadFidoResult& r) {
    char16_t text[AAD_TEXT_UNITS];
    AadFailureText(r, text, AAD_TEXT_UNITS);
    return std::u16string(text);
  };
  return h;  // no sleep: a settle step waits on the tile's cancel
}

std::shared_ptr<const FidoWorkerHooks> WorkerHooks() {
  std::lock_guard lock(g_worker_hooks_mu);
  if (!g_worker_hooks) g_worker_hooks = DefaultWorkerHooks();
  return g_worker_hooks;
}

// Whether the process's ceremony is this tile's (as its progress texts are).
bool CeremonyIsTiles(CTalvenorCredential* tile, const FidoWorkerHooks& hooks) {
  const std::u16string hint = tile->SnapshotHint().hint_id;
  return hooks.has_owner() ? !hint.empty() && hooks.owned_by(hint) : tile->running_fido_generation_.load() != 0;
}

void UiCallback(void* context, const char16_t* text) {
  auto* tile = static_cast<CTalvenorCredential*>(context);
  // A tile let go before its ceremony was under way: cancel it now that it runs.
  if (tile != nullptr && tile->SignInCancelled()) {
    const std::shared_ptr<const FidoWorkerHooks> hooks = WorkerHooks();
    if (CeremonyIsTiles(tile, *hooks)) hooks->cancel("tile_released");
  }
  ReportAadUiText(tile, text);
}

// One settle step: the hook when set (tests), else a wait on the tile's cancel.
void SettleStep(CTalvenorCredential* tile, const FidoWorkerHooks& hooks) {
  if (hooks.sleep) {
    hooks.sleep(FIDO_SETTLE_STEP_MS);
  } else {
    tile->WaitSignInCancel(FIDO_SETTLE_STEP_MS);
  }
}

// The worker's body: settle, ceremony, park or report, release.
void FidoCeremonyThread(CTalvenorCredential* tile, std::int32_t generation) {
  // Every exit, an exception's included, leaves the running generation to a
  // newer attempt and gives the tile back.
  auto stop_running = [tile, generation] {
    std::int32_t mine = generation;
    tile->running_fido_generation_.compare_exchange_strong(mine, 0);
  };
  struct Exit {
    CTalvenorCredential* tile;
    std::int32_t generation;
    ~Exit() {
      std::int32_t mine = generation;
      tile->running_fido_generation_.compare_exchange_strong(mine, 0);
      tile->ReleaseSignInRef();
      --g_workers;
    }
  } const exit{tile, generation};
  const std::shared_ptr<const FidoWorkerHooks> hooks = WorkerHooks();

  const std::uint64_t began = tile->Now();
  const std::int32_t settle = tile->settle_delay_ms_.exchange(0);
  if (settle > 0) {
    while (tile->Now() < began + static_cast<std::uint64_t>(settle)) {
      SettleStep(tile, *hooks);
      if (tile->SignInCancelled()) {
        tile->Log("AadFidoLogon: auto-start abandoned - the tile was let go during the settle grace");
        return;
      }
      if (!tile->IsSelected()) {
        tile->Log("AadFidoLogon: auto-start abandoned - the tile lost the selection during the settle grace");
        return;
      }
    }
  }

  if (tile->SignInCancelled()) {
    tile->Log("AadFidoLogon: the tile was let go before its ceremony began - not starting it");
    return;
  }
  const std::u16string sid = TruncateUnits(tile->HintSid(), CRED_SID_CHARS);
  const std::u16string hint = TruncateUnits(tile->SnapshotHint().hint_id, CRED_HINT_ID_CHARS);
  AadFidoResult r = hooks->ceremony(FIDO_WORKER_CEREMONY_MS, &UiCallback, tile, sid.empty() ? nullptr : sid.c_str(),
                                    hint.empty() ? nullptr : hint.c_str());
  // A credential the worker still holds is wiped on every way out.
  struct Wipe {
    AadFidoResult& r;
    ~Wipe() { WipeAadResultBuffer(r); }
  } const wipe{r};
  if (r.ok()) {
    const std::u16string key = tile->TileKey();
    CpAadResult parked;
    parked.cs.ulAuthenticationPackage = r.package_id;
    parked.cs.cbSerialization = r.cb;
    parked.cs.rgbSerialization = static_cast<BYTE*>(r.buffer);
    parked.hr = r.hr;
    parked.auth_status = static_cast<std::uint32_t>(r.auth_status);
    parked.package_found = r.package_ok;
    parked.sid = r.sid_text;
    r.buffer = nullptr;  // the parking slot owns it now
    r.cb = 0;
    hooks->park(key, parked);
    hooks->arm(key);
    if (!hint.empty()) hooks->retry_forget(hint);
  } else if (tile->SignInCancelled()) {
    WipeAadResultBuffer(r);
    tile->Log("AadFidoLogon: the tile was let go - sign-in ended (hr=0x%08lx), nothing reported or retried",
              static_cast<unsigned long>(static_cast<std::uint32_t>(r.hr)));
  } else {
    WipeAadResultBuffer(r);  // a result that is not ok carries none; never leak one
    std::u16string text = TruncateUnits(hooks->failure_text(r), AAD_TEXT_UNITS - 1);
    tile->Log("AadFidoLogon: attempt failed hr=0x%08lx authStatus=0x%08lx - '%ls'",
              static_cast<unsigned long>(static_cast<std::uint32_t>(r.hr)),
              static_cast<unsigned long>(static_cast<std::uint32_t>(r.auth_status)), text.c_str());
    CeremonyRetryArmResult decision;
    if (!hint.empty()) {
      decision = hooks->retry(hint, static_cast<std::uint32_t>(r.auth_status), static_cast<std::uint32_t>(r.hr),
                              r.never_answered);
    }
    if (decision.armed) {
      char tail[32];
      std::snprintf(tail, sizeof tail, " (%u/%u)", decision.attempt, decision.of);
      text = CpText(CP_TEXT_SIGN_IN_FAILED_RETRYING);
      for (const char* p = tail; *p != '\0'; ++p) text.push_back(static_cast<char16_t>(*p));
      text = TruncateUnits(text, AAD_TEXT_UNITS - 1);
    }
    if (tile->running_fido_generation_.load() == generation) {
      ReportAadUiText(tile, text.c_str());
      const bool plain_cancel = r.hr == AAD_HR_ABORTED && !r.badge_left;
      if (!hint.empty() && !plain_cancel) hooks->mark_failure(hint);
      if (decision.armed) tile->status_hold_until_.store(tile->Now() + decision.delay_ms);
    } else {
      tile->Log("AadFidoLogon: not reporting '%ls' - a newer ceremony (gen %ld) owns this tile now", text.c_str(),
                static_cast<long>(tile->running_fido_generation_.load()));
    }
  }
  stop_running();
  tile->RefreshLink();
}

}  // namespace

void SetFidoWorkerHooks(std::shared_ptr<const FidoWorkerHooks> hooks) {
  std::shared_ptr<const FidoWorkerHooks> next;
  if (hooks) {
    // Members left empty take the process-wide operation.
    auto filled = std::make_shared<FidoWorkerHooks>(*hooks);
    const std::shared_ptr<const FidoWorkerHooks> d = DefaultWorkerHooks();
    auto fill = [](auto& member, const auto& fallback) {
      if (!member) member = fallback;
    };
    fill(filled->ceremony, d->ceremony);
    fill(filled->park, d->park);
    fill(filled->arm, d->arm);
    fill(filled->retry_forget, d->retry_forget);
    fill(filled->retry, d->retry);
    fill(filled->mark_failure, d->mark_failure);
    fill(filled->owned_by, d->owned_by);
    fill(filled->has_owner, d->has_owner);
    fill(filled->cancel, d->cancel);
    fill(filled->failure_text, d->failure_text);
    next = std::move(filled);
  }
  std::lock_guard lock(g_worker_hooks_mu);
  g_worker_hooks = std::move(next);
}

long FidoWorkersRunning() { return g_workers.load(); }

bool CTalvenorCredential::StartFidoCeremony(bool preempt) {
  const std::int32_t generation = ++fido_generation_counter_;
  std::int32_t running = 0;
  if (!running_fido_generation_.compare_exchange_strong(running, generation)) {
    const std::uint64_t start = fido_start_tick_.load();
    const std::uint64_t now = Now();
    const std::uint64_t age = now > start ? now - start : 0;
    if (!preempt || age < FIDO_PREEMPT_MIN_AGE_MS) {
      Log("AadFidoLogon: a sign-in is already running on this tile (%llu ms, preempt=%d) - leaving it",
          static_cast<unsigned long long>(age), preempt ? 1 : 0);
      return false;
    }
    Log("AadFidoLogon: re-click after %llu ms - preempting the running sign-in", static_cast<unsigned long long>(age));
    WorkerHooks()->cancel("preempted");
    running_fido_generation_.store(generation);
  }
  fido_start_tick_.store(Now());

  auto give_back = [&] {
    std::int32_t mine = generation;
    running_fido_generation_.compare_exchange_strong(mine, 0);
  };
  AddSignInRef();
  ++g_workers;
  // The library owns the thread: counted until joined; the tile's release cancels it.
  if (!StartLibraryThread(std::string(FIDO_WORKER_THREAD_NAME),
                          [this, generation] { FidoCeremonyThread(this, generation); })) {
    --g_workers;
    give_back();
    ReleaseSignInRef();
    // A thread that cannot start is out of resources: GetLastError's 8.
    Log("AadFidoLogon: CreateThread failed err=%lu", static_cast<unsigned long>(platform::ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  return true;
}

void CTalvenorCredential::CancelFidoForRelease() {
  if (running_fido_generation_.load() == 0) return;
  const std::shared_ptr<const FidoWorkerHooks> hooks = WorkerHooks();
  // The ceremony is the process's one: only this tile's is cancelled.
  if (!CeremonyIsTiles(this, *hooks)) return;
  hooks->cancel("tile_released");
}

void ReportAadUiText(CTalvenorCredential* tile, const char16_t* text) {
  if (tile == nullptr || text == nullptr) return;
  const std::shared_ptr<const FidoWorkerHooks> hooks = WorkerHooks();
  const std::u16string hint = tile->SnapshotHint().hint_id;
  const bool owned_here = !hint.empty() && hooks->owned_by(hint);
  const bool shown = hooks->has_owner() ? owned_here : tile->running_fido_generation_.load() != 0;
  if (!shown) {
    tile->Log("AadFidoLogon[ui]: DROPPED '%ls' - this tile no longer owns the ceremony (it was re-pointed at another "
              "badge)",
              text);
    return;
  }
  tile->Log("AadFidoLogon[ui]: %ls", text);
  tile->ShowStatusLine(text);
}

CredentialHooks TileSignInHooks() {
  CredentialHooks h;
  h.aad_phase_for = [](const std::u16string& hint) { return CpAadCeremonyPhaseFor(hint); };
  h.aad_owned_by = [](const std::u16string& hint) { return CpAadCeremonyOwnedBy(hint); };
  h.aad_in_flight = [] { return CpAadCeremonyInFlight(); };
  h.cancel_aad = [](const char* reason) {
    CpSetAadCancelReason(reason != nullptr ? reason : "");
    CpCancelAadCeremony();
  };
  h.aad_failed_recently = [](const std::u16string& hint, std::uint64_t within_ms) {
    return CpAadFailedRecently(hint, within_ms);
  };
  h.clear_aad_failure = [](const std::u16string& hint) { CpClearAadFailure(hint); };
  h.discovery_phase_of = [](const std::u16string& key) { return DiscoveryPhaseOf(key); };
  h.clear_discovery_phase = [](const std::u16string& key) { ClearDiscoveryPhase(&key); };
  h.trigger_removal_policy = [] { return TriggerRemovalPolicy(); };
  h.start_fido = [](CTalvenorCredential& tile, bool preempt) { return tile.StartFidoCeremony(preempt); };
  h.start_smartcard = [](CTalvenorCredential& tile) { return tile.StartSmartcardLogon(); };
  h.report_smartcard_status = [](CTalvenorCredential& tile, const std::u16string& text) {
    tile.ReportSmartcardStatus(text.c_str());
  };
  return h;
}

TileSideHooks TileAutomationSignInSide() {
  TileSideHooks t;
  t.ceremony_in_flight = [] { return CpAadCeremonyInFlight(); };
  t.ceremony_on = [](const std::u16string& hint) { return CpAadCeremonyOwnedBy(hint); };
  t.ceremony_phase = [](const std::u16string& hint) { return CpAadCeremonyPhaseFor(hint); };
  t.cancel_ceremony = [](const std::u16string& hint, std::string_view reason) {
    if (!CpAadCeremonyOwnedBy(hint)) return;
    CpSetAadCancelReason(reason);
    CpCancelAadCeremony();
  };
  t.end_ceremony_badge_left = [](const std::u16string& hint) { return CpAadBadgeLeft(hint); };
  t.card_phase_and_cancel = [](const std::u16string& hint) {
    const int phase = DiscoveryPhaseOf(hint);
    MarkDiscoveryCancelled(hint);
    return phase;
  };
  t.note_ceremony_trigger = [](const std::u16string& hint, std::string_view trigger, std::string_view by,
                               std::uint32_t attempt, std::uint32_t of, const std::u16string& corr) {
    const std::string kind(trigger);
    const std::string who(by);
    CpNoteSignInTrigger(hint, kind.c_str(), who.c_str(), static_cast<std::int32_t>(attempt),
                        static_cast<std::int32_t>(of), corr);
  };
  t.ceremony_correlation = [](const std::u16string& hint, std::uint64_t within_ms) {
    return CpCurrentCeremonyCorr(hint, within_ms).first;
  };
  t.sign_in_blocked = [](std::string_view reason, const std::u16string& hint, std::uint32_t,
                         std::uint32_t code) {
    EmitSignInBlocked(reason, hint, code != 0, static_cast<std::int32_t>(code));
  };
  return t;
}

}  // namespace talvenor::provider
