// The FIDO ceremony itself: binding, slot, session, nonce stage (with busy
// retries and the confirm pass), owner check, touch stage with re-arms, and
// the Negotiate lookup.
#include "provider/entra_fido_ceremony.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/sid.h"
#include "provider/cp_json.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

using platform::HRESULT;
using platform::fido_signin::Session;
using platform::fido_signin::SigninHelper;

namespace {

constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT_CODE = 258;

std::u16string FromNullable(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

unsigned long Hex(std::int32_t v) { return static_cast<unsigned long>(static_cast<std::uint32_t>(v)); }

}  // namespace

AadFidoCeremony::AadFidoCeremony() : AadFidoCeremony(Port{}) {}

AadFidoCeremony::AadFidoCeremony(Port port) : port_(std::move(port)) {
  if (!port_.bind) port_.bind = [] { return platform::fido_signin::BindSigninHelper(); };
  if (port_.lsa == nullptr) port_.lsa = &platform::lsa::system_lsa();
  if (!port_.tick_ms) port_.tick_ms = [] { return CpTickMs(); };
  if (!port_.wait) {
    port_.wait = [](core::WaitEvent& first, core::WaitEvent* second, std::uint32_t ms) {
      return core::wait_any(first, second, std::chrono::milliseconds(ms));
    };
  }
  if (port_.records == nullptr) port_.records = &TheCeremonyRecords();
  if (port_.slot == nullptr) port_.slot = &TheAadCeremonySlot();
  if (!port_.owner_check_mode) port_.owner_check_mode = [] { return CpReadAadFidoOwnerCheck(); };
  if (!port_.log) port_.log = [](const char* line) { CpLog("%s", line); };
}

// One pass of the ceremony: its state, and the steps over it.
struct AadFidoCeremony::Run_ {
  Port& port;
  AadUiCallback ui;
  void* ui_context;
  std::u16string owner_sid;
  std::u16string hint;
  std::uint32_t timeout_ms;

  AadFidoResult r;
  SigninHelper* lib = nullptr;
  core::WaitEvent* cancel = nullptr;
  std::shared_ptr<core::WaitEvent> session_event;
  Session session = nullptr;
  CeremonyRecord rec;
  std::uint64_t start = 0;
  std::uint64_t deadline = 0;
  bool record_armed = false;
  // Marks of the current correlation.
  bool cancelled = false;
  bool refused = false;
  bool timed_out = false;
  std::string stage;
  std::string cancel_by;
  RearmBudget budget;

  std::uint64_t Now() const { return port.tick_ms(); }
  std::int64_t Elapsed() const {
    const std::uint64_t now = Now();
    return now > rec.start ? static_cast<std::int64_t>(now - rec.start) : 0;
  }
  CeremonyRecords& records() const { return *port.records; }
  AadCeremonySlot& slot() const { return *port.slot; }

  void Log(const char* format, ...) const {
    char line[CP_LOG_LINE_BYTES];
    va_list args;
    va_start(args, format);
    CpFormatV(line, sizeof line, format, args);
    va_end(args);
    port.log(line);
  }

  void Ui(const std::u16string& text) const {
    if (ui != nullptr) ui(ui_context, text.c_str());
  }
  void UiText(int id) const { Ui(TruncateUnits(CpText(id), AAD_TEXT_UNITS - 1)); }
  void UiProgress(int id, int dots) const {
    static constexpr const char16_t* kSuffix[] = {u"", u" .", u" ..", u" ..."};
    Ui(TruncateUnits(std::u16string(CpText(id)) + kSuffix[dots % 4], AAD_TEXT_UNITS - 1));
  }

  // 0: the cancel event, 1: the session event, -1: time-out.
  int WaitSlice() { return port.wait(*cancel, session_event.get(), AAD_WAIT_SLICE_MS); }
  static std::uint32_t WaitCode(int w) { return w == 1 ? WAIT_OBJECT_0 : w == 0 ? WAIT_OBJECT_0 + 1 : WAIT_TIMEOUT_CODE; }

  void ReportPhase(std::string_view name, HRESULT hr, bool has_hr) {
    slot().SetPhase(AadPhaseNumber(name));
    records().ReportPhase(rec, name, hr, has_hr);
  }

