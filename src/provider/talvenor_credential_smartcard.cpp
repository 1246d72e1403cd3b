// The tile's smart-card thread: discovery, one re-link of a silent badge, the
// agent's card check, the ownership checks, parking and arming.
#include "provider/talvenor_credential_smartcard.h"

#include <atomic>
#include <mutex>

#include "provider/cp_decision_rules.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "provider/cp_loc.h"
#include "provider/provider_dll.h"

namespace talvenor::provider {

namespace {

using platform::HRESULT;

std::mutex g_sc_hooks_mu;  // guards g_sc_hooks
// A run copies this pointer once at its start, so a later replacement reaches only runs that begin
// after it. Null means the next Hooks() call builds the default set.
std::shared_ptr<const SmartcardTileHooks> g_sc_hooks;
// Raised before a thread is started and lowered as the last act of that thread, or by
// StartSmartcardLogon when the start fails.
std::atomic<long> g_sc_threads{0};

constexpr std::uint32_t SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002Cu;

// Leaves `sleep` and `records` unset on purpose: Pause then waits on the tile's cancel, and
// SmartcardRun falls back to TheCeremonyRecords().
std::shared_ptr<const SmartcardTileHooks> DefaultSmartcardHooks() {
  auto h = std::make_shared<SmartcardTileHooks>();
  h->discover = [](const char16_t* filter) { return DiscoverSerialized(filter); };
  h->timing = [] { return DiscoveryTimingSnapshot(); };
  h->clear_asleep_memo = [] { ClearAsleepMemo(); };
  h->clear_asleep_memo_before = [](std::uint64_t tick) { ClearAsleepMemoBefore(tick); };
  h->connect_state = [] { return TheDurerPipeClient().ConnectState(); };
  h->request_connect = [](const std::u16string& hint, std::uint32_t timeout_ms, bool start, bool relink) {
    return TheDurerPipeClient().RequestConnect(hint, timeout_ms, start, relink);
  };
  h->request_card_refresh = [](const std::u16string& hint, std::uint32_t scan, std::uint32_t seen, std::uint32_t step,
                               std::uint32_t err) {
    return TheDurerPipeClient().RequestCardRefresh(hint, scan, seen, step, err);
  };
  h->card_refresh_state = [] { return TheDurerPipeClient().CardRefreshState(); };
  h->usb_badge_reader = [](const std::u16string& hint) { return TheDurerPipeClient().HintIsUsb(hint); };
  h->container_of_another_badge = [](const std::u16string& hint, const std::u16string& container) {
    return TheDurerPipeClient().ContainerOwnedByOtherHint(hint, container);
  };
  h->logon_being_judged = [] { return CpSubmissionInProgress(); };
  h->consume_dev_card_cache_fault = [] { return CpDevCardCacheFaultStep(); };
  h->publish = [](const std::u16string& key, const CpSmartcardResult& parked) { CpPublishSmartcardResult(key, parked); };
  h->discard_parked = [] { CpDiscardSmartcardResult(); };
  h->arm = [](const std::u16string& key) { CpArmFidoLogin(key); };
  h->finish_user_cancel = [](const std::u16string& key) { CpCardReadReturned(key); };
  return h;
}

// Builds the defaults on first use, under the lock, which only creates the lambdas and calls none
// of them. The returned shared_ptr keeps the set alive for its holder even if
// SetSmartcardTileHooks swaps it meanwhile.
std::shared_ptr<const SmartcardTileHooks> Hooks() {
  std::lock_guard lock(g_sc_hooks_mu);
  if (!g_sc_hooks) g_sc_hooks = DefaultSmartcardHooks();
  return g_sc_hooks;
}

// Folds only a-z, independent of locale: "ab1" equals "AB1", while accented letters must match
// exactly.
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// One run of the tile's smart-card thread.
class SmartcardRun {
 public:
  // `records_` reads from `h_`, not from the `hooks` parameter, which has been moved from by then.
  // This relies on `h_` being declared before `records_`.
  SmartcardRun(CTalvenorCredential* tile, std::shared_ptr<const SmartcardTileHooks> hooks)
      : tile_(tile), h_(std::move(hooks)), records_(h_->records != nullptr ? *h_->records : TheCeremonyRecords()) {}

