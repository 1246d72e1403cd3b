// The tile's answer to GetSerialization (a parked FIDO or smart-card
// credential, the hand-over, the legacy bridge user) and its ReportResult.
#include <cstring>

#include "provider/cp_decision_rules.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/logon_package.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_credential.h"

namespace talvenor::provider {

using platform::CPGSR_NO_CREDENTIAL_FINISHED;
using platform::CPGSR_NO_CREDENTIAL_NOT_FINISHED;
using platform::CPGSR_RETURN_CREDENTIAL_FINISHED;
using platform::CPSI_ERROR;
using platform::CPSI_NONE;
using platform::CPSI_WARNING;
using platform::CoTaskMemFree;
using platform::E_INVALIDARG;
using platform::S_OK;
using platform::SHStrDupW;

namespace {

void SetText(platform::LPWSTR* out, const char16_t* text) {
  if (out == nullptr) return;
  CoTaskMemFree(*out);
  *out = nullptr;
  SHStrDupW(text, out);
}

std::u16string ClipName(const std::u16string& text) {
  return text.substr(0, std::min(text.size(), CRED_BRIDGE_NAME_CHARS));
}

}  // namespace

HRESULT CTalvenorCredential::GetSerialization(platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                              platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                              platform::LPWSTR* status_text,
                                              platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) {
  Debug(u"GetSerialization()\n");
  Record(CP_CALL_GET_SERIALIZATION, -1);
  if (response == nullptr || serialization == nullptr) return E_INVALIDARG;
  // An out parameter: whatever it holds on entry is not ours to free.
  if (status_text != nullptr) *status_text = nullptr;
  const HintSnapshot snap = SnapshotHint();
  const std::u16string key = TileKey();
  const CpLogonMethod method = hooks_->logon_method ? hooks_->logon_method() : CpLogonMethod::None;

  // A parked FIDO sign-in, finished or failed.
  TileAadResult aad;
  if (method == CpLogonMethod::EntraFido && hooks_->claim_aad && hooks_->claim_aad(key, &aad)) {
    if (hooks_->arm_login) hooks_->arm_login(u"");
    std::u16string corr;
    std::uint64_t age = 0;
    if (hooks_->current_ceremony_corr && !snap.hint_id.empty()) {
      std::tie(corr, age) = hooks_->current_ceremony_corr(snap.hint_id, CRED_CEREMONY_CORR_MS);
    }
    if (aad.Ok()) {
      serialization->ulAuthenticationPackage = aad.package;
      serialization->clsidCredentialProvider = CLSID_TalvenorProvider;
      serialization->cbSerialization = aad.size;
      serialization->rgbSerialization = aad.buffer;
      *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        identity_ = SignInIdentity{};
        identity_.key = hint_tile_ ? key : std::u16string();
        identity_.sid = aad.sid;
        last_kind_ = CRED_KIND_FIDO;
      }
      if (hooks_->note_logon_submitted) hooks_->note_logon_submitted();
      Log("GetSerialization: FIDO logon FINISHED (pkg=%lu cb=%lu)", static_cast<unsigned long>(aad.package),
          static_cast<unsigned long>(aad.size));
      EmitCeremonyPhase("collected", corr, snap.hint_id, age, 0);
      EmitSerialization("finished", "aad_credential", 0, corr);
      return S_OK;
    }
    Log("GetSerialization: FIDO logon did not produce a credential (hr=0x%08lx authStatus=0x%08lx) - not submitting",
        static_cast<unsigned long>(static_cast<std::uint32_t>(aad.hr)), static_cast<unsigned long>(aad.auth_status));
    FreeTileAadResult(aad);
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    SetText(status_text, CpText(CP_TEXT_SIGN_IN_DID_NOT_COMPLETE));
    if (status_icon) *status_icon = CPSI_ERROR;
    if (hooks_->request_dump) hooks_->request_dump("serialization_error", corr);
    EmitSerialization("no_credential", "aad_incomplete", aad.hr, corr);
    return S_OK;
  }