  void FirstFailure(std::string_view where, std::int32_t code) {
    NoteFirstFailure(rec.context, where, code, static_cast<std::uint64_t>(Elapsed()));
  }

  // The GUID of the record's correlation id, handed to the library.
  platform::GUID CorrelationGuid() const {
    const std::optional<platform::GUID> guid = platform::parse_guid(std::u16string_view(rec.corr));
    return guid ? *guid : platform::GUID{};
  }

  void Finish(bool dump) {
    if (!record_armed) return;
    AadCeremonyOutcome o;
    o.ok = r.ok();
    o.hr = r.hr;
    o.auth_status = static_cast<std::uint32_t>(r.auth_status);
    o.cb = r.cb;
    o.got_buffer = r.got_buffer;
    o.never_answered = r.never_answered;
    o.cancelled = cancelled;
    o.refused = refused;
    o.timed_out = timed_out;
    o.stage = stage;
    o.cancel_by = cancel_by;
    o.subject_sid = r.sid_text;
    records().FinishAadCeremony(rec, o, dump);
  }

  void CloseSession() {
    if (session != nullptr) {
      lib->CloseFidoAuthenticationSession(session);
      session = nullptr;
    }
  }

  // Every exit after the slot: session, event, record, slot.
  AadFidoResult End() {
    CloseSession();
    session_event.reset();
    Finish(true);
    slot().Release();
    if (!r.ok()) WipeAadResultBuffer(r);
    return std::move(r);
  }

  AadFidoResult EndCancelled(const char* where_format, const char* where_stage) {
    r.badge_left = slot().BadgeLeftMarked();
    Log(where_format, r.badge_left ? " (the badge left the bridge)" : "");
    r.hr = AAD_HR_ABORTED;
    cancelled = true;
    stage = where_stage;
    cancel_by = r.badge_left ? std::string("badge_left") : slot().CancelReason();
    return End();
  }

  void TakePasskeySid(const void* info) {
    const auto* b = static_cast<const std::uint8_t*>(info);
    if (b[0] != 1) {
      Log("AadFidoLogon: nonce-stage info is not a SID (%02X %02X %02X %02X) - not read", b[0], b[1], b[2], b[3]);
      return;
    }
    const std::uint32_t length = 8u + 4u * b[1];
    if (length > AAD_SID_MAX_BYTES) {
      Log("AadFidoLogon: resolved SID is %lu bytes - not kept", static_cast<unsigned long>(length));
      return;
    }
    std::memcpy(r.sid, b, length);
    r.sid_length = length;
    std::u16string text;
    if (const std::optional<std::string> s = core::sid::binary_to_string(std::span<const std::uint8_t>(b, length))) {
      text = TruncateUnits(Utf8ToWide(*s), AAD_SID_TEXT_CHARS);
    }
    r.sid_text = text;
    Log("AadFidoLogon: passkey resolved to account SID %ls (%lu bytes)", text.empty() ? u"(unprintable)" : text.c_str(),
        static_cast<unsigned long>(length));
  }

  HRESULT OpenSession(const platform::GUID& guid) {
    std::weak_ptr<core::WaitEvent> weak = session_event;
    HRESULT hr = lib->StartFidoAuthenticationSession(
        [weak] {
          if (auto e = weak.lock()) e->set();
        },
        &guid, &session);
    Log("AadFidoLogon: StartFidoAuthenticationSession hr=0x%08lx session=%p", Hex(hr), session);
    return hr;
  }

  // A failed session start; the ceremony ends.
  AadFidoResult EndSessionFailed(HRESULT hr) {
    TimelineAdd(rec.context.timeline, "session_open", Elapsed(), hr);
    FirstFailure("session", hr);
    stage = "session";
    r.hr = hr < 0 ? hr : platform::E_FAIL;
    session = nullptr;
    return End();
  }