  void Go();

 private:
  // The ceremony's outcome fields.
  struct Outcome {
    bool ok = false;
    HRESULT hr = platform::E_FAIL;
    std::uint32_t size = 0;
    bool card_did_not_answer = false;
    bool cancelled = false;
    bool refused = false;
    std::string stage;
    std::string cancel_by;
    // Set by NoteMarks from the latest discovery and read by FailureStage, so NoteMarks has to run
    // before a failure is given its stage.
    bool card_reached = false;
  };

  std::uint64_t Now() const { return tile_->Now(); }
  std::int64_t Elapsed() { return static_cast<std::int64_t>(records_.CeremonyElapsed(rec_)); }
  void Show(int text) { tile_->ReportSmartcardStatus(CpText(text)); }
  // Returns a snapshot. Go takes a new one before each decision, because the connect slot can
  // change hands during a discovery or a wait.
  ConnectRecord Connect() const { return h_->connect_state ? h_->connect_state() : ConnectRecord{}; }
  bool Judged() const { return h_->logon_being_judged && h_->logon_being_judged(); }

  // A silent card, or one that left no trace of contact, fails at "card"; once the card was
  // reached the fault lies with "certificate". One container seen and no usable certificate, for
  // example, gives "certificate".
  const char* FailureStage(const SmartcardLogonResult& r) const {
    return r.cardDidNotAnswer || !out_.card_reached ? "card" : "certificate";
  }
  // The start time is taken before the read because the timing marks are offsets from it. Callers
  // free a credential held in `r` before calling this again, since the result is overwritten.
  void Discover(SmartcardLogonResult& r) {
    const std::int64_t t = Elapsed();
    r = h_->discover(filter_.empty() ? nullptr : filter_.c_str());
    NoteMarks(t, r);
  }
  // Turns the durations of the last discovery into points on the ceremony's timeline. With t=100,
  // resourceManagerMs=20 and connectMs=300, card_connect lands at 420; probeMs=50 and selectMs=30
  // then put card_probe at 500.
  void NoteMarks(std::int64_t t, const SmartcardLogonResult& r) {
    const DiscoveryTiming d = h_->timing();
    CeremonyTimeline& line = rec_.context.timeline;
    const std::int64_t base = t + d.resourceManagerMs + d.connectMs;
    TimelineAdd(line, "card_connect", base);
    TimelineAdd(line, "card_probe", base + d.probeMs + d.selectMs, d.probeStatusWord);
    // A certificate error is the more specific of the two, so it hides the scan error. If both are
    // 0, the failure below is noted with the result's own hr.
    const std::uint32_t code = d.certError != 0 ? d.certError : d.scanError;
    TimelineAdd(line, "card_scan", Elapsed(), static_cast<std::int32_t>(code));
    // Any single sign of contact is enough. This must be assigned before the FailureStage call
    // below, which reads it.
    out_.card_reached = d.probeStatusWord != 0 || d.selectSent != 0 || d.containersSeen != 0 || d.certStep != 0 ||
                        d.scanError != 0;
    if (!r.Usable()) {
      NoteFirstFailure(rec_.context, FailureStage(r), code != 0 ? static_cast<std::int32_t>(code) : r.hr,
                       static_cast<std::uint64_t>(Elapsed()));
    }
  }
  // Called again after each step that replaces the result, so that Finish reports the last attempt
  // and not the first.
  void NoteOutcome(const SmartcardLogonResult& r) {
    out_.ok = r.Usable();
    out_.hr = r.hr;
    out_.size = r.serializationSize;
    out_.card_did_not_answer = r.cardDidNotAnswer;
    out_.stage = out_.ok ? "" : FailureStage(r);
  }
  void NoteContainer(const SmartcardLogonResult& r) {
    if (!r.container.empty()) rec_.context.container = WideToUtf8(r.container);
  }
  // Closes the record opened by BeginCeremonyRecord. Each return from Go after that call passes
  // through here once; the two returns before it must not.
  void Finish() {
    records_.FinishCeremonyRecord(rec_, out_.ok, out_.hr, out_.size, out_.card_did_not_answer, out_.cancelled,
                                  out_.refused, out_.stage.c_str(), out_.cancel_by.c_str());
  }
  // Waits `ms` (the hook when set, else on the tile's cancel); true when the
  // tile was let go meanwhile.
  bool Pause(std::uint32_t ms) {
    if (h_->sleep) {
      h_->sleep(ms);
    } else {
      tile_->WaitSignInCancel(ms);
    }
    // Read after either kind of wait, so a test's `sleep` hook still notices that the tile was let
    // go.
    return tile_->SignInCancelled();
  }
  // LogonUI let the tile go: the result is dropped, nothing is parked, re-linked
  // or asked of the agent, and the run ends.
  void EndReleased(SmartcardLogonResult& r) {
    tile_->Log("SmartcardLogon: tile %ls was let go - sign-in ended, result dropped (ok=%d)", key_.c_str(),
               r.Usable() ? 1 : 0);
    FreeSmartcardResult(&r);
    out_.ok = false;
    out_.cancelled = true;
    out_.cancel_by = "tile_released";
    ClearDiscoveryPhase(&key_);
    Finish();
  }
  // A user cancel seen after the card read: the result is dropped and the
  // run ends (the caller has freed or discarded the credential).
  void EndCancelled() {
    out_.ok = false;
    out_.cancelled = true;
    out_.cancel_by = "user_cancel";
    ClearDiscoveryPhase(&key_);
    // Only a user cancel runs this hook; EndReleased leaves it out.
    if (h_->finish_user_cancel) h_->finish_user_cancel(key_);
    Finish();
  }