  // A parked smart-card sign-in, finished or failed.
  SmartcardLogonResult card;
  if (method == CpLogonMethod::PivSmartcard && hooks_->claim_smartcard && hooks_->claim_smartcard(key, &card)) {
    if (hooks_->arm_login) hooks_->arm_login(u"");
    if (card.Usable()) {
      serialization->ulAuthenticationPackage = card.authPackage;
      serialization->clsidCredentialProvider = CLSID_TalvenorProvider;
      serialization->cbSerialization = card.serializationSize;
      serialization->rgbSerialization = card.serialization;
      card.serialization = nullptr;  // LogonUI's now
      *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
      if (hooks_->clear_discovery_phase) hooks_->clear_discovery_phase(key);
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        identity_ = SignInIdentity{};
        identity_.key = hint_tile_ ? key : std::u16string();
        identity_.upn = card.upn;
        identity_.cn = card.displayName;
        identity_.container = card.container;
        last_kind_ = CRED_KIND_SMARTCARD;
      }
      if (hooks_->note_logon_submitted) hooks_->note_logon_submitted();
      Log("GetSerialization: SMARTCARD logon FINISHED (pkg=%lu cb=%lu upn=%ls)",
          static_cast<unsigned long>(card.authPackage), static_cast<unsigned long>(card.serializationSize),
          card.upn.c_str());
      EmitSerialization("finished", "smartcard_credential", 0, {});
      return S_OK;
    }
    Log("GetSerialization: smartcard logon produced no credential (hr=0x%08lX why=%ls) - not submitting",
        static_cast<unsigned long>(static_cast<std::uint32_t>(card.hr)), card.reason.c_str());
    FreeSmartcardResult(&card);
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    SetText(status_text, card.reason.empty() ? CpText(CP_TEXT_SIGN_IN_DID_NOT_COMPLETE) : card.reason.c_str());
    if (status_icon) *status_icon = CPSI_ERROR;
    EmitSerialization("no_credential", "smartcard_incomplete", card.hr, {});
    return S_OK;
  }

  // The hand-over of an armed tile.
  if (snap.is_hint && !snap.hint_id.empty() && hooks_->armed_login_key && !key.empty() &&
      hooks_->armed_login_key() == key) {
    if (hooks_->arm_login) hooks_->arm_login(u"");
    if (hooks_->remember_fido_provider) hooks_->remember_fido_provider();
    *serialization = {};
    *response = CPGSR_NO_CREDENTIAL_FINISHED;
    if (status_icon) *status_icon = CPSI_NONE;
    Log("GetSerialization: FIDO handover - answering %s (strategy=%lu, remember=%d hide=%d sas=%d) so LogonUI ends "
        "this attempt",
        "NO_CREDENTIAL_FINISHED", 0ul, 1, 0, 0);
    EmitSerialization("not_finished", "handover", std::nullopt, {});
    return S_OK;
  }

  // Our own auto-logon of a nominated tile.
  if (snap.is_hint && !snap.hint_id.empty() &&
      ((hooks_->auto_logon_nominated && hooks_->auto_logon_nominated(snap.hint_id)) ||
       running_fido_generation_.load() != 0)) {
    Log("GetSerialization: nominated tile submitted by our own auto-logon - answering NOT_FINISHED silently, tile "
        "stays up");
    if (!selected_.exchange(true) && hooks_->note_selected) hooks_->note_selected(key, this);
    *serialization = {};
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (status_icon) *status_icon = CPSI_NONE;
    EmitSerialization("not_finished", "auto_logon_pending", std::nullopt, {});
    return S_OK;
  }

  // Any other hint tile.
  if (snap.is_hint) {
    Debug(u"GetSerialization: refusing to submit - the badge is not connected\n");
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    SetText(status_text, CRED_TEXT_CONNECT_FIRST.data());
    if (status_icon) *status_icon = CPSI_WARNING;
    EmitSerialization("not_finished", "hint_not_connected", std::nullopt, {});
    return S_OK;
  }

  // A legacy bridge user.
  if (!Sid().empty()) return GetSerializationBridge(response, serialization, status_text, status_icon);

  // A tile without a user never submits anything.
  Debug(u"GetSerialization: refusing to submit - no badge user on this tile\n");
  *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
  SetText(status_text, CRED_TEXT_NOT_ENROLLED.data());
  if (status_icon) *status_icon = CPSI_WARNING;
  EmitSerialization("not_finished", "no_bridge_sid", std::nullopt, {});
  return S_OK;
}

HRESULT CTalvenorCredential::GetSerializationBridge(
    platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
    platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, platform::LPWSTR* status_text,
    platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) {
  SetText(status_text, CpText(CP_TEXT_TOUCH_FINGERPRINT_SENSOR));
  const std::u16string sid = Sid();
  LegacyAuthOutcome auth;
  if (hooks_->legacy_authenticate) {
    auth = hooks_->legacy_authenticate(sid, CRED_BRIDGE_REQUEST, CRED_BRIDGE_AUTH_TIMEOUT_MS,
                                       [&](std::int32_t, const std::u16string& text) {
                                         Debug(u"Bridge auth progress: " + text);
                                         SetText(status_text, text.c_str());
                                       });
  } else {
    auth.error = u"Bridge Service not available";
  }
  if (!auth.ok) {
    auth.password.wipe();
    SetText(status_text, auth.error.c_str());
    if (status_icon) *status_icon = CPSI_ERROR;
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    return S_OK;
  }
  platform::PWSTR protected_password = nullptr;
  HRESULT hr = hooks_->protect_password ? hooks_->protect_password(auth.password.c_str(), scenario_, &protected_password)
                                        : ProtectPasswordIfNeeded(auth.password.c_str(), scenario_, &protected_password);
  auth.password.wipe();
  const std::u16string domain = ClipName(auth.domain);
  const std::u16string user = ClipName(auth.user);
  KERB_INTERACTIVE_UNLOCK_LOGON logon{};
  BYTE* packed = nullptr;
  DWORD packed_size = 0;
  ULONG package = 0;
  if (SUCCEEDED(hr)) hr = InitInteractiveUnlockLogon(domain.c_str(), user.c_str(), protected_password, scenario_, &logon);
  if (SUCCEEDED(hr)) hr = PackInteractiveUnlockLogon(logon, &packed, &packed_size);
  if (SUCCEEDED(hr)) hr = hooks_->negotiate_package ? hooks_->negotiate_package(&package) : platform::E_NOTIMPL;
  if (SUCCEEDED(hr)) {
    serialization->ulAuthenticationPackage = package;
    serialization->clsidCredentialProvider = CLSID_TalvenorProvider;
    serialization->cbSerialization = packed_size;
    serialization->rgbSerialization = packed;
    packed = nullptr;
    *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    SetText(status_text, CpText(CP_TEXT_AUTHENTICATING));
    if (hooks_->trigger_removal_policy) hooks_->trigger_removal_policy();
  }
  if (packed != nullptr) {
    platform::SecureZeroMemory(packed, packed_size);
    CoTaskMemFree(packed);
  }
  if (protected_password != nullptr) {
    platform::SecureZeroMemory(protected_password,
                               std::char_traits<char16_t>::length(protected_password) * sizeof(char16_t));
    CoTaskMemFree(protected_password);
  }
  return hr;
}