  AadFidoResult Go();
};

AadFidoResult AadFidoCeremony::Run_::Go() {
  start = Now();

  // Bind the sign-in library; without it the ceremony cannot start.
  const platform::fido_signin::Binding binding = port.bind();
  if (!binding.ok()) {
    if (binding.missing_export) Log("AadFidoLogon: aadauthhelper is missing an export");
    else Log("AadFidoLogon: LoadLibrary(aadauthhelper.dll) failed err=%lu", static_cast<unsigned long>(binding.load_error));
    r.hr = platform::E_NOINTERFACE;
    records().EmitSignInBlocked("helper_unavailable", hint, false, 0);
    return std::move(r);
  }
  lib = binding.helper;

  // Take the process-wide ceremony slot, cancelling and waiting out a running one.
  cancel = slot().Acquire(hint, [this](core::WaitEvent& idle, std::uint32_t ms) {
    return port.wait(idle, nullptr, ms) == 0;
  });
  if (cancel == nullptr) {
    r.hr = AAD_HR_BUSY;
    r.auth_status = AAD_HR_BUSY;
    Log("AadFidoLogon: refusing to start - another sign-in still owns the badge");
    records().EmitSignInBlocked("slot_busy", hint, false, 0);
    return std::move(r);
  }

  // Open the library session for this ceremony.
  UiText(CP_TEXT_STARTING_SIGN_IN);
  try {
    session_event = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::automatic);
  } catch (const std::bad_alloc&) {
    r.hr = platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_ENOUGH_MEMORY);
    records().EmitSignInBlocked("event_create_failed", hint, true,
                                static_cast<std::int32_t>(platform::ERROR_NOT_ENOUGH_MEMORY));
    slot().Release();
    return std::move(r);
  }
  rec.timeout_ms = static_cast<std::int32_t>(std::min<std::uint32_t>(timeout_ms, 0x7FFFFFFF));
  rec.owner_expected = !owner_sid.empty();
  records().BeginCeremonyRecord(hint, nullptr, rec, start);
  record_armed = true;
  TimelineAdd(rec.context.timeline, "slot_acquired", Elapsed());
  platform::GUID guid = CorrelationGuid();

  HRESULT hr = OpenSession(guid);
  if (hr < 0 || session == nullptr) return EndSessionFailed(hr);
  ReportPhase("session_open", hr, true);
  deadline = Now() + timeout_ms;

  // Nonce stage: fetch the server nonce, retrying while the library is busy.
  enum class NonceEnd { complete, not_confirmed, cancelled };
  NonceEnd end = NonceEnd::not_confirmed;
  std::uint32_t pass = 0;
  std::int32_t last_logged = 0x7FFFFFFF;
  while (Now() < deadline) {
    const int w = WaitSlice();
    if (w == 0) {
      end = NonceEnd::cancelled;
      break;
    }
    const bool fired = w == 1;
    std::int32_t status = 0;
    std::uint32_t retries = 0;
    const void* info = nullptr;
    std::int32_t force_pin = 0;
    const HRESULT shr = lib->GetFidoAuthenticationSessionStatus(session, &status, &retries, &info, &force_pin);
    ++pass;
    if (status != last_logged || pass % 5 == 0) {
      Log("AadFidoLogon: nonce pass %lu w=%lu Status hr=0x%08lx authStatus=0x%08lx retries=%lu devInfo=%p forcePin=%d",
          static_cast<unsigned long>(pass), static_cast<unsigned long>(WaitCode(w)), Hex(shr), Hex(status),
          static_cast<unsigned long>(retries), info, static_cast<int>(force_pin));
      last_logged = status;
    }
    if (shr < 0) break;  // not confirmed
    r.auth_status = status;
    if (status < 0 && status != AAD_STATUS_NOT_READY) {
      if (status == AAD_HR_BUSY && Now() + AAD_BUSY_MARGIN_MS < deadline) {
        // Busy retry: close, wait a second, reopen under a new correlation id.
        Log("AadFidoLogon: another ceremony holds the FIDO session - retrying in 1 s");
        UiText(CP_TEXT_WAITING_FOR_OTHER_SIGN_IN);
        ReportPhase("session_busy", status, true);
        CloseSession();
        if (port.wait(*cancel, nullptr, AAD_WAIT_SLICE_MS) == 0) {
          end = NonceEnd::cancelled;
          break;
        }
        stage = "session";
        FirstFailure("session", status);
        Finish(false);
        records().RenewCeremonyCorr(rec);
        guid = CorrelationGuid();
        stage.clear();
        cancel_by.clear();
        cancelled = refused = timed_out = false;
        hr = OpenSession(guid);
        if (hr < 0 || session == nullptr) return EndSessionFailed(hr);
        ReportPhase("session_open", hr, true);
        continue;
      }
      Log("AadFidoLogon: nonce stage failed authStatus=0x%08lx", Hex(status));
      r.hr = status;
      FirstFailure("session", status);
      stage = "session";
      return End();
    }
    if (fired && info != nullptr) {
      TakePasskeySid(info);
      end = NonceEnd::complete;
      break;
    }
    if (!fired || info != nullptr || status != 0) continue;

    // The event fired with status 0 and no account: one confirm pass.
    const int w2 = WaitSlice();
    if (w2 == 0) {
      end = NonceEnd::cancelled;
      break;
    }
    std::int32_t status2 = 0;
    const void* info2 = nullptr;
    const HRESULT hr2 = lib->GetFidoAuthenticationSessionStatus(session, &status2, &retries, &info2, &force_pin);
    if (hr2 >= 0 && info2 != nullptr && status2 >= 0) {
      Log("AadFidoLogon: account arrived on the confirm pass (w2=%lu)", static_cast<unsigned long>(WaitCode(w2)));
      TakePasskeySid(info2);
      r.auth_status = status2;
      end = NonceEnd::complete;
      break;
    }
    if (hr2 >= 0 && status2 < 0 && status2 != AAD_STATUS_NOT_READY) continue;
    Log("AadFidoLogon: nonce stage complete with NO local account for the passkey (w2=%lu st2=0x%08lx) - first "
        "sign-in on this PC? proceeding without the pre-touch account check",
        static_cast<unsigned long>(WaitCode(w2)), Hex(status2));
    end = NonceEnd::complete;
    break;
  }
  if (end == NonceEnd::cancelled) {
    return EndCancelled("AadFidoLogon: cancelled during the nonce stage%s - closing the session", "session");
  }
  Log("AadFidoLogon: nonce stage %s", end == NonceEnd::complete ? "complete" : "not confirmed");
  if (end == NonceEnd::complete) {
    TimelineAdd(rec.context.timeline, "account_resolved", Elapsed());
    rec.context.first_time_user = r.sid_text.empty();
  }

  // Owner check: compare the credential's account with the tile's, as the configured mode says.
  if (!owner_sid.empty()) {
    const std::uint32_t mode = port.owner_check_mode();
    const char* mode_name = mode == 0 ? "off" : mode == 1 ? "observe" : "enforce";
    if (mode == 0) {
      Log("AadFidoLogon: owner check off (tile owner %ls)", owner_sid.c_str());
      records().ReportOwnerCheck(rec, mode_name, "skipped", "allowed");
    } else if (r.sid_text.empty()) {
      Log("AadFidoLogon: owner check has no verdict - tile owner %ls, passkey resolved to no local account (first "
          "sign-in?)",
          owner_sid.c_str());
      records().ReportOwnerCheck(rec, mode_name, "no_owner", "allowed");
    } else if (EqualIgnoringCase(r.sid_text, owner_sid)) {
      Log("AadFidoLogon: owner check OK - passkey account matches the tile owner %ls", owner_sid.c_str());
      records().ReportOwnerCheck(rec, mode_name, "match", "allowed");
    } else if (mode == 1) {
      Log("AadFidoLogon: owner check MISMATCH - passkey resolves to %ls but the badge is assigned to %ls (observe "
          "mode, proceeding)",
          r.sid_text.c_str(), owner_sid.c_str());
      records().ReportOwnerCheck(rec, mode_name, "mismatch", "allowed");
    } else {
      Log("AadFidoLogon: owner check REFUSED - passkey resolves to %ls but the badge is assigned to %ls; not arming "
          "the touch",
          r.sid_text.c_str(), owner_sid.c_str());
      records().ReportOwnerCheck(rec, mode_name, "mismatch", "refused");
      r.hr = AAD_STATUS_OWNER_MISMATCH;
      r.auth_status = AAD_STATUS_OWNER_MISMATCH;
      FirstFailure("owner_check", AAD_STATUS_OWNER_MISMATCH);
      refused = true;
      stage = "owner_check";
      return End();
    }
  }

  // Assertion stage: wait for the badge touch, re-arming within the budget.
  UiText(CP_TEXT_CONTACTING_ORGANIZATION);
  HRESULT sign_hr = lib->StartSigningFidoClientData(session, 0);
  r.hr = sign_hr;
  Log("AadFidoLogon: StartSigningFidoClientData hr=0x%08lx", Hex(sign_hr));
  std::uint64_t arm_start = Now();
  ReportPhase("assertion_requested", sign_hr, true);
  if (!rec.context.assertion.set) rec.context.assertion = {static_cast<std::uint64_t>(Elapsed()), true};
  int progress_id = CP_TEXT_SCAN_FINGER_OR_PIN;
  int dots = 0;
  bool uv_shown = false;
  ReportPhase("uv_prompt", 0, false);
  budget = RearmBudget{};
  ArmTracker tracker;
  bool stale_logged = false;
  static constexpr const char* kKindText[] = {"transport yield/contention", "touch window lapsed",
                                              "no answer from the badge"};

  while (Now() < deadline) {
    const int w = WaitSlice();
    if (w == 0) return EndCancelled("AadFidoLogon: cancelled while waiting for the badge touch%s", "uv");
    const bool fired = w == 1;
    if (!fired && (Now() - arm_start >= AAD_PROMPT_DELAY_MS || uv_shown)) {
      if (!uv_shown) {
        uv_shown = true;
        UiProgress(progress_id, dots);
        TimelineAdd(rec.context.timeline, "uv_shown", Elapsed());
      } else {
        UiProgress(progress_id, ++dots);
      }
    }
    std::int32_t status = 0;
    std::uint32_t retries = 0;
    const void* info = nullptr;
    std::int32_t force_pin = 0;
    if (lib->GetFidoAuthenticationSessionStatus(session, &status, &retries, &info, &force_pin) < 0) break;
    r.auth_status = status;
    rec.context.pin_retries = static_cast<std::int32_t>(std::min<std::uint32_t>(retries, 0x7FFFFFFF));
    rec.context.force_pin = force_pin != 0;

    if (fired) {
      std::uint32_t cb = 0;
      void* buffer = nullptr;
      const HRESULT bhr = lib->GetSerializedAuthBuffer(session, 1, &cb, &buffer);
      if (bhr >= 0 && buffer != nullptr && cb > 0) {
        r.hr = platform::S_OK;
        r.buffer = buffer;
        r.cb = cb;
        r.got_buffer = true;
        Log("AadFidoLogon: GOT the logon buffer, %lu bytes", static_cast<unsigned long>(cb));
        UiText(CP_TEXT_BADGE_VERIFIED);
        ReportPhase("user_verified", 0, false);
        rec.context.verification = {static_cast<std::uint64_t>(Elapsed()), true};
        break;
      }
      if (buffer != nullptr) {
        // An empty buffer still belongs to us.
        platform::CoTaskMemFree(buffer);
      }
      if (bhr != AAD_STATUS_NOT_READY) {
        Log("AadFidoLogon: GetSerializedAuthBuffer hr=0x%08lx cb=%lu", Hex(bhr), static_cast<unsigned long>(cb));
      }
    }

    if (tracker.Ends(fired, status)) {
      const std::uint64_t elapsed = Now() - arm_start;
      const int kind = ClassifyArmEnd(status, elapsed);
      const int verdict = budget.Answer(kind);
      if (verdict >= 2) {
        r.never_answered = verdict == 3;
        Log("AadFidoLogon: arm ended after %llu ms status=0x%08lx - %s; giving up (%d total / %d backoff / %d "
            "no-answer left)%s",
            static_cast<unsigned long long>(elapsed), Hex(status), kKindText[kind], budget.total, budget.backoff,
            budget.no_answer,
            verdict == 3 ? " - the badge was asked and did not answer, not starting the sign-in over" : "");
        FirstFailure("uv", status);
        timed_out = true;
        stage = "uv";
        break;
      }
      if (verdict == 0) {
        Log("AadFidoLogon: arm ended after %llu ms status=0x%08lx - %s, re-arming (%d total left)",
            static_cast<unsigned long long>(elapsed), Hex(status), kKindText[kind], budget.total);
      } else {
        Log("AadFidoLogon: arm ended after %llu ms status=0x%08lx - %s, re-arming after %lu ms (%d total / %d "
            "backoff / %d no-answer left)",
            static_cast<unsigned long long>(elapsed), Hex(status), kKindText[kind],
            static_cast<unsigned long>(AAD_REARM_BACKOFF_MS), budget.total, budget.backoff, budget.no_answer);
        if (port.wait(*cancel, nullptr, AAD_REARM_BACKOFF_MS) == 0) {
          return EndCancelled("AadFidoLogon: cancelled during the re-arm gap%s", "uv");
        }
      }
      progress_id = CP_TEXT_NO_ANSWER_ASKING_AGAIN;
      dots = 0;
      UiProgress(progress_id, dots);
      session_event->try_wait();  // a signal of the old arm
      sign_hr = lib->StartSigningFidoClientData(session, 0);
      Log("AadFidoLogon: re-arm StartSigningFidoClientData hr=0x%08lx", Hex(sign_hr));
      TimelineAdd(rec.context.timeline, "rearm", Elapsed(), status);
      tracker.Rearm(status);
      stale_logged = false;
      arm_start = Now();
    } else if (IsArmEndStatus(status) && !stale_logged) {
      stale_logged = true;
      Log("AadFidoLogon: status 0x%08lx %llu ms after the re-arm is the previous arm's, not this one's - still "
          "waiting",
          Hex(status), static_cast<unsigned long long>(Now() - arm_start));
    }
  }

  // Finish: look up the Negotiate package and hand the credential over or wipe it.
  if (r.buffer == nullptr && budget.never_answered) r.never_answered = true;
  CloseSession();
  session_event.reset();
  if (r.buffer != nullptr && r.cb > 0) {
    const platform::lsa::PackageLookup lookup =
        port.lsa->lookup_authentication_package(platform::lsa::NEGOTIATE_PACKAGE_NAME);
    HRESULT lhr = platform::S_OK;
    if (lookup.connect_status != platform::lsa::STATUS_SUCCESS) {
      Log("AadFidoLogon: LsaConnectUntrusted NTSTATUS=0x%08lx", static_cast<unsigned long>(lookup.connect_status));
      lhr = platform::HRESULT_FROM_NT(lookup.connect_status);
    } else {
      Log("AadFidoLogon: LsaLookupAuthenticationPackage('Negotiate') NTSTATUS=0x%08lx id=%lu",
          static_cast<unsigned long>(lookup.lookup_status), static_cast<unsigned long>(lookup.package_id));
      if (lookup.lookup_status != platform::lsa::STATUS_SUCCESS) lhr = platform::HRESULT_FROM_NT(lookup.lookup_status);
    }
    r.package_id = lhr >= 0 ? lookup.package_id : 0;
    r.package_ok = lhr >= 0;
    if (lhr < 0) {
      Log("AadFidoLogon: had a VALID %lu-byte credential but the Negotiate lookup gave hr=0x%08lx pkg=%lu - refusing "
          "to submit",
          static_cast<unsigned long>(r.cb), Hex(lhr), static_cast<unsigned long>(r.package_id));
      WipeAadResultBuffer(r);
      r.hr = lhr;
      FirstFailure("package_lookup", lhr);
      stage = "package_lookup";
    }
  } else if (r.hr >= 0) {
    r.hr = platform::E_FAIL;
  }
  Log("AadFidoLogon: done hr=0x%08lx authStatus=0x%08lx cb=%lu pkg=%lu ok=%d", Hex(r.hr), Hex(r.auth_status),
      static_cast<unsigned long>(r.cb), static_cast<unsigned long>(r.package_id), r.ok() ? 1 : 0);
  if (r.ok()) {
    ReportPhase("credential_ready", r.hr, true);
  } else if (stage.empty()) {
    if (r.never_answered || Now() >= deadline) timed_out = true;
    stage = "uv";
    FirstFailure("uv", r.auth_status);
  }
  return End();
}

AadFidoResult AadFidoCeremony::Run(std::uint32_t timeout_ms, AadUiCallback ui_callback, void* ui_context,
                                   const char16_t* owner_sid, const char16_t* hint) {
  Run_ run{port_, ui_callback, ui_context, FromNullable(owner_sid), FromNullable(hint), timeout_ms};
  return run.Go();
}

AadFidoResult AadFidoLogon(std::uint32_t timeout_ms, AadUiCallback ui_callback, void* ui_context,
                           const char16_t* owner_sid, const char16_t* hint) {
  AadFidoCeremony ceremony;
  return ceremony.Run(timeout_ms, ui_callback, ui_context, owner_sid, hint);
}

}  // namespace talvenor::provider