  // Not owned. The sign-in reference taken in StartSmartcardLogon keeps the tile alive until the
  // thread's Exit guard releases it.
  CTalvenorCredential* tile_;
  std::shared_ptr<const SmartcardTileHooks> h_;
  CeremonyRecords& records_;
  CeremonyRecord rec_;
  Outcome out_;
  std::u16string key_;
  // Empty means discovery gets a null filter; it is set only for a badge on USB.
  std::u16string filter_;
};

// Runs one sign-in from start to end on the tile's thread. It waits for a USB reader if needed,
// discovers, then may re-link a silent badge or have the agent check a card without a usable
// certificate, each followed by new reads. A usable result must then pass the ownership checks
// before it is parked and armed. Cancels are looked for after the long steps, because discovery
// itself is not interrupted here.
void SmartcardRun::Go() {
  // The reference point for AnotherBadgeChosenSince, so it is taken before any wait: a connect for
  // another badge requested from this tick on counts as a newer choice by the user.
  const std::uint64_t t_start = Now();
  key_ = tile_->TileKey();
  TakeDiscoveryCancelled(key_);  // a mark left from an earlier run

  // Checked before a ceremony record is opened, so this way out emits a blocked event instead of
  // calling Finish.
  if (Judged()) {
    tile_->Log("SmartcardLogon: a badge logon is being judged by Windows - not starting discovery on tile %ls",
               key_.c_str());
    records_.EmitSignInBlocked("slot_busy", key_, false, 0);
    ClearDiscoveryPhase(&key_);
    return;
  }
  SetDiscoveryPhase(key_, SC_PHASE_STARTED);
  Show(CP_TEXT_READING_CERTIFICATES);

  // A USB badge reads only its own reader, once that is up.
  bool usb = false;
  if (!key_.empty() && h_->usb_badge_reader) {
    auto [is_usb, reader] = h_->usb_badge_reader(key_);
    usb = is_usb;
    // One deadline for the whole wait: 15000 ms at 250 ms a poll gives about 60 looks. The loop
    // also ends early if the badge stops being reported as USB.
    const std::uint64_t until = Now() + SC_USB_READER_WAIT_MS;
    while (usb && reader.empty() && Now() < until) {
      if (Pause(SC_USB_READER_POLL_MS)) break;
      std::tie(usb, reader) = h_->usb_badge_reader(key_);
    }
    if (tile_->SignInCancelled()) {
      tile_->Log("SmartcardLogon: tile %ls was let go while its USB reader came up - not reading", key_.c_str());
      ClearDiscoveryPhase(&key_);
      return;
    }
    if (usb) {
      tile_->Log("SmartcardLogon: tile %ls is a badge on USB - reading only its own reader '%ls'", key_.c_str(),
                 reader.empty() ? u"(not up yet)" : reader.c_str());
      // If the reader never came up, the filter still gets a text. Left empty, it would become a
      // null filter in Discover, and the read would no longer be restricted to this badge's own
      // reader.
      filter_ = reader.empty() ? std::u16string(u"(usb badge reader not up)") : reader;
    }
  }

  SetDiscoveryPhase(key_, SC_PHASE_DISCOVERING);
  ConnectRecord cs = Connect();
  // Only a completed, successful connect with a known tick outdates earlier asleep memos; a
  // disconnect's result says nothing about a card being awake.
  if (cs.result_known && cs.ok && !cs.is_disconnect && cs.result_at != 0 && h_->clear_asleep_memo_before) {
    h_->clear_asleep_memo_before(cs.result_at);
  }

  // Has to come before the first Discover, which measures its times against this record and writes
  // its marks into it.
  records_.BeginCeremonyRecord(key_, "smartcard", rec_);
  SmartcardLogonResult r;
  // A credential still held here is wiped and freed on every way out.
  struct FreeOnExit {
    // A reference, so it frees whatever `r` holds at the time of return, including the result of a
    // later Discover. Code that hands the buffer on must therefore clear the pointer in `r` first.
    SmartcardLogonResult& r;
    ~FreeOnExit() { FreeSmartcardResult(&r); }
  } const free_on_exit{r};
  Discover(r);
  NoteOutcome(r);

  // A silent card: re-link the badge once.
  cs = Connect();
  // Judged on a fresh record, since discovery may have taken long. A re-link would disturb a
  // connect in progress, a disconnect, a badge chosen later, or a logon Windows is still judging.
  const bool relink_possible = !cs.pending && !cs.is_disconnect &&
                               !AnotherBadgeChosenSince(cs.hint_id, cs.started, key_, t_start) && !Judged();
  if (!r.Usable() && r.cardDidNotAnswer) {
    if (usb) {
      tile_->Log("SmartcardLogon: the USB badge's card did not answer (%ls) - nothing to re-link", r.reason.c_str());
    } else if (!key_.empty() && !relink_possible) {
      tile_->Log("SmartcardLogon: the card did not answer, but the connect slot is busy or another badge's now (hint "
                 "%ls, active=%d, disconnecting=%d) - not re-linking",
                 cs.hint_id.c_str(), cs.pending ? 1 : 0, cs.is_disconnect ? 1 : 0);
    } else if (!key_.empty()) {
      tile_->Log("SmartcardLogon: the card did not answer (%ls) - re-linking the badge once and trying again",
                 r.reason.c_str());
      FreeSmartcardResult(&r);
      Show(CP_TEXT_CONNECTING);
      // The return value is not used; the loop below learns the outcome from the connect record.
      if (h_->request_connect) h_->request_connect(key_, 0, true, true);
      bool done = false;
      const std::uint64_t until = Now() + SC_RELINK_WAIT_MS;
      while (Now() < until) {
        if (Pause(SC_CONNECT_POLL_MS)) break;
        const ConnectRecord c = Connect();
        // The slot now belongs to another badge or is being disconnected, so no result for this
        // badge is to be expected and `done` stays false.
        if (c.hint_id != key_ || c.is_disconnect) break;
        if (c.result_known) {
          done = c.ok;
          break;
        }
      }
      tile_->Log("SmartcardLogon: re-link %s", done ? "done" : "did not complete");
      // Here 0 stands for success and 1 for failure, the reverse of the "card_refresh" mark
      // further down.
      TimelineAdd(rec_.context.timeline, "relink", Elapsed(), done ? 0 : 1);
      if (h_->clear_asleep_memo) h_->clear_asleep_memo();
      if (done) {
        Show(CP_TEXT_READING_CERTIFICATES);
        if (!Pause(500)) Discover(r);
        // A second read is made only if the card is still silent, not for a certificate problem.
        // One re-link thus leads to at most two reads, after pauses of 500 and 1500 ms.
        if (!tile_->SignInCancelled() && !r.Usable() && r.cardDidNotAnswer) {
          FreeSmartcardResult(&r);
          if (!Pause(1500)) {
            if (h_->clear_asleep_memo) h_->clear_asleep_memo();
            Discover(r);
          }
        }
        NoteOutcome(r);
        tile_->Log("SmartcardLogon: after the re-link the card %s", r.Usable() ? "answered" : "still did not answer");
      } else {
        // The earlier result was freed before the re-link, so a new one is built. Its
        // cardDidNotAnswer keeps the agent's card check below from running, and its reason is the
        // text the tile shows at the end.
        r = SmartcardLogonResult{};
        r.hr = platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_FOUND);
        r.reason = u"the badge is not answering";
        r.cardDidNotAnswer = true;
        NoteOutcome(r);
      }
    }
  }