HRESULT CTalvenorCredential::ReportResult(platform::NTSTATUS status, platform::NTSTATUS substatus,
                                          platform::LPWSTR* status_text,
                                          platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) {
  Debug(u"ReportResult()\n");
  Record(CP_CALL_REPORT_RESULT, -1);
  if (hooks_->take_logon_submitted) hooks_->take_logon_submitted();
  const HintSnapshot snap = SnapshotHint();
  std::u16string corr;
  std::uint64_t age = 0;
  if (hooks_->current_ceremony_corr && !snap.hint_id.empty()) {
    std::tie(corr, age) = hooks_->current_ceremony_corr(snap.hint_id, CRED_CEREMONY_CORR_MS);
  }
  EmitLogonResult(status, substatus, corr, corr.empty() ? std::nullopt : std::optional<std::uint64_t>(age));
  EmitCeremonyPhase("reported", corr, snap.hint_id, corr.empty() ? 0 : age, status);

  const bool failed = status < 0;
  if (failed) {
    if (hooks_->request_dump) hooks_->request_dump("logon_failed", corr);
  } else if (hooks_->trigger_removal_policy) {
    hooks_->trigger_removal_policy();
  }

  char line[64];
  CpFormat(line, sizeof line, "ntsStatus: 0x%X\n", static_cast<unsigned>(status));
  Debug(Utf8ToWide(line));
  CpFormat(line, sizeof line, "ntsSubstatus: 0x%X\n", static_cast<unsigned>(substatus));
  Debug(Utf8ToWide(line));
  if (status_text != nullptr && *status_text != nullptr) {
    Debug(u"OptionalStatusText: " + std::u16string(*status_text) + u"\n");
  }
  if (status_text != nullptr) *status_text = nullptr;
  if (status_icon != nullptr) *status_icon = CPSI_NONE;

  int kind = CRED_KIND_NONE;
  SignInIdentity identity;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    kind = last_kind_;
    last_kind_ = CRED_KIND_NONE;
    identity = identity_;
  }
  if (!failed && !identity.key.empty() && hooks_->report_badge_identity) {
    if (kind == CRED_KIND_SMARTCARD) {
      hooks_->report_badge_identity(identity.key, "piv", identity.upn, identity.cn, identity.container, u"");
    } else if (kind == CRED_KIND_FIDO && !identity.sid.empty()) {
      hooks_->report_badge_identity(identity.key, "fido", u"", u"", u"", identity.sid);
    }
  }

  const StatusTextChoice choice = ChooseStatusText(status, substatus, SignInKindOf(static_cast<std::uint32_t>(kind)));
  const auto ustatus = static_cast<unsigned>(status);
  const auto usub = static_cast<unsigned>(substatus);
  if (choice.present) {
    if (status_text != nullptr && SUCCEEDED(SHStrDupW(CpText(static_cast<int>(choice.text)), status_text)) &&
        status_icon != nullptr) {
      *status_icon = StatusIconOf(choice);
    }
    Log("ReportResult: status=0x%08X sub=0x%08X our_smartcard=%d our_fido=%d -> message id %d", ustatus, usub,
        kind == CRED_KIND_SMARTCARD ? 1 : 0, kind == CRED_KIND_FIDO ? 1 : 0, static_cast<int>(choice.text));
  } else {
    Log("ReportResult: status=0x%08X sub=0x%08X our_smartcard=%d our_fido=%d -> no message of ours; leaving "
        "Windows' own text",
        ustatus, usub, kind == CRED_KIND_SMARTCARD ? 1 : 0, kind == CRED_KIND_FIDO ? 1 : 0);
  }
  return S_OK;
}

}  // namespace talvenor::provider