  // Tested before the user's cancel mark, so a release wins if both happened. A mark left behind
  // is cleared at the start of the next run for the same key.
  if (tile_->SignInCancelled()) {
    EndReleased(r);
    return;
  }
  if (TakeDiscoveryCancelled(key_)) {
    tile_->Log("SmartcardLogon: tile %ls was cancelled during discovery - dropping the result (ok=%d)", key_.c_str(),
               r.Usable() ? 1 : 0);
    if (r.cardDidNotAnswer && h_->clear_asleep_memo) h_->clear_asleep_memo();
    FreeSmartcardResult(&r);
    EndCancelled();
    return;
  }

  DiscoveryTiming d = h_->timing();
  std::uint32_t scan_error = d.scanError, seen = d.containersSeen, step = d.certStep, cert_error = d.certError;
  // The hook comes last in the condition because calling it uses up the fault; a discovery that
  // failed by itself leaves it in place.
  if (r.Usable() && h_->consume_dev_card_cache_fault && h_->consume_dev_card_cache_fault()) {
    tile_->Log("SmartcardLogon: DEV FAULT - treating this discovery as '1 container, cert step 3 err 0x8010002C'");
    FreeSmartcardResult(&r);
    r = SmartcardLogonResult{};
    r.hr = platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_FOUND);
    r.reason = u"no container with a usable certificate";
    // These local copies are replaced to match the simulated failure, so the card check below sees
    // it in the same way as a real one.
    scan_error = 0;
    seen = 1;
    step = 3;
    cert_error = SCARD_E_NO_SUCH_CERTIFICATE;
    NoteOutcome(r);
    NoteFirstFailure(rec_.context, "certificate", static_cast<std::int32_t>(SCARD_E_NO_SUCH_CERTIFICATE),
                     static_cast<std::uint64_t>(Elapsed()));
  }

  // The agent checks a card in which Windows finds no usable certificate.
  cs = Connect();
  CardScanOutcome scan{scan_error, seen, step, cert_error};
  // request_card_refresh stands last because it acts: it is reached only when every other
  // condition holds, and the block is entered only if it returns true. Silent cards and USB badges
  // are left out, as is a slot that is busy or has gone to another badge.
  if (!r.Usable() && !r.cardDidNotAnswer && !key_.empty() && !usb && WindowsFindsNoCertificate(scan) &&
      !cs.pending && !cs.is_disconnect && !AnotherBadgeChosenSince(cs.hint_id, cs.started, key_, t_start) &&
      !Judged() && h_->request_card_refresh && h_->request_card_refresh(key_, scan_error, seen, step, cert_error)) {
    tile_->Log("SmartcardLogon: Windows finds no usable certificate (scan 0x%08lX, %u container(s), cert step %u err "
               "0x%08lX) - asking the agent to check the card itself",
               static_cast<unsigned long>(scan_error), seen, step, static_cast<unsigned long>(cert_error));
    CardRefreshRecord c;
    const std::uint64_t until = Now() + SC_CARD_CHECK_WAIT_MS;
    // At most 12000 ms at 100 ms a poll, so about 120 looks.
    while (Now() < until) {
      if (Pause(SC_CONNECT_POLL_MS)) break;
      c = h_->card_refresh_state ? h_->card_refresh_state() : CardRefreshRecord{};
      if (c.hint_id != key_ || c.result_known) break;
    }
    const bool refreshed = c.result_known && c.refreshed;
    const std::u16string outcome = refreshed ? u"found Windows wrong - the badge has a new card identity, reading it again"
                                   : c.result_known ? c.outcome
                                                    : u"did not answer in time";
    tile_->Log("SmartcardLogon: card check %ls", outcome.c_str());
    TimelineAdd(rec_.context.timeline, "card_refresh", Elapsed(), refreshed ? 1 : 0);
    // The hint is compared again because the loop also ends when the record has passed to another
    // badge, whose refresh says nothing about this card.
    if (refreshed && c.hint_id == key_ && !tile_->SignInCancelled()) {
      rec_.context.card_refreshed = true;
      FreeSmartcardResult(&r);
      Show(CP_TEXT_READING_CERTIFICATES);
      if (!Pause(1500)) {
        if (h_->clear_asleep_memo) h_->clear_asleep_memo();
        Discover(r);
      }
      // Unlike after a re-link, any unusable result earns the second read, whether the card was
      // silent or not. The pauses are 1500 ms and then 2000 ms.
      if (!tile_->SignInCancelled() && !r.Usable()) {
        FreeSmartcardResult(&r);
        if (!Pause(2000)) {
          if (h_->clear_asleep_memo) h_->clear_asleep_memo();
          Discover(r);
        }
      }
      NoteOutcome(r);
      tile_->Log("SmartcardLogon: under the new card identity discovery %s",
                 r.Usable() ? "succeeded" : "still found nothing");
    }
    // Checked a second time because the wait and the new reads give the user many more seconds in
    // which to cancel.
    if (TakeDiscoveryCancelled(key_)) {
      tile_->Log("SmartcardLogon: tile %ls was cancelled during the card check - dropping the result (ok=%d)",
                 key_.c_str(), r.Usable() ? 1 : 0);
      FreeSmartcardResult(&r);
      EndCancelled();
      return;
    }
  }

  if (tile_->SignInCancelled()) {
    EndReleased(r);
    return;
  }
  bool wrong_card = false, not_served = false, moved_on = false;
  if (r.Usable()) {
    cs = Connect();
    // Compares by the container itself, so it catches another badge's card even when the connect
    // record still names this tile.
    wrong_card = h_->container_of_another_badge && h_->container_of_another_badge(key_, r.container);
    // Has no time limit: a slot that was already serving another badge before this run began
    // counts too. USB badges are exempt because they are read through their own reader.
    not_served = !usb && cs.result_known && cs.ok && !cs.is_disconnect && !cs.hint_id.empty() && !key_.empty() &&
                 !EqualIgnoringCase(cs.hint_id, key_);
    // Needs no finished connect; choosing another badge is enough. With t_start=5000, a request
    // for another badge at 4000 does not count, while one at 5000 or 6000 does.
    moved_on = !cs.is_disconnect && !key_.empty() && AnotherBadgeChosenSince(cs.hint_id, cs.started, key_, t_start);
  }
  if (wrong_card || not_served || moved_on) {
    tile_->Log("SmartcardLogon: DISCARDING the credential for tile %ls (upn=%ls container=%ls) -- caught by: %s. The "
               "bridge's reader lags a slot change by seconds, so submitting this would fail as NO_KEY_CONTAINER or "
               "SMARTCARD_SUBSYSTEM_FAILURE against whichever Badge is actually behind it.",
               key_.c_str(), r.upn.c_str(), r.container.c_str(),
               wrong_card   ? "wrong_card (this container is another Badge's)"
               : not_served ? "not_served (another Badge has taken the slot)"
                            : "moved_on (another Badge was chosen during this sign-in)");
    out_.ok = false;
    out_.hr = platform::HRESULT_FROM_WIN32(platform::ERROR_INVALID_STATE);
    out_.size = 0;
    NoteContainer(r);
    out_.stage = "wrong_card";
    // The first two are failures of the card, noted with 1 for wrong_card (which wins if both
    // hold) and 2 for not_served. A change of mind by the user is recorded as a cancel instead.
    if (wrong_card || not_served) {
      NoteFirstFailure(rec_.context, "wrong_card", wrong_card ? 1 : 2, static_cast<std::uint64_t>(Elapsed()));
    } else {
      out_.cancelled = true;
      out_.cancel_by = "preempted";
    }
    FreeSmartcardResult(&r);
    Show(CP_TEXT_READER_TAKEN);
    ClearDiscoveryPhase(&key_);
    cs = Connect();
    // Decides whether this tile may ask for the slot back. If the other badge was connected at
    // 4000 and this run began at 5000, the request goes out; if the user chose it at 6000, that
    // choice stands.
    const bool chosen = AnotherBadgeChosenSince(cs.hint_id, cs.started, key_, t_start);
    if (key_.empty() || cs.is_disconnect || !chosen) {
      if (!key_.empty() && Judged()) {
        tile_->Log("SmartcardLogon: not re-linking tile %ls - a badge logon is being judged by Windows", key_.c_str());
      } else if (!key_.empty()) {
        tile_->Log("SmartcardLogon: asking the agent to put tile %ls back on the served slot, so the retry we just "
                   "advised can actually work",
                   key_.c_str());
        if (h_->request_connect) h_->request_connect(key_, 0, true, false);
      }
    } else {
      tile_->Log("SmartcardLogon: not re-linking tile %ls - the user chose %ls since this sign-in began", key_.c_str(),
                 cs.hint_id.c_str());
    }
  } else if (r.Usable()) {
    SetDiscoveryPhase(key_, SC_PHASE_PARKED);
    Show(CP_TEXT_BADGE_VERIFIED);
    NoteContainer(r);
    TimelineAdd(rec_.context.timeline, "credential_ready", Elapsed(), 0);
    out_.ok = true;
    out_.hr = 0;
    out_.size = r.serializationSize;
    out_.stage.clear();
    CpSmartcardResult parked;
    parked.cs.ulAuthenticationPackage = r.authPackage;
    parked.cs.cbSerialization = r.serializationSize;
    // Copies the pointer, not the bytes. Both structs name the same buffer until `r` lets go of it
    // below; without that step `free_on_exit` would wipe and free the credential that was just
    // parked.
    parked.cs.rgbSerialization = r.serialization;
    parked.hr = r.hr;
    parked.upn = r.upn;
    parked.common_name = r.displayName;
    parked.container = r.container;
    parked.reason = r.reason;
    r.serialization = nullptr;  // the parking slot owns it now
    r.serializationSize = 0;
    if (h_->publish) {
      h_->publish(key_, parked);
    } else {
      // With nobody to take the buffer, it is wiped here, since `r` no longer refers to it.
      CpWipeParkedCredential(parked);
    }
    // Catches a cancel that arrived after the last check. The credential has left `r` by now, so
    // it has to be removed through discard_parked and not through FreeSmartcardResult.
    if (TakeDiscoveryCancelled(key_)) {
      tile_->Log("SmartcardLogon: tile %ls was cancelled as its credential was parked - discarding it, not arming",
                 key_.c_str());
      out_.stage = "credential";
      if (h_->discard_parked) h_->discard_parked();
      EndCancelled();
      return;
    }
    SetDiscoveryPhase(key_, SC_PHASE_ARMED);
    // Comes after publish, so that the credential is already parked when the login is armed. The
    // phase stays at SC_PHASE_ARMED after the run; only the paths without a credential clear it.
    if (h_->arm) h_->arm(key_);
  } else {
    tile_->Log("SmartcardLogon: no credential for tile %ls (%ls)", key_.c_str(), r.reason.c_str());
    if (r.reason.empty()) Show(CP_TEXT_SIGN_IN_DID_NOT_COMPLETE);
    else tile_->ReportSmartcardStatus(r.reason.c_str());
    FreeSmartcardResult(&r);
    ClearDiscoveryPhase(&key_);
  }
  Finish();
}

void SmartcardLogonThread(CTalvenorCredential* tile) {
  // Every exit, an exception's included, frees the tile's slot and gives the tile back.
  struct Exit {
    // Declared before `run`, so the run is destroyed while the tile is still referenced. The order
    // inside matters too: the running flag is cleared before the reference goes, because the tile
    // may not outlive it, and the count drops last, so a count of 0 means the tiles were given
    // back.
    CTalvenorCredential* tile;
    ~Exit() {
      tile->smartcard_running_.exchange(0);
      tile->ReleaseSignInRef();
      --g_sc_threads;
    }
  } const exit{tile};
  SmartcardRun run(tile, Hooks());
  run.Go();
}

}  // namespace

// Works on a copy, so the caller's object stays as it was. Null hooks store null, which makes
// Hooks() rebuild the defaults. `sleep` and `records` are not filled, as their absence has a
// meaning of its own.
void SetSmartcardTileHooks(std::shared_ptr<const SmartcardTileHooks> hooks) {
  std::shared_ptr<const SmartcardTileHooks> next;
  if (hooks) {
    // Members left empty take the process-wide operation.
    auto filled = std::make_shared<SmartcardTileHooks>(*hooks);
    const std::shared_ptr<const SmartcardTileHooks> d = DefaultSmartcardHooks();
    auto fill = [](auto& member, const auto& fallback) {
      if (!member) member = fallback;
    };
    fill(filled->discover, d->discover);
    fill(filled->timing, d->timing);
    fill(filled->clear_asleep_memo, d->clear_asleep_memo);
    fill(filled->clear_asleep_memo_before, d->clear_asleep_memo_before);
    fill(filled->connect_state, d->connect_state);
    fill(filled->request_connect, d->request_connect);
    fill(filled->request_card_refresh, d->request_card_refresh);
    fill(filled->card_refresh_state, d->card_refresh_state);
    fill(filled->usb_badge_reader, d->usb_badge_reader);
    fill(filled->container_of_another_badge, d->container_of_another_badge);
    fill(filled->logon_being_judged, d->logon_being_judged);
    fill(filled->consume_dev_card_cache_fault, d->consume_dev_card_cache_fault);
    fill(filled->publish, d->publish);
    fill(filled->discard_parked, d->discard_parked);
    fill(filled->arm, d->arm);
    fill(filled->finish_user_cancel, d->finish_user_cancel);
    next = std::move(filled);
  }
  std::lock_guard lock(g_sc_hooks_mu);
  g_sc_hooks = std::move(next);
}

long SmartcardThreadsRunning() { return g_sc_threads.load(); }

// The comparison is exact and includes the tick itself: with since=5000, a record for another hint
// started at 5000 gives true, and one at 4999 false. An empty record hint never counts.
bool AnotherBadgeChosenSince(const std::u16string& record_hint, std::uint64_t record_start,
                             const std::u16string& hint, std::uint64_t since) {
  return !record_hint.empty() && record_hint != hint && record_start >= since;
}

// Returns true only if this call started a thread. The exchange from 0 to 1 lets just one of
// several simultaneous callers through, which keeps a tile to one run at a time.
bool CTalvenorCredential::StartSmartcardLogon() {
  std::int32_t idle = 0;
  if (!smartcard_running_.compare_exchange_strong(idle, 1)) {
    Log("SmartcardLogon: discovery already running on this tile");
    return false;
  }
  // Reference and count are taken before the start because the new thread may finish, and give
  // both back, before StartLibraryThread returns.
  AddSignInRef();
  ++g_sc_threads;
  // The library owns the thread: counted until joined; the tile's release cancels its waits.
  if (!StartLibraryThread(std::string(SC_SIGN_IN_THREAD_NAME), [this] { SmartcardLogonThread(this); })) {
    // The thread's Exit guard never ran, so everything it would have undone is undone here.
    --g_sc_threads;
    ReleaseSignInRef();
    smartcard_running_.store(0);
    // A thread that cannot start is out of resources: GetLastError's 8.
    Log("SmartcardLogon: CreateThread failed (%lu)", static_cast<unsigned long>(platform::ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  return true;
}

void CTalvenorCredential::ReportSmartcardStatus(const char16_t* text) {
  if (text == nullptr) return;
  Log("SmartcardLogon[ui]: %ls", text);
  ShowStatusLine(text);
}

}  // namespace talvenor::provider
